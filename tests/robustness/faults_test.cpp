// Faults during a conversion by the vidmorph command: every write call into the output folder fails in
// turn, and a source shrinks while it is read. Each run ends in one failure line and exit 1, with no
// output file and no temporary file left.
#include "support/dvrms_fixture.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vmtest::ShellQuote;

namespace {

const std::string kCli = VM_CLI_PATH;
const std::string kShim = VM_WRITE_FAULT_SHIM;

std::string ShortAvi() {
    return vmtest::FfmpegFixture(
        "faults_short_mjpeg.avi",
        "-f lavfi -i testsrc=s=160x120:r=15:d=1 -f lavfi -i sine=d=1:sample_rate=22050 "
        "-ac 1 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le");
}

// Files in a folder (names), the inputs excluded.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

struct CliRun {
    int exitCode;
    std::string err; // standard error
};

CliRun Convert(const std::string& profile, const std::string& out, const std::string& input,
               const std::string& env) {
    const std::string cmd = env +
                            " VIDMORPH_CLI_FREE_SPACE=100000000000 ASAN_OPTIONS=verify_asan_link_order=0 " +
                            ShellQuote(kCli) + " convert --progress none --profile " + ShellQuote(profile) +
                            " -o " + ShellQuote(out) + " " + ShellQuote(input) + " 2>&1 >/dev/null";
    auto r = vmtest::RunCommand(cmd);
    return {r.exitCode, r.output};
}

long ReadCount(const std::string& path) {
    long n = -1;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &n) != 1)
            n = -1;
        std::fclose(f);
    }
    return n;
}

} // namespace

// The n-th write call into the output folder fails (and every later one), for each n of a whole
// conversion: the muxer's writes, the index step's and the SD-Video finishing step's.
TEST(Faults, EveryWriteCallFailingEndsInAFailureAndNoOutput) {
    if (!fs::exists(kShim))
        GTEST_SKIP() << "write-failure library not built";
    const std::string input = ShortAvi();
    for (const char* profile : {"WMV 320x240", "SD-Video 176x144"}) {
        SCOPED_TRACE(profile);
        const std::string dir = vmtest::ScratchDir() + "/writes-" + std::string(profile).substr(0, 2);
        fs::create_directories(dir);
        const std::string out = dir + "/out.asf";
        const std::string countFile = vmtest::ScratchDir() + "/count";
        const std::string shim = "LD_PRELOAD=" + ShellQuote(kShim) + " VM_FAULT_DIR=" + ShellQuote(dir) +
                                 " VM_FAULT_COUNT_FILE=" + ShellQuote(countFile);
        // A clean run counts the write calls.
        CliRun clean = Convert(profile, out, input, shim);
        ASSERT_EQ(0, clean.exitCode) << clean.err;
        const long calls = ReadCount(countFile);
        ASSERT_GT(calls, 0);
        ASSERT_LT(calls, 200) << "the fixture is meant to be small";
        fs::remove(out);
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE("write call " + std::to_string(n) + " of " + std::to_string(calls));
            CliRun r = Convert(profile, out, input, shim + " VM_FAULT_NTH=" + std::to_string(n));
            EXPECT_EQ(1, r.exitCode) << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("Wrote")) << r.err;
            EXPECT_FALSE(r.err.empty());
            EXPECT_TRUE(Files(dir).empty()) << "left behind: " << (Files(dir).empty() ? "" : Files(dir)[0]);
            for (const auto& f : Files(dir))
                fs::remove(dir + "/" + f);
        }
    }
}

// A recording whose output fails to be written at the start, in the middle or at the end: the graph
// decodes while the writer encodes on its own thread, and a failure there still ends the run (no
// hang) in one failure line and no output.
TEST(Faults, RecordingWhoseWritesFailEndsInAFailure) {
    if (!fs::exists(kShim))
        GTEST_SKIP() << "write-failure library not built";
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 3;
    const std::string input = vmtest::DvrMsFixture("faults_3s.dvr-ms", o);
    const std::string dir = vmtest::ScratchDir() + "/recording-writes";
    fs::create_directories(dir);
    const std::string out = dir + "/out.asf";
    const std::string countFile = vmtest::ScratchDir() + "/count";
    const std::string shim = "timeout 120 env LD_PRELOAD=" + ShellQuote(kShim) +
                             " VM_FAULT_DIR=" + ShellQuote(dir) +
                             " VM_FAULT_COUNT_FILE=" + ShellQuote(countFile);
    CliRun clean = Convert("SD-Video 320x240", out, input, shim);
    ASSERT_EQ(0, clean.exitCode) << clean.err;
    const long calls = ReadCount(countFile);
    ASSERT_GT(calls, 3);
    fs::remove(out);
    for (long n : {1L, calls / 3, calls / 2, calls}) {
        SCOPED_TRACE("write call " + std::to_string(n) + " of " + std::to_string(calls));
        CliRun r = Convert("SD-Video 320x240", out, input, shim + " VM_FAULT_NTH=" + std::to_string(n));
        EXPECT_EQ(1, r.exitCode) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Wrote")) << r.err;
        EXPECT_TRUE(Files(dir).empty()) << "left behind: " << (Files(dir).empty() ? "" : Files(dir)[0]);
        for (const auto& f : Files(dir))
            fs::remove(dir + "/" + f);
    }
}

