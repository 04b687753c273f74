/*
 * Turns a disc script into a list of numbered entries and rejects one that departs from the fixed
 * form. ReadScript loads the file under a size limit and hands the bytes to ParseScript, which
 * first splits them into lines converted to UTF-8 and then checks the header, the count, the end
 * mark and each entry in turn. The first problem found ends the work with a message.
 */
#include "Script.h"

#include "win32/codepage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scribant {

namespace {

// A script lists at most this many files and is at most this large: far more than one disc holds.
const long kMaxEntries = 100000;
const off_t kMaxScriptBytes = 64L * 1024 * 1024;

bool ParseCount(const std::string& text, long* count) {
    // Six digits are enough for 100000 and keep the value at 999999 at most, so the sum below
    // cannot overflow.
    if (text.empty() || text.size() > 6)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *count = value;
    return value <= kMaxEntries;
}

std::string LineError(size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

} // namespace

// The entries are cleared first but filled line by line, so after a false return the list may
// still hold those before the bad line.
bool ParseScript(const std::string& bytes, Script* script, std::string* error) {
    script->entries.clear();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\0') != std::string::npos) {
            *error = LineError(lines.size() + 1, "holds a NUL byte");
            return false;
        }
        bool lossless = true;
        std::string utf8 = win32::CodePageToUtf8(CP_ACP, line, &lossless);
        if (!lossless) {
            *error = LineError(lines.size() + 1,
                               "is not text in the active code page " + std::to_string(GetACP()));
            return false;
        }
        // The byte order mark is looked for after conversion, so it is removed only where the code
        // page turns it into U+FEFF.
        if (lines.empty() && utf8.compare(0, 3, "\xEF\xBB\xBF") == 0)
            utf8.erase(0, 3);
        lines.push_back(std::move(utf8));
        // Without a final line feed, end is the size of the input and start moves past it, which
        // ends the loop.
        start = end + 1;
    }
    // Empty lines after the end are allowed.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();

    // The smallest script has four lines: the two header lines, a count of 0 and [END].
    if (lines.size() < 4 || lines[0] != "[DVDSCRIPT]" || lines[1] != "[BEGIN]") {
        *error = "not a disc script: it must begin with the lines [DVDSCRIPT] and [BEGIN]";
        return false;
    }
    const std::string countKey = "NumOfFilePaths=";
    long count = 0;
    if (lines[2].compare(0, countKey.size(), countKey) != 0 ||
        !ParseCount(lines[2].substr(countKey.size()), &count)) {
        *error = LineError(3, "expected NumOfFilePaths=<number of files>");
        return false;
    }
    // A count of 2 needs exactly 6 lines; blank lines before [END] count as well.
    if (lines.size() != size_t(count) + 4) {
        *error = "NumOfFilePaths=" + std::to_string(count) + " but the script has " +
                 std::to_string(lines.size() >= 4 ? lines.size() - 4 : 0) + " lines between it and [END]";
        return false;
    }
    if (lines.back() != "[END]") {
        *error = LineError(lines.size(), "expected [END]");
        return false;
    }
    script->entries.reserve(size_t(count));
    for (long n = 1; n <= count; ++n) {
        const std::string& line = lines[size_t(n) + 2];
        char key[32];
        // The number is padded to three digits but never cut: 7 gives FilePath007= and 1000 gives
        // FilePath1000=. Numbers must run from 1 without gaps.
        std::snprintf(key, sizeof(key), "FilePath%03ld=", n);
        size_t keyLength = std::strlen(key);
        if (line.compare(0, keyLength, key) != 0) {
            *error = LineError(size_t(n) + 3, std::string("expected ") + key + "<path>,<title>");
            return false;
        }
        std::string value = line.substr(keyLength);
        // Only the presence of a comma is checked; the value is kept whole, so the caller chooses
        // which comma ends the path.
        if (value.find(',') == std::string::npos) {
            *error = LineError(size_t(n) + 3, "no comma between the path and the title");
            return false;
        }
        script->entries.push_back(Entry{int(n), std::move(value)});
    }
    return true;
}

bool ReadScript(const std::string& posixPath, Script* script, std::string* error) {
    int fd = open(posixPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a file";
        close(fd);
        return false;
    }
    if (st.st_size > kMaxScriptBytes) {
        *error = "larger than any disc script (" + std::to_string(st.st_size) + " bytes)";
        close(fd);
        return false;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, size_t(n));
        // The file may grow after fstat, so the limit is checked again on the bytes really read.
        if (bytes.size() > size_t(kMaxScriptBytes)) {
            *error = "larger than any disc script";
            close(fd);
            return false;
        }
    }
    close(fd);
    return ParseScript(bytes, script, error);
}

} // namespace scribant
