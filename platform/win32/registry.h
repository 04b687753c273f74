// The registry: one hive file "system.reg" in the platform prefix, in the registry-editor text format
// ("Windows Registry Editor Version 5.00"), UTF-8 encoded. The A-functions take and return names and
// string data in the active code page.
//
// The file is read on first use and again whenever it changed on disk; every change is made under an
// advisory lock on "system.reg.lock" against the file as it is on disk at that moment and written back
// atomically (temporary file + rename), so processes sharing a prefix never lose each other's writes.
// Key and value names compare without regard to case. Subkeys enumerate in alphabetical order, values
// in the order they were created.
#pragma once

#include "win32/types.h"

#include <string>

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0x0000u
#define REG_OPTION_VOLATILE 0x0001u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
// lpData null: *lpcbData receives the size. Short buffer: ERROR_MORE_DATA with the needed size in
// *lpcbData. Missing value: ERROR_FILE_NOT_FOUND. String data always comes back NUL-terminated.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, BYTE* lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, BYTE* lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         LPFILETIME lpftLastWriteTime);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Fails with ERROR_ACCESS_DENIED while the key has subkeys, as on Windows.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes a key with all its subkeys (or, for a null/empty subkey, everything below hKey).
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

namespace win32 {

// The hive file in the prefix (POSIX, UTF-8).
std::string RegistryFilePath();

// Merges a .reg file (POSIX path, UTF-8; CR LF or LF line ends; UTF-8 or UTF-16LE with a byte order
// mark) into the registry in one locked change: "[key]" creates, "[-key]" deletes a key with its
// subkeys, "name"=- deletes a value. ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_BADDB (malformed
// file; nothing is changed) or ERROR_CANTWRITE.
LONG RegImportFile(const std::string& posixPath);

// Writes the key (hive root and UTF-8 subkey path; an empty subkey exports the whole hive) with all
// its subkeys to a .reg file (UTF-8, CR LF line ends). A null root exports every hive.
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no such key) or ERROR_CANTWRITE.
LONG RegExportFile(const std::string& posixPath, HKEY root = nullptr, const std::string& utf8SubKey = "");

} // namespace win32
