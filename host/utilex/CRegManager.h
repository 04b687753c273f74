// CRegManager: the host's access to its registry settings below HKEY_LOCAL_MACHINE.
#pragma once

#include "win32/registry.h"
#include "win32/types.h"

#define UTILEX_API __attribute__((visibility("default")))

class UTILEX_API CRegManager {
public:
    // A manager for the keys below `keyPath` (relative to the root given to each call, ending with a
    // backslash or empty); null means the host's base key.
    explicit CRegManager(LPCSTR keyPath = nullptr);
    virtual ~CRegManager();
    CRegManager(const CRegManager&) = delete;
    CRegManager& operator=(const CRegManager&) = delete;

    // Writes the host's base key ("SOFTWARE\...\", relative to HKEY_LOCAL_MACHINE, with its trailing
    // backslash) into a buffer of at least 256 bytes.
    static void GetBaseKey(LPSTR buffer);

    // Reads string value `valueName` of HKEY_LOCAL_MACHINE\`keyPath` into `buffer` (NUL-terminated,
    // `size` bytes). FALSE when the key or value is missing, is no string or does not fit.
    static BOOL ReadRegQueryValueSZ(LPCSTR keyPath, LPCSTR valueName, LPSTR buffer, DWORD size);
    // Reads the first four bytes of a value of at least four bytes as a 32-bit number.
    static BOOL ReadRegQueryValueDWORD(LPCSTR keyPath, LPCSTR valueName, DWORD* value);

    // String value `valueName` of root\<this manager's key><subKey>; the same rules as above.
    BOOL ReadString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPSTR buffer, DWORD size) const;
    BOOL ReadDWORD(HKEY root, LPCSTR subKey, LPCSTR valueName, DWORD* value) const;
    // Creates the key when needed and stores the value.
    BOOL WriteString(HKEY root, LPCSTR subKey, LPCSTR valueName, LPCSTR text) const;
    BOOL WriteDWORD(HKEY root, LPCSTR subKey, LPCSTR valueName, DWORD value) const;

    // This manager's key path.
    LPCSTR GetKeyPath() const { return m_szKeyPath; }

private:
    void FullPath(LPCSTR subKey, char* out, size_t size) const;
    char m_szKeyPath[256];
};
