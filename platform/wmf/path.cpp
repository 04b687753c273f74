#include "wmf/internal.h"

#include "win32/codepage.h"
#include "win32/paths.h"

namespace wmf {

// The writer and indexer take UTF-16 Windows paths ("C:\out.wmv"); the drive map of the platform
// prefix gives the file behind them.
std::string OutputPathToPosix(const WCHAR* path) {
    if (!path || !path[0])
        return {};
    try {
        bool lossless = true;
        std::string utf8 = win32::WideToUtf8(std::u16string_view(path), &lossless);
        if (!lossless)
            return {};
        std::optional<std::string> posix = win32::WindowsUtf8ToPosixPath(utf8);
        return posix ? *posix : std::string();
    } catch (const std::bad_alloc&) {
        return {};
    }
}

} // namespace wmf
