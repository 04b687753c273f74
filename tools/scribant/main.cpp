// scribant: writes the files a disc script lists onto the DVD-RAM.
//
//   scribant -lmc /S "C:\path\Import.fes"
//
// The script (see Script.h) names Windows paths in the active code page of the platform prefix. The
// disc is a random-access UDF disc mounted as a folder; its path is the Windows path in the value
// "LMC_Target_Path" of HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\Scribant\Settings (a drive letter linked to
// the mount point, or Z:\ and the mount point). Each listed file is copied under its own name, synced,
// read back and compared; one line per file tells the result. The exit code is 0 when every file was
// written, 1 when any could not be, 2 for a wrong command line.
#include "Copy.h"
#include "Script.h"

#include "utilex/CRegManager.h"
#include "win32/codepage.h"
#include "win32/paths.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {

const char kSettingsKey[] = "SOFTWARE\\Orvane\\Scribant\\Settings";
const char kTargetValue[] = "LMC_Target_Path";

void Usage() {
    std::fprintf(stderr,
                 "usage: scribant -lmc /S \"SCRIPT\"\n"
                 "Writes the files listed in the disc script SCRIPT (a Windows path, or a path of this\n"
                 "system beginning with /) to the disc folder named by the registry value\n"
                 "HKEY_LOCAL_MACHINE\\%s\\%s.\n",
                 kSettingsKey, kTargetValue);
}

void OnSignal(int) {
    scribant::RequestStop();
}

// A path of this system for a path given on the command line (UTF-8).
std::optional<std::string> ArgumentPath(const std::string& arg) {
    if (!arg.empty() && arg[0] == '/')
        return arg;
    return win32::WindowsUtf8ToPosixPath(arg);
}

bool IsFile(const std::string& posix) {
    struct stat st;
    return stat(posix.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& posix) {
    struct stat st;
    return stat(posix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits "path,title". A path may itself hold commas: the first split whose path names an existing
// file is taken, else the first comma.
void SplitEntry(const std::string& value, std::string* path, std::string* posix) {
    size_t first = value.find(',');
    for (size_t comma = first; comma != std::string::npos; comma = value.find(',', comma + 1)) {
        std::string candidate = value.substr(0, comma);
        std::optional<std::string> p = win32::WindowsUtf8ToPosixPath(candidate);
        if (!candidate.empty() && p && IsFile(*p)) {
            *path = candidate;
            *posix = *p;
            return;
        }
    }
    *path = value.substr(0, first);
    std::optional<std::string> p = path->empty() ? std::nullopt : win32::WindowsUtf8ToPosixPath(*path);
    *posix = p ? *p : std::string();
}

std::string BaseName(const std::string& posix) {
    size_t slash = posix.rfind('/');
    return slash == std::string::npos ? posix : posix.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    std::string scriptArg;
    bool haveScript = false;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "-lmc") == 0)
            continue;
        if (strcasecmp(argv[i], "/S") == 0 && i + 1 < argc) {
            scriptArg = argv[++i];
            haveScript = true;
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage();
            return 0;
        }
        std::fprintf(stderr, "scribant: unknown argument \"%s\"\n", argv[i]);
        Usage();
        return 2;
    }
    if (!haveScript || scriptArg.empty()) {
        std::fprintf(stderr, "scribant: no script given\n");
        Usage();
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    std::optional<std::string> scriptPath = ArgumentPath(scriptArg);
    if (!scriptPath) {
        std::fprintf(stderr, "scribant: %s: the script's path names no folder of this system\n",
                     scriptArg.c_str());
        return 1;
    }
    scribant::Script script;
    std::string error;
    if (!scribant::ReadScript(*scriptPath, &script, &error)) {
        std::fprintf(stderr, "scribant: %s: %s\n", scriptArg.c_str(), error.c_str());
        return 1;
    }

    char targetAnsi[MAX_PATH] = {};
    if (!CRegManager::ReadRegQueryValueSZ(kSettingsKey, kTargetValue, targetAnsi, sizeof(targetAnsi)) ||
        !*targetAnsi) {
        std::fprintf(stderr, "scribant: no disc folder set (registry value HKEY_LOCAL_MACHINE\\%s\\%s)\n",
                     kSettingsKey, kTargetValue);
        return 1;
    }
    std::string targetText = win32::AnsiToUtf8(targetAnsi);
    std::optional<std::string> target = win32::WindowsToPosixPath(targetAnsi);
    if (!target || !IsFolder(*target)) {
        std::fprintf(stderr, "scribant: the disc folder %s does not exist (is the disc mounted?)\n",
                     targetText.c_str());
        return 1;
    }

    std::printf("scribant: writing %zu file(s) to %s\n", script.entries.size(), targetText.c_str());
    std::fflush(stdout);
    size_t written = 0;
    std::set<std::string> names;
    for (const scribant::Entry& entry : script.entries) {
        char label[32];
        std::snprintf(label, sizeof(label), "FilePath%03d", entry.number);
        std::string path, posix;
        SplitEntry(entry.value, &path, &posix);
        if (path.empty()) {
            std::fprintf(stderr, "scribant: %s: no file path\n", label);
            continue;
        }
        if (posix.empty() || !IsFile(posix)) {
            std::fprintf(stderr, "scribant: %s: %s: no such file\n", label, path.c_str());
            continue;
        }
        std::string name = BaseName(posix);
        std::string key;
        for (char c : name)
            key += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!names.insert(key).second) {
            std::fprintf(stderr, "scribant: %s: %s: an earlier file of the script already has the name %s\n",
                         label, path.c_str(), name.c_str());
            continue;
        }
        scribant::CopyResult r = scribant::CopyVerified(posix, *target, name);
        if (!r.ok) {
            std::fprintf(stderr, "scribant: %s: %s: %s\n", label, path.c_str(), r.error.c_str());
            continue;
        }
        ++written;
        std::printf("%s: %s -> %s: written, %llu bytes, CRC-32 %08X\n", label, path.c_str(),
                    (*target + "/" + name).c_str(), (unsigned long long)r.size, r.crc);
        std::fflush(stdout);
    }
    if (written != script.entries.size()) {
        std::fprintf(stderr, "scribant: %zu of %zu file(s) could not be written\n",
                     script.entries.size() - written, script.entries.size());
        return 1;
    }
    std::printf("scribant: all %zu file(s) written\n", written);
    return 0;
}
