/*
 * Converts between Windows paths with drive letters and POSIX paths, using a prefix folder whose
 * "drives" subfolder holds a folder or symbolic link per drive. ParseWindows splits UTF-8 Windows
 * text into a drive and components, and ToPosix maps these to disk, matching existing names
 * without regard to case. PosixToWindowsUtf8 goes the other way and picks the drive whose root
 * covers the most of the path. The current directory is only text in g_cwd, never passed to chdir.
 * g_lock guards that text and the prepared prefix; it is not recursive, so a function holding it
 * must not call PrefixDir, DriveRoot or CurrentDirectoryUtf8.
 */
#include "win32/paths.h"

#include "win32/codepage.h"
#include "win32/text_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace win32::detail {

namespace {
// Gives the upper-case form of one UTF-16 unit for ASCII, Latin-1, Greek, Cyrillic and full-width
// letters; anything else is returned unchanged and so compares case-sensitively. 0xF7 is the
// division sign and 0x3C2 the final sigma: subtracting 0x20 from them would not give a capital
// letter.
char16_t FoldChar(char16_t c) {
    if (c >= 'a' && c <= 'z')
        return c - 0x20;
    if (c < 0x80)
        return c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
        return c - 0x20;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    return c;
}
} // namespace

std::string FoldCase(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
    // Pure ASCII is folded in place, which saves the round trip through UTF-16.
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 0x20);
        return out;
    }
    std::u16string wide = Utf8ToWide(utf8);
    for (char16_t& c : wide)
        c = FoldChar(c);
    return WideToUtf8(wide);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() == b.size()) {
        bool same = true;
        for (size_t i = 0; i < a.size() && same; ++i) {
            char x = a[i], y = b[i];
            if (x == y)
                continue;
            // Outside ASCII a single byte says nothing about case: "é" is C3 A9 and "É" is C3 89,
            // so they differ only in the second byte. Both whole strings are folded instead.
            if (static_cast<unsigned char>(x) >= 0x80 || static_cast<unsigned char>(y) >= 0x80)
                return FoldCase(a) == FoldCase(b);
            same = (x >= 'a' && x <= 'z' ? x - 0x20 : x) == (y >= 'a' && y <= 'z' ? y - 0x20 : y);
        }
        return same;
    }
    return FoldCase(a) == FoldCase(b);
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    std::u16string p = Utf8ToWide(FoldCase(pattern)), n = Utf8ToWide(FoldCase(name));
    // "*.*" matches names without a dot too, as on Windows.
    if (p == u"*.*")
        p.resize(1); // "*"
    // Greedy matching with one point of return: starP is the last star seen and starN the first
    // name unit it does not yet cover. On a mismatch the star takes one more unit and matching
    // resumes behind it. "A*B" against "AXBYB" first ends at the inner B, then goes back until the
    // star covers "XBY". Earlier stars never need revisiting.
    size_t pi = 0, ni = 0, starP = std::u16string::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            starP = pi++;
            starN = ni;
        } else if (starP != std::u16string::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up; stars left over match nothing, any other remainder is a mismatch.
    while (pi < p.size() && p[pi] == u'*')
        ++pi;
    return pi == p.size();
}

} // namespace win32::detail

namespace {

using win32::detail::EqualsNoCase;

std::mutex g_lock;
std::string g_preparedPrefix; // the prefix whose drive folders exist
std::string g_cwd;            // current directory, UTF-8 Windows form ("Z:\home\x"), empty until first use

// The first usable setting wins. A relative XDG_DATA_HOME is ignored, and /tmp stands in for a
// missing or empty HOME. The environment is read on each call, so PrefixDir notices a change.
std::string EnvPrefix() {
    if (const char* p = std::getenv("VIDMORPH_PREFIX"); p && *p)
        return p;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return std::string(x) + "/vidmorph";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/vidmorph";
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Results are ignored because existing
// folders fail too; a real failure shows up when the folder is used.
void MakeDirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty())
            mkdir(cur.c_str(), 0777);
        pos = next;
    }
}

