// The SD-Video post-processing on real MPEG-4 ("MP4S") + G.726 ASF files: the layer rewrite, the
// metadata object, and a decoder that still reads every frame afterwards.
#include "sdvideo_asf_test.h"

#include "wmout/CSdVideoEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace sdtest;

namespace {

const char* const kKey = "SOFTWARE\\VidmorphTest\\RealFile";

// A two-second 176x144 MPEG-4 + G.726 ASF file made by ffmpeg's own ASF muxer.
std::string FfmpegAsf() {
    return vmtest::FfmpegFixture(
        "sdvideo_mp4s_g726.asf",
        "-f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine=frequency=440:sample_rate=8000 "
        "-t 2 -c:v mpeg4 -vtag MP4S -b:v 64k -c:a adpcm_g726 -ar 8000 -ac 1 -b:a 32k");
}

int CountVideoFrames(const std::string& posixPath) {
    const std::string out =
        vmtest::Ffprobe(posixPath, "stream=nb_read_frames", "-count_frames -select_streams v:0");
    const size_t at = out.find("nb_read_frames=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 15);
}

int CountAudioPackets(const std::string& posixPath) {
    const std::string out =
        vmtest::Ffprobe(posixPath, "stream=nb_read_packets", "-count_packets -select_streams a:0");
    const size_t at = out.find("nb_read_packets=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 16);
}

// ffmpeg's codec data starts with a visual object sequence header and a two-byte visual object
// header; keeps only the video object and layer headers (which a decoder needs) and shrinks every
// size that covers them.
Bytes WithBareVideoObjectLayer(const Bytes& file) {
    Bytes out = file;
    for (const HeaderObject& o : HeaderObjects(file)) {
        if (o.guid != kStreamPropsGuid ||
            Bytes(file.begin() + o.offset + 24, file.begin() + o.offset + 40) != kVideoGuid)
            continue;
        const size_t codec = o.offset + 129;
        size_t vo = codec;
        while (!(out[vo] == 0 && out[vo + 1] == 0 && out[vo + 2] == 1 && out[vo + 3] == 0x00))
            ++vo;
        const size_t cut = vo - codec;
        out.erase(out.begin() + codec, out.begin() + vo);
        Put(out, o.offset + 16, o.size - cut, 8);
        Put(out, o.offset + 64, Get(out, o.offset + 64, 4) - cut, 4);
        Put(out, o.offset + 87, Get(out, o.offset + 87, 2) - cut, 2);
        Put(out, o.offset + 89, Get(out, o.offset + 89, 4) - cut, 4);
        Put(out, 16, Get(out, 16, 8) - cut, 8);
        const size_t fp = FindObject(out, kFilePropsGuid);
        Put(out, fp + 40, out.size(), 8);
        return out;
    }
    ADD_FAILURE() << "no video stream";
    return out;
}

} // namespace

TEST(SdVideoRealFileTest, VisualObjectHeaderLongerThanTheFixedSkipIsRefusedAndTheFileKept) {
    const Bytes original = vmtest::ReadWholeFile(FfmpegAsf());
    ASSERT_GT(original.size(), 1000u);
    const TestFile f = WriteTestFile("ffmpeg.asf", original);
    CreateRegKey(kKey);
    LONG status = 0, value = 0;
    auto report = [](void* ctx, LONG s, LONG v) {
        auto* p = static_cast<std::pair<LONG*, LONG*>*>(ctx);
        *p->first = s;
        *p->second = v;
    };
    std::pair<LONG*, LONG*> ctx{&status, &value};
    EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, report, &ctx), SDVIDEO_E_NOT_VOL);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(value, SDVIDEO_E_NOT_VOL);
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix), original);

    // The metadata object alone can still be added to such a file.
    CSdVideoEditor editor;
    ASSERT_EQ(editor.Open(f.windows.c_str(), SDVIDEO_MODE_UPDATE), 0);
    EXPECT_EQ(editor.AddSdMetadata(nullptr, kKey), 0);
    editor.Close();
    const Bytes after = vmtest::ReadWholeFile(f.posix);
    EXPECT_EQ(after.size(), original.size() + 47);
    EXPECT_EQ(HeaderObjects(after).back().guid, kSdMetadataGuid);
    EXPECT_EQ(CountVideoFrames(f.posix), CountVideoFrames(FfmpegAsf()));
}

