/*
 * Serves the registry calls from a tree that is cached from the hive file. A handle stands for a
 * root number, a path and the rights asked for; Target turns it, plus an optional subkey, into a
 * full path, and the call then walks that path inside a function passed to Read or Change. Both
 * hold the hive lock while the function runs, so results are copied out and turned into the active
 * code page afterwards. Change reloads the file first and saves when the function sets its changed
 * flag. The table of handles has its own lock.
 */
#include "win32/registry.h"

#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/registry_hive.h"
#include "win32/registry_internal.h"
#include "win32/registry_text.h"
#include "win32/text_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

using namespace win32::reg;

namespace {

using win32::detail::EqualsNoCase;

// ---- Open keys ----

struct OpenKey {
    // Index 0 to 3, in the order of the HKEY_ constants; it also selects the name in kRootNames.
    int root = 0;
    // A path rather than a Key pointer, because a reload replaces the whole tree. Each call walks
    // the path again, so a handle outlives the key it names and then yields errors such as
    // ERROR_KEY_DELETED.
    Path path;
    // The rights as the caller passed them; MapAccess widens them when they are checked.
    REGSAM access = 0;
};

// Handles given out by NewHandle and not yet closed. The four predefined roots are not in here:
// Lookup and RegCloseKey recognise them by value.
struct KeyTable {
    std::mutex lock;
    std::map<uintptr_t, OpenKey> keys;
    // Counts up in steps of 4 and is not wound back on close, so a stale handle does not come to
    // mean a newer key.
    uintptr_t next = 0x1000;
};

// Allocated once and not freed, so that code running during static destruction can still use
// handles.
KeyTable& Keys() {
    static KeyTable* t = new KeyTable;
    return *t;
}

// Turns the high request bits into the specific key rights that Target tests. A handle opened with
// 0x80000000 gains KEY_READ (0x20019): it passes for KEY_QUERY_VALUE (0x0001) but not for
// KEY_SET_VALUE (0x0002).
REGSAM MapAccess(REGSAM sam) {
    if (sam & 0x80000000u)
        sam |= KEY_READ;
    if (sam & 0x40000000u)
        sam |= KEY_WRITE;
    if (sam & (0x10000000u | 0x02000000u))
        sam |= KEY_ALL_ACCESS;
    return sam;
}

// Returns a copy, so the table lock is released before the caller uses the entry and another
// thread may close the handle meanwhile. The predefined roots get an empty path and full access.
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
    // Every bit in need has to be granted. With need 0 the check is skipped, and callers that do
    // so decide about rights themselves or do without.
    if (need && (MapAccess(k->access) & need) != need)
        return ERROR_ACCESS_DENIED;
    out = *k;
    // The subkey's parts go behind the handle's own path, which was copied into out just before.
    if (subKeyUtf8 && !SplitPath(subKeyUtf8, out.path))
        return ERROR_BAD_PATHNAME;
    return ERROR_SUCCESS;
}

// A copy of a value in the caller's form: string types converted to the active code page.
std::vector<uint8_t> ToAnsiData(const Value& v) {
    // String types are held as UTF-16 bytes and need converting; other types go back byte for
    // byte.
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
        std::u16string w = FromUtf16Bytes(v.data);
        if (v.type != REG_MULTI_SZ && (w.empty() || w.back() != 0))
            w.push_back(0); // string data always comes back terminated
        // The terminator is converted along with the text and so counts in the size: the text 932
        // with its NUL is 8 bytes in the hive and 4 bytes here.
        std::string a = win32::WideToAnsi(w);
        return std::vector<uint8_t>(a.begin(), a.end());
    }
    return v.data;
}