std::string StripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Lexically folds "." , ".." and repeated slashes of an absolute POSIX path.
std::string NormalizePosix(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            // At the root ".." is dropped, so "/../a" gives "/a".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they would
// count as control characters.
bool IsInvalidNameChar(unsigned char c) {
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

// Once parsed, parts hold no empty, "." or ".." entries; no parts at all means the drive root.
struct WinPath {
    char drive = 0; // 'A'..'Z'
    std::vector<std::string> parts;
};

// The root keeps its backslash ("C:\") while deeper paths end without one. ParseInto depends on
// this shape, as it starts reading names at index 3.
std::string ToWindowsText(const WinPath& p) {
    std::string out{p.drive, ':', '\\'};
    for (size_t i = 0; i < p.parts.size(); ++i) {
        if (i)
            out += '\\';
        out += p.parts[i];
    }
    return out;
}

std::string CurrentDirectoryUtf8();

bool ParseInto(const std::string& text, WinPath& out);

// Parses a UTF-8 Windows path into drive and folded components, resolving relative forms against
// the current directory.
std::optional<WinPath> ParseWindows(std::string path, bool allowWildcardsInLast = false) {
    for (char& c : path)
        if (c == '/')
            c = '\\';
    // Must come before the UNC test, which would otherwise reject this prefix for its two leading
    // backslashes.
    if (path.rfind("\\\\?\\", 0) == 0)
        path.erase(0, 4);
    if (path.empty() || path.rfind("\\\\", 0) == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND); // UNC and device paths are not supported
        return std::nullopt;
    }
    WinPath result;
    std::string rest;
    bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                    ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (hasDrive) {
        // Clearing bit 0x20 makes the letter upper case: 'c' (0x63) becomes 'C' (0x43).
        result.drive = static_cast<char>(path[0] & ~0x20);
        rest = path.substr(2);
        // With the current directory "D:\a", "D:x" becomes "D:\a\x"; with it on another drive,
        // "D:\x".
        if (rest.empty() || rest[0] != '\\') {
            // Drive-relative: against the current directory when it is on that drive.
            WinPath cwd;
            if (ParseInto(CurrentDirectoryUtf8(), cwd) && cwd.drive == result.drive)
                result.parts = cwd.parts;
        }
    } else {
        if (!ParseInto(CurrentDirectoryUtf8(), result)) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return std::nullopt;
        }
        // A leading backslash keeps the current drive but starts at its root.
        if (path[0] == '\\')
            result.parts.clear();
        rest = path;
    }
    size_t i = 0;
    std::vector<std::string> comps;
    while (i <= rest.size()) {
        size_t j = rest.find('\\', i);
        if (j == std::string::npos)
            j = rest.size();
        comps.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    for (size_t k = 0; k < comps.size(); ++k) {
        const std::string& c = comps[k];
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            if (!result.parts.empty())
                result.parts.pop_back(); // never above the drive root
            continue;
        }
        // A trailing separator adds an empty last component, so in "C:\*\" the star is not last
        // and is refused even when wildcards are allowed.
        bool last = k + 1 == comps.size();
        for (unsigned char ch : c) {
            if ((ch == '?' || ch == '*') && last && allowWildcardsInLast)
                continue;
            if (IsInvalidNameChar(ch)) {
                SetLastError(ERROR_INVALID_NAME);
                return std::nullopt;
            }
        }
        result.parts.push_back(c);
    }
    return result;
}

