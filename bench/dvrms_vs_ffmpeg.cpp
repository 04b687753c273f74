// Converts a DVR-MS recording (720x480 29.97 fps MPEG-2 with MP2 stereo sound) through the engine, as
// a host does, into SD-Video 320x240 30 fps (MPEG-4 video, G.726 8000 Hz mono 32 kbit/s), and the same
// with the ffmpeg command, in one run; each runs as a child process so that its time and peak memory
// are its own. Prints both and their ratios.
//   bench_dvrms_vs_ffmpeg [seconds]
//   bench_dvrms_vs_ffmpeg --wrap OUT.dvr-ms IN.m2v IN.mp2   (only writes the recording, for bench/run.sh;
//   the MPEG-2 stream: 720x480 at 29.97 frames per second without B pictures)
//   bench_dvrms_vs_ffmpeg --input PATH [seconds]   (writes the recording only)
#include "Vidmorph.h"

#include "support/dvrms_fixture.h"
#include "timing.h"

#include "win32/paths.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::Child;
using bench::Measured;

// The engine's conversion, run in the child: SD-Video 320x240 30 fps.
int EngineConvert(const std::string& input, const std::string& output) {
    return bench::EngineConvert(input, output, {32000, 69, 8000, 1, 16, 0, 0, 0},
                                {0x5334504D, 768000, 240, 320, 30, 85, 3, 0, 0, 0});
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--engine") == 0)
        return EngineConvert(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "--wrap") == 0) {
        std::string error;
        if (!vmtest::WriteDvrMs(argv[2], argv[3], 30000, 1001, 720, 480, argv[4], &error)) {
            std::fprintf(stderr, "could not write %s: %s\n", argv[2], error.c_str());
            return 1;
        }
        return 0;
    }
    // --input PATH [seconds]: only writes the recording, for timing the two conversions elsewhere.
    const bool inputOnly = argc > 2 && std::strcmp(argv[1], "--input") == 0;
    const int seconds = inputOnly ? (argc > 3 ? std::atoi(argv[3]) : 30) : argc > 1 ? std::atoi(argv[1]) : 30;
    char tmpl[] = "/tmp/vmbench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("VIDMORPH_PREFIX", (dir + "/prefix").c_str(), 1);
    const std::string d = std::to_string(seconds);
    const std::string m2v = dir + "/in.m2v", mp2 = dir + "/in.mp2";
    const std::string input = inputOnly ? std::string(argv[2]) : dir + "/in.dvr-ms";
    Measured v = Child({"ffmpeg",
                        "-nostdin",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc=s=720x480:r=30000/1001:d=" + d,
                        "-c:v",
                        "mpeg2video",
                        "-b:v",
                        "6M",
                        "-g",
                        "15",
                        "-bf",
                        "0",
                        "-f",
                        "mpeg2video",
                        m2v});
    Measured a = Child({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=f=440:d=" + d + ":sample_rate=48000", "-ac", "2", "-c:a", "mp2", "-b:a", "192k",
                        "-f", "mp2", mp2});
    std::string error;
    if (v.status != 0 || a.status != 0 ||
        !vmtest::WriteDvrMs(input, m2v, 30000, 1001, 720, 480, mp2, &error)) {
        std::fprintf(stderr, "could not make the input %s\n", error.c_str());
        return 1;
    }
    if (inputOnly) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    Measured engine = Child({"/proc/self/exe", "--engine", input, dir + "/engine.asf"});
    Measured ffmpeg = Child({"ffmpeg",
                             "-nostdin",
                             "-hide_banner",
                             "-loglevel",
                             "error",
                             "-y",
                             "-i",
                             input,
                             "-vf",
                             "scale=320:240",
                             "-r",
                             "30",
                             "-c:v",
                             "mpeg4",
                             "-b:v",
                             "768k",
                             "-g",
                             "90",
                             "-c:a",
                             "g726",
                             "-ar",
                             "8000",
                             "-ac",
                             "1",
                             "-b:a",
                             "32k",
                             "-f",
                             "asf",
                             dir + "/ffmpeg.asf"});
    std::filesystem::remove_all(dir);
    return bench::Report(engine, ffmpeg);
}
