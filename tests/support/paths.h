// Windows forms of POSIX test paths, made by the platform's own mapping (drives, code page).
#pragma once

#include <string>

namespace vmtest {

// The ANSI Windows path of a POSIX path; fails the test (and returns "") when it has none.
std::string WindowsPath(const std::string& posix);
// The same in UTF-16, as the COM interfaces take it.
std::u16string WidePath(const std::string& posix);

} // namespace vmtest
