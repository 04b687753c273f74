// One conversion run through the engine as a host runs it, for the converters' end-to-end tests: the
// output record, the status reports and the run itself.
#pragma once

#include "support/fixtures.h"
#include "support/paths.h"
#include "support/records.h"

#include "Vidmorph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmtest {

// Collects the status reports of one job; `done` is set by the final one (finished or failed).
struct StatusReports {
    std::mutex lock;
    std::vector<_CNV_StatusInfo> all;
    std::atomic<bool> done{false};
    static void Callback(_CNV_StatusInfo* info, void* self) {
        auto* c = static_cast<StatusReports*>(self);
        std::lock_guard<std::mutex> guard(c->lock);
        c->all.push_back(*info);
        if (info->status == 1 || info->status == -1)
            c->done = true;
    }
};

// An output record in the scratch folder: WMV (WMV2 at 500 kbit/s, 64 kbit/s stereo 44.1 kHz sound)
// or SD-Video (MP4S at 300 kbit/s, 32 kbit/s mono 8 kHz G.726), width x height at fps.
struct OutputRecord {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    _CNV_OutputFile file{};
    std::string posix;
    OutputRecord(const std::string& name, bool sdVideo, uint32_t width = 320, uint32_t height = 240,
                 uint32_t fps = 15) {
        if (sdVideo) {
            audio = {32000, 69, 8000, 1, 16, 0, 0, 0};
            video = {0x5334504D, 300000, height, width, fps, 80, 3, 0, 0, 0};
        } else {
            audio = {64000, 353, 44100, 2, 16, 0, 0, 0};
            video = {0x32564D57, 500000, height, width, fps, 80, 3, 0, 0, 0};
        }
        posix = ScratchDir() + "/" + name;
        std::strncpy(file.filePath, WindowsPath(posix).c_str(), sizeof(file.filePath) - 1);
        file.audioParams = &audio;
        file.videoParams = &video;
    }
};

// Converts `inputs` into `out` and returns the reports; *created is Create's result (no reports when
// it refused). Waits up to timeoutMs for the final report, which must come. A `stopAfterMs` >= 0
// stops the job after that long instead: after a stop no final report need come (Delete waits for
// the worker).
inline std::vector<_CNV_StatusInfo> RunConversion(std::vector<_CNV_InputFile>& inputs, OutputRecord& out,
                                                  int32_t* created, int stopAfterMs = -1,
                                                  int timeoutMs = 120000) {
    StatusReports c;
    CVidmorph engine;
    *created = engine.Create(inputs.data(), out.file, nullptr, static_cast<unsigned long>(inputs.size()));
    if (*created != 0) {
        engine.Delete();
        return {};
    }
    engine.SetCallback(&StatusReports::Callback, &c);
    EXPECT_EQ(engine.Start(), 0);
    if (stopAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
        engine.Stop();
    } else {
        for (int waited = 0; waited < timeoutMs && !c.done.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(c.done.load());
    }
    engine.Delete();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.all;
}

// The number after "key=" in ffprobe's output, or -1 when there is none.
inline double ProbeNumber(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

} // namespace vmtest
