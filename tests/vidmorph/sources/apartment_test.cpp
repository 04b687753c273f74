// Create measures each input on the host's own thread: whatever COM apartment that thread is in stays
// as it was afterwards, and a thread without COM is left without it.
#include "Vidmorph.h"

#include "com/com.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

struct Output {
    _VIDMORPH_AUDIO_PARAMS audio{64000, 353, 44100, 2, 16, 0, 0, 0};
    _VIDMORPH_VIDEO_PARAMS video{0x32564D57, 500000, 240, 320, 15, 80, 3, 0, 0, 0};
    _CNV_OutputFile file{};
    Output() {
        const std::string posix = vmtest::ScratchDir() + "/apartment.wmv";
        std::strncpy(file.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
        file.audioParams = &audio;
        file.videoParams = &video;
    }
};

// Creates (and deletes) a conversion of `posix` on a new thread that first entered `apartment` (-1: no
// COM), and returns what CoInitializeEx of that apartment answers afterwards on the same thread.
HRESULT ApartmentAfterCreate(const std::string& posix, int apartment) {
    HRESULT after = E_FAIL;
    std::thread([&] {
        const DWORD mode = apartment < 0 ? COINIT_MULTITHREADED : static_cast<DWORD>(apartment);
        if (apartment >= 0) {
            EXPECT_EQ(CoInitializeEx(nullptr, mode), S_OK);
        }
        _CNV_InputFile in{};
        std::strncpy(in.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
        in.audioChannelMode = 16;
        Output out;
        CVidmorph engine;
        EXPECT_EQ(engine.Create(&in, out.file, nullptr, 1), 0);
        engine.Delete();
        after = CoInitializeEx(nullptr, mode);
        if (SUCCEEDED(after))
            CoUninitialize();
        if (apartment >= 0)
            CoUninitialize();
    }).join();
    return after;
}

TEST(InputProbe, LeavesTheHostThreadsApartmentAsItWas) {
    const std::string inputs[] = {
        vmtest::FfmpegFixture("apartment.avi", "-f lavfi -i testsrc=s=160x120:r=10:d=1 -f lavfi -i "
                                               "sine=d=1 -c:v mjpeg -pix_fmt yuvj420p -c:a pcm_s16le"),
        vmtest::FfmpegFixture("apartment.mpg", "-f lavfi -i testsrc=s=352x288:r=25:d=1 -f lavfi -i sine=d=1 "
                                               "-c:v mpeg1video -c:a mp2 -f mpeg"),
        vmtest::FfmpegFixture("apartment.wmv", "-f lavfi -i testsrc=s=160x120:r=10:d=1 -f lavfi -i "
                                               "sine=d=1 -c:v wmv2 -c:a wmav2"),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_EQ(ApartmentAfterCreate(input, COINIT_MULTITHREADED), S_FALSE); // still initialised
        EXPECT_EQ(ApartmentAfterCreate(input, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(ApartmentAfterCreate(input, -1), S_OK); // nothing left behind
    }
}

} // namespace