// Reads back text this code produced itself: upper-case drive, backslashes, already folded. Names
// are not checked again, so a starting folder whose name Windows would forbid still works as the
// current directory.
bool ParseInto(const std::string& text, WinPath& out) {
    if (text.size() < 3 || text[1] != ':')
        return false;
    out.drive = text[0];
    out.parts.clear();
    size_t i = 3;
    while (i < text.size()) {
        size_t j = text.find('\\', i);
        if (j == std::string::npos)
            j = text.size();
        if (j > i)
            out.parts.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return true;
}

// Finds "name" in a folder, first exactly, then ignoring case.
std::optional<std::string> FindEntry(const std::string& dir, const std::string& name) {
    struct stat st;
    std::string exact = (dir == "/" ? "" : dir) + "/" + name;
    // lstat rather than stat, so a symbolic link with a missing target still counts as an entry.
    // Trying the exact name first also decides between "a" and "A" when both exist, and avoids
    // scanning the folder.
    if (lstat(exact.c_str(), &st) == 0)
        return name;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return std::nullopt;
    std::optional<std::string> found;
    std::string folded = win32::detail::FoldCase(name);
    while (dirent* e = readdir(d)) {
        if (win32::detail::FoldCase(e->d_name) == folded) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

std::optional<std::string> ToPosix(const WinPath& p) {
    std::optional<std::string> root = win32::DriveRoot(p.drive);
    if (!root) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::string out = *root;
    bool resolving = true;
    for (const std::string& part : p.parts) {
        std::string name = part;
        if (resolving) {
            // A missing name is no error, as callers may be about to create it. Existing parts
            // take their spelling on disk; from the first missing one on, names stay as given and
            // no more folders are scanned.
            if (auto found = FindEntry(out, part))
                name = *found;
            else
                resolving = false; // this name does not exist, so nothing below it does
        }
        out = (out == "/" ? "" : out) + "/" + name;
    }
    return out;
}

std::optional<std::string> PosixToWindowsUtf8(const std::string& utf8Posix) {
    if (utf8Posix.empty())
        return std::nullopt;
    std::string abs = utf8Posix;
    // Relative POSIX input is resolved against the real working directory of the process, not
    // g_cwd.
    if (abs[0] != '/') {
        char buf[PATH_MAX];
        if (!getcwd(buf, sizeof(buf)))
            return std::nullopt;
        abs = std::string(buf) + "/" + abs;
    }
    std::string lexical = NormalizePosix(abs);
    // The canonical form of the longest existing ancestor, to see through symbolic links.
    std::string canonical;
    {
        // Cuts names off head and collects them in tail until realpath succeeds. If "/mnt" links
        // to "/data" and "new" does not exist, "/mnt/new/f" ends with head "/mnt" and tail
        // "/new/f", giving "/data/new/f".
        std::string head = lexical, tail;
        for (;;) {
            char buf[PATH_MAX];
            if (realpath(head.c_str(), buf)) {
                canonical = NormalizePosix(std::string(buf) + tail);
                break;
            }
            size_t slash = head.rfind('/');
            if (slash == std::string::npos || head == "/")
                break;
            tail = head.substr(slash) + tail;
            head = slash == 0 ? "/" : head.substr(0, slash);
        }
    }
    char bestDrive = 'Z';
    std::string bestRest = lexical;
    size_t bestLen = 0;
    // Keeps the longest matching root, so a folder mapped as its own drive beats "/" on Z:. On
    // equal length the earlier candidate stays, which favours lower letters and the lexical path.
    auto consider = [&](char drive, const std::string& root, const std::string& path) {
        if (root.empty())
            return;
        // The added slash stops a root "/data" from claiming "/database".
        bool match = root == "/" ? true : (path == root || path.rfind(root + "/", 0) == 0);
        if (!match || root.size() <= bestLen)
            return;
        bestLen = root.size();
        bestDrive = drive;
        bestRest = root == "/" ? path : path.substr(root.size());
    };
    for (char d = 'A'; d <= 'Z'; ++d) {
        std::optional<std::string> root = win32::DriveRoot(d);
        if (!root)
            continue;
        consider(d, *root, lexical);
        char buf[PATH_MAX];
        // A root may itself lie behind symbolic links, so its resolved form is compared as well.
        if (realpath(root->c_str(), buf)) {
            consider(d, NormalizePosix(buf), lexical);
            if (!canonical.empty())
                consider(d, NormalizePosix(buf), canonical);
        }
    }
    if (bestLen == 0)
        bestRest = lexical; // Z: is "/" even when its link is missing
    // Braces are needed: with parentheses this would mean a count and a fill character.
    std::string out{bestDrive, ':'};
    if (bestRest.empty() || bestRest == "/")
        return out + "\\";
    for (char c : bestRest) {
        if (c == '\\')
            return std::nullopt; // no Windows form names this file
        out += c == '/' ? '\\' : c;
    }
    return out;
}

std::string CurrentDirectoryUtf8() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_cwd.empty())
            return g_cwd;
    }
    char buf[PATH_MAX];
    std::string initial = "C:\\";
    if (getcwd(buf, sizeof(buf)))
        if (auto w = PosixToWindowsUtf8(buf))
            initial = *w;
    // The lock is released while the start value is worked out, since PosixToWindowsUtf8 reaches
    // PrefixDir, which takes it. Another thread may have set g_cwd meanwhile; its value then
    // stands.
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_cwd.empty())
        g_cwd = initial;
    return g_cwd;
}

