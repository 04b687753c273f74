// Basic Win32 types and every result code the libraries use, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

// An integer, not bool: any non-zero value counts as true, so test it against zero or FALSE rather
// than comparing it with TRUE.
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
// Fixed at 32 bits because unsigned long has 64 on 64-bit Linux, which would change structure
// layouts and the point where counters wrap.
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t LONG; // 32 bits as on Windows, whatever the host ABI's long is
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t QWORD;
typedef int32_t HRESULT;
typedef char CHAR;
typedef char16_t WCHAR; // UTF-16 code unit, as Windows' wchar_t
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
// Literals for these need the u prefix: wchar_t is 32 bits wide on Linux, so L"..." does not
// convert.
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
// The _PTR types follow the pointer size, so they can carry a pointer cast to an integer; DWORD or
// LONG would cut it on a 64-bit build.
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef int64_t REFERENCE_TIME; // 100-nanosecond units

// A plain void pointer, so the compiler accepts one kind of handle, or any object pointer, where
// another is expected.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;

// Security attributes are accepted and ignored (files get the process's umask), except bInheritHandle
// where a call says otherwise.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    // The time is high * 2^32 + low. The structure needs only 4-byte alignment, so build the
    // 64-bit value from the halves instead of casting a FILETIME pointer to ULONGLONG.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

struct SYSTEMTIME {
    WORD wYear;
    // Runs from 1 to 12, unlike tm_mon, while wDayOfWeek starts at 0 for Sunday.
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define INFINITE 0xFFFFFFFFu
// All bits set, and so not null. CreateThread reports failure with nullptr, so a check against
// this value would miss it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// The halves overlay QuadPart in little-endian order, low part first. HighPart is signed here
// because it carries the sign of the whole value; in ULARGE_INTEGER it is unsigned.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
typedef ULARGE_INTEGER* PULARGE_INTEGER;

// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234. MAKELONG joins two words in
// the same order.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
// Yields bits 16 to 31 even where DWORD_PTR has 64 bits, because the cast to WORD drops everything
// above them.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
// The first character lands in the lowest byte, so a little-endian file shows the four in reading
// order: 'R', 'I', 'F', 'F' gives 0x46464952.
#define MAKEFOURCC(a, b, c, d)                                                                               \
    ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

// ---- HRESULT codes ----
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define MAKE_HRESULT(sev, fac, code)                                                                         \
    ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
// Puts the low 16 bits under facility 7 with the failure bit set: 5 becomes 0x80070005, which is
// E_ACCESSDENIED. Zero and values that are already negative HRESULTs pass through unchanged. The
// argument is evaluated more than once, so it must have no side effects.
#define HRESULT_FROM_WIN32(x)                                                                                \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x)&0x0000FFFF) | (7 << 16) | 0x80000000)))

#define S_OK ((HRESULT)0)
// A success code although it is not S_OK: SUCCEEDED accepts it, while a comparison with S_OK does
// not.
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
// The low word is the Win32 code 14, ERROR_OUTOFMEMORY.
// HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY) gives 0x80070008 instead, so the two do not compare
// equal.
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_HANDLE ((HRESULT)0x80070006)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)

// Windows Media Format codes
#define NS_E_INVALID_REQUEST ((HRESULT)0xC00D002B)
#define NS_E_AUDIO_CODEC_NOT_INSTALLED ((HRESULT)0xC00D0BC2)
#define NS_E_AUDIO_CODEC_ERROR ((HRESULT)0xC00D0BC3)
#define NS_E_VIDEO_CODEC_NOT_INSTALLED ((HRESULT)0xC00D0BC4)
#define NS_E_VIDEO_CODEC_ERROR ((HRESULT)0xC00D0BC5)
#define NS_E_INVALID_INPUT_FORMAT ((HRESULT)0xC00D0BB8)
#define NS_E_INVALID_STREAM ((HRESULT)0xC00D0035)
#define NS_E_NO_MORE_SAMPLES ((HRESULT)0xC00D0BCF)
#define NS_E_FILE_NOT_FOUND ((HRESULT)0xC00D001A)
#define NS_E_FILE_OPEN_FAILED ((HRESULT)0xC00D001D)
#define NS_E_FILE_WRITE ((HRESULT)0xC00D0022)
#define NS_E_FILE_READ ((HRESULT)0xC00D0023)
#define NS_E_INVALID_DATA ((HRESULT)0xC00D002F)
#define NS_E_NOT_CONFIGURED ((HRESULT)0xC00D0039)
#define NS_E_INVALID_OUTPUT_FORMAT ((HRESULT)0xC00D0BBD)
#define NS_E_UNSUPPORTED_PROPERTY ((HRESULT)0xC00D0BC9)

