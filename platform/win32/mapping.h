// File mappings: views of files and of shared memory.
//
// Pagefile-backed mappings (file handle INVALID_HANDLE_VALUE) are memory objects. Named ones are
// POSIX shared memory objects, so other processes see them by name ("MMappedDVDecodeDriver"):
//   - The name is encoded into a shared memory name of this user ("Local\" is dropped, as unqualified
//     names already live in the session's local namespace; bytes outside [A-Za-z0-9._-] become %XX).
//   - Creation is an exclusive create: GetLastError() is ERROR_SUCCESS when this call made the object
//     and ERROR_ALREADY_EXISTS when it opened one that existed (in this or another process).
//   - Lifetime follows Windows: the object (and its name) lives while any process holds a handle or a
//     view. Every holder keeps a shared file lock on the object; whoever closes last (no other lock
//     left) removes the name. A name left by a process that died is found to have no holder and is
//     replaced by the next creator. All name operations are serialised across processes by one
//     lock file of this user in the shared memory folder.
// File-backed mappings use the file handle's descriptor (kept open by the mapping, so the file handle
// may be closed first); a read-write mapping larger than the file grows the file. Names of
// file-backed mappings are known inside this process only.
//
// Views start at multiples of the page size (Windows requires 64 KiB; any such offset is fine here).
// A view keeps its mapping alive until UnmapViewOfFile.
#pragma once

#include "win32/handle.h"

#include <string>

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define SEC_COMMIT 0x08000000u
#define SEC_RESERVE 0x04000000u

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_EXECUTE 0x0020u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif
#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132L
#endif

// flProtect: PAGE_READONLY, PAGE_READWRITE or PAGE_WRITECOPY, optionally with SEC_* flags (ignored).
// A size of 0 (file-backed only) means the file's size; an empty file cannot be mapped
// (ERROR_FILE_INVALID).
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
// ERROR_FILE_NOT_FOUND when no mapping of that name exists.
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// bytes 0 maps from the offset to the end of the mapping. FILE_MAP_COPY gives a private copy.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// `base` must be an address MapViewOfFile returned.
BOOL UnmapViewOfFile(LPCVOID base);
// Writes the view's changed pages (from `base`, `bytes` or to the view's end when 0) to the file.
BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);

namespace win32 {

// The POSIX shared memory name ("/...") behind a mapping name, for diagnostics.
std::string SharedMemoryName(const char* mappingName);

} // namespace win32
