// AVI movies and single still pictures converted end to end through the engine, as a host calls it.
#include "Vidmorph.h"

#include "support/avifixtures.h"
#include "support/fixtures.h"
#include "win32/paths.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Collected {
    std::mutex lock;
    std::vector<_CNV_StatusInfo> all;
    std::atomic<bool> done{false};
    static void Callback(_CNV_StatusInfo* info, void* self) {
        auto* c = static_cast<Collected*>(self);
        std::lock_guard<std::mutex> guard(c->lock);
        c->all.push_back(*info);
        if (info->status == 1 || info->status == -1)
            c->done = true;
    }
};

struct Output {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    _CNV_OutputFile file{};
    std::string posix;
    Output(const std::string& name, bool sdVideo) {
        if (sdVideo) {
            audio = {32000, 69, 8000, 1, 16, 0, 0, 0};
            video = {0x5334504D, 300000, 240, 320, 15, 80, 3, 0, 0, 0};
        } else {
            audio = {64000, 353, 44100, 2, 16, 0, 0, 0};
            video = {0x32564D57, 500000, 240, 320, 15, 80, 3, 0, 0, 0};
        }
        posix = vmtest::ScratchDir() + "/" + name;
        std::strncpy(file.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
        file.audioParams = &audio;
        file.videoParams = &video;
    }
};

_CNV_InputFile Input(const std::string& posix, int64_t start = 0, int64_t end = 0) {
    return vmtest::InputRecord(posix, start, end, 16);
}

// Runs a conversion as a host does; returns the reports.
std::vector<_CNV_StatusInfo> Convert(std::vector<_CNV_InputFile>& inputs, Output& out,
                                     int32_t* createResult) {
    Collected c;
    CVidmorph engine;
    *createResult =
        engine.Create(inputs.data(), out.file, nullptr, static_cast<unsigned long>(inputs.size()));
    if (*createResult != 0) {
        engine.Delete();
        return {};
    }
    engine.SetCallback(&Collected::Callback, &c);
    EXPECT_EQ(engine.Start(), 0);
    for (int i = 0; i < 12000 && !c.done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(c.done.load());
    engine.Delete();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.all;
}

double ProbeNumber(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atof(text.c_str() + at + key.size() + 1);
}

std::string StillJpeg() {
    return vmtest::FfmpegFixture("still_640.jpg", "-f lavfi -i testsrc=s=640x480:d=1 -frames:v 1");
}

std::string SilentAvi() {
    return vmtest::FfmpegFixture(
        "avi_mjpeg_silent.avi", "-f lavfi -i testsrc=s=320x240:r=15:d=2 -c:v mjpeg -q:v 4 -pix_fmt yuvj420p");
}

// Progress is per input: it only goes down where the next input begins; exactly one final report.
void ExpectMonotonicWithOneFinal(const std::vector<_CNV_StatusInfo>& reports, int inputs = 1) {
    ASSERT_FALSE(reports.empty());
    int finals = 0, drops = 0, last = 0;
    for (const auto& r : reports) {
        finals += r.status == 1;
        if (r.status == 0) {
            EXPECT_GE(r.value, 0);
            EXPECT_LE(r.value, 100);
            drops += r.value < last;
            last = r.value;
        }
    }
    EXPECT_LE(drops, inputs - 1);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(reports.back().status, 1);
    EXPECT_EQ(reports.back().value, 100);
}

} // namespace

// An MJPEG AVI with sound, a DV AVI and a JPEG still, one after the other, in both output kinds.
TEST(AviConverter, MixedInputsIntoWmvAndSdVideo) {
    for (bool sd : {false, true}) {
        Output out(sd ? "mixed.asf" : "mixed.wmv", sd);
        std::vector<_CNV_InputFile> inputs = {Input(vmtest::MjpegAviFixture()),
                                              Input(vmtest::DvAviFixture(false)),
                                              Input(StillJpeg(), 0, 20000000)};
        int32_t created = -1;
        auto reports = Convert(inputs, out, &created);
        ASSERT_EQ(created, 0);
        ExpectMonotonicWithOneFinal(reports, 3);
        // 4 s + about 2 s of DV + 2 s of picture.
        const double expected = (inputs[0].endTime + inputs[1].endTime + 20000000) / 1e7;
        std::string v = vmtest::Ffprobe(out.posix, "stream=codec_name,nb_read_frames,duration",
                                        "-count_frames -select_streams v");
        std::string a =
            vmtest::Ffprobe(out.posix, "stream=codec_name,duration,sample_rate", "-select_streams a");
        std::string f = vmtest::Ffprobe(out.posix, "format=duration");
        EXPECT_NE(v.find(sd ? "codec_name=mpeg4" : "codec_name=wmv2"), std::string::npos) << v;
        EXPECT_NE(a.find(sd ? "codec_name=adpcm_g726" : "codec_name=wmav2"), std::string::npos) << a;
        EXPECT_NEAR(ProbeNumber(f, "duration"), expected, 3.0 / 15 + 0.2) << f;
        EXPECT_NEAR(ProbeNumber(v, "nb_read_frames"), expected * 15, 3) << v;
        if (sd) {
            // 100 ms G.726 blocks start at sample indexes divisible by 5: every one is a clean point.
            std::string flags =
                vmtest::RunCommand("ffprobe -v error -select_streams a -show_entries packet=flags -of csv " +
                                   vmtest::ShellQuote(out.posix) + " | sort | uniq -c")
                    .output;
            EXPECT_EQ(flags.find("__"), std::string::npos) << flags;
            EXPECT_NE(flags.find("K_"), std::string::npos) << flags;
            std::vector<unsigned char> d = vmtest::ReadWholeFile(out.posix);
            const unsigned char sdGuid[4] = {0xF3, 0x91, 0x40, 0x54};
            EXPECT_NE(
                std::search(d.begin(), d.begin() + std::min<size_t>(d.size(), 4096), sdGuid, sdGuid + 4),
                d.begin() + std::min<size_t>(d.size(), 4096));
        }
    }
}

// Without a sound stream the output still has sound: silence for the whole length.
TEST(AviConverter, AviWithoutSoundGetsSilence) {
    Output out("silent.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(SilentAvi())};
    int32_t created = -1;
    auto reports = Convert(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ExpectMonotonicWithOneFinal(reports);
    std::string a = vmtest::Ffprobe(out.posix, "stream=duration", "-select_streams a");
    EXPECT_NEAR(ProbeNumber(a, "duration"), 2.0, 0.2) << a;
    std::string vol = vmtest::RunCommand("ffmpeg -nostdin -hide_banner -i " + vmtest::ShellQuote(out.posix) +
                                         " -af volumedetect -f null - 2>&1 | grep max_volume")
                          .output;
    EXPECT_NE(vol.find("max_volume: -91"), std::string::npos) << vol;
}

// A zero-length interval is refused by the sound step: the only report is {-1, -1}.
TEST(AviConverter, ZeroLengthIntervalEndsWithMinusOne) {
    Output out("empty.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(StillJpeg(), 10000000, 10000000)};
    int32_t created = -1;
    auto reports = Convert(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, -1);
    EXPECT_EQ(reports[0].value, -1);
}

TEST(AviConverter, ProbeChecksTheInterval) {
    Output out("probe.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(vmtest::MjpegAviFixture(), 0, 50000000)};
    int32_t created = -1;
    Convert(inputs, out, &created);
    EXPECT_EQ(created, 8); // the end lies beyond the 4 s file
}
