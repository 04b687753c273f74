// Small text helpers shared by the file layer and the registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace win32::detail {

// Upper-case form of a UTF-8 name for case-insensitive comparison (ASCII, Latin-1, Greek, Cyrillic
// and full-width Latin letters), as Windows compares file, key and value names.
std::string FoldCase(std::string_view utf8);
bool EqualsNoCase(std::string_view a, std::string_view b);

// Windows wildcard match of a UTF-8 name against a pattern with '*' and '?', ignoring case.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// The full UTF-8 Windows form ("C:\\dir\\name") of a UTF-8 Windows path, with relative forms resolved
// and "." / ".." folded; wildcards may appear in the last name when allowed.
std::optional<std::string> FullWindowsUtf8(const std::string& utf8Path, bool allowWildcards);

} // namespace win32::detail
