// Codec information: what it lists is what the writer really produces.
#include "wmf_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <random>

using namespace wmftest;

namespace {

// Fills the caller's manager and returns a second interface of the same object. EXPECT is used
// because gtest's ASSERT macros cannot appear in a function that returns a value.
ComPtr<IWMCodecInfo> CodecInfo(ComPtr<IWMProfileManager>& manager) {
    EXPECT_EQ(S_OK, WMCreateProfileManager(&manager));
    ComPtr<IWMCodecInfo> info;
    EXPECT_EQ(S_OK, manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info)));
    return info;
}

TEST(CodecInfoTest, VideoCodecsInStableOrder) {
    ComPtr<IWMProfileManager> manager;
    ComPtr<IWMCodecInfo> info = CodecInfo(manager);
    // The position matters as well as the content: codec index c must report expected[c].
    const DWORD expected[] = {MAKEFOURCC('W', 'M', 'V', '1'), MAKEFOURCC('W', 'M', 'V', '2'),
                              MAKEFOURCC('M', 'P', '4', 'S'), MAKEFOURCC('M', '4', 'S', '2'),
                              MAKEFOURCC('M', 'P', '4', '3')};
    DWORD count = 0;
    ASSERT_EQ(S_OK, info->GetCodecInfoCount(WMMEDIATYPE_Video, &count));
    // Stops here on a wrong count, since a larger one would make the loop read past the end of
    // expected.
    ASSERT_EQ(5u, count);
    for (DWORD c = 0; c < count; ++c) {
        DWORD formats = 0;
        ASSERT_EQ(S_OK, info->GetCodecFormatCount(WMMEDIATYPE_Video, c, &formats));
        ASSERT_EQ(1u, formats);
        ComPtr<IWMStreamConfig> config;
        ASSERT_EQ(S_OK, info->GetCodecFormat(WMMEDIATYPE_Video, c, 0, &config));
        std::vector<BYTE> t = GetType(config.Get());
        // mt points into t's storage, so t has to outlive each use of it.
        auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(t.data());
        EXPECT_EQ(WMFORMAT_VideoInfo, mt->formattype);
        ASSERT_EQ(sizeof(VIDEOINFOHEADER), mt->cbFormat);
        EXPECT_EQ(expected[c], reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biCompression);
        EXPECT_EQ(WaveFormatSubtype(expected[c]), mt->subtype);
    }
    ComPtr<IWMStreamConfig> none;
    // Valid codec indexes are 0 to 4, so 5 is the first one out of range.
    EXPECT_EQ(E_INVALIDARG, info->GetCodecFormat(WMMEDIATYPE_Video, 5, 0, &none));
}

// Every listed WMA format is one the wmav2 encoder produces at the format's byte rate: the same block
// align and extra bytes, and it encodes a second of loud noise.
TEST(CodecInfoTest, WmaFormatsAreWhatTheEncoderProduces) {
    ComPtr<IWMProfileManager> manager;
    ComPtr<IWMCodecInfo> info = CodecInfo(manager);
    DWORD codecs = 0, formats = 0;
    ASSERT_EQ(S_OK, info->GetCodecInfoCount(WMMEDIATYPE_Audio, &codecs));
    ASSERT_EQ(1u, codecs);
    ASSERT_EQ(S_OK, info->GetCodecFormatCount(WMMEDIATYPE_Audio, 0, &formats));
    ASSERT_GE(formats, 20u);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    ASSERT_NE(nullptr, codec);
    // The fixed seed gives the same noise sequence on each run with a given library. Noise
    // compresses badly, which makes it a demanding input for the encoder at low bit rates.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    bool has44100Stereo64k = false;
    for (DWORD f = 0; f < formats; ++f) {
        ComPtr<IWMStreamConfig> config;
        ASSERT_EQ(S_OK, info->GetCodecFormat(WMMEDIATYPE_Audio, 0, f, &config));
        std::vector<BYTE> t = GetType(config.Get());
        auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(t.data());
        ASSERT_EQ(WMFORMAT_WaveFormatEx, mt->formattype);
        auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
        SCOPED_TRACE(std::to_string(wfx->nSamplesPerSec) + " Hz " + std::to_string(wfx->nChannels) + " ch " +
                     std::to_string(wfx->nAvgBytesPerSec * 8) + " bit/s");
        EXPECT_EQ(0x0161, wfx->wFormatTag);
        EXPECT_EQ(WaveFormatSubtype(0x0161), mt->subtype);
        // WAVEFORMATEX takes 18 bytes and the codec's extra bytes follow it directly: with a
        // cbSize of 10 the whole format is 28 bytes.
        EXPECT_EQ(18u + wfx->cbSize, mt->cbFormat);
        EXPECT_EQ(wfx->nBlockAlign, mt->lSampleSize);
        DWORD bitrate = 0;
        ASSERT_EQ(S_OK, config->GetBitrate(&bitrate));
        // The format counts bytes and the stream configuration bits: 8000 bytes per second must be
        // reported as 64000.
        EXPECT_EQ(wfx->nAvgBytesPerSec * 8, bitrate);
        has44100Stereo64k |= wfx->nSamplesPerSec == 44100 && wfx->nChannels == 2 && bitrate == 64000;

        // The encoder is set up from the listed format alone. Block align and extra data are left
        // for avcodec_open2 to fill in, so the comparisons below test the listing against the
        // encoder's own values.
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->sample_rate = static_cast<int>(wfx->nSamplesPerSec);
        av_channel_layout_default(&c->ch_layout, wfx->nChannels);
        // Planar float: each channel has its own plane, which is why the noise is written through
        // data[ch].
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->bit_rate = wfx->nAvgBytesPerSec * 8;
        ASSERT_EQ(0, avcodec_open2(c, codec, nullptr));
        EXPECT_EQ(wfx->nBlockAlign, c->block_align);
        // Has to stop on a mismatch, because the memcmp below reads that many bytes from both
        // sides.
        ASSERT_EQ(wfx->cbSize, c->extradata_size);
        EXPECT_EQ(0, std::memcmp(mt->pbFormat + 18, c->extradata, c->extradata_size));

        AVFrame* frame = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        int packets = 0;
        // Runs until at least one second has gone in, so the last frame may overshoot: at 44100 Hz
        // with 2048 samples per frame, 22 frames carry 45056 samples.
        for (int done = 0; done < c->sample_rate; done += c->frame_size) {
            // av_frame_get_buffer sizes the planes from the sample count, format and channel
            // layout, so all three come first. They are set again on each pass because
            // av_frame_unref resets them.
            frame->nb_samples = c->frame_size;
            frame->format = c->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
            ASSERT_EQ(0, av_frame_get_buffer(frame, 0));
            for (int ch = 0; ch < wfx->nChannels; ++ch) {
                auto* s = reinterpret_cast<float*>(frame->data[ch]);
                for (int i = 0; i < c->frame_size; ++i)
                    s[i] = noise(random);
            }
            ASSERT_EQ(0, avcodec_send_frame(c, frame));
            // One frame in may give no packet or several, so packets are drained until the encoder
            // has none ready.
            while (avcodec_receive_packet(c, pkt) == 0) {
                // Each packet must fill exactly one block, as the listed block align promises to
                // readers of the file.
                EXPECT_EQ(wfx->nBlockAlign, pkt->size);
                ++packets;
                av_packet_unref(pkt);
            }
            av_frame_unref(frame);
        }
        EXPECT_GT(packets, 0);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&c);
    }
    // 44100 Hz stereo at 64000 bit/s has to be among the formats; the loop notes it in passing
    // since its index is not fixed.
    EXPECT_TRUE(has44100Stereo64k);
}

