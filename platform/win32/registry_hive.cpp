#include "win32/registry_hive.h"

#include "win32/paths.h"
#include "win32/registry_text.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace win32::reg {

namespace {

// What a new prefix starts with.
void Seed(Tree& t) {
    Key* k = WalkCreate(t, 2, {"SYSTEM", "CurrentControlSet", "Control", "Nls", "CodePage"}, nullptr);
    SetValueIn(k, Value{"ACP", REG_SZ, Utf16Bytes(u"932" + std::u16string(1, u'\0'))});
}

// The last line of every hive this layer writes: a file cut anywhere before it is not whole.
const char kHiveEnd[] = "; end of hive\r\n";

// Does the text end as a whole hive? One written before the end line existed must at least end with
// the blank line that follows its last key, and hold a key.
bool WholeHive(const std::string& text) {
    const size_t endLength = sizeof(kHiveEnd) - 1;
    if (text.size() >= endLength && text.compare(text.size() - endLength, endLength, kHiveEnd) == 0)
        return true;
    const size_t n = text.size();
    const bool blankLast =
        (n >= 2 && text.compare(n - 2, 2, "\n\n") == 0) || (n >= 3 && text.compare(n - 3, 3, "\n\r\n") == 0);
    return blankLast && text.find("\n[") != std::string::npos;
}

} // namespace

bool ReadFileText(const std::string& path, std::string& out, struct stat* st) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, st) == 0;
    out.clear();
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

bool WriteFileAtomic(const std::string& path, const std::string& text) {
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// ---- The process's view of the hive file ----

State& Hive() {
    static State* s = new State; // lives until exit
    return *s;
}

namespace {

FileId IdOf(const struct stat& st) {
    return FileId{true,
                  st.st_dev,
                  st.st_ino,
                  st.st_size,
                  st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

FILETIME StampOf(const FileId& id) {
    unsigned long long v = static_cast<unsigned long long>(id.mtime / 100) + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Reads the file into the state (caller holds s.lock). A missing file gives the seed tree.
void LoadLocked(State& s) {
    s.tree = Tree();
    s.corrupt = false;
    std::string text;
    struct stat st;
    if (!ReadFileText(s.path, text, &st)) {
        const bool missing = errno == ENOENT;
        s.id = FileId{};
        Seed(s.tree);
        s.corrupt = !missing; // a hive that is there but cannot be read is never replaced
        s.loaded = true;
        return;
    }
    s.id = IdOf(st);
    s.stamp = StampOf(s.id);
    std::vector<Edit> edits;
    if (!WholeHive(text) || !Parse(text, edits)) {
        // Never write over a hive we could not read, nor one cut short (it would lose what was cut off):
        // every call fails until it is repaired.
        s.corrupt = true;
    } else {
        Apply(s.tree, edits);
    }
    s.loaded = true;
}

class FileLock {
public:
    explicit FileLock(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (m_fd >= 0)
            close(m_fd); // releases the lock
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

LONG Save(State& s);

// Brings the cached tree up to date with the file (caller holds s.lock).
LONG RefreshLocked(State& s) {
    std::string path = win32::PrefixDir() + "/system.reg";
    struct stat st;
    FileId now = stat(path.c_str(), &st) == 0 ? IdOf(st) : FileId{};
    if (!s.loaded || path != s.path || !(now == s.id)) {
        s.path = path;
        LoadLocked(s);
        if (!now.exists) {
            // A new prefix: write the seed so that the setting is there to see and edit.
            FileLock lock(s.path + ".lock");
            if (lock.Held() && stat(path.c_str(), &st) != 0)
                Save(s);
            else
                LoadLocked(s);
        }
    }
    return s.corrupt ? ERROR_REGISTRY_CORRUPT : ERROR_SUCCESS;
}

LONG Save(State& s) {
    if (!WriteFileAtomic(s.path, Serialize(s.tree) + kHiveEnd)) {
        s.loaded = false; // the tree holds a change the file does not: read again next time
        return ERROR_CANTWRITE;
    }
    struct stat st;
    if (stat(s.path.c_str(), &st) == 0) {
        s.id = IdOf(st);
        s.stamp = StampOf(s.id);
    } else {
        s.loaded = false;
    }
    return ERROR_SUCCESS;
}

} // namespace

LONG Read(const std::function<LONG(Tree&)>& fn) {
    State& s = Hive();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG r = RefreshLocked(s);
    if (r != ERROR_SUCCESS)
        return r;
    return fn(s.tree);
}

LONG Change(const std::function<LONG(Tree&, bool&)>& fn) {
    State& s = Hive();
    std::lock_guard<std::mutex> guard(s.lock);
    s.path = win32::PrefixDir() + "/system.reg";
    FileLock lock(s.path + ".lock");
    if (!lock.Held())
        return ERROR_CANTWRITE;
    LoadLocked(s); // always re-read under the lock: another process may have written just now
    if (s.corrupt)
        return ERROR_REGISTRY_CORRUPT;
    bool changed = !s.id.exists;
    LONG r = fn(s.tree, changed);
    if (r != ERROR_SUCCESS) {
        s.loaded = false;
        return r;
    }
    return changed ? Save(s) : ERROR_SUCCESS;
}

} // namespace win32::reg
