#include "win32/registry.h"

#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/registry_internal.h"
#include "win32/text_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using win32::detail::EqualsNoCase;
using win32::detail::FoldCase;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
constexpr const char* kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                       "HKEY_USERS"};
constexpr const char* kRootShort[4] = {"HKCR", "HKCU", "HKLM", "HKU"};

// ---- The tree ----

struct Value {
    std::string name; // UTF-8, empty for the default value
    DWORD type = REG_NONE;
    std::vector<uint8_t> data; // string types: UTF-16LE with terminating NUL(s)
};

struct Key {
    std::string name; // UTF-8
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys; // in creation order (the file's order)

    Key* Sub(std::string_view n) const {
        for (const auto& k : subkeys)
            if (EqualsNoCase(k->name, n))
                return k.get();
        return nullptr;
    }
    Value* Find(std::string_view n) {
        for (Value& v : values)
            if (EqualsNoCase(v.name, n))
                return &v;
        return nullptr;
    }
    Key* Add(std::string n) {
        subkeys.push_back(std::make_unique<Key>());
        subkeys.back()->name = std::move(n);
        return subkeys.back().get();
    }
    bool RemoveSub(std::string_view n) {
        for (auto it = subkeys.begin(); it != subkeys.end(); ++it)
            if (EqualsNoCase((*it)->name, n)) {
                subkeys.erase(it);
                return true;
            }
        return false;
    }
};

struct Tree {
    Key roots[4];
    Tree() {
        for (int i = 0; i < 4; ++i)
            roots[i].name = kRootNames[i];
    }
};

using Path = std::vector<std::string>;

int RootIndexOf(std::string_view name) {
    for (int i = 0; i < 4; ++i)
        if (EqualsNoCase(name, kRootNames[i]) || EqualsNoCase(name, kRootShort[i]))
            return i;
    return -1;
}

Key* Walk(Tree& t, int root, const Path& path) {
    Key* k = &t.roots[root];
    for (const std::string& part : path) {
        k = k->Sub(part);
        if (!k)
            return nullptr;
    }
    return k;
}

Key* WalkCreate(Tree& t, int root, const Path& path, bool* created) {
    Key* k = &t.roots[root];
    for (const std::string& part : path) {
        Key* next = k->Sub(part);
        if (!next) {
            next = k->Add(part);
            if (created)
                *created = true;
        }
        k = next;
    }
    return k;
}

// Splits "a\b\c" into names. False for an empty name inside the path or a leading backslash.
bool SplitPath(std::string_view text, Path& out) {
    if (!text.empty() && text[0] == '\\')
        return false;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\\', i);
        if (j == std::string_view::npos)
            j = text.size();
        if (j == i) {
            if (j + 1 < text.size() || j == 0)
                return false;
        } else {
            if (j - i > 255)
                return false;
            out.emplace_back(text.substr(i, j - i));
        }
        i = j + 1;
    }
    return true;
}

// ---- Text format ----

