/*
 * Runs shell commands, reads and writes whole files, and makes test media on demand. FfmpegFixture
 * hands FixtureOnce a maker that calls RunCommand, so a fixture passes from lock to ffmpeg to
 * rename. A fixture that exists is returned as it is, so changed arguments take effect only under
 * a new name or after the old file is deleted.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vmtest {

std::string PrefixDir() {
    const char* p = std::getenv("VIDMORPH_PREFIX");
    return p ? p : "";
}

std::string ScratchDir() {
    fs::path dir = fs::path(PrefixDir()) / "scratch";
    fs::create_directories(dir);
    return dir.string();
}

// Inside single quotes the shell has no escape, so a quote closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

CommandResult RunCommand(const std::string& commandLine) {
    CommandResult result;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    // A shell ended by a signal has no exit status and gives -1, as does a popen that fails.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string FixtureOnce(const std::string& name,
                        const std::function<void(const std::string& target, const std::string& tag)>& make) {
    fs::path dir = VM_FIXTURE_DIR;
    fs::create_directories(dir);
    fs::path target = dir / name;
    if (fs::exists(target))
        return target.string();
    // One maker at a time per fixture: the others wait on the lock and find the file made.
    std::string lockPath = (dir / (name + ".lock")).string();
    // The lock file stays behind on purpose of locking: deleting it could let two processes hold
    // locks on different files of one name.
    int fd = open(lockPath.c_str(), O_CREAT | O_RDWR, 0644);
    if (fd >= 0)
        flock(fd, LOCK_EX);
    // Looked up again under the lock, since another process may have made the file during the
    // wait.
    if (!fs::exists(target))
        make(target.string(), ".part" + std::to_string(getpid()));
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        close(fd);
    }
    return target.string();
}

std::string FfmpegFixture(const std::string& name, const std::string& ffmpegArgs) {
    return FixtureOnce(name, [&](const std::string& target, const std::string& tag) {
        // ffmpeg picks the container by extension, so it is repeated after the tag: a.avi is
        // written as a.avi.part12.avi.
        const std::string partial = target + tag + fs::path(target).extension().string();
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " " +
                          ShellQuote(partial) + " 2>&1";
        CommandResult r = RunCommand(cmd);
        if (r.exitCode == 0)
            fs::rename(partial, target);
        else
            ADD_FAILURE() << "ffmpeg failed for fixture " << name << ": " << r.output;
    });
}

std::string Ffprobe(const std::string& path, const std::string& entries, const std::string& extra) {
    std::string cmd = "ffprobe -v error " + extra + " -show_entries " + ShellQuote(entries) +
                      " -of default=noprint_wrappers=1 " + ShellQuote(path);
    return RunCommand(cmd).output;
}

std::vector<unsigned char> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace vmtest