namespace {

// Runs the command with `args`, cuts `source` to `keep` of its size (a negative `keep` removes it) once
// the first progress line came, and checks that the run ends (no hang, no crash) and, when it fails,
// leaves no output and no temporary file in the output's folder. A cut source must end in a failure
// report: the samples past the cut are gone.
void RunWhileShrinking(const std::vector<std::string>& args, const std::string& source, double keep,
                       const std::string& dir, const std::string& out) {
    const auto size = fs::file_size(source);
    int err[2];
    ASSERT_EQ(0, pipe(err));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        setenv("VIDMORPH_CLI_FREE_SPACE", "100000000000", 1);
        std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kCli.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    // Progress lines come every 5 %: cut the source once the first one arrived.
    FILE* errStream = fdopen(err[0], "r");
    std::string log;
    char line[512];
    while (std::fgets(line, sizeof line, errStream)) {
        log += line;
        if (log.find('%') != std::string::npos)
            break;
    }
    if (keep < 0) {
        ASSERT_EQ(0, unlink(source.c_str()));
    } else {
        ASSERT_EQ(0, truncate(source.c_str(), static_cast<off_t>(size * keep)));
    }
    while (std::fgets(line, sizeof line, errStream))
        log += line;
    std::fclose(errStream);
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the run did not end: " << log;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << log;
    const int code = WEXITSTATUS(status);
    if (keep >= 0) {
        EXPECT_EQ(1, code) << log;
    }
    EXPECT_TRUE(code == 0 || code == 1) << log;
    if (code == 1) {
        EXPECT_FALSE(fs::exists(out)) << log;
        EXPECT_EQ(std::string::npos, log.find("Wrote")) << log;
    } else {
        EXPECT_TRUE(fs::exists(out)) << log;
    }
    for (const auto& f : Files(dir)) {
        EXPECT_TRUE(fs::path(out).filename() == f) << "left behind: " << f;
        fs::remove(dir + "/" + f);
    }
}

} // namespace

// An AVI source cut to half and to almost nothing, or removed, while a conversion reads it.
TEST(Faults, AviSourceTruncatedWhileReadEndsTheRunCleanly) {
    const std::string fixture = vmtest::FfmpegFixture(
        "faults_long_mjpeg.avi",
        "-f lavfi -i testsrc=s=320x240:r=25:d=12 -f lavfi -i sine=d=12:sample_rate=44100 "
        "-ac 2 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le");
    const std::string dir = vmtest::ScratchDir() + "/truncated";
    fs::create_directories(dir);
    const std::string input = vmtest::ScratchDir() + "/source.avi";
    const std::string out = dir + "/out.wmv";
    for (double keep : {0.5, 0.01, -1.0}) {
        SCOPED_TRACE(keep < 0 ? std::string("removed") : "kept " + std::to_string(keep));
        fs::copy_file(fixture, input, fs::copy_options::overwrite_existing);
        RunWhileShrinking({"convert", "--profile", "WMV 320x240", "-o", out, input}, input, keep, dir, out);
    }
}

// The sound of a slideshow cut short while it is read: the sound source gets a read failure (it reads
// the file instead of mapping it, where a page past the new end would end the process with SIGBUS).
TEST(Faults, SlideshowSoundTruncatedWhileReadEndsTheRunCleanly) {
    const std::string picture =
        vmtest::FfmpegFixture("faults_picture.jpg", "-f lavfi -i testsrc=s=320x240:d=1 -frames:v 1");
    const std::string sound = vmtest::FfmpegFixture(
        "faults_long_sound.wav", "-f lavfi -i sine=d=30:sample_rate=44100 -ac 2 -c:a pcm_s16le");
    const std::string dir = vmtest::ScratchDir() + "/truncated-sound";
    fs::create_directories(dir);
    const std::string input = vmtest::ScratchDir() + "/sound.wav";
    const std::string out = dir + "/show.wmv";
    for (double keep : {0.01, -1.0}) {
        SCOPED_TRACE(keep < 0 ? std::string("removed") : "kept " + std::to_string(keep));
        fs::copy_file(sound, input, fs::copy_options::overwrite_existing);
        RunWhileShrinking({"slideshow", "--profile", "WMV 320x240", "-o", out, "--picture", picture + ":30",
                           "--sound", input},
                          input, keep, dir, out);
    }
}

// A recording whose sound changes from stereo to mono part-way (as a damaged or spliced stream does):
// the decoder's resampler follows the change instead of reading a channel the frames no longer have.
TEST(Faults, RecordingWhoseSoundChangesItsChannelsConverts) {
    const std::string dir = vmtest::ScratchDir() + "/spliced";
    fs::create_directories(dir);
    const std::string stereo = dir + "/stereo.mp2", mono = dir + "/mono.mp2", both = dir + "/both.mp2";
    const std::string input = dir + "/spliced.dvr-ms";
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i sine=d=1:sample_rate=32000 -ac 2 -c:a mp2 -b:a 128k -f mp2 " +
        ShellQuote(stereo) + " && ffmpeg -v error -y -f lavfi -i sine=d=1:sample_rate=48000 -ac 1 -c:a mp2 " +
        "-b:a 64k -f mp2 " + ShellQuote(mono) + " && cat " + ShellQuote(stereo) + " " + ShellQuote(mono) +
        " > " + ShellQuote(both) + " && ffmpeg -v error -y -f lavfi -i testsrc=s=160x120:r=25:d=2 -i " +
        ShellQuote(both) + " -map 0 -map 1 -c:v mpeg2video -c:a copy -f asf " + ShellQuote(input);
    ASSERT_EQ(0, vmtest::RunCommand(make).exitCode);
    const std::string out = dir + "/out.wmv";
    CliRun r = Convert("WMV 320x240", out, input, "");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(fs::exists(out)) << r.err;
}
