// The registry-editor text format ("Windows Registry Editor Version 5.00"): parsing into edits of the
// key tree, applying them, and writing a tree or a key back as text.
#pragma once

#include "win32/registry_tree.h"

#include <string>
#include <vector>

namespace win32::reg {

extern const char* const kHeader;

struct Edit {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    int root;
    Path path;
    Value value;
};

// Parses a .reg text (UTF-8, or UTF-16LE with a byte order mark) into a list of edits; false when
// malformed.
bool Parse(std::string text, std::vector<Edit>& edits);
void Apply(Tree& t, const std::vector<Edit>& edits);
// The key (named fullName) and its subkeys as text; the key's own block only when printSelf.
void WriteKey(std::string& out, const Key& k, const std::string& fullName, bool printSelf);
// The whole tree as a .reg text.
std::string Serialize(const Tree& t);

} // namespace win32::reg