std::vector<uint8_t> Utf16Bytes(const std::u16string& s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

std::u16string FromUtf16Bytes(const std::vector<uint8_t>& d) {
    std::u16string s;
    for (size_t i = 0; i + 1 < d.size(); i += 2)
        s.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
    return s;
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The "text" form of string data when it has one: valid, one terminating NUL, no NUL/CR/LF inside.
std::optional<std::string> PlainString(const Value& v) {
    if (v.type != REG_SZ || v.data.size() % 2 != 0 || v.data.size() < 2)
        return std::nullopt;
    std::u16string s = FromUtf16Bytes(v.data);
    if (s.back() != 0)
        return std::nullopt;
    s.pop_back();
    for (char16_t c : s)
        if (c == 0 || c == '\r' || c == '\n')
            return std::nullopt;
    bool lossless = false;
    std::string utf8 = win32::WideToUtf8(s, &lossless);
    if (!lossless)
        return std::nullopt;
    return utf8;
}

void WriteValue(std::string& out, const Value& v) {
    std::string line = v.name.empty() ? "@" : Quote(v.name);
    line += '=';
    if (std::optional<std::string> text = PlainString(v)) {
        out += line + Quote(*text) + "\r\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "dword:%08x",
                      v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<unsigned>(v.data[3]) << 24);
        out += line + buf + "\r\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof(buf), "hex(%x):", static_cast<unsigned>(v.type));
        line += buf;
    }
    // Long data wraps as the registry editor does: lines of at most 80 characters, ending in '\'.
    for (size_t i = 0; i < v.data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", v.data[i]);
        bool last = i + 1 == v.data.size();
        if (line.size() + 3 > 79) {
            out += line + "\\\r\n";
            line = "  ";
        }
        line += byte;
        if (!last)
            line += ',';
    }
    out += line + "\r\n";
}

void WriteKey(std::string& out, const Key& k, const std::string& fullName, bool printSelf) {
    if (printSelf) {
        out += "[" + fullName + "]\r\n";
        for (const Value& v : k.values)
            WriteValue(out, v);
        out += "\r\n";
    }
    for (const auto& sub : k.subkeys)
        WriteKey(out, *sub, fullName + "\\" + sub->name, true);
}

std::string Serialize(const Tree& t) {
    std::string out = std::string(kHeader) + "\r\n\r\n";
    for (int i = 0; i < 4; ++i)
        WriteKey(out, t.roots[i], kRootNames[i], !t.roots[i].values.empty());
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted string at s[pos] (pos at the opening quote); pos ends after the closing quote.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"')
        return false;
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return true;
        if (c == '\\') {
            if (pos >= s.size())
                return false;
            c = s[pos++];
        }
        out += c;
    }
    return false;
}

struct Edit {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    int root;
    Path path;
    Value value;
};

std::string Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r'))
        --b;
    return std::string(s.substr(a, b - a));
}

