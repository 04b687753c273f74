// A slideshow-sized picture is decoded once and held once: rendering many frames from it does not
// make further copies of it.
#include "pictures/CPictureSource.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include "VidmorphTypes.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A value of /proc/self/status in bytes ("VmHWM", "VmRSS").
long long StatusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::stoll(line.substr(std::strlen(key) + 1)) * 1024;
        }
    }
    return -1;
}

// Starts a new peak-memory measurement (the peak becomes the current resident size).
bool ResetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace

TEST(PictureMemory, HoldsALargePictureOnceWhileReadingFrames) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed blocks in quarantine: resident memory no longer tells what is held.
    GTEST_SKIP() << "not measurable under a sanitizer";
#endif
    const std::string posix =
        vmtest::FfmpegFixture("large_6000x4000.jpg", "-f lavfi -i testsrc=s=6000x4000 -frames:v 1 -q:v 8");
    _CNV_InputFile record = vmtest::InputRecord(posix);
    const long long decoded = 6000LL * 4000LL * 3LL;

    const long long before = StatusBytes("VmRSS");
    CPictureSource source;
    ASSERT_EQ(source.Open(&record), 0);
    const VideoFrameFormat format = {320, 240, 15.0, 0};
    ASSERT_EQ(source.SetFormat(&format), 0);
    ASSERT_EQ(source.SetOptions(15), 0);
    const long long openPeak = StatusBytes("VmHWM");

    if (!ResetPeak()) {
        GTEST_SKIP() << "peak memory cannot be reset here";
    }
    for (int i = 0; i < 100; ++i) {
        uint32_t count = 1;
        const void* dib = nullptr;
        ASSERT_EQ(source.Read(uint32_t(i), &count, &dib), 0);
        ASSERT_NE(dib, nullptr);
    }
    const long long readPeak = StatusBytes("VmHWM");
    source.Close();

    const double ratio = double(readPeak - before) / double(decoded);
    std::printf(
        "decoded picture %.1f MB; resident before open %.1f MB, peak while opening %.1f MB, peak while "
        "reading 100 frames %.1f MB (%.2f x the decoded picture above the start)\n",
        decoded / 1e6, before / 1e6, openPeak / 1e6, readPeak / 1e6, ratio);
    EXPECT_LT(readPeak - before, 4 * decoded);
}