// Hands data out under the size protocol of the query calls. With both pointers null it succeeds,
// which lets a caller ask for the type alone; a buffer without a size is an error. A null buffer
// gets just the size, and a short one is left untouched while the size needed is reported.
LONG CopyData(const std::vector<uint8_t>& data, BYTE* lpData, LPDWORD lpcbData) {
    if (!lpcbData)
        return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD size = static_cast<DWORD>(data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size)
            std::memcpy(lpData, data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// A null name becomes the empty string, which stands for a key's default value or, as a subkey,
// for the handle's own key.
std::string Utf8Name(LPCSTR ansi) {
    return ansi ? win32::AnsiToUtf8(ansi) : std::string();
}

// Copies a name into a character buffer (size in characters with the NUL).
LONG CopyName(const std::string& ansi, LPSTR buf, LPDWORD cch) {
    if (!buf || !cch)
        return ERROR_INVALID_PARAMETER;
    // The count passed in includes the NUL, the count handed back does not: a three-letter name
    // needs 4 and returns 3. On a short buffer the count stays as it was, unlike in CopyData.
    if (*cch <= ansi.size())
        return ERROR_MORE_DATA;
    std::memcpy(buf, ansi.c_str(), ansi.size() + 1);
    *cch = static_cast<DWORD>(ansi.size());
    return ERROR_SUCCESS;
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
    // Checks only that the key exists; the pointer found is not kept, as it is good only under the
    // hive lock.
    r = Read([&](Tree& t) { return Walk(t, k.root, k.path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
    if (r != ERROR_SUCCESS)
        return r;
    // Replaces the rights that Target copied from the parent handle.
    k.access = samDesired;
    *phkResult = NewHandle(std::move(k));
    return ERROR_SUCCESS;
}

// Tries a plain Read first, so opening an existing key takes no file lock and needs no right on
// the parent. Only a missing key leads to Change and the KEY_CREATE_SUB_KEY check.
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
    // Other errors, such as a corrupt hive, skip the creation and are returned below.
    if (r == ERROR_FILE_NOT_FOUND) {
        // Looked up again because k already holds the extended path and the parent's own path is
        // needed below.
        std::optional<OpenKey> parent = Lookup(hKey);
        if (!parent || !(MapAccess(parent->access) & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        r = Change([&](Tree& t, bool& changed) {
            // WalkCreate makes missing keys along the path, so without this test a handle to a
            // deleted key would bring that key back.
            if (!Walk(t, parent->root, parent->path))
                return static_cast<LONG>(ERROR_KEY_DELETED);
            WalkCreate(t, k.root, k.path, &created);
            // Change may start with the flag set, when no hive file exists yet; assigning created
            // alone would lose that and skip the save.
            changed = changed || created;
            return static_cast<LONG>(ERROR_SUCCESS);
        });
    }
    if (r != ERROR_SUCCESS)
        return r;
    // If another process made the key after the Read above, created stays false and the caller is
    // told it was opened.
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    k.access = samDesired;
    *phkResult = NewHandle(std::move(k));
    return ERROR_SUCCESS;
}

// Closing a predefined root succeeds and does nothing. Any other handle is erased, so closing it
// twice gives ERROR_INVALID_HANDLE.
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
        // A full copy, since v points into the tree and may dangle once Read lets go of the lock.
        found = *v;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    // Set before the data is copied, so the type is known even when the result is ERROR_MORE_DATA.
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
        // A list ends in two NULs, one for its last string and one for the list. One letter
        // without a NUL becomes letter, NUL, NUL; empty input becomes two NULs.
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
        // Writing what is already there leaves the flag alone, which spares a rewrite of the file.
        if (!old || old->type != v.type || old->data != v.data) {
            SetValueIn(key, v);
            changed = true;
        }
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

// Each call looks up the index afresh in the sorted subkeys. Creating or deleting a subkey between
// calls shifts the positions, so a loop that deletes as it goes has to stay at index 0 or run from
// the end.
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
        const Key* sub = key->SortedSub(dwIndex);
        if (!sub)
            return ERROR_NO_MORE_ITEMS;
        name = sub->name;
        // The time belongs to the hive file as a whole, so all keys report the same one. It is
        // read here because the hive lock guards it.
        stamp = Hive().stamp;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    r = CopyName(win32::Utf8ToAnsi(name), lpName, lpcchName);
    if (r != ERROR_SUCCESS)
        return r;
    // Keys carry no class, so an empty one is reported.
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
    // The name goes out before the data. If the data buffer is then too short, the name count
    // already holds the length without NUL: a buffer of 16 given the name ACP now says 3, and a
    // retry must set it back to 16 or fail here.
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
        for (const auto& s : key->Subkeys())
            subNames.push_back(s->name);
        values = key->values;
        stamp = Hive().stamp;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    // The maxima are measured after conversion, as the enumeration calls return converted text.
    // Name lengths leave out the NUL, so a caller adds one for its buffer; string data includes
    // it. A key holding just ACP = 932 reports 3 and 4.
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
        // Searches the vector directly, because erase needs an iterator.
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

// Shared by both delete calls; tree allows a key with subkeys to go. No right is passed to Target,
// so the access the handle was opened with plays no part.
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
            changed = changed || !key->Subkeys().empty() || !key->values.empty();
            key->ClearSubkeys();
            key->values.clear();
            return static_cast<LONG>(ERROR_SUCCESS);
        }
        // Also keeps the parent path below valid, since its end is one before the end of k.path.
        if (k.path.empty())
            return static_cast<LONG>(ERROR_ACCESS_DENIED); // a hive root is never deleted
        if (!tree && !key->Subkeys().empty())
            return static_cast<LONG>(ERROR_ACCESS_DENIED);
        Path parent(k.path.begin(), k.path.end() - 1);
        // The parent is certain to be found, as the walk to its child has just succeeded. After
        // this, key dangles and must not be used.
        Walk(t, k.root, parent)->RemoveSub(k.path.back());
        changed = true;
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

} // namespace

// Null is refused, but an empty string is accepted and deletes the key that the handle itself
// names.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return DeleteKey(hKey, lpSubKey, true);
}

namespace win32 {

// Change and RefreshLocked build the same path on their own, so a new file name has to be put in
// all three places.
std::string RegistryFilePath() {
    return PrefixDir() + "/system.reg";
}

LONG RegImportFile(const std::string& posixPath) {
    std::string text;
    struct stat st;
    if (!ReadFileText(posixPath, text, &st))
        return ERROR_FILE_NOT_FOUND;
    std::vector<Edit> edits;
    // The whole text is parsed before Change begins, so a malformed file leaves the hive as it was
    // and no lock is held while parsing.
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
            // Replaces the header set above, which serves only the export of a single key.
            out = Serialize(t);
            return ERROR_SUCCESS;
        }
        // Takes the handle table's lock while Read holds the hive lock. Code that holds the table
        // lock must therefore not call Read or Change, or two threads could block each other.
        std::optional<OpenKey> k = Lookup(root);
        Path path;
        if (!k || !SplitPath(utf8SubKey, path))
            return ERROR_BAD_PATHNAME;
        // The handle may itself be below a root, so its path goes in front of the subkey's.
        path.insert(path.begin(), k->path.begin(), k->path.end());
        Key* key = Walk(t, k->root, path);
        if (!key)
            return ERROR_FILE_NOT_FOUND;
        std::string full = kRootNames[k->root];
        for (const std::string& p : path)
            full += "\\" + p;
        // The last argument is false only for a hive root that has no values of its own.
        WriteKey(out, *key, full, !path.empty() || !key->values.empty());
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    // Written after Read has returned, so a slow disk does not hold up other registry calls.
    return WriteFileAtomic(posixPath, out) ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

namespace detail {

// Gives the stored bytes as they are: strings stay UTF-16 and get no terminator added. Either
// output may be null, and both are left alone on failure. A bad handle, an unreadable hive and a
// missing value all give false.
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

// Creates the missing keys on the path and stores data unconverted, so string types must already
// be UTF-16 bytes, which is how ToAnsiData reads them. Unlike RegSetValueExA it checks no rights
// and saves even when the value is unchanged.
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
