// Converts a 30 s 640x480 MJPEG AVI with PCM sound to WMV2 320x240 15 fps + WMA through the engine, as a
// host does, and the same with the ffmpeg command, in one run; prints both times and their ratio.
//   bench_engine_vs_ffmpeg [seconds]
#include "Vidmorph.h"

#include "timing.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    char tmpl[] = "/tmp/vmbench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    setenv("VIDMORPH_PREFIX", (dir + "/prefix").c_str(), 1);
    const std::string input = dir + "/in.avi";
    if (Run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=s=640x480:r=25:d=" +
            std::to_string(seconds) + " -f lavfi -i sine=f=440:d=" + std::to_string(seconds) +
            ":sample_rate=44100 -ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le " + input) != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }

    auto t0 = std::chrono::steady_clock::now();
    if (bench::EngineConvert(input, dir + "/engine.wmv", {64000, 353, 44100, 2, 16, 0, 0, 0},
                             {0x32564D57, 500000, 240, 320, 15, 80, 3, 0, 0, 0}) != 0)
        return 1;
    const double engineTime = Seconds(t0);

    t0 = std::chrono::steady_clock::now();
    Run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + input +
        " -vf scale=320:240 -r 15 -c:v wmv2 -b:v 500k -g 45 -c:a wmav2 -b:a 64k -ar 44100 -ac 2 " + dir +
        "/ffmpeg.wmv");
    const double ffmpegTime = Seconds(t0);

    std::printf("engine: %.2f s, ffmpeg: %.2f s, ratio engine/ffmpeg: %.2f\n", engineTime, ffmpegTime,
                engineTime / ffmpegTime);
    std::filesystem::remove_all(dir);
    return 0;
}