// Parses a .reg text (UTF-8) into a list of edits; false when malformed.
bool Parse(std::string text, std::vector<Edit>& edits) {
    if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE) {
        std::vector<uint8_t> bytes(text.begin() + 2, text.end());
        text = win32::WideToUtf8(FromUtf16Bytes(bytes));
    } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    std::vector<std::string> lines;
    {
        size_t i = 0;
        std::string pending;
        while (i < text.size()) {
            size_t j = text.find('\n', i);
            if (j == std::string::npos)
                j = text.size();
            std::string line = Trim(std::string_view(text).substr(i, j - i));
            i = j + 1;
            if (!pending.empty())
                line = pending + line;
            if (!line.empty() && line.back() == '\\' && line[0] != '[') {
                line.pop_back();
                pending = line; // continued on the next line
                continue;
            }
            pending.clear();
            lines.push_back(line);
        }
        if (!pending.empty())
            lines.push_back(pending);
    }
    size_t n = 0;
    while (n < lines.size() && lines[n].empty())
        ++n;
    if (n == lines.size() || (lines[n] != kHeader && lines[n] != "REGEDIT4"))
        return false;
    bool haveKey = false;
    int root = -1;
    Path path;
    for (++n; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']')
                return false;
            std::string_view name(line);
            name = name.substr(1, name.size() - 2);
            bool remove = !name.empty() && name[0] == '-';
            if (remove)
                name.remove_prefix(1);
            size_t slash = name.find('\\');
            root = RootIndexOf(name.substr(0, slash));
            path.clear();
            if (root < 0 || (slash != std::string_view::npos && !SplitPath(name.substr(slash + 1), path)))
                return false;
            if (remove) {
                if (path.empty())
                    return false; // a whole hive is never deleted
                edits.push_back(Edit{Edit::DeleteKey, root, path, {}});
                haveKey = false;
            } else {
                edits.push_back(Edit{Edit::CreateKey, root, path, {}});
                haveKey = true;
            }
            continue;
        }
        if (!haveKey)
            return false;
        Value v;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, pos, v.name)) {
            return false;
        }
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            return false;
        ++pos;
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        std::string_view data = std::string_view(line).substr(pos);
        if (data == "-") {
            edits.push_back(Edit{Edit::DeleteValue, root, path, v});
            continue;
        }
        if (!data.empty() && data[0] == '"') {
            std::string s;
            size_t p = 0;
            if (!ReadQuoted(data, p, s) || p != data.size())
                return false;
            bool lossless = false;
            std::u16string w = win32::Utf8ToWide(s, &lossless);
            if (!lossless)
                return false;
            w.push_back(0);
            v.type = REG_SZ;
            v.data = Utf16Bytes(w);
        } else if (data.rfind("dword:", 0) == 0) {
            std::string_view hex = data.substr(6);
            if (hex.empty() || hex.size() > 8)
                return false;
            uint32_t x = 0;
            for (char c : hex) {
                int d = HexDigit(c);
                if (d < 0)
                    return false;
                x = x << 4 | static_cast<uint32_t>(d);
            }
            v.type = REG_DWORD;
            v.data = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                      static_cast<uint8_t>(x >> 24)};
        } else if (data.rfind("hex", 0) == 0) {
            size_t p = 3;
            v.type = REG_BINARY;
            if (p < data.size() && data[p] == '(') {
                size_t close = data.find(')', p);
                if (close == std::string_view::npos || close == p + 1 || close - p > 9)
                    return false;
                uint32_t t = 0;
                for (size_t q = p + 1; q < close; ++q) {
                    int d = HexDigit(data[q]);
                    if (d < 0)
                        return false;
                    t = t << 4 | static_cast<uint32_t>(d);
                }
                v.type = t;
                p = close + 1;
            }
            if (p >= data.size() || data[p] != ':')
                return false;
            ++p;
            while (p < data.size()) {
                while (p < data.size() && (data[p] == ' ' || data[p] == '\t'))
                    ++p;
                if (p >= data.size())
                    break;
                int hi = HexDigit(data[p]), lo = p + 1 < data.size() ? HexDigit(data[p + 1]) : -1;
                if (hi < 0 || lo < 0)
                    return false;
                v.data.push_back(static_cast<uint8_t>(hi << 4 | lo));
                p += 2;
                while (p < data.size() && (data[p] == ' ' || data[p] == '\t'))
                    ++p;
                if (p < data.size()) {
                    if (data[p] != ',')
                        return false;
                    ++p;
                }
            }
        } else {
            return false;
        }
        edits.push_back(Edit{Edit::SetValue, root, path, std::move(v)});
    }
    return true;
}

void SetValueIn(Key* k, const Value& v) {
    if (Value* existing = k->Find(v.name)) {
        existing->type = v.type;
        existing->data = v.data;
    } else {
        k->values.push_back(v);
    }
}

void Apply(Tree& t, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        switch (e.kind) {
        case Edit::CreateKey:
            WalkCreate(t, e.root, e.path, nullptr);
            break;
        case Edit::DeleteKey: {
            Path parent(e.path.begin(), e.path.end() - 1);
            if (Key* p = Walk(t, e.root, parent))
                p->RemoveSub(e.path.back());
            break;
        }
        case Edit::SetValue:
            SetValueIn(WalkCreate(t, e.root, e.path, nullptr), e.value);
            break;
        case Edit::DeleteValue:
            if (Key* k = Walk(t, e.root, e.path)) {
                auto it = std::find_if(k->values.begin(), k->values.end(),
                                       [&](const Value& v) { return EqualsNoCase(v.name, e.value.name); });
                if (it != k->values.end())
                    k->values.erase(it);
            }
            break;
        }
    }
}

// What a new prefix starts with.
void Seed(Tree& t) {
    Key* k = WalkCreate(t, 2, {"SYSTEM", "CurrentControlSet", "Control", "Nls", "CodePage"}, nullptr);
    SetValueIn(k, Value{"ACP", REG_SZ, Utf16Bytes(u"932" + std::u16string(1, u'\0'))});
}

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

