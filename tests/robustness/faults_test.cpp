// Faults during a conversion by the vidmorph command: every write call into the output folder fails in
// turn, and a source shrinks while it is read. Each run ends in one failure line and exit 1, with no
// output file and no temporary file left.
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

// The source is cut to a part of its size while the command reads it: the run ends (no hang, no
// crash) and, when it fails, leaves no output and no temporary file.
TEST(Faults, SourceTruncatedWhileReadEndsTheRunCleanly) {
    const std::string fixture = vmtest::FfmpegFixture(
        "faults_long_mjpeg.avi",
        "-f lavfi -i testsrc=s=320x240:r=25:d=12 -f lavfi -i sine=d=12:sample_rate=44100 "
        "-ac 2 -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le");
    const std::string dir = vmtest::ScratchDir() + "/truncated";
    fs::create_directories(dir);
    const std::string input = vmtest::ScratchDir() + "/source.avi";
    const std::string out = dir + "/out.wmv";
    for (double keep : {0.5, 0.01}) {
        SCOPED_TRACE("kept " + std::to_string(keep));
        fs::copy_file(fixture, input, fs::copy_options::overwrite_existing);
        const auto size = fs::file_size(input);
        int err[2];
        ASSERT_EQ(0, pipe(err));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            setenv("VIDMORPH_CLI_FREE_SPACE", "100000000000", 1);
            execl(kCli.c_str(), kCli.c_str(), "convert", "--profile", "WMV 320x240", "-o", out.c_str(),
                  input.c_str(), static_cast<char*>(nullptr));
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
        ASSERT_EQ(0, truncate(input.c_str(), static_cast<off_t>(size * keep)));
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
        EXPECT_TRUE(code == 0 || code == 1) << log;
        if (code == 1) {
            EXPECT_FALSE(fs::exists(out)) << log;
            EXPECT_EQ(std::string::npos, log.find("Wrote")) << log;
        } else {
            EXPECT_NE(std::string::npos, log.find("Wrote")) << log;
        }
        for (const auto& f : Files(dir)) {
            EXPECT_TRUE(f == "out.wmv") << "left behind: " << f;
            fs::remove(dir + "/" + f);
        }
    }
}
