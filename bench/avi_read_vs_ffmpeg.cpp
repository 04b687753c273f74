// Reads a 640 x 480 MJPEG AVI frame by frame through CAviReader (AVIFile decoding into 24-bit DIBs)
// and decodes the same file with `ffmpeg -i file -f rawvideo -pix_fmt bgr24 -`, and prints the times and
// their ratio (ffmpeg time / reader time: above 1 means the reader is faster). The file is made with
// ffmpeg from a test pattern unless one is given.
//
//   bench_avi_read_vs_ffmpeg [frames | file.avi]
#include "sources/CAviReader.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::string WinPath(const std::string& posix) {
    std::string out = "Z:";
    for (char c : posix)
        out += c == '/' ? '\\' : c;
    return out;
}

double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    std::string file;
    int frames = 500;
    if (argc > 1 && std::filesystem::exists(argv[1]))
        file = std::filesystem::absolute(argv[1]).string();
    else if (argc > 1)
        frames = std::atoi(argv[1]);
    if (file.empty()) {
        file = (std::filesystem::temp_directory_path() / "bench_avi_mjpeg_640.avi").string();
        std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=640x480:r=25 "
            "-frames:v " +
            std::to_string(frames) + " -c:v mjpeg -q:v 3 -pix_fmt yuvj422p '" + file + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", file.c_str());
            return 1;
        }
    }

    // Warm the file cache once, then time both.
    std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + file +
                     "' -f rawvideo -pix_fmt bgr24 - > /dev/null";
    if (std::system(ff.c_str()) != 0)
        return 1;

    CAviReader reader;
    auto t0 = Clock::now();
    if (reader.OpenPath(WinPath(file).c_str()) != 0) {
        std::fprintf(stderr, "the reader could not open %s\n", file.c_str());
        return 1;
    }
    const int32_t count = reader.GetFrameCount();
    unsigned long long checksum = 0;
    for (int32_t n = 0; n < count; ++n) {
        BITMAPINFOHEADER* dib = nullptr;
        if (reader.GetFrame(uint32_t(n), &dib) != 0) {
            std::fprintf(stderr, "frame %d failed\n", n);
            return 1;
        }
        checksum += reinterpret_cast<const unsigned char*>(dib)[40 + 1000];
    }
    reader.Close();
    const double ours = Seconds(t0);

    t0 = Clock::now();
    if (std::system(ff.c_str()) != 0)
        return 1;
    const double theirs = Seconds(t0);

    std::printf("%d frames of 640x480 MJPEG (%s)\n", count, file.c_str());
    std::printf("CAviReader frame by frame: %.3f s (%.1f frames/s)\n", ours, count / ours);
    std::printf("ffmpeg -f rawvideo bgr24:  %.3f s (%.1f frames/s)\n", theirs, count / theirs);
    std::printf("ratio ffmpeg / reader: %.2f%s  (checksum %llu)\n", theirs / ours,
                theirs >= ours ? " (reader at least as fast)" : " (reader slower)", checksum);
    return 0;
}
