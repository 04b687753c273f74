// A program outside the project: converts one AVI file into a WMV file through the installed engine,
// as a host does (Create, SetCallback, Start, wait for the end, Delete).
//   convert INPUT.avi OUTPUT.wmv   (POSIX paths; drive Z: is the root folder)
#include <Vidmorph.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_status{0}; // 0 running, 1 finished, -1 failed

void OnStatus(_CNV_StatusInfo* info, void*) {
    if (info->status == CNV_STATUS_FINISHED)
        g_status = 1;
    else if (info->status != CNV_STATUS_PROGRESS)
        g_status = -1;
}

bool ToDriveZ(const std::string& posix, char (&out)[260]) {
    std::string windows = "Z:" + posix;
    for (char& c : windows)
        c = c == '/' ? '\\' : c;
    if (windows.size() >= sizeof out)
        return false;
    std::memcpy(out, windows.c_str(), windows.size() + 1);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') {
        std::fprintf(stderr, "usage: convert /INPUT.avi /OUTPUT.wmv\n");
        return 2;
    }
    _CNV_InputFile input{};
    _CNV_OutputFile output{};
    if (!ToDriveZ(argv[1], input.filePath) || !ToDriveZ(argv[2], output.filePath))
        return 2;
    input.audioChannelMode = CNV_CHANNEL_BOTH_ALT;
    _VIDMORPH_AUDIO_PARAMS audio{64000, CNV_AUDIO_WMA, 44100, 2, 16, 0, 0, 0};
    _VIDMORPH_VIDEO_PARAMS video{0x32564D57u /* WMV2 */, 300000, 240, 320, 15, 80, 3, 0, 0, 0};
    output.audioParams = &audio;
    output.videoParams = &video;

    CVidmorph engine;
    if (int32_t rc = engine.Create(&input, output, nullptr, 1); rc != 0) {
        std::fprintf(stderr, "Create failed: 0x%08X\n", static_cast<unsigned>(rc));
        engine.Delete();
        return 1;
    }
    engine.SetCallback(&OnStatus, nullptr);
    if (engine.Start() != 0) {
        engine.Delete();
        return 1;
    }
    while (g_status == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine.Delete();
    std::printf("%s\n", g_status == 1 ? "converted" : "failed");
    return g_status == 1 ? 0 : 1;
}
