// AVIFile: reading AVI files by stream, sample and decoded frame.
//
// Files are parsed by our own RIFF reader (AVI 1.0 idx1 indexes, OpenDML indx/ix## indexes and AVIX
// extension chunks, 64-bit offsets); frames are decoded with libavcodec from the stream's compression
// into 24-bit bottom-up packed DIBs. Files are opened read-only; every result is an HRESULT (AVIERR_*).
#pragma once

#include "com/unknown.h"
#include "win32/types.h"

struct AVIFILEINFOA {
    DWORD dwMaxBytesPerSec;
    DWORD dwFlags;
    DWORD dwCaps;
    DWORD dwStreams;
    DWORD dwSuggestedBufferSize;
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwLength;
    DWORD dwEditCount;
    CHAR szFileType[64];
};
static_assert(sizeof(AVIFILEINFOA) == 108);

struct AVISTREAMINFOA {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    CHAR szName[64];
};
static_assert(sizeof(AVISTREAMINFOA) == 140);

// Opaque objects behind the handles.
struct AviFileObject;
struct AviStreamObject;
struct AviGetFrameObject;
typedef AviFileObject* PAVIFILE;
typedef AviStreamObject* PAVISTREAM;
typedef AviGetFrameObject* PGETFRAME;

#define streamtypeVIDEO MAKEFOURCC('v', 'i', 'd', 's')
#define streamtypeAUDIO MAKEFOURCC('a', 'u', 'd', 's')
#define streamtypeMIDI MAKEFOURCC('m', 'i', 'd', 's')
#define streamtypeTEXT MAKEFOURCC('t', 'x', 't', 's')
// Interleaved DV (type 1): one stream holding whole DV frames with their sound.
#define streamtypeIAVS MAKEFOURCC('i', 'a', 'v', 's')

// AVIFileOpenA modes (only reading is supported).
#define OF_READ 0x00000000u
#define OF_WRITE 0x00000001u
#define OF_READWRITE 0x00000002u
#define OF_SHARE_DENY_WRITE 0x00000020u
#define OF_CREATE 0x00001000u

// AVIStreamFindSample flags.
#define FIND_DIR 0x0000000Fl
#define FIND_NEXT 0x00000001l
#define FIND_PREV 0x00000004l
#define FIND_FROM_START 0x00000008l
#define FIND_TYPE 0x000000F0l
#define FIND_KEY 0x00000010l
#define FIND_ANY 0x00000020l
#define FIND_FORMAT 0x00000040l
#define FIND_RET 0x0000F000l
#define FIND_POS 0x00000000l
#define FIND_LENGTH 0x00001000l
#define FIND_OFFSET 0x00002000l
#define FIND_SIZE 0x00003000l
#define FIND_INDEX 0x00004000l

// AVIStreamRead: read as many samples as are convenient (the rest of the chunk).
#define AVISTREAMREAD_CONVENIENT (-1L)

// AVIFILEINFOA flags and caps.
#define AVIFILEINFO_HASINDEX 0x00000010u
#define AVIFILEINFO_MUSTUSEINDEX 0x00000020u
#define AVIFILEINFO_ISINTERLEAVED 0x00000100u
#define AVIFILECAPS_CANREAD 0x00000001u
#define AVIFILECAPS_ALLKEYFRAMES 0x00000010u
#define AVIFILECAPS_NOCOMPRESSION 0x00000020u

// Index entry flags.
#define AVIIF_LIST 0x00000001u
#define AVIIF_KEYFRAME 0x00000010u
#define AVIIF_NOTIME 0x00000100u

void AVIFileInit();
void AVIFileExit();

// Opens an AVI file (ANSI Windows path) for reading. lpHandler is ignored (may be null).
HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, const CLSID* lpHandler);
ULONG AVIFileAddRef(PAVIFILE pfile);
ULONG AVIFileRelease(PAVIFILE pfile);
HRESULT AVIFileInfoA(PAVIFILE pfile, AVIFILEINFOA* pfi, LONG lSize);
// The lParam-th stream of type fccType (0 = any type). A stream holds a reference to its file.
// Type-1 DV streams ("iavs") are also found as video streams. AVIERR_NODATA when there is none.
HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType, LONG lParam);

ULONG AVIStreamAddRef(PAVISTREAM pavi);
ULONG AVIStreamRelease(PAVISTREAM pavi);
HRESULT AVIStreamInfoA(PAVISTREAM pavi, AVISTREAMINFOA* psi, LONG lSize);
LONG AVIStreamStart(PAVISTREAM pavi);
LONG AVIStreamLength(PAVISTREAM pavi);
// Searches from lPos in the direction of FIND_PREV / FIND_NEXT for a sample of the FIND_KEY / FIND_ANY
// type (FIND_ANY: a sample that holds data). A position that no index entry covers is not a sample.
// Returns the position (or its FIND_SIZE / FIND_OFFSET / FIND_INDEX), -1 when none.
LONG AVIStreamFindSample(PAVISTREAM pavi, LONG lPos, LONG lFlags);
// Copies the stream format; with lpFormat null only *lpcbFormat is set. A buffer too small for the
// whole format is filled as far as it goes and AVIERR_BUFFERTOOSMALL is returned.
HRESULT AVIStreamReadFormat(PAVISTREAM pavi, LONG lPos, LPVOID lpFormat, LONG* lpcbFormat);
// Reads raw samples: sample frames of a fixed-size stream (sound), or one chunk (a video frame) of a
// stream whose samples vary in size. With lpBuffer null only the sizes are reported.
HRESULT AVIStreamRead(PAVISTREAM pavi, LONG lStart, LONG lSamples, LPVOID lpBuffer, LONG cbBuffer,
                      LONG* plBytes, LONG* plSamples);

// Opens a frame decoder giving 24-bit bottom-up packed DIBs (BITMAPINFOHEADER then pixel rows) of the
// wanted size (null: the stream's own size; a negative height gives top-down rows). Null on failure with
// the last error set to an AVIERR_* code.
PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM pavi, const BITMAPINFOHEADER* lpbiWanted);
// The decoded frame at lPos, owned by the decoder and valid until its next call; null on failure.
LPVOID AVIStreamGetFrame(PGETFRAME pg, LONG lPos);
HRESULT AVIStreamGetFrameClose(PGETFRAME pg);
