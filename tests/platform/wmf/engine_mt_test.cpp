// The writer's engine encoding its streams side by side on threads of its own: the file is the same
// byte for byte as when every sample is encoded on the caller's thread, one after another; a failure
// in one stream's encoding is reported by the later calls and by Finish, and nothing hangs.
#include "wmf_test_util.h"

#include "wmf/engine.h"
#include "wmf/internal.h"

#include <memory>

using namespace wmftest;

namespace {

constexpr int kW = 160, kH = 120, kFps = 15, kRate = 44100, kSeconds = 5;
constexpr int kStride = (kW * 3 + 3) & ~3;
constexpr QWORD kSecond = 10000000;
constexpr DWORD kWmv2 = MAKEFOURCC('W', 'M', 'V', '2'), kMp4s = MAKEFOURCC('M', 'P', '4', 'S');

wmf::ProfileData MakeProfile(DWORD fourcc, bool g726) {
    ComPtr<IWMProfileManager> manager;
    EXPECT_EQ(S_OK, WMCreateProfileManager(&manager));
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(S_OK, manager->CreateEmptyProfile(WMT_VER_7_0, &profile));
    if (g726)
        AddG726(profile.Get(), 32000);
    else
        AddWma(manager.Get(), profile.Get(), kRate, 2, 64000);
    AddVideo(manager.Get(), profile.Get(), fourcc, kW, kH, kFps, 300000);
    wmf::ProfileData data;
    EXPECT_EQ(S_OK, wmf::ReadProfile(profile.Get(), &data));
    return data;
}

// Stream 1 (sound) is fed by input 0: 16-bit PCM (bits 16), another PCM format, or ready-encoded
// bytes (g726); stream 2 (pictures) by input 1: bottom-up RGB24.
std::vector<wmf::InputDef> MakeInputs(WORD bits, bool g726) {
    std::vector<wmf::InputDef> inputs(2);
    inputs[0].type = WMMEDIATYPE_Audio;
    inputs[0].streams = {1};
    inputs[0].none = g726;
    if (!g726) {
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = 2;
        wfx.nSamplesPerSec = kRate;
        wfx.wBitsPerSample = bits;
        wfx.nBlockAlign = static_cast<WORD>(2 * bits / 8);
        wfx.nAvgBytesPerSec = kRate * wfx.nBlockAlign;
        EXPECT_EQ(S_OK, inputs[0].props.Set(WMMEDIATYPE_Audio, WMMEDIASUBTYPE_PCM, TRUE, FALSE,
                                            wfx.nBlockAlign, WMFORMAT_WaveFormatEx, &wfx, sizeof(wfx)));
    }
    VIDEOINFOHEADER vih{};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = kW;
    vih.bmiHeader.biHeight = kH;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biSizeImage = kStride * kH;
    vih.AvgTimePerFrame = kSecond / kFps;
    inputs[1].type = WMMEDIATYPE_Video;
    inputs[1].streams = {2};
    EXPECT_EQ(S_OK, inputs[1].props.Set(WMMEDIATYPE_Video, WMMEDIASUBTYPE_RGB24, TRUE, FALSE, kStride * kH,
                                        WMFORMAT_VideoInfo, &vih, sizeof(vih)));
    return inputs;
}

wmf::SampleBuffer* Sample(DWORD size) {
    wmf::SampleBuffer* sample = wmf::SampleBuffer::Create(size);
    EXPECT_NE(nullptr, sample);
    return sample;
}

struct Writing {
    DWORD fourcc = kWmv2;
    bool g726 = false;   // sound written as ready-encoded G.726 bytes into its stream
    WORD soundBits = 16; // another value: a format the sound encoder refuses
    unsigned depth = 0;  // EngineConfig::queueDepth
    int switchAt = -1;   // EncodeOnOwnThread(2) before this sample
    int stopAt = -1;     // the engine is dropped before this sample, without Finish
};

struct Outcome {
    HRESULT firstFailure = S_OK; // of the writes
    HRESULT finish = S_OK;
    std::vector<unsigned char> file;
};

// Five seconds of pictures, each shown for ten frames, and sound in blocks of uneven sizes between
// them.
Outcome Write(const Writing& w, const std::string& path) {
    Outcome result;
    wmf::EngineConfig config;
    config.profile = MakeProfile(w.fourcc, w.g726);
    config.inputs = MakeInputs(w.soundBits, w.g726);
    config.path = path;
    config.queueDepth = w.depth;
    std::shared_ptr<wmf::Engine> engine;
    EXPECT_EQ(S_OK, wmf::Engine::Open(std::move(config), &engine));
    if (!engine)
        return result;
    const int blockSizes[] = {1024, 4410, 300, 2205, 3000};
    const int blockBytes = w.soundBits / 8 * 2;
    int64_t soundDone = 0; // sample frames
    int written = 0;
    auto note = [&](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(result.firstFailure))
            result.firstFailure = hr;
        ++written;
    };
    // Switches threads or stops where asked, before the next sample.
    auto carryOn = [&] {
        if (written == w.switchAt) {
            EXPECT_EQ(S_OK, engine->EncodeOnOwnThread(2));
        }
        return written != w.stopAt;
    };
    for (int fi = 0; fi < kSeconds * kFps; ++fi) {
        const QWORD t = fi * kSecond / kFps;
        while (soundDone * kSecond / kRate <= t) {
            if (!carryOn())
                return result;
            const QWORD st = soundDone * kSecond / kRate;
            if (w.g726) {
                wmf::SampleBuffer* s = Sample(400);
                std::memset(s->Data(), static_cast<int>(soundDone & 0xFF), 400);
                note(engine->WriteStream(1, st, kSecond / 10, 0, s));
                soundDone += kRate / 10;
            } else {
                const int n = blockSizes[written % 5];
                wmf::SampleBuffer* s = Sample(n * blockBytes);
                if (w.soundBits == 16)
                    FillSine(reinterpret_cast<int16_t*>(s->Data()), n, 2, kRate, soundDone);
                note(engine->WriteInput(0, st, 0, s));
                soundDone += n;
            }
        }
        if (!carryOn())
            return result;
        wmf::SampleBuffer* s = Sample(kStride * kH);
        FillPicture(s->Data(), kW, kH, fi / 10);
        note(engine->WriteInput(1, t, fi % 45 == 0 ? WM_SF_CLEANPOINT : 0, s));
    }
    result.finish = engine->Finish();
    EXPECT_EQ(result.finish, engine->Finish()); // the first result again
    engine.reset();
    result.file = vmtest::ReadWholeFile(path);
    return result;
}

