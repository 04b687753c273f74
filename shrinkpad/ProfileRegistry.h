// Raw reads of the profile keys below HKEY_LOCAL_MACHINE, by full key path.
#pragma once

#include "ShrinkpadProfiles.h"
#include "win32/types.h"

#include <string>

namespace shrinkpad {

// A string value read into a buffer of `size` bytes; a value that does not fit counts as absent.
bool ReadProfileString(const char* keyPath, const char* valueName, char* buffer, DWORD size);
// The first four bytes of a value as a little-endian 32-bit number.
bool ReadProfileNumber(const char* keyPath, const char* valueName, DWORD* value);

} // namespace shrinkpad
