// Helpers shared by the test suites: the temporary prefix, fixtures made by ffmpeg, running commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vmtest {

// The platform prefix this test process runs in (a fresh temporary folder, removed at exit).
std::string PrefixDir();
// A scratch folder inside the prefix for files a test writes.
std::string ScratchDir();

// Makes build-tree fixture `name` once per build by running
// `ffmpeg -hide_banner -loglevel error -y <ffmpegArgs> <path>` and returns its POSIX path.
// Safe when several test processes ask for the same fixture at once. Fails the test on error.
std::string FfmpegFixture(const std::string& name, const std::string& ffmpegArgs);

// Makes build-tree fixture `name` once per build and returns its POSIX path. Unless the file is there,
// `make` runs with the fixture's lock held (other processes asking for it wait) and gets the path
// the finished file must be renamed to and a tag unique to this process for its partial files; it
// fails the test itself on error.
std::string FixtureOnce(const std::string& name,
                        const std::function<void(const std::string& target, const std::string& tag)>& make);

struct CommandResult {
    int exitCode = -1;
    std::string output; // standard output
};
// Runs a shell command line (tests only) and captures its standard output.
CommandResult RunCommand(const std::string& commandLine);

// Quotes a string for a POSIX shell.
std::string ShellQuote(const std::string& s);

// ffprobe -show_entries for a file, as "key=value" lines.
std::string Ffprobe(const std::string& path, const std::string& entries, const std::string& extra = "");

std::vector<unsigned char> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const void* data, size_t size);

} // namespace vmtest
