/*
 * Holds the key tree in memory and finds its way through it by case-insensitive names. Each key
 * owns its subkeys in a vector that keeps creation order, while a map from folded name to raw
 * pointer serves lookups and sorted enumeration; adding and removing must update both. Walk and
 * WalkCreate follow a path made by SplitPath down from one of the four roots.
 */
#include "win32/registry_tree.h"

#include "win32/text_internal.h"

namespace win32::reg {

using win32::detail::EqualsNoCase;
using win32::detail::FoldCase;

const char* const kRootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                   "HKEY_USERS"};

namespace {

const char* const kRootShort[4] = {"HKCR", "HKCU", "HKLM", "HKU"};

} // namespace

Key* Key::Sub(std::string_view n) const {
    auto it = m_byName.find(FoldCase(n));
    return it == m_byName.end() ? nullptr : it->second;
}

Value* Key::Find(std::string_view n) {
    for (Value& v : values)
        if (EqualsNoCase(v.name, n))
            return &v;
    return nullptr;
}

// Does not look for an existing subkey of the same folded name; WalkCreate checks with Sub before
// calling. The returned pointer survives later additions, since the vector moves unique_ptrs and
// not keys.
Key* Key::Add(std::string n) {
    m_subkeys.push_back(std::make_unique<Key>());
    Key* k = m_subkeys.back().get();
    k->name = std::move(n);
    m_byName[FoldCase(k->name)] = k;
    // A new name can sort before the cursor and shift its index, so the next enumeration starts
    // over.
    m_cursorValid = false;
    return k;
}

// Destroys the whole subtree, so pointers to keys inside it dangle afterwards.
bool Key::RemoveSub(std::string_view n) {
    auto it = m_byName.find(FoldCase(n));
    if (it == m_byName.end())
        return false;
    Key* k = it->second;
    m_byName.erase(it);
    for (auto sub = m_subkeys.begin(); sub != m_subkeys.end(); ++sub) {
        if (sub->get() == k) {
            m_subkeys.erase(sub);
            break;
        }
    }
    m_cursorValid = false;
    return true;
}

void Key::ClearSubkeys() {
    m_byName.clear();
    m_subkeys.clear();
    m_cursorValid = false;
}

const Key* Key::SortedSub(size_t index) const {
    if (index >= m_byName.size())
        return nullptr;
    // The map iterator moves forward here: after index 4, asking for 5 takes one step, while
    // asking for 2 restarts and takes two. The cursor changes even in this const method, so
    // concurrent readers need a lock.
    if (!m_cursorValid || index < m_cursorIndex) {
        m_cursor = m_byName.begin();
        m_cursorIndex = 0;
        m_cursorValid = true;
    }
    while (m_cursorIndex < index) {
        ++m_cursor;
        ++m_cursorIndex;
    }
    return m_cursor->second;
}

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

// An empty path gives the root. created is set to true but not cleared, so the caller initializes
// it.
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

bool SplitPath(std::string_view text, Path& out) {
    if (!text.empty() && text[0] == '\\')
        return false;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\\', i);
        if (j == std::string_view::npos)
            j = text.size();
        // A single backslash at the end does not get here, and one extra is tolerated; a\\b fails
        // because text follows the empty name.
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

// An existing value keeps its position and the spelling of its name.
void SetValueIn(Key* k, const Value& v) {
    if (Value* existing = k->Find(v.name)) {
        existing->type = v.type;
        existing->data = v.data;
    } else {
        k->values.push_back(v);
    }
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// An odd last byte is dropped.
std::u16string FromUtf16Bytes(const std::vector<uint8_t>& d) {
    std::u16string s;
    for (size_t i = 0; i + 1 < d.size(); i += 2)
        s.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
    return s;
}

} // namespace win32::reg
