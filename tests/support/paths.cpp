/*
 * Converts POSIX paths through the win32 layer; WidePath widens WindowsPath's result, so a missing
 * Windows form is reported in WindowsPath for both.
 */
#include "support/paths.h"

#include "win32/codepage.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

namespace vmtest {

std::string WindowsPath(const std::string& posix) {
    std::optional<std::string> windows = win32::PosixToWindowsPath(posix);
    EXPECT_TRUE(windows.has_value()) << "no Windows form for " << posix;
    return windows.value_or("");
}

std::u16string WidePath(const std::string& posix) {
    return win32::AnsiToWide(WindowsPath(posix));
}

} // namespace vmtest
