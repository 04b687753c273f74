// Makes an SD-Video output the way the job does: a profile with G.726 stream 1 and MPEG-4 ("MP4S")
// stream 2, pictures through the writer, G.726 bytes as stream samples, then the indexer with the
// job's status callback.
#pragma once

#include "sdvideo_asf_test.h"

#include "job/CIndexStatusCallback.h"
#include "wmout/ProfileBuilder.h"

#include "win32/sync.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cmath>

namespace sdtest {

constexpr int kWidth = 176, kHeight = 144, kFps = 15;
// At 8000 samples a second this is 4 bits a sample. The encoder, the profile and the block size
// below all take it from here, so they stay in step.
constexpr DWORD kSoundBitrate = 32000;

// G.726 bytes of a tone, 8000 Hz mono, made with libavcodec's encoder.
inline Bytes G726Tone(int seconds) {
    Bytes out;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_G726);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c)
        return out;
    c->sample_rate = 8000;
    c->bit_rate = kSoundBitrate;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(c, codec, nullptr) == 0 && frame && packet) {
        // Each block is 800 samples, 100 ms at 8000 Hz, so ten make a second.
        for (int block = 0; block < seconds * 10; ++block) {
            frame->nb_samples = 800;
            frame->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&frame->ch_layout, 1);
            if (av_frame_get_buffer(frame, 0) != 0)
                break;
            auto* s = reinterpret_cast<int16_t*>(frame->data[0]);
            // The phase counts from the start of the tone, not of the block, so the 700 Hz sine
            // runs on without a jump between blocks.
            for (int k = 0; k < 800; ++k)
                s[k] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 700 * (block * 800 + k) / 8000.0));
            avcodec_send_frame(c, frame);
            while (avcodec_receive_packet(c, packet) == 0) {
                out.insert(out.end(), packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
            // Drops the samples and resets the frame's fields, which is why size, format and
            // layout are set again for each block.
            av_frame_unref(frame);
        }
    }
    // The free calls accept null, so a failed allocation or open also ends here, with an empty
    // result.
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return out;
}

// Returns the first input whose major type matches. Without a match it records a test failure and
// returns 0, so the caller carries on with input 0.
inline DWORD InputOf(IWMWriter* writer, const GUID& type) {
    DWORD count = 0;
    EXPECT_EQ(S_OK, writer->GetInputCount(&count));
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IWMInputMediaProps> props;
        GUID t{};
        if (writer->GetInputProps(i, &props) == S_OK && props->GetType(&t) == S_OK && t == type)
            return i;
    }
    ADD_FAILURE() << "no input of the type";
    return 0;
}

// Widens char by char without a code page, which is right only for ASCII paths.
inline std::u16string Wide(const std::string& ansi) {
    return std::u16string(ansi.begin(), ansi.end());
}

// Writes `seconds` of output into the scratch file `name`, indexes it and returns it.
inline TestFile WriteSdVideoOutput(const std::string& name, int seconds) {
    TestFile f = WriteTestFile(name, {});
    // 69 is 0x45, the G.726 format tag.
    AudioDescriptor audio{kSoundBitrate, 69, 8000, 1};
    VideoDescriptor video{MAKEFOURCC('M', 'P', '4', 'S'), 48000, kHeight, kWidth, kFps, 80, 1};
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(S_OK, BuildProfile(&audio, nullptr, 1, &video, &profile));
    ComPtr<IWMWriter> writer;
    EXPECT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    // The expectations above don't stop the function, so this keeps a null pointer from being
    // used. The file is then still empty.
    if (!profile || !writer)
        return f;
    EXPECT_EQ(S_OK, writer->SetProfile(profile.Get()));
    EXPECT_EQ(S_OK, writer->SetOutputFilename(Wide(f.windows).c_str()));
    // Null properties tell the writer that this input gets already compressed data, which
    // WriteStreamSample delivers below. This has to be settled before BeginWriting.
    EXPECT_EQ(S_OK, writer->SetInputProps(InputOf(writer.Get(), WMMEDIATYPE_Audio), nullptr));
    const DWORD pictureInput = InputOf(writer.Get(), WMMEDIATYPE_Video);
    ComPtr<IWMWriterAdvanced> advanced;
    EXPECT_EQ(S_OK, writer->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&advanced)));
    EXPECT_EQ(S_OK, writer->BeginWriting());

    const Bytes g726 = G726Tone(seconds);
    // 32000 / 8 / 10 = 400 bytes, which matches 800 samples of 4 bits.
    const size_t blockBytes = kSoundBitrate / 8 / 10; // 100 ms
    EXPECT_EQ(g726.size(), seconds * 10 * blockBytes);
    const DWORD frameBytes = kWidth * 3 * kHeight; // rows of 528 bytes: already DWORD-aligned
    int frame = 0;
    // One pass more than there are sound blocks: with one second, picture 14 is due at 9333333,
    // after the last block's 9000000, and is written in pass 10.
    for (int block = 0; block <= seconds * 10; ++block) {
        const QWORD soundTime = static_cast<QWORD>(block) * 1000000;
        // Times are in 100 ns units. Pictures due by the block's start go first, which interleaves
        // the streams: block 2 (2000000) brings pictures 2 (1333333) and 3 (2000000).
        for (; frame < seconds * kFps && static_cast<QWORD>(frame) * 10000000 / kFps <= soundTime; ++frame) {
            ComPtr<INSSBuffer> sample;
            BYTE* bits = nullptr;
            EXPECT_EQ(S_OK, writer->AllocateSample(frameBytes, &sample));
            EXPECT_EQ(S_OK, sample->GetBuffer(&bits));
            for (DWORD i = 0; i < frameBytes; ++i)
                bits[i] = static_cast<BYTE>((i / 3 + frame * 5) * (i % 3 + 1));
            EXPECT_EQ(S_OK, writer->WriteSample(pictureInput, static_cast<QWORD>(frame) * 10000000 / kFps, 0,
                                                sample.Get()));
        }
        // The extra pass has no sound, and a tone that came out short must not be read past its
        // end.
        if (block == seconds * 10 || (block + 1) * blockBytes > g726.size())
            break;
        ComPtr<INSSBuffer> sample;
        BYTE* bits = nullptr;
        DWORD length = 0;
        EXPECT_EQ(S_OK, writer->AllocateSample(static_cast<DWORD>(blockBytes), &sample));
        EXPECT_EQ(S_OK, sample->GetBufferAndLength(&bits, &length));
        std::memcpy(bits, &g726[block * blockBytes], blockBytes);
        // Stream 1 is the profile's sound stream. Every fifth block, one each 500 ms, is marked as
        // a clean point.
        EXPECT_EQ(S_OK, advanced->WriteStreamSample(1, soundTime, 0, 0, block % 5 == 0 ? WM_SF_CLEANPOINT : 0,
                                                    sample.Get()));
    }
    EXPECT_EQ(S_OK, writer->EndWriting());
    writer.Reset();

    // Indexed as the job does it: the indexer's status callback sets an event on WMT_CLOSED.
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CIndexStatusCallback callback;
    ComPtr<IWMIndexer> indexer;
    EXPECT_EQ(S_OK, WMCreateIndexer(&indexer));
    // Indexing runs asynchronously, so the callback and the event, passed by address as the
    // context, must outlive it. The wait below holds them in scope.
    EXPECT_EQ(S_OK, indexer->StartIndexing(Wide(f.windows).c_str(), &callback, &closed));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(closed, 30000));
    CloseHandle(closed);
    return f;
}

} // namespace sdtest