// Each listed FourCC comes out of the writer as that codec with that tag.
TEST(CodecInfoTest, EveryVideoCodecWritesItsFourCC) {
    // MP4S and M4S2 share the mpeg4 codec, so the codec name alone could not tell them apart; the
    // tag is checked as well.
    struct {
        DWORD fourcc;
        const char* codec;
        const char* tag;
    } cases[] = {{MAKEFOURCC('W', 'M', 'V', '1'), "wmv1", "WMV1"},
                 {MAKEFOURCC('W', 'M', 'V', '2'), "wmv2", "WMV2"},
                 {MAKEFOURCC('M', 'P', '4', 'S'), "mpeg4", "MP4S"},
                 {MAKEFOURCC('M', '4', 'S', '2'), "mpeg4", "M4S2"},
                 {MAKEFOURCC('M', 'P', '4', '3'), "msmpeg4v3", "MP43"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.tag);
        ComPtr<IWMProfileManager> manager;
        ASSERT_EQ(S_OK, WMCreateProfileManager(&manager));
        ComPtr<IWMProfile> profile;
        ASSERT_EQ(S_OK, manager->CreateEmptyProfile(WMT_VER_7_0, &profile));
        AddVideo(manager.Get(), profile.Get(), c.fourcc, 176, 144, 10, 150000);
        std::string path = vmtest::ScratchDir() + "/" + c.tag + ".asf";
        ComPtr<IWMWriter> writer;
        ASSERT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
        ASSERT_EQ(S_OK, writer->SetProfile(profile.Get()));
        ASSERT_EQ(S_OK, writer->SetOutputFilename(WinPath(path).c_str()));
        ASSERT_EQ(S_OK, writer->BeginWriting());
        for (int fi = 0; fi < 10; ++fi) {
            ComPtr<INSSBuffer> sample;
            // Three bytes per pixel make 76032 bytes. A row is 528 bytes, already a multiple of 4,
            // so no row padding is needed.
            ASSERT_EQ(S_OK, writer->AllocateSample(176 * 144 * 3, &sample));
            BYTE* bits = nullptr;
            ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
            FillPicture(bits, 176, 144, fi);
            // Times are in 100 ns units: 1,000,000 is 0.1 s, matching the profile's 10 frames per
            // second, and the last frame starts at 0.9 s.
            ASSERT_EQ(S_OK, writer->WriteSample(0, static_cast<QWORD>(fi) * 1000000, 0, sample.Get()));
        }
        // The file has to be finished before ffprobe opens it.
        ASSERT_EQ(S_OK, writer->EndWriting());
        // With -count_frames ffprobe decodes the stream and counts the frames it gets, so the
        // check for 10 shows that each picture written can be decoded, not merely that the header
        // claims it.
        std::string probe =
            vmtest::Ffprobe(path, "stream=codec_name,codec_tag_string,nb_read_frames", "-count_frames");
        EXPECT_NE(std::string::npos, probe.find(std::string("codec_name=") + c.codec)) << probe;
        EXPECT_NE(std::string::npos, probe.find(std::string("codec_tag_string=") + c.tag)) << probe;
        EXPECT_NE(std::string::npos, probe.find("nb_read_frames=10")) << probe;
    }
}

} // namespace