TEST(SdVideoRealFileTest, PostProcessedFileKeepsEveryFrameAndCarriesTheMarks) {
    const std::string source = FfmpegAsf();
    const int frames = CountVideoFrames(source);
    const int soundPackets = CountAudioPackets(source);
    ASSERT_EQ(frames, 30);

    const Bytes bare = WithBareVideoObjectLayer(vmtest::ReadWholeFile(source));
    const TestFile f = WriteTestFile("bare.asf", bare);
    ASSERT_EQ(CountVideoFrames(f.posix), frames); // the shortened codec data still decodes
    ASSERT_EQ(DecodeVol(VideoCodecData(bare)).typeIndication, 1 /* ffmpeg writes Simple Object already */);
    // Make the mark visible: a layer that says "Core" (3) before the rewrite.
    Bytes before = bare;
    {
        const size_t vp = [&] {
            for (const HeaderObject& o : HeaderObjects(before))
                if (o.guid == kStreamPropsGuid &&
                    Bytes(before.begin() + o.offset + 24, before.begin() + o.offset + 40) == kVideoGuid)
                    return o.offset;
            return size_t(0);
        }();
        const size_t layer = vp + 129 + 8; // 00 00 01 00 00 00 01 20, then the layer
        before[layer] = static_cast<uint8_t>((before[layer] & 0x80) | (3 >> 1));
        before[layer + 1] = static_cast<uint8_t>((before[layer + 1] & 0x7F) | ((3 & 1) << 7));
        ASSERT_EQ(DecodeVol(VideoCodecData(before)).typeIndication, 3);
    }
    vmtest::WriteWholeFile(f.posix, before.data(), before.size());

    SetRegDword(kKey, "major_version", 2);
    SetRegBinary(kKey, "extra_data", {0x10, 0x20});
    EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, nullptr, nullptr), 0);

    const Bytes after = vmtest::ReadWholeFile(f.posix);
    const uint64_t objectSize = 42 + 5 + 2;
    ASSERT_EQ(after.size(), before.size() + objectSize);
    EXPECT_EQ(Get(after, 16, 8), Get(before, 16, 8) + objectSize);
    EXPECT_EQ(Get(after, 24, 4), Get(before, 24, 4) + 1);
    EXPECT_EQ(Get(after, FindObject(after, kFilePropsGuid) + 40, 8), after.size());
    const std::vector<HeaderObject> objects = HeaderObjects(after);
    ASSERT_EQ(objects.size(), Get(after, 24, 4));
    ASSERT_EQ(objects.back().guid, kSdMetadataGuid);
    const size_t sd = objects.back().offset;
    EXPECT_EQ(Get(after, sd + 24, 4), 2u);
    EXPECT_EQ(Get(after, sd + 28, 4), 0u);
    // 176x144: class 17, or 18 when the file properties' maximum bit rate exceeds 64000.
    const uint64_t maxBitrate = Get(before, FindObject(before, kFilePropsGuid) + 100, 4);
    EXPECT_EQ(Get(after, sd + 32, 2), maxBitrate > 64000 ? 18u : 17u) << maxBitrate;
    EXPECT_EQ(Get(after, sd + 34, 4), 5u);
    EXPECT_EQ(Get(after, sd + 38, 4), 2u);
    EXPECT_EQ(Bytes(after.begin() + sd + 42, after.begin() + sd + 49),
              Bytes({0x00, 0x80, 0x45, 0x00, 0x00, 0x10, 0x20}));

    const VolBits bits = DecodeVol(VideoCodecData(after));
    EXPECT_EQ(bits.typeIndication, 1);
    EXPECT_EQ(bits.randomAccessible, DecodeVol(VideoCodecData(before)).randomAccessible);

    EXPECT_EQ(CountVideoFrames(f.posix), frames);
    EXPECT_EQ(CountAudioPackets(f.posix), soundPackets);
    const std::string streams = vmtest::Ffprobe(f.posix, "stream=codec_name,width,height");
    EXPECT_NE(streams.find("codec_name=mpeg4"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=adpcm_g726"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=176"), std::string::npos) << streams;

    // A second run refuses at the metadata step and leaves the file as it is.
    EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, nullptr, nullptr), 100);
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix), after);
}