// Copies text into a caller's buffer the Windows way: the length without NUL when it fits, else the
// size needed with NUL.
DWORD CopyOut(const std::string& text, DWORD size, LPSTR buffer) {
    // "C:\a" has 4 characters: size 5 copies it and returns 4, size 4 copies nothing and returns
    // 5. With a buffer, a result below size therefore means the text was copied.
    if (buffer && size > text.size()) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<DWORD>(text.size());
    }
    return static_cast<DWORD>(text.size() + 1);
}

} // namespace

namespace win32 {

std::string PrefixDir() {
    std::string prefix = StripTrailingSlashes(EnvPrefix());
    std::lock_guard<std::mutex> guard(g_lock);
    // The folders are set up once per prefix, and again if the environment names another one.
    if (g_preparedPrefix != prefix) {
        MakeDirs(prefix + "/drives/c");
        std::string z = prefix + "/drives/z";
        struct stat st;
        // lstat leaves an existing "z" entry alone, even a link whose target is missing.
        if (lstat(z.c_str(), &st) != 0)
            (void)!symlink("/", z.c_str());
        g_preparedPrefix = prefix;
    }
    return prefix;
}

std::optional<std::string> DriveRoot(char letter) {
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 0x20);
    if (letter < 'A' || letter > 'Z')
        return std::nullopt;
    std::string drives = PrefixDir() + "/drives/";
    std::string link = drives + static_cast<char>(letter + 0x20);
    struct stat st;
    if (lstat(link.c_str(), &st) != 0) {
        // An upper-case link name works too.
        link = drives + letter;
        if (lstat(link.c_str(), &st) != 0)
            return std::nullopt;
    }
    // Only this one link is read; links further along stay in the root, which is why
    // PosixToWindowsUtf8 also tries realpath. A relative target counts from the drives folder:
    // with prefix "/p", "../media" gives "/p/media".
    if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        if (n <= 0)
            return std::nullopt;
        // readlink adds no NUL, so the length must be passed.
        std::string target(buf, static_cast<size_t>(n));
        if (target[0] != '/')
            target = drives + target;
        return NormalizePosix(target);
    }
    if (!S_ISDIR(st.st_mode))
        return std::nullopt;
    return link;
}

std::optional<std::string> WindowsUtf8ToPosixPath(const std::string& utf8WindowsPath) {
    std::optional<WinPath> p = ParseWindows(utf8WindowsPath);
    if (!p)
        return std::nullopt;
    return ToPosix(*p);
}

