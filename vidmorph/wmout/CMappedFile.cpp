/*
 * Maps a file from its start and undoes whatever was acquired when a step fails. OpenFile goes
 * from file to size, mapping object and view, each needing the one before; CloseFile releases them
 * in reverse and serves both those failures and the destructor.
 */
#include "wmout/CMappedFile.h"

#include "win32/files.h"
#include "win32/mapping.h"

CMappedFile::CMappedFile()
    : m_hFile(INVALID_HANDLE_VALUE), m_hMapping(nullptr), m_pView(nullptr), m_cbView(0), m_qwFileSize(0) {}

CMappedFile::~CMappedFile() {
    CloseFile();
}

BOOL CMappedFile::OpenFile(LPCSTR lpszPath, DWORD dwAccess, DWORD dwMaxSizeLow) {
    if (m_hFile != INVALID_HANDLE_VALUE || lpszPath == nullptr)
        return FALSE;

    const bool widenSharing = (dwAccess & (MAPPEDFILE_SHARE_WRITE | GENERIC_WRITE)) != 0;
    const DWORD share = widenSharing ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : FILE_SHARE_READ;
    // The flag has the value of GENERIC_EXECUTE, so leaving it in would ask CreateFileA for
    // execute access.
    const DWORD access = dwAccess & ~MAPPEDFILE_SHARE_WRITE;
    const bool writable = (access & GENERIC_WRITE) != 0;

    m_hFile = CreateFileA(lpszPath, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return FALSE;

    LARGE_INTEGER size{};
    // An empty file is refused here because Windows cannot map one.
    if (!GetFileSizeEx(m_hFile, &size) || size.QuadPart <= 0) {
        CloseFile();
        return FALSE;
    }
    m_qwFileSize = static_cast<ULONGLONG>(size.QuadPart);

    ULONGLONG mapSize = m_qwFileSize;
    // A limit of 1000 on a 5000-byte file maps 1000 bytes; a limit of 8000 maps 5000.
    if (dwMaxSizeLow != 0 && dwMaxSizeLow < mapSize)
        mapSize = dwMaxSizeLow;
    if (mapSize > static_cast<ULONGLONG>(SIZE_MAX)) {
        CloseFile();
        return FALSE;
    }

    m_hMapping = CreateFileMappingA(m_hFile, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                    static_cast<DWORD>(mapSize >> 32), static_cast<DWORD>(mapSize), nullptr);
    if (m_hMapping == nullptr) {
        CloseFile();
        return FALSE;
    }
    m_pView = static_cast<BYTE*>(MapViewOfFile(m_hMapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                                               static_cast<SIZE_T>(mapSize)));
    if (m_pView == nullptr) {
        CloseFile();
        return FALSE;
    }
    m_cbView = static_cast<SIZE_T>(mapSize);
    return TRUE;
}

// Each resource is tested by itself, so this works after a half-finished OpenFile and when called
// repeatedly.
BOOL CMappedFile::CloseFile() {
    if (m_pView != nullptr) {
        UnmapViewOfFile(m_pView);
        m_pView = nullptr;
    }
    if (m_hMapping != nullptr) {
        CloseHandle(m_hMapping);
        m_hMapping = nullptr;
    }
    if (m_hFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
    m_cbView = 0;
    m_qwFileSize = 0;
    return TRUE;
}
