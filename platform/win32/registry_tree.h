// The registry's key tree, shared by the .reg text format, the hive file and the API.
#pragma once

#include "win32/registry.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace win32::reg {

extern const char* const kRootNames[4];

struct Value {
    std::string name; // UTF-8, empty for the default value
    DWORD type = REG_NONE;
    std::vector<uint8_t> data; // string types: UTF-16LE with terminating NUL(s)
};

// A key: its values in creation order, its subkeys in creation order (the file's order) and, for
// lookups and enumeration, in a map by case-folded name.
class Key {
public:
    std::string name; // UTF-8
    std::vector<Value> values;

    Key* Sub(std::string_view n) const;
    Value* Find(std::string_view n);
    Key* Add(std::string n);
    bool RemoveSub(std::string_view n);
    void ClearSubkeys();
    // In creation order.
    const std::vector<std::unique_ptr<Key>>& Subkeys() const { return m_subkeys; }
    // The index-th subkey in alphabetical (case-folded) order, or null.
    const Key* SortedSub(size_t index) const;

private:
    std::vector<std::unique_ptr<Key>> m_subkeys;
    std::map<std::string, Key*> m_byName; // case-folded name
    // Where the last SortedSub call stopped, so that enumerating 0, 1, 2 ... walks the map once.
    mutable size_t m_cursorIndex = 0;
    mutable std::map<std::string, Key*>::const_iterator m_cursor;
    mutable bool m_cursorValid = false;
};

struct Tree {
    Key roots[4];
    Tree() {
        for (int i = 0; i < 4; ++i)
            roots[i].name = kRootNames[i];
    }
};

using Path = std::vector<std::string>;

// The root's index for "HKEY_LOCAL_MACHINE" or "HKLM" and the like, or -1.
int RootIndexOf(std::string_view name);
Key* Walk(Tree& t, int root, const Path& path);
// Walks the path, creating the keys that are missing.
Key* WalkCreate(Tree& t, int root, const Path& path, bool* created);
// Splits "a\\b\\c" into names. False for an empty name inside the path or a leading backslash.
bool SplitPath(std::string_view text, Path& out);
void SetValueIn(Key* k, const Value& v);
std::vector<uint8_t> Utf16Bytes(const std::u16string& s);
std::u16string FromUtf16Bytes(const std::vector<uint8_t>& d);

} // namespace win32::reg