// Writes a file atomically: a temporary file in the same folder, flushed, then renamed over.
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

struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime = 0, ctime = 0;
    bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
    return FileId{true,
                  st.st_dev,
                  st.st_ino,
                  st.st_size,
                  st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec};
}

struct State {
    std::mutex lock;
    std::string path;
    bool loaded = false;
    bool corrupt = false;
    FileId id;
    Tree tree;
    FILETIME stamp{};
};

State& Hive() {
    static State* s = new State; // lives until exit
    return *s;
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
        s.id = FileId{};
        Seed(s.tree);
        s.loaded = true;
        return;
    }
    s.id = IdOf(st);
    s.stamp = StampOf(s.id);
    std::vector<Edit> edits;
    if (!Parse(text, edits)) {
        // Never write over a hive we could not read: every call fails until it is repaired.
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
    if (!WriteFileAtomic(s.path, Serialize(s.tree))) {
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

// Runs a read against the current tree.
LONG Read(const std::function<LONG(Tree&)>& fn) {
    State& s = Hive();
    std::lock_guard<std::mutex> guard(s.lock);
    LONG r = RefreshLocked(s);
    if (r != ERROR_SUCCESS)
        return r;
    return fn(s.tree);
}

// Runs a change against the file as it is on disk, under the file lock, and writes it back when the
// change reports that it changed something.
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

// ---- Open keys ----

struct OpenKey {
    int root = 0;
    Path path;
    REGSAM access = 0;
};

struct KeyTable {
    std::mutex lock;
    std::map<uintptr_t, OpenKey> keys;
    uintptr_t next = 0x1000;
};

KeyTable& Keys() {
    static KeyTable* t = new KeyTable;
    return *t;
}

REGSAM MapAccess(REGSAM sam) {
    if (sam & 0x80000000u)
        sam |= KEY_READ;
    if (sam & 0x40000000u)
        sam |= KEY_WRITE;
    if (sam & (0x10000000u | 0x02000000u))
        sam |= KEY_ALL_ACCESS;
    return sam;
}

std::optional<OpenKey> Lookup(HKEY h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    for (int i = 0; i < 4; ++i)
        if (v == reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) + static_cast<uintptr_t>(i))
            return OpenKey{i, {}, KEY_ALL_ACCESS};
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.keys.find(v);
    if (it == t.keys.end())
        return std::nullopt;
    return it->second;
}

HKEY NewHandle(OpenKey k) {
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t v = t.next;
    t.next += 4;
    t.keys.emplace(v, std::move(k));
    return reinterpret_cast<HKEY>(v);
}

// The handle's key and a subkey path below it, or an error.
LONG Target(HKEY h, const char* subKeyUtf8, OpenKey& out, REGSAM need = 0) {
    std::optional<OpenKey> k = Lookup(h);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (need && (MapAccess(k->access) & need) != need)
        return ERROR_ACCESS_DENIED;
    out = *k;
    if (subKeyUtf8 && !SplitPath(subKeyUtf8, out.path))
        return ERROR_BAD_PATHNAME;
    return ERROR_SUCCESS;
}

// A copy of a value in the caller's form: string types converted to the active code page.
std::vector<uint8_t> ToAnsiData(const Value& v) {
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
        std::u16string w = FromUtf16Bytes(v.data);
        if (v.type != REG_MULTI_SZ && (w.empty() || w.back() != 0))
            w.push_back(0); // string data always comes back terminated
        std::string a = win32::WideToAnsi(w);
        return std::vector<uint8_t>(a.begin(), a.end());
    }
    return v.data;
}

