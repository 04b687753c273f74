// What the engine benchmarks share: one conversion through the engine as a host runs it, and a child
// process measured on its own (wall time, CPU time, peak resident size).
#pragma once

#include "Vidmorph.h"

#include "win32/paths.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// Converts the file at `input` into `output` (POSIX paths) with the given parameters and waits for
// the end; 0 when it finished, else 1 with a line on standard error.
inline int EngineConvert(const std::string& input, const std::string& output, _VIDMORPH_AUDIO_PARAMS audio,
                         _VIDMORPH_VIDEO_PARAMS video) {
    struct Done {
        std::atomic<int> status{0};
        std::atomic<bool> done{false};
        static void Callback(_CNV_StatusInfo* info, void* self) {
            auto* d = static_cast<Done*>(self);
            if (info->status == 1 || info->status == -1) {
                d->status = info->status == 1 ? 0 : info->value;
                d->done = true;
            }
        }
    };
    _CNV_OutputFile out{};
    std::strncpy(out.filePath, win32::PosixToWindowsPath(output)->c_str(), 259);
    out.audioParams = &audio;
    out.videoParams = &video;
    _CNV_InputFile in{};
    std::strncpy(in.filePath, win32::PosixToWindowsPath(input)->c_str(), 259);
    in.audioChannelMode = 16;
    Done done;
    CVidmorph engine;
    if (engine.Create(&in, out, nullptr, 1) != 0) {
        std::fprintf(stderr, "Create failed\n");
        return 1;
    }
    engine.SetCallback(&Done::Callback, &done);
    engine.Start();
    while (!done.done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine.Delete();
    if (done.status != 0) {
        std::fprintf(stderr, "engine failed: 0x%08X\n", static_cast<unsigned>(done.status.load()));
        return 1;
    }
    return 0;
}

struct Measured {
    double seconds = 0;
    double cpu = 0; // user + system seconds
    long peakKb = 0;
    int status = -1;
};

// Runs argv as a child; its wall time and peak resident size.
inline Measured Child(const std::vector<std::string>& args) {
    Measured m;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m.peakKb = usage.ru_maxrss;
        m.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec / 1e6;
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return m;
}

// Prints the engine's and ffmpeg's figures and their ratios; 1 (with a line on standard error) when
// either conversion failed, else 0.
inline int Report(const Measured& engine, const Measured& ffmpeg) {
    if (engine.status != 0 || ffmpeg.status != 0) {
        std::fprintf(stderr, "a conversion failed (engine %d, ffmpeg %d)\n", engine.status, ffmpeg.status);
        return 1;
    }
    std::printf("engine: %.2f s (%.2f s CPU), %ld KiB peak; ffmpeg: %.2f s (%.2f s CPU), %ld KiB peak\n"
                "time ratio %.2f, CPU ratio %.2f, memory ratio %.2f\n",
                engine.seconds, engine.cpu, engine.peakKb, ffmpeg.seconds, ffmpeg.cpu, ffmpeg.peakKb,
                engine.seconds / ffmpeg.seconds, engine.cpu / ffmpeg.cpu,
                static_cast<double>(engine.peakKb) / ffmpeg.peakKb);
    return 0;
}

} // namespace bench
