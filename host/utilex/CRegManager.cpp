/*
 * Reads and writes string and 32-bit registry values, opening and closing the key within each
 * call. The static readers take a complete path below HKEY_LOCAL_MACHINE, while the member
 * functions join the manager's key path and a subkey and use the root they are given. Both kinds
 * of reader end in the same helpers.
 */
#include "utilex/CRegManager.h"

#include <cstdio>
#include <cstring>

namespace {

const char kBaseKey[] = "SOFTWARE\\Orvane\\Lumacore\\";

// On entry size is the capacity of buffer, on return the byte count of the value. A value that
// does not fit is a failure like a missing one.
BOOL ReadValue(HKEY root, LPCSTR keyPath, LPCSTR valueName, BYTE* buffer, DWORD* size, DWORD* type) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    LSTATUS rc = RegQueryValueExA(key, valueName, nullptr, type, buffer, size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

BOOL ReadSz(HKEY root, LPCSTR keyPath, LPCSTR valueName, LPSTR buffer, DWORD size) {
    if (!buffer || size == 0)
        return FALSE;
    DWORD type = 0;
    DWORD bytes = size;
    if (!ReadValue(root, keyPath, valueName, reinterpret_cast<BYTE*>(buffer), &bytes, &type) ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        // Clears what a failed read or a value of another type may have left in the buffer.
        buffer[0] = '\0';
        return FALSE;
    }
    // Registry strings can be stored without a terminator, so the last byte is forced to zero; an
    // unterminated value that fills the buffer loses its last character. REG_EXPAND_SZ text is
    // returned with its variables unexpanded.
    buffer[size - 1] = '\0';
    return TRUE;
}

BOOL ReadDword(HKEY root, LPCSTR keyPath, LPCSTR valueName, DWORD* value) {
    if (!value)
        return FALSE;
    BYTE data[256];
    DWORD bytes = sizeof(data);
    DWORD type = 0;
    // The type is not checked, so a binary value works too, but one above 256 bytes fails. Bytes
    // 01 02 00 00 give 1 + 2 * 256 = 513; on failure the caller's value is untouched.
    if (!ReadValue(root, keyPath, valueName, data, &bytes, &type) || bytes < 4)
        return FALSE;
    *value = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
    return TRUE;
}

} // namespace

CRegManager::CRegManager(LPCSTR keyPath) {
    std::snprintf(m_szKeyPath, sizeof(m_szKeyPath), "%s", keyPath ? keyPath : kBaseKey);
}

CRegManager::~CRegManager() = default;

void CRegManager::GetBaseKey(LPSTR buffer) {
    if (buffer)
        std::snprintf(buffer, 256, "%s", kBaseKey);
}

BOOL CRegManager::ReadRegQueryValueSZ(LPCSTR keyPath, LPCSTR valueName, LPSTR buffer, DWORD size) {
    return ReadSz(HKEY_LOCAL_MACHINE, keyPath, valueName, buffer, size);
}

BOOL CRegManager::ReadRegQueryValueDWORD(LPCSTR keyPath, LPCSTR valueName, DWORD* value) {
    return ReadDword(HKEY_LOCAL_MACHINE, keyPath, valueName, value);
}

void CRegManager::FullPath(LPCSTR subKey, char* out, size_t size) const {
    // No separator is inserted: "A\" and "B" give "A\B", but "A" and "B" give "AB". Text beyond
    // the buffer is cut off.
    std::snprintf(out, size, "%s%s", m_szKeyPath, subKey ? subKey : "");
}

BOOL CRegManager::ReadString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPSTR buffer, DWORD size) const {
    char path[512];
    FullPath(subKey, path, sizeof(path));
    return ReadSz(root, path, valueName, buffer, size);
}

BOOL CRegManager::ReadDWORD(HKEY root, LPCSTR subKey, LPCSTR valueName, DWORD* value) const {
    char path[512];
    FullPath(subKey, path, sizeof(path));
    return ReadDword(root, path, valueName, value);
}

BOOL CRegManager::WriteString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPCSTR text) const {
    char path[512];
    FullPath(subKey, path, sizeof(path));
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, so a first write needs no preparation.
    if (RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    // Null is stored as an empty string, and the length passed below includes the terminator.
    const char* t = text ? text : "";
    LSTATUS rc = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                                DWORD(std::strlen(t) + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

BOOL CRegManager::WriteDWORD(HKEY root, LPCSTR subKey, LPCSTR valueName, DWORD value) const {
    char path[512];
    FullPath(subKey, path, sizeof(path));
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    LSTATUS rc = RegSetValueExA(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}
