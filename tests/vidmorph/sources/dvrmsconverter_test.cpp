// DVR-MS recordings converted through the engine into WMV and SD-Video; the converter's graph (filters
// pre-added, renderers detached, G.726 or plain routing), its channel modes, stop position and
// progress reports; damaged and foreign inputs.
#include "Vidmorph.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "sources/CDvrMsConverter.h"
#include "support/dvrms_fixture.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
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
    Output(const std::string& name, bool sdVideo, uint32_t width = 320, uint32_t height = 240) {
        if (sdVideo) {
            audio = {32000, 69, 8000, 1, 16, 0, 0, 0};
            video = {0x5334504D, 300000, height, width, 15, 80, 3, 0, 0, 0};
        } else {
            audio = {64000, 353, 44100, 2, 16, 0, 0, 0};
            video = {0x32564D57, 500000, height, width, 15, 80, 3, 0, 0, 0};
        }
        posix = vmtest::ScratchDir() + "/" + name;
        std::strncpy(file.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
        file.audioParams = &audio;
        file.videoParams = &video;
    }
};

_CNV_InputFile Input(const std::string& posix, int64_t start = 0, int64_t end = 0, uint32_t mode = 16) {
    _CNV_InputFile in{};
    std::strncpy(in.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
    in.startTime = start;
    in.endTime = end;
    in.audioChannelMode = mode;
    return in;
}

std::vector<_CNV_StatusInfo> Convert(std::vector<_CNV_InputFile>& inputs, Output& out, int32_t* created) {
    Collected c;
    CVidmorph engine;
    *created = engine.Create(inputs.data(), out.file, nullptr, static_cast<unsigned long>(inputs.size()));
    if (*created != 0) {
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
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

std::string Recording() {
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 4;
    return vmtest::DvrMsFixture("dvrms_4s.dvr-ms", o);
}

TEST(DvrMsConverter, RecordingIntoWmvAndSdVideo) {
    for (bool sd : {false, true}) {
        SCOPED_TRACE(sd ? "sd" : "wmv");
        Output out(sd ? "out.asf" : "out.wmv", sd);
        std::vector<_CNV_InputFile> inputs = {Input(Recording())};
        int32_t created = -1;
        auto reports = Convert(inputs, out, &created);
        ASSERT_EQ(created, 0);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().status, 1);
        EXPECT_NEAR(inputs[0].endTime, 40000000, 200000); // the probe fills the caller's record
        const int frames = int(inputs[0].endTime * 15 / 10000000);
        std::string v =
            vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
        EXPECT_EQ(int(ProbeNumber(v, "nb_read_frames")), frames) << v;
        std::string a = vmtest::Ffprobe(out.posix, "stream=duration", "-select_streams a");
        EXPECT_NEAR(ProbeNumber(a, "duration"), frames / 15.0, 1.0 / 15 + 0.001) << a;
        // Progress: only changes, never 0, 100 before the job's final report.
        int last = 0;
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            if (reports[i].status != 0)
                continue;
            EXPECT_NE(reports[i].value, 0);
            EXPECT_NE(reports[i].value, last);
            last = reports[i].value;
        }
        EXPECT_EQ(last, 100);
    }
}

} // namespace
