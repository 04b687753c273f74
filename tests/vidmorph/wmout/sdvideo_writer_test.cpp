// The post-processing sequence of the job on an SD-Video output made by the writer and the indexer.
#include "sdvideo_output_test.h"

#include "wmout/CSdVideoEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace sdtest;

namespace {

constexpr int kSeconds = 2;
const char* const kKey = "SOFTWARE\\VidmorphTest\\WriterOutput";

int CountVideoFrames(const std::string& posixPath) {
    // With -count_frames ffprobe decodes the stream and counts what it gets, so the result depends
    // on the frames being readable. 15 is the length of "nb_read_frames="; atoi stops at the first
    // character behind the digits. A missing field gives -1, which no real count can equal.
    const std::string out =
        vmtest::Ffprobe(posixPath, "stream=nb_read_frames", "-count_frames -select_streams v:0");
    const size_t at = out.find("nb_read_frames=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 15);
}

} // namespace

TEST(SdVideoWriterOutputTest, PostProcessingMarksTheLayerAddsTheObjectAndKeepsEveryFrame) {
    const TestFile f = WriteSdVideoOutput("writer.asf", kSeconds);
    const Bytes written = vmtest::ReadWholeFile(f.posix);
    ASSERT_GT(written.size(), 1000u);
    const int frames = CountVideoFrames(f.posix);
    EXPECT_EQ(frames, kSeconds * kFps);

    // Make the mark visible: the layer says "Core" (3) before post-processing.
    Bytes before = written;
    {
        const size_t headerSize = Get(before, 16, 8);
        size_t layer = 0;
        // The search for the layer start code 00 00 01 20 stays inside the header, and the bound i
        // + 6 leaves room for the two bytes behind it that are changed next.
        for (size_t i = 0; i + 6 < headerSize && layer == 0; ++i)
            if (before[i] == 0 && before[i + 1] == 0 && before[i + 2] == 1 && before[i + 3] == 0x20)
                layer = i + 4;
        ASSERT_NE(layer, 0u);
        // The eight type bits straddle two bytes: seven follow the random access bit and the last
        // is the top bit of the next byte. For 3 that is 0000001 and 1; the masks 0x80 and 0x7F
        // keep the neighbouring bits.
        before[layer] = static_cast<uint8_t>((before[layer] & 0x80) | (3 >> 1));
        before[layer + 1] = static_cast<uint8_t>((before[layer + 1] & 0x7F) | ((3 & 1) << 7));
        ASSERT_EQ(DecodeVol(VideoCodecData(before)).typeIndication, 3);
        vmtest::WriteWholeFile(f.posix, before.data(), before.size());
    }
    CreateRegKey(kKey); // empty: every field takes its default

    LONG status = 0, value = 0;
    // Without captures the lambda converts to the plain function pointer the job expects; the
    // results travel through the context pointer.
    auto report = [](void* ctx, LONG s, LONG v) {
        auto* p = static_cast<std::pair<LONG*, LONG*>*>(ctx);
        *p->first = s;
        *p->second = v;
    };
    std::pair<LONG*, LONG*> ctx{&status, &value};
    ASSERT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, report, &ctx), 0);
    EXPECT_EQ(status, 0); // nothing reported

    const Bytes after = vmtest::ReadWholeFile(f.posix);
    const VolBits bits = DecodeVol(VideoCodecData(after));
    EXPECT_EQ(bits.typeIndication, 1);
    EXPECT_EQ(bits.randomAccessible, DecodeVol(VideoCodecData(before)).randomAccessible);

    const uint64_t objectSize = 42 + 5;
    ASSERT_EQ(after.size(), before.size() + objectSize);
    EXPECT_EQ(Get(after, 16, 8), Get(before, 16, 8) + objectSize);
    EXPECT_EQ(Get(after, 24, 4), Get(before, 24, 4) + 1);
    EXPECT_EQ(Get(after, FindObject(after, kFilePropsGuid) + 40, 8),
              Get(before, FindObject(before, kFilePropsGuid) + 40, 8) + objectSize);
    const std::vector<HeaderObject> objects = HeaderObjects(after);
    ASSERT_EQ(objects.size(), Get(after, 24, 4));
    ASSERT_EQ(objects.back().guid, kSdMetadataGuid);
    const size_t sd = objects.back().offset;
    // The maximum bit rate stands 100 bytes into the file properties. It is read from the file
    // because the writer determines it, and the expected class switches from 17 to 18 above 64000.
    const uint64_t maxBitrate = Get(before, FindObject(before, kFilePropsGuid) + 100, 4);
    EXPECT_EQ(Get(after, sd + 24, 4), 1u);
    EXPECT_EQ(Get(after, sd + 28, 4), 0u);
    EXPECT_EQ(Get(after, sd + 32, 2), maxBitrate > 64000 ? 18u : 17u) << maxBitrate;
    // Thirteen bytes: user length 5, extra length 0, then the five default user bytes.
    EXPECT_EQ(Bytes(after.begin() + sd + 34, after.begin() + sd + 47),
              Bytes({5, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0x45, 0x00, 0x00}));

    // The data moved back by 47 bytes, so an unchanged count shows that the stream is still found
    // and decoded.
    EXPECT_EQ(CountVideoFrames(f.posix), frames);
    const std::string sound =
        vmtest::Ffprobe(f.posix, "stream=codec_name,sample_rate", "-select_streams a:0");
    EXPECT_NE(sound.find("codec_name=adpcm_g726"), std::string::npos) << sound;

    // Run again: the metadata step fails, reported as (-1, 100).
    EXPECT_EQ(RunSdVideoPostProcessing(f.windows.c_str(), kKey, 69, report, &ctx), 100);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(value, 100);
}