struct IdentityCase {
    const char* name;
    DWORD fourcc;
    bool g726;
};

class EngineParallelTest : public ::testing::TestWithParam<IdentityCase> {};

// Encoded on the caller's thread, on the engine's own threads (with the default queue and with a
// short one), and switched to them while writing: the same file each time.
TEST_P(EngineParallelTest, FileIsTheSameAsEncodedOnOneThread) {
    const IdentityCase& c = GetParam();
    Writing serial;
    serial.fourcc = c.fourcc;
    serial.g726 = c.g726;
    Outcome reference = Write(serial, vmtest::ScratchDir() + "/serial.asf");
    ASSERT_EQ(S_OK, reference.firstFailure);
    ASSERT_EQ(S_OK, reference.finish);
    ASSERT_GT(reference.file.size(), 20000u);

    struct Mode {
        unsigned depth;
        int switchAt;
    };
    for (Mode m : {Mode{wmf::kParallelQueueDepth, -1}, Mode{3, -1}, Mode{0, 40}}) {
        Writing w = serial;
        w.depth = m.depth;
        w.switchAt = m.switchAt;
        Outcome o = Write(w, vmtest::ScratchDir() + "/threads.asf");
        EXPECT_EQ(S_OK, o.firstFailure) << m.depth;
        EXPECT_EQ(S_OK, o.finish) << m.depth;
        EXPECT_EQ(reference.file.size(), o.file.size()) << m.depth;
        EXPECT_TRUE(reference.file == o.file) << "depth " << m.depth << " switch at " << m.switchAt;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, EngineParallelTest,
                         ::testing::Values(IdentityCase{"Wmv2AndWma", kWmv2, false},
                                           IdentityCase{"Mpeg4AndWma", kMp4s, false},
                                           IdentityCase{"Mpeg4AndG726Samples", kMp4s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sound the encoder refuses (24-bit samples) while pictures encode fine: the writes after the failure
// and Finish return it, whichever thread encodes; an engine dropped early after it does not hang.
TEST(EngineParallelFailureTest, SoundEncoderFailureIsReported) {
    for (unsigned depth : {0u, wmf::kParallelQueueDepth, 3u}) {
        Writing w;
        w.soundBits = 24;
        w.depth = depth;
        Outcome o = Write(w, vmtest::ScratchDir() + "/failed.wmv");
        EXPECT_EQ(NS_E_INVALID_INPUT_FORMAT, o.firstFailure) << depth;
        EXPECT_EQ(NS_E_INVALID_INPUT_FORMAT, o.finish) << depth;

        w.stopAt = 30;
        Write(w, vmtest::ScratchDir() + "/dropped.wmv");
    }
}

// A picture equal to the one before is converted once, but a picture that returns after another one
// is converted again: red, one blue, red again, then blue, each in a buffer of its own, on the
// caller's thread and on the engine's threads. A repeated picture's buffer is not kept.
TEST(EngineRepeatedPictures, EveryFrameShowsWhatWasWritten) {
    const char pattern[] = "RRRRRBRRRRRBBBBB";
    const int frames = static_cast<int>(sizeof pattern - 1);
    for (unsigned depth : {0u, wmf::kParallelQueueDepth}) {
        const std::string path = vmtest::ScratchDir() + "/repeated.asf";
        wmf::EngineConfig config;
        config.profile = MakeProfile(kMp4s, true);
        config.inputs = MakeInputs(16, true);
        config.path = path;
        config.queueDepth = depth;
        std::shared_ptr<wmf::Engine> engine;
        ASSERT_EQ(S_OK, wmf::Engine::Open(std::move(config), &engine));
        for (int fi = 0; fi < frames; ++fi) {
            wmf::SampleBuffer* s = Sample(kStride * kH);
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    BYTE* p = s->Data() + y * kStride + x * 3; // BGR
                    p[0] = pattern[fi] == 'B' ? 220 : 20;
                    p[1] = 20;
                    p[2] = pattern[fi] == 'R' ? 220 : 20;
                }
            }
            s->AddRef(); // the test's own reference, to see whether the engine still holds the buffer
            ASSERT_EQ(S_OK, engine->WriteInput(1, fi * kSecond / kFps, fi == 0 ? WM_SF_CLEANPOINT : 0, s));
            const ULONG held = s->Release();
            // A repeat's buffer is given back as soon as it is written: the engine keeps its own copy.
            if (fi > 0 && pattern[fi] == pattern[fi - 1]) {
                EXPECT_EQ(0u, held) << "frame " << fi << " depth " << depth;
            }
        }
        ASSERT_EQ(S_OK, engine->Finish());
        engine.reset();
        // Each decoded frame, averaged to one RGB pixel.
        vmtest::CommandResult decoded =
            vmtest::RunCommand("ffmpeg -nostdin -v error -i " + vmtest::ShellQuote(path) +
                               " -vf scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(0, decoded.exitCode);
        ASSERT_EQ(static_cast<size_t>(frames) * 3, decoded.output.size()) << "depth " << depth;
        for (int fi = 0; fi < frames; ++fi) {
            const auto r = static_cast<unsigned char>(decoded.output[fi * 3]);
            const auto b = static_cast<unsigned char>(decoded.output[fi * 3 + 2]);
            EXPECT_EQ(pattern[fi], r > b ? 'R' : 'B') << "frame " << fi << " depth " << depth;
        }
    }
}

} // namespace
