// The vidmorph command never damages what is on disk and never calls a failure success: a failed,
// stopped or killed run leaves the output path as it was, a full disk ends in a failure, and signals
// and a closed pipe end the run with the exit status shells expect.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vmtest::RunCommand;
using vmtest::ShellQuote;

namespace {

const std::string kCli = VM_CLI_PATH;

std::string ShortAvi() {
    return vmtest::FfmpegFixture(
        "cli_short_mjpeg.avi",
        "-f lavfi -i testsrc=s=320x240:r=25:d=2 -f lavfi -i sine=f=440:d=2:sample_rate=44100 "
        "-ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le");
}

std::string LongAvi() {
    return vmtest::FfmpegFixture(
        "cli_long_mjpeg.avi",
        "-f lavfi -i testsrc=s=640x480:r=25:d=30 -f lavfi -i sine=f=440:d=30:sample_rate=44100 "
        "-ac 2 -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le");
}

std::string Contents(const std::string& path) {
    auto bytes = vmtest::ReadWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Files the command left in a folder besides the given ones: temporary outputs it did not remove.
int Leftovers(const std::string& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().filename().string().rfind(".vidmorph-", 0) == 0;
    return n;
}

// Standard error of the command; standard output dropped.
vmtest::CommandResult RunCli(const std::string& args, const std::string& env = "") {
    return RunCommand(env + " " + ShellQuote(kCli) + " " + args + " 2>&1 >/dev/null");
}

// What was at the output path before a failed run is there afterwards, byte for byte, and a link at
// the output path is never written through; a successful run replaces the link itself.
TEST(VidmorphSafety, FailedRunLeavesTheOutputPathAsItWas) {
    const std::string dir = vmtest::ScratchDir() + "/keep";
    fs::create_directories(dir);
    const std::string avi = ShortAvi();
    struct Case {
        const char* what;
        std::string args; // before -o
    };
    const Case cases[] = {
        {"refused at create", "--start 50"},
        {"failed in the worker", "--vcodec XVID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir + "/file.wmv", target = dir + "/target.txt", link = dir + "/link.wmv";
        vmtest::WriteWholeFile(file, "precious", 8);
        vmtest::WriteWholeFile(target, "target", 6);
        fs::remove(link);
        fs::create_symlink(target, link);
        for (const std::string& out : {file, link}) {
            auto r = RunCli("convert --progress none " + c.args + " -o " + ShellQuote(out) + " " +
                            ShellQuote(avi));
            EXPECT_EQ(1, r.exitCode) << r.output;
        }
        EXPECT_EQ("precious", Contents(file));
        EXPECT_EQ("target", Contents(target));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(0, Leftovers(dir));
    }
    auto r = RunCli("convert --progress none -o " + ShellQuote(dir + "/link.wmv") + " " + ShellQuote(avi));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_FALSE(fs::is_symlink(dir + "/link.wmv"));
    EXPECT_EQ("target", Contents(dir + "/target.txt"));
}

// A folder whose disk fills during the run: a real small file system when the test may mount one,
// else a library that fails the writes into the folder. The free-space check before the run is
// told there is room, so that the writes themselves meet the full disk.
TEST(VidmorphSafety, FullDiskDuringTheRunFailsAndKeepsTheOldOutput) {
    const std::string dir = vmtest::ScratchDir() + "/full";
    fs::create_directories(dir);
    std::string env = "VIDMORPH_CLI_FREE_SPACE=100000000000";
    const bool mounted = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=32k") == 0;
    if (!mounted) {
        if (!fs::exists(VM_WRITE_FAIL_SHIM))
            GTEST_SKIP() << "neither a small file system can be mounted nor the write-failure library loaded";
        env += " LD_PRELOAD=" + ShellQuote(VM_WRITE_FAIL_SHIM) + " VM_FAIL_WRITE_DIR=" + ShellQuote(dir) +
               " VM_FAIL_WRITE_LIMIT=32768 ASAN_OPTIONS=verify_asan_link_order=0";
    }
    struct Case {
        const char* profile;
        const char* output;
    };
    for (const Case& c : {Case{"WMV 320x240", "full.wmv"}, Case{"SD-Video 320x240", "full.asf"}}) {
        SCOPED_TRACE(c.profile);
        const std::string out = dir + "/" + c.output;
        vmtest::WriteWholeFile(out, "old", 3);
        auto r = RunCli("convert --progress none --profile " + ShellQuote(c.profile) + " --quality high -o " +
                            ShellQuote(out) + " " + ShellQuote(ShortAvi()),
                        env);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ(1, std::count(r.output.begin(), r.output.end(), '\n')) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("Wrote")) << r.output;
        EXPECT_EQ("old", Contents(out));
        EXPECT_EQ(0, Leftovers(dir));
    }
    if (mounted)
        umount2(dir.c_str(), MNT_DETACH);
}

struct LongRun {
    pid_t pid = -1;
    FILE* err = nullptr;
};

// Starts a long conversion and waits until it reports progress.
LongRun StartLongRun(const std::string& out, bool jsonToPipe = false) {
    LongRun run;
    int err[2], outPipe[2];
    EXPECT_EQ(0, pipe(err));
    EXPECT_EQ(0, pipe(outPipe));
    const std::string input = LongAvi();
    run.pid = fork();
    if (run.pid == 0) {
        dup2(err[1], STDERR_FILENO);
        dup2(jsonToPipe ? outPipe[1] : err[1], STDOUT_FILENO);
        close(err[0]);
        close(err[1]);
        close(outPipe[0]);
        close(outPipe[1]);
        execl(kCli.c_str(), kCli.c_str(), "convert", "--progress", jsonToPipe ? "json" : "lines", "--profile",
              "WMV 640x480", "--quality", "high", "-o", out.c_str(), input.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    close(outPipe[1]);
    if (jsonToPipe) {
        // Read one event and close the pipe, as `| head -1` does.
        FILE* events = fdopen(outPipe[0], "r");
        char line[512];
        EXPECT_NE(nullptr, fgets(line, sizeof line, events));
        fclose(events);
    } else {
        close(outPipe[0]);
    }
    run.err = fdopen(err[0], "r");
    char line[512];
    while (!jsonToPipe && fgets(line, sizeof line, run.err)) {
        if (std::string(line).find('%') != std::string::npos)
            break;
    }
    return run;
}

int Finish(LongRun& run, std::string* seen) {
    char line[512];
    while (fgets(line, sizeof line, run.err))
        *seen += line;
    fclose(run.err);
    int status = 0;
    waitpid(run.pid, &status, 0);
    return status;
}

// SIGHUP and SIGTERM stop a run like Ctrl-C; a closed standard output stops it too. Each removes the
// partial file and ends with 128 + the signal's number.
TEST(VidmorphSafety, SignalsAndAClosedPipeStopTheRunAndRemoveThePartialFile) {
    const std::string dir = vmtest::ScratchDir() + "/signals";
    fs::create_directories(dir);
    struct Case {
        const char* what;
        int signal; // 0: close standard output instead
        int exitCode;
    };
    for (const Case& c : {Case{"SIGHUP", SIGHUP, 129}, Case{"SIGTERM", SIGTERM, 143}, Case{"pipe", 0, 141}}) {
        SCOPED_TRACE(c.what);
        const std::string out = dir + "/out.wmv";
        vmtest::WriteWholeFile(out, "old", 3);
        LongRun run = StartLongRun(out, c.signal == 0);
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(1, Leftovers(dir)); // the run writes its temporary file
        if (c.signal)
            kill(run.pid, c.signal);
        std::string seen;
        int status = Finish(run, &seen);
        ASSERT_TRUE(WIFEXITED(status)) << seen;
        EXPECT_EQ(c.exitCode, WEXITSTATUS(status)) << seen;
        EXPECT_EQ("old", Contents(out));
        EXPECT_EQ(0, Leftovers(dir));
    }
}

// A killed run leaves the output path as it was (nothing, or the earlier file byte for byte); the next
// run in the folder removes its leftovers.
TEST(VidmorphSafety, KilledRunLeavesNoOutputAndItsLeftoversAreCleaned) {
    const std::string dir = vmtest::ScratchDir() + "/killed";
    fs::create_directories(dir);
    const std::string out = dir + "/out.wmv";
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier file at the output path" : "nothing at the output path");
        if (earlier)
            vmtest::WriteWholeFile(out, "old", 3);
        LongRun run = StartLongRun(out);
        ASSERT_GT(run.pid, 0);
        kill(run.pid, SIGKILL);
        std::string seen;
        Finish(run, &seen);
        if (earlier)
            EXPECT_EQ("old", Contents(out));
        else
            EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(1, Leftovers(dir)); // its own; the second run removed the first one's
    }
    auto r =
        RunCli("convert --progress none -o " + ShellQuote(dir + "/next.wmv") + " " + ShellQuote(ShortAvi()));
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(0, Leftovers(dir));
}

// A damaged registry file is named as such, and no command writes over it.
TEST(VidmorphSafety, ADamagedRegistryFileIsNamedAndKept) {
    ASSERT_EQ(0, RunCommand(ShellQuote(kCli) + " profiles >/dev/null 2>&1").exitCode);
    const std::string hive = vmtest::PrefixDir() + "/system.reg";
    const std::string whole = Contents(hive);
    const std::string cut = whole.substr(0, whole.size() / 2);
    vmtest::WriteWholeFile(hive, cut.data(), cut.size());
    for (const std::string& args : {std::string("profiles"), "convert --progress none -o " +
                                                                 ShellQuote(vmtest::ScratchDir() + "/r.wmv") +
                                                                 " " + ShellQuote(ShortAvi())}) {
        auto r = RunCli(args);
        EXPECT_EQ(1, r.exitCode) << args;
        EXPECT_NE(std::string::npos,
                  r.output.find("the registry file " + hive + " cannot be read; fix or remove it"))
            << r.output;
        EXPECT_EQ(cut, Contents(hive));
    }
    vmtest::WriteWholeFile(hive, whole.data(), whole.size());
}

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string PngChunk(const std::string& type, const std::string& data) {
    return Be32(uint32_t(data.size())) + type + data + Be32(Crc32(type + data));
}

// A PNG of a few dozen bytes that claims 16000 x 16000 pixels is refused as a picture that cannot be
// opened, without taking the gigabytes its pixels would need.
TEST(VidmorphSafety, APictureBombIsRefusedWithoutUsingItsMemory) {
    const std::string bomb = vmtest::ScratchDir() + "/bomb.png";
    const std::string ihdr = Be32(16000) + Be32(16000) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string idat("\x78\x9C\x03\x00\x00\x00\x00\x01", 8); // an empty deflate stream
    const std::string png =
        "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
    vmtest::WriteWholeFile(bomb, png.data(), png.size());
    const std::string out = vmtest::ScratchDir() + "/bomb.wmv";
    auto r = RunCli("convert --progress none -o " + ShellQuote(out) + " " + ShellQuote(bomb));
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("bomb.png: ")) << r.output;
    EXPECT_FALSE(fs::exists(out));
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 700 * 1024) << "peak kilobytes of a command run";
}

} // namespace
