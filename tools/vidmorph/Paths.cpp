/*
 * Checks and converts the paths of a conversion and looks after its temporary output. A
 * TemporaryOutput goes from Create, which makes an empty file beside the wanted output, to either
 * Commit, which renames it into place, or Discard, which deletes it. The path last given to
 * SetCleanupPath is kept equal to m_temp through these steps. Create also clears away temporaries
 * whose process has ended.
 */
#include "Paths.h"

#include "Signals.h"

#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/system.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

// Temporary outputs are named ".vidmorph-PID-XXXXXX.EXT" so that a later run can tell whose they are.
const char kTempPrefix[] = ".vidmorph-";

// A path ending in a slash gives an empty name; CheckOutputName refuses such an output before it
// asks for the name.
std::string Basename(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Gives a folder that can be opened in each case: "a/b.wmv" gives "a", "b.wmv" gives "." and
// "/b.wmv" gives "/", where cutting at the slash would leave nothing.
std::string Dirname(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// stat follows links, so a link to a regular file counts. Folders and devices do not.
bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ToWindowsPath(const std::string& posix, std::string* windows, std::string* message) {
    bool lossless = true;
    // The converted text is dropped; the call is made for the flag alone, so that a name the code
    // page cannot hold gets the message that says what to do about it.
    win32::Utf8ToAnsi(posix, &lossless);
    if (!lossless) {
        *message = posix + ": the name cannot be written in the active code page " +
                   std::to_string(GetACP()) + "; rename the file or set the code page to 65001.";
        return false;
    }
    auto converted = win32::PosixToWindowsPath(posix);
    if (!converted) {
        *message = posix + ": the name cannot be given to the converter (a backslash or a character the code "
                           "page cannot hold).";
        return false;
    }
    // Windows allows 260 characters for a path with its terminating null, which leaves 259.
    if (converted->size() > 259) {
        *message = posix + ": the path is longer than 259 characters in its Windows form.";
        return false;
    }
    *windows = *converted;
    return true;
}

bool CheckOutputName(const std::string& output, std::string* message) {
    struct stat st {};
    if (output.empty() || output.back() == '/' || (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        *message = output + ": the output is a folder; give a file name.";
        return false;
    }
    const std::string name = Basename(output);
    // Read as unsigned so that the bytes of UTF-8 letters, 0x80 and up, are not negative and do
    // not fall under the control characters. The name alone is tested, not its folder.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr("\"*?:<>|", static_cast<char>(c))) {
            *message = output + ": the output name may not contain \" * ? : < > | or control characters.";
            return false;
        }
    }
    return true;
}

bool FolderExists(const std::string& folder, std::string* message) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *message = "The output folder " + folder + " does not exist.";
        return false;
    }
    return true;
}

// When the environment variable is set, its decimal number is the answer and the disk is not
// asked. Otherwise it is the space available to this user, which a quota can make smaller than the
// free total.
bool FreeSpace(const std::string& windowsFolder, uint64_t* bytes) {
    if (const char* forced = std::getenv("VIDMORPH_CLI_FREE_SPACE")) {
        *bytes = std::strtoull(forced, nullptr, 10);
        return true;
    }
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExA(windowsFolder.c_str(), &available, &total, &free))
        return false;
    *bytes = available.QuadPart;
    return true;
}

void RemoveStaleTemporaries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    const size_t prefixLength = sizeof(kTempPrefix) - 1;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, kTempPrefix, prefixLength) != 0)
            continue;
        char* end = nullptr;
        // ".vidmorph-4242-a1B2c3.wmv" gives 4242 with end on the second hyphen. A name without
        // that shape is left alone, and so are this process's own files.
        const long pid = std::strtol(name + prefixLength, &end, 10);
        if (pid <= 0 || *end != '-' || pid == static_cast<long>(getpid()))
            continue;
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; a refusal
        // such as EPERM means it lives under another user, so the file stays.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue; // its process is still there (or not ours to ask about)
        struct stat st {};
        // A link is examined itself, not its target, and is therefore no regular file and stays.
        // Going through the open folder's descriptor keeps the test and the removal in the folder
        // that was listed.
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

// Starts with Discard, so one object holds at most one temporary. The file is made in the output's
// own folder because rename cannot move a file to another file system.
bool TemporaryOutput::Create(const std::string& output, std::string* message) {
    Discard();
    const std::string folder = Dirname(output);
    RemoveStaleTemporaries(folder);
    // The extension stays: the engine and its finishing step go by it.
    std::string name = Basename(output);
    // Searched in the name rather than the path, so a dot in a folder's name is not taken for an
    // extension. "out.wmv" gives the suffix ".wmv"; mkstemps needs its length to find the six X
    // before it.
    size_t dot = name.rfind('.');
    const std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot);
    std::string pattern =
        (folder == "/" ? std::string() : folder) + "/" + kTempPrefix + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.insert(path.end(), suffix.begin(), suffix.end());
    path.push_back(0);
    // mkstemps creates with O_CREAT | O_EXCL: a new file, never an existing one or a link's target.
    int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        *message = "The output folder " + folder + " cannot be written to (" + std::strerror(errno) + ").";
        return false;
    }
    // mkstemps gives the file mode 0600, which the rename would carry over to the output. This
    // sets what an ordinary new file gets: with a umask of 022, 0644. The umask can only be read
    // by setting it, hence the second call to restore it.
    fchmod(
        fd, 0666 & ~[] {
            mode_t mask = umask(0);
            umask(mask);
            return mask;
        }());
    close(fd);
    m_output = output;
    m_temp = path.data();
    SetCleanupPath(m_temp);
    return true;
}

// rename replaces an existing output in one step, so that path holds either the old file or the
// finished one. On failure the temporary is deleted and the old output remains.
bool TemporaryOutput::Commit(std::string* message) {
    if (m_temp.empty() || rename(m_temp.c_str(), m_output.c_str()) != 0) {
        *message = m_output + ": the finished file could not be put in place (" + std::strerror(errno) + ").";
        // Comes after the message, because the unlink calls inside can change errno.
        Discard();
        return false;
    }
    // Forgetting the name keeps a later Discard from acting on a file that has become the output.
    m_temp.clear();
    SetCleanupPath(m_temp);
    return true;
}

// Does nothing when no temporary is held, so it may be called repeatedly and after Commit.
void TemporaryOutput::Discard() {
    if (m_temp.empty())
        return;
    unlink(m_temp.c_str());
    // The SD-Video finishing step writes its new contents beside the file it edits.
    char sdm[64];
    // The process number is in hexadecimal here but decimal in the temporary's own name: for 4242
    // the ending is "~SDM1092.TMP", added to the full temporary path.
    std::snprintf(sdm, sizeof sdm, "~SDM%lX.TMP", static_cast<unsigned long>(getpid()));
    unlink((m_temp + sdm).c_str());
    m_temp.clear();
    SetCleanupPath(m_temp);
}

} // namespace cli