// Every failure gives an empty string: null or empty input, text that does not convert exactly, a
// path that cannot be mapped, or lack of memory.
std::string WidePathToPosix(const char16_t* widePath) {
    if (!widePath || !widePath[0])
        return {};
    try {
        bool lossless = true;
        std::string utf8 = WideToUtf8(std::u16string_view(widePath), &lossless);
        if (!lossless)
            return {};
        return WindowsUtf8ToPosixPath(utf8).value_or(std::string());
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::optional<std::string> WindowsToPosixPath(const char* ansiWindowsPath) {
    if (!ansiWindowsPath || !*ansiWindowsPath) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // Convert first: in code page 932 a trail byte can be 0x5C, which is not a separator.
    return WindowsUtf8ToPosixPath(AnsiToUtf8(ansiWindowsPath));
}

std::optional<std::string> PosixToWindowsPath(const std::string& utf8Posix) {
    std::optional<std::string> w = PosixToWindowsUtf8(utf8Posix);
    if (!w) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    bool lossless = false;
    std::string ansi = Utf8ToAnsi(*w, &lossless);
    // An inexact conversion is refused because the altered name could mean another file.
    if (!lossless) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return std::nullopt;
    }
    return ansi;
}

namespace detail {
// Full UTF-8 Windows form of a path (used by the file layer for wildcards and parent folders).
std::optional<std::string> FullWindowsUtf8(const std::string& utf8Path, bool allowWildcards) {
    // Works on the text alone, so the file need not exist.
    std::optional<WinPath> p = ParseWindows(utf8Path, allowWildcards);
    if (!p)
        return std::nullopt;
    return ToWindowsText(*p);
}
} // namespace detail

} // namespace win32

DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
    return CopyOut(win32::Utf8ToAnsi(CurrentDirectoryUtf8()), nBufferLength, lpBuffer);
}

// Stores the new directory only after every check has passed, so a failed call leaves the old one.
// The caller's spelling is kept, not the one on disk.
BOOL SetCurrentDirectoryA(LPCSTR lpPathName) {
    if (!lpPathName || !*lpPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<WinPath> p = ParseWindows(win32::AnsiToUtf8(lpPathName));
    if (!p)
        return FALSE;
    std::optional<std::string> posix = ToPosix(*p);
    if (!posix)
        return FALSE;
    struct stat st;
    // stat follows links, so a link to a folder is accepted.
    if (stat(posix->c_str(), &st) != 0) {
        SetLastError(errno == ENOENT && p->parts.size() > 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_cwd = ToWindowsText(*p);
    return TRUE;
}

DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart) {
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string utf8 = win32::AnsiToUtf8(lpFileName);
    std::optional<WinPath> p = ParseWindows(utf8, true);
    if (!p)
        return 0;
    std::string full = ToWindowsText(*p);
    // Parsing drops a trailing separator, so it is put back here: "sub\" under "C:\a" gives
    // "C:\a\sub\". A drive root already ends in one.
    bool trailing = !utf8.empty() && (utf8.back() == '\\' || utf8.back() == '/') && !p->parts.empty();
    if (trailing)
        full += '\\';
    std::string ansi = win32::Utf8ToAnsi(full);
    DWORD r = CopyOut(ansi, nBufferLength, lpBuffer);
    // The file part points into the caller's buffer. It stays null when the text did not fit, for
    // a drive root and after a trailing separator.
    if (lpFilePart) {
        *lpFilePart = nullptr;
        if (r < nBufferLength && !trailing && !p->parts.empty()) {
            // The last separator, stepping by characters so a 0x5C trail byte is not taken for one.
            LPSTR last = nullptr;
            for (LPSTR c = lpBuffer; *c; c = CharNextA(c))
                if (*c == '\\')
                    last = c;
            if (last)
                *lpFilePart = last + 1;
        }
    }
    return r;
}

// Returns the last dot of the last name, or the terminating NUL if there is none: "x.tar.gz" gives
// ".gz", "a.b\c" the end of the string.
LPSTR PathFindExtensionA(LPCSTR path) {
    if (!path)
        return nullptr;
    LPCSTR dot = nullptr;
    LPCSTR p = path;
    while (*p) {
        if (*p == '\\' || *p == '/' || *p == ' ')
            dot = nullptr; // a new name begins (a space ends an extension, as on Windows)
        else if (*p == '.')
            dot = p;
        LPCSTR next = CharNextA(p);
        // Moves on by at least one byte, so the loop ends even if CharNextA stays put.
        p = next > p ? next : p + 1;
    }
    return const_cast<LPSTR>(dot ? dot : p);
}