// DirectShow codes
#define VFW_E_NOT_CONNECTED ((HRESULT)0x80040209)
#define VFW_E_ALREADY_CONNECTED ((HRESULT)0x80040204)
#define VFW_E_NO_ACCEPTABLE_TYPES ((HRESULT)0x80040207)
#define VFW_E_TYPE_NOT_ACCEPTED ((HRESULT)0x8004022A)
#define VFW_E_CANNOT_CONNECT ((HRESULT)0x80040217)
#define VFW_E_CANNOT_RENDER ((HRESULT)0x80040218)
#define VFW_E_NOT_FOUND ((HRESULT)0x80040216)
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227)
#define VFW_E_UNSUPPORTED_STREAM ((HRESULT)0x80040265)
#define VFW_E_INVALID_DIRECTION ((HRESULT)0x80040208)
#define VFW_E_NOT_STOPPED ((HRESULT)0x80040224)
// The top bit is clear, so this passes SUCCEEDED; callers that care about a partial result must
// test for it by name.
#define VFW_S_PARTIAL_RENDER ((HRESULT)0x00040242)

// AVIFile codes
#define MAKE_AVIERR(error) MAKE_HRESULT(1, 4, 0x4000 + (error))
#define AVIERR_OK 0
// 0x4000 + 101 is 0x4065, and with severity 1 and facility 4 the result is 0x80044065. The codes
// are therefore negative and work with FAILED.
#define AVIERR_UNSUPPORTED MAKE_AVIERR(101)
#define AVIERR_BADFORMAT MAKE_AVIERR(102)
#define AVIERR_MEMORY MAKE_AVIERR(103)
#define AVIERR_INTERNAL MAKE_AVIERR(104)
#define AVIERR_BADFLAGS MAKE_AVIERR(105)
#define AVIERR_BADPARAM MAKE_AVIERR(106)
#define AVIERR_BADSIZE MAKE_AVIERR(107)
#define AVIERR_BADHANDLE MAKE_AVIERR(108)
#define AVIERR_FILEREAD MAKE_AVIERR(109)
#define AVIERR_FILEWRITE MAKE_AVIERR(110)
#define AVIERR_FILEOPEN MAKE_AVIERR(111)
#define AVIERR_COMPRESSOR MAKE_AVIERR(112)
#define AVIERR_NOCOMPRESSOR MAKE_AVIERR(113)
#define AVIERR_READONLY MAKE_AVIERR(114)
#define AVIERR_NODATA MAKE_AVIERR(115)
#define AVIERR_BUFFERTOOSMALL MAKE_AVIERR(116)
#define AVIERR_CANTCOMPRESS MAKE_AVIERR(117)
#define AVIERR_USERABORT MAKE_AVIERR(198)
#define AVIERR_ERROR MAKE_AVIERR(199)

// ---- Win32 error codes (GetLastError, registry results) ----
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_LOCK_FAILED 167L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NOACCESS 998L
#define ERROR_TIMEOUT 1460L
#define ERROR_FILE_INVALID 1006L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

// ---- Waits ----
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// The same number as ERROR_NO_MORE_ITEMS. A routine that returns 259 looks from its exit code as
// if it were still running, so wait on the handle to learn that a thread has ended.
#define STILL_ACTIVE 259u

// Read this straight after a call reports failure, since a later call may replace the code.
DWORD GetLastError();
void SetLastError(DWORD code);

#include "win32/mmtypes.h"