LONG CopyData(const std::vector<uint8_t>& data, BYTE* lpData, LPDWORD lpcbData) {
    if (!lpcbData)
        return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size)
            std::memcpy(lpData, data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

std::string Utf8Name(LPCSTR ansi) {
    return ansi ? win32::AnsiToUtf8(ansi) : std::string();
}

// Copies a name into a character buffer (size in characters with the NUL).
LONG CopyName(const std::string& ansi, LPSTR buf, LPDWORD cch) {
    if (!buf || !cch)
        return ERROR_INVALID_PARAMETER;
    if (*cch <= ansi.size())
        return ERROR_MORE_DATA;
    std::memcpy(buf, ansi.c_str(), ansi.size() + 1);
    *cch = static_cast<DWORD>(ansi.size());
    return ERROR_SUCCESS;
}

std::vector<const Key*> SortedSubkeys(const Key& k) {
    std::vector<const Key*> subs;
    for (const auto& s : k.subkeys)
        subs.push_back(s.get());
    std::stable_sort(subs.begin(), subs.end(),
                     [](const Key* a, const Key* b) { return FoldCase(a->name) < FoldCase(b->name); });
    return subs;
}

} // namespace

// ---- The API ----

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::string sub = Utf8Name(lpSubKey);
    OpenKey k;
    LONG r = Target(hKey, sub.c_str(), k);
    if (r != ERROR_SUCCESS)
        return r;
    r = Read([&](Tree& t) { return Walk(t, k.root, k.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
    if (r != ERROR_SUCCESS)
        return r;
    k.access = samDesired;
    *phkResult = NewHandle(std::move(k));
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::string sub = Utf8Name(lpSubKey);
    OpenKey k;
    LONG r = Target(hKey, sub.c_str(), k);
    if (r != ERROR_SUCCESS)
        return r;
    bool created = false;
    r = Read([&](Tree& t) { return Walk(t, k.root, k.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
    if (r == ERROR_FILE_NOT_FOUND) {
        std::optional<OpenKey> parent = Lookup(hKey);
        if (!parent || !(MapAccess(parent->access) & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        r = Change([&](Tree& t, bool& changed) {
            if (!Walk(t, parent->root, parent->path))
                return static_cast<LONG>(ERROR_KEY_DELETED);
            WalkCreate(t, k.root, k.path, &created);
            changed = changed || created;
            return static_cast<LONG>(ERROR_SUCCESS);
        });
    }
    if (r != ERROR_SUCCESS)
        return r;
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    k.access = samDesired;
    *phkResult = NewHandle(std::move(k));
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    uintptr_t v = reinterpret_cast<uintptr_t>(hKey);
    for (int i = 0; i < 4; ++i)
        if (v == reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) + static_cast<uintptr_t>(i))
            return ERROR_SUCCESS;
    KeyTable& t = Keys();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.keys.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, BYTE* lpData,
                         LPDWORD lpcbData) {
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    std::string name = Utf8Name(lpValueName);
    OpenKey k;
    LONG r = Target(hKey, nullptr, k, KEY_QUERY_VALUE);
    if (r != ERROR_SUCCESS)
        return r;
    Value found;
    r = Read([&](Tree& t) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return ERROR_KEY_DELETED;
        Value* v = key->Find(name);
        if (!v)
            return ERROR_FILE_NOT_FOUND;
        found = *v;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    if (lpType)
        *lpType = found.type;
    return CopyData(ToAnsiData(found), lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    Value v;
    v.name = Utf8Name(lpValueName);
    v.type = dwType;
    if (dwType == REG_SZ || dwType == REG_EXPAND_SZ || dwType == REG_MULTI_SZ) {
        std::u16string w = win32::AnsiToWide(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
        // Stored terminated, so no reader ever gets a string without its NUL.
        if (w.empty() || w.back() != 0)
            w.push_back(0);
        if (dwType == REG_MULTI_SZ && (w.size() < 2 || w[w.size() - 2] != 0))
            w.push_back(0);
        v.data = Utf16Bytes(w);
    } else if (cbData) {
        v.data.assign(lpData, lpData + cbData);
    }
    OpenKey k;
    LONG r = Target(hKey, nullptr, k, KEY_SET_VALUE);
    if (r != ERROR_SUCCESS)
        return r;
    return Change([&](Tree& t, bool& changed) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return static_cast<LONG>(ERROR_KEY_DELETED);
        Value* old = key->Find(v.name);
        if (!old || old->type != v.type || old->data != v.data) {
            SetValueIn(key, v);
            changed = true;
        }
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName)
        return ERROR_INVALID_PARAMETER;
    OpenKey k;
    LONG r = Target(hKey, nullptr, k, KEY_ENUMERATE_SUB_KEYS);
    if (r != ERROR_SUCCESS)
        return r;
    std::string name;
    FILETIME stamp{};
    r = Read([&](Tree& t) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return ERROR_KEY_DELETED;
        std::vector<const Key*> subs = SortedSubkeys(*key);
        if (dwIndex >= subs.size())
            return ERROR_NO_MORE_ITEMS;
        name = subs[dwIndex]->name;
        stamp = Hive().stamp;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    r = CopyName(win32::Utf8ToAnsi(name), lpName, lpcchName);
    if (r != ERROR_SUCCESS)
        return r;
    if (lpClass && lpcchClass && *lpcchClass > 0) {
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime)
        *lpftLastWriteTime = stamp;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    OpenKey k;
    LONG r = Target(hKey, nullptr, k, KEY_QUERY_VALUE);
    if (r != ERROR_SUCCESS)
        return r;
    Value found;
    r = Read([&](Tree& t) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return ERROR_KEY_DELETED;
        if (dwIndex >= key->values.size())
            return ERROR_NO_MORE_ITEMS;
        found = key->values[dwIndex];
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    r = CopyName(win32::Utf8ToAnsi(found.name), lpValueName, lpcchValueName);
    if (r != ERROR_SUCCESS)
        return r;
    if (lpType)
        *lpType = found.type;
    return CopyData(ToAnsiData(found), lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         LPFILETIME lpftLastWriteTime) {
    OpenKey k;
    LONG r = Target(hKey, nullptr, k, KEY_QUERY_VALUE);
    if (r != ERROR_SUCCESS)
        return r;
    std::vector<std::string> subNames;
    std::vector<Value> values;
    FILETIME stamp{};
    r = Read([&](Tree& t) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return ERROR_KEY_DELETED;
        for (const auto& s : key->subkeys)
            subNames.push_back(s->name);
        values = key->values;
        stamp = Hive().stamp;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    DWORD maxSub = 0, maxName = 0, maxData = 0;
    for (const std::string& n : subNames)
        maxSub = std::max<DWORD>(maxSub, static_cast<DWORD>(win32::Utf8ToAnsi(n).size()));
    for (const Value& v : values) {
        maxName = std::max<DWORD>(maxName, static_cast<DWORD>(win32::Utf8ToAnsi(v.name).size()));
        maxData = std::max<DWORD>(maxData, static_cast<DWORD>(ToAnsiData(v).size()));
    }
    if (lpClass && lpcchClass && *lpcchClass > 0)
        lpClass[0] = 0;
    if (lpcchClass)
        *lpcchClass = 0;
    if (lpcSubKeys)
        *lpcSubKeys = static_cast<DWORD>(subNames.size());
    if (lpcbMaxSubKeyLen)
        *lpcbMaxSubKeyLen = maxSub;
    if (lpcbMaxClassLen)
        *lpcbMaxClassLen = 0;
    if (lpcValues)
        *lpcValues = static_cast<DWORD>(values.size());
    if (lpcbMaxValueNameLen)
        *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen)
        *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor)
        *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime)
        *lpftLastWriteTime = stamp;
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    std::string name = Utf8Name(lpValueName);
    OpenKey k;
    LONG r = Target(hKey, nullptr, k, KEY_SET_VALUE);
    if (r != ERROR_SUCCESS)
        return r;
    return Change([&](Tree& t, bool& changed) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return static_cast<LONG>(ERROR_KEY_DELETED);
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const Value& v) { return EqualsNoCase(v.name, name); });
        if (it == key->values.end())
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        key->values.erase(it);
        changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

namespace {

LONG DeleteKey(HKEY hKey, LPCSTR lpSubKey, bool tree) {
    std::string sub = Utf8Name(lpSubKey);
    OpenKey k;
    LONG r = Target(hKey, sub.c_str(), k);
    if (r != ERROR_SUCCESS)
        return r;
    return Change([&](Tree& t, bool& changed) {
        Key* key = Walk(t, k.root, k.path);
        if (!key)
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        if (tree && sub.empty()) {
            // Everything below the key goes, the key itself stays.
            changed = changed || !key->subkeys.empty() || !key->values.empty();
            key->subkeys.clear();
            key->values.clear();
            return static_cast<LONG>(ERROR_SUCCESS);
        }
        if (k.path.empty())
            return static_cast<LONG>(ERROR_ACCESS_DENIED); // a hive root is never deleted
        if (!tree && !key->subkeys.empty())
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        Path parent(k.path.begin(), k.path.end() - 1);
        Walk(t, k.root, parent)->RemoveSub(k.path.back());
        changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

} // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return DeleteKey(hKey, lpSubKey, true);
}

namespace win32 {

std::string RegistryFilePath() {
    return PrefixDir() + "/system.reg";
}

LONG RegImportFile(const std::string& posixPath) {
    std::string text;
    struct stat st;
    if (!ReadFileText(posixPath, text, &st))
        return ERROR_FILE_NOT_FOUND;
    std::vector<Edit> edits;
    if (!Parse(text, edits))
        return ERROR_BADDB;
    return Change([&](Tree& t, bool& changed) {
        Apply(t, edits);
        changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

LONG RegExportFile(const std::string& posixPath, HKEY root, const std::string& utf8SubKey) {
    std::string out;
    LONG r = Read([&](Tree& t) {
        out = std::string(kHeader) + "\r\n\r\n";
        if (!root) {
            out = Serialize(t);
            return ERROR_SUCCESS;
        }
        std::optional<OpenKey> k = Lookup(root);
        Path path;
        if (!k || !SplitPath(utf8SubKey, path))
            return ERROR_BAD_PATHNAME;
        path.insert(path.begin(), k->path.begin(), k->path.end());
        Key* key = Walk(t, k->root, path);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        std::string full = kRootNames[k->root];
        for (const std::string& p : path)
            full += "\\" + p;
        WriteKey(out, *key, full, !path.empty() || !key->values.empty());
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    return WriteFileAtomic(posixPath, out) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

namespace detail {

bool RegReadUtf8Value(HKEY root, std::string_view path, std::string_view name, DWORD* type,
                      std::vector<uint8_t>* data) {
    OpenKey k;
    std::string sub(path);
    if (Target(root, sub.c_str(), k) != ERROR_SUCCESS)
        return false;
    return Read([&](Tree& t) {
               Key* key = Walk(t, k.root, k.path);
               Value* v = key ? key->Find(name) : nullptr;
               if (!v)
                   return ERROR_FILE_NOT_FOUND;
               if (type)
                   *type = v->type;
               if (data)
                   *data = v->data;
               return ERROR_SUCCESS;
           }) == ERROR_SUCCESS;
}

LONG RegWriteUtf8Value(HKEY root, std::string_view path, std::string_view name, DWORD type,
                       const std::vector<uint8_t>& data) {
    OpenKey k;
    std::string sub(path);
    LONG r = Target(root, sub.c_str(), k);
    if (r != ERROR_SUCCESS)
        return r;
    return Change([&](Tree& t, bool& changed) {
        SetValueIn(WalkCreate(t, k.root, k.path, nullptr), Value{std::string(name), type, data});
        changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

} // namespace detail

} // namespace win32
