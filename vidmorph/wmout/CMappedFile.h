// A file mapped into memory: the whole file, or its first bytes up to a maximum size.
#pragma once

#include "win32/types.h"

// Extra access flag: removed before the file is opened; it only widens sharing to read and write.
#define MAPPEDFILE_SHARE_WRITE 0x20000000u

class CMappedFile {
public:
    CMappedFile();
    ~CMappedFile();
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // Opens an existing file and maps it. dwAccess: GENERIC_READ alone maps read-only; with
    // GENERIC_WRITE the view is writable and changes reach the file. MAPPEDFILE_SHARE_WRITE or
    // GENERIC_WRITE lets others read and write the file meanwhile, else they may only read it.
    // dwMaxSizeLow: 0 maps the whole file, otherwise at most that many bytes (never more than the file
    // holds: a writable mapping must not grow the file). Returns 1, or 0 when the file is already
    // open, cannot be opened, is empty or cannot be mapped.
    BOOL OpenFile(LPCSTR lpszPath, DWORD dwAccess, DWORD dwMaxSizeLow);
    // Unmaps the view, closes the mapping and the file. Returns 1.
    BOOL CloseFile();

    bool IsOpen() const { return m_pView != nullptr; }
    // The first mapped byte (null when closed) and the number of bytes mapped.
    BYTE* GetView() const { return m_pView; }
    SIZE_T GetViewSize() const { return m_cbView; }
    // The size of the whole file when it was opened.
    ULONGLONG GetFileSize64() const { return m_qwFileSize; }

private:
    HANDLE m_hFile;
    HANDLE m_hMapping;
    BYTE* m_pView;
    SIZE_T m_cbView;
    ULONGLONG m_qwFileSize;
};
