// Converts an MPEG program stream through the engine, as a host does, and the same with the ffmpeg
// command, in one run; each runs as a child process so that its time and peak memory are its own.
// Prints both and their ratios.
//   mpeg2: a 720x480 29.97 fps MPEG-2 stream with MP2 sound to SD-Video 352x288 30 fps (MPEG-4 video,
//          G.726 8000 Hz mono 32 kbit/s);
//   mpeg1: a 352x288 25 fps MPEG-1 stream with MP2 44.1 kHz sound to WMV2 320x240 15 fps with WMA.
//   bench_mpeg_vs_ffmpeg [mpeg2|mpeg1] [seconds]
#include "Vidmorph.h"

#include "timing.h"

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

// The engine's conversion, run in the child.
int EngineConvert(const std::string& input, const std::string& output, bool mpeg1) {
    // Both calls pass the picture height before the width: 240, 320 asks for 320x240 here, and
    // 288, 352 asks for 352x288 below. These figures have to stay in step with the ffmpeg options
    // in main, or the two conversions no longer do the same work.
    if (mpeg1)
        return bench::EngineConvert(input, output, {64000, 353, 44100, 2, 16, 0, 0, 0},
                                    {0x32564D57, 500000, 240, 320, 15, 80, 3, 0, 0, 0});
    return bench::EngineConvert(input, output, {32000, 69, 8000, 1, 16, 0, 0, 0},
                                {0x5334504D, 768000, 288, 352, 30, 85, 3, 0, 0, 0});
}

} // namespace

int main(int argc, char** argv) {
    // Child mode: main starts this same program again with these arguments, so this test has to
    // come before the ordinary arguments are read. The return value becomes the child's exit
    // status, which Child stores and Report checks.
    if (argc == 5 && std::strcmp(argv[1], "--engine") == 0)
        return EngineConvert(argv[2], argv[3], std::strcmp(argv[4], "mpeg1") == 0);
    // Any other first word, or none, selects the mpeg2 case. The length is read only from the
    // second position, so a mode has to be named to change the 30 seconds.
    const bool mpeg1 = argc > 1 && std::strcmp(argv[1], "mpeg1") == 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vmbench.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // Set before any child starts, because the engine runs in a child and inherits the variable
    // from here. The directory lies under dir and goes away with it.
    setenv("VIDMORPH_PREFIX", (dir + "/prefix").c_str(), 1);
    const std::string input = dir + "/in.mpg";
    const std::string d = std::to_string(seconds);
    // Ends in "-i", so the first item appended from `more` has to be the test picture source.
    std::vector<std::string> make = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-y",     "-f",       "lavfi",        "-i"};
    std::vector<std::string> convert = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                        "error",  "-y",       "-i",           input};
    // Used twice in each branch: first for the rest of the input command, then for the output
    // options of the conversion. The first list has to be appended to `make` before the second
    // replaces it.
    std::vector<std::string> more;
    if (mpeg1) {
        more = {"testsrc=s=352x288:r=25:d=" + d,
                "-f",
                "lavfi",
                "-i",
                "sine=f=440:d=" + d + ":sample_rate=44100",
                "-ac",
                "2",
                "-c:v",
                "mpeg1video",
                "-b:v",
                "1150k",
                "-g",
                "15",
                "-bf",
                "2",
                "-c:a",
                "mp2",
                "-b:a",
                "224k",
                "-f",
                "mpeg",
                input};
        make.insert(make.end(), more.begin(), more.end());
        // A key picture distance of 45 at 15 frames per second is one every 3 seconds; the other
        // case keeps the same 3 seconds with 90 at 30.
        more = {"-vf",
                "scale=320:240",
                "-r",
                "15",
                "-c:v",
                "wmv2",
                "-b:v",
                "500k",
                "-g",
                "45",
                "-c:a",
                "wmav2",
                "-b:a",
                "64k",
                "-ar",
                "44100",
                "-ac",
                "2",
                dir + "/ffmpeg.wmv"};
    } else {
        more = {"testsrc=s=720x480:r=30000/1001:d=" + d,
                "-f",
                "lavfi",
                "-i",
                "sine=f=440:d=" + d + ":sample_rate=48000",
                "-ac",
                "2",
                "-c:v",
                "mpeg2video",
                "-b:v",
                "6M",
                "-g",
                "15",
                "-bf",
                "2",
                "-c:a",
                "mp2",
                "-b:a",
                "192k",
                "-f",
                "vob",
                input};
        make.insert(make.end(), more.begin(), more.end());
        // The picture is scaled to 352x264, which is 4:3, and set 12 rows down in a 352x288 frame,
        // leaving 12 black rows above and below (12 + 264 + 12 = 288).
        more = {"-vf",
                "scale=352:264,pad=352:288:0:12",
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
                dir + "/ffmpeg.asf"};
    }
    convert.insert(convert.end(), more.begin(), more.end());
    // Only the status of this run matters; its times are not reported.
    Measured made = Child(make);
    if (made.status != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }
    // The two conversions run one after the other, so they do not compete for the processor. The
    // mode is passed on as a word because the new process knows nothing of this one's variables.
    Measured engine = Child({"/proc/self/exe", "--engine", input,
                             dir + (mpeg1 ? "/engine.wmv" : "/engine.asf"), mpeg1 ? "mpeg1" : "mpeg2"});
    Measured ffmpeg = Child(convert);
    // The figures are already held in the two Measured values, so the files can go before the
    // report, whether or not a conversion failed.
    std::filesystem::remove_all(dir);
    return bench::Report(engine, ffmpeg);
}
