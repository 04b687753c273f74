// The platform prefix and the drive map: Windows paths (drive letters, backslashes, ANSI in the active
// code page) to POSIX paths (UTF-8) and back.
//
// The prefix is $VIDMORPH_PREFIX, else $XDG_DATA_HOME/vidmorph, else ~/.local/share/vidmorph. It holds
// drives/c/ (the C: root, a folder made on first use), drives/z -> / and any other drives/<letter>
// link the user adds.
#pragma once

#include "win32/types.h"

#include <optional>
#include <string>

namespace win32 {

// The prefix folder (made, with drives/c and drives/z, on first call). POSIX, UTF-8, no trailing '/'.
std::string PrefixDir();

// The folder behind a drive letter ('A'..'Z', either case), or nullopt when the drive is not mapped.
std::optional<std::string> DriveRoot(char letter);

// "C:\dir\file" (backslashes or slashes, drive letter in either case) to the POSIX path in UTF-8.
// Relative paths ("file", "\dir", "C:file") resolve against the current directory. "." and ".."
// are folded; ".." never climbs above a drive's root. Name components that do not exist with the
// exact case are matched case-insensitively against the folder's entries, as Windows file names are.
// nullopt (last error ERROR_PATH_NOT_FOUND or ERROR_INVALID_NAME) for an unmapped drive, a UNC path or
// an invalid name.
std::optional<std::string> WindowsToPosixPath(const char* ansiWindowsPath);

// A POSIX path (UTF-8; relative ones resolve against the process's working folder) to an ANSI Windows
// path through the longest matching drive mapping, falling back to Z:. nullopt when a name has no
// exact form in the active code page or contains a backslash.
std::optional<std::string> PosixToWindowsPath(const std::string& utf8Posix);

// The same for UTF-8 Windows paths (no code page conversion), used by the file layer's own callers.
std::optional<std::string> WindowsUtf8ToPosixPath(const std::string& utf8WindowsPath);

// The same for UTF-16 Windows paths, as COM interfaces take them. Empty for null, an empty path,
// text that is not valid UTF-16 or a path that cannot be mapped.
std::string WidePathToPosix(const char16_t* widePath);

} // namespace win32

// The process's current directory is a Windows path; it starts as the working folder's Windows form.
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);
// Absolute form of a path with "." and ".." folded; lpFilePart (optional) points at the last name.
DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart);

// The extension of the last name of a path: a pointer to its '.' within `path`, or to the terminating
// NUL when the last name has none. Double-byte characters of the active code page are stepped over
// whole, so a second byte that equals '\' or '.' never counts. Null for a null path.
LPSTR PathFindExtensionA(LPCSTR path);
