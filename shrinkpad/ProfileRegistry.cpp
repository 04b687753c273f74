/*
 * Builds the profile root path and reads string and number values below HKEY_LOCAL_MACHINE. Each
 * read reports only success or failure, so callers can't tell a missing key from a missing value.
 */
#include "ProfileRegistry.h"

#include "utilex/CRegManager.h"
#include "win32/registry.h"

#include <cstring>

namespace shrinkpad {

std::string ProfileRootPath() {
    char base[256] = {};
    CRegManager::GetBaseKey(base);
    return std::string(base) + "Encod\\Mp4Cnv";
}

bool ReadProfileString(const char* keyPath, const char* valueName, char* buffer, DWORD size) {
    if (!buffer || size == 0)
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // Goes in as the buffer's capacity and comes back as the stored length; a longer value returns
    // ERROR_MORE_DATA and ends up as false.
    DWORD bytes = size;
    LSTATUS rc = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return false;
    // The stored type is not examined; whatever was stored ends inside the buffer.
    buffer[bytes < size ? bytes : size - 1] = '\0';
    return true;
}

bool ReadProfileNumber(const char* keyPath, const char* valueName, DWORD* value) {
    return CRegManager::ReadRegQueryValueDWORD(keyPath, valueName, value) != FALSE;
}

} // namespace shrinkpad
