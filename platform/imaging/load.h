// Loading picture files (BMP, JPEG, PNG, TIFF) into kit bitmaps, and the file-information record the
// load fills.
#pragma once

#include "imaging/imaging.h"

// Format codes of the file-information record, decided from the file's bytes (never its name).
#define IMG_FORMAT_UNKNOWN 0
#define IMG_FORMAT_BMP 1
#define IMG_FORMAT_TIFF 2
#define IMG_FORMAT_PNG 3
#define IMG_FORMAT_JPEG 10          // JPEG without an Exif block
#define IMG_FORMAT_EXIF_JPEG_420 98 // Exif JPEG, chroma halved in both directions (4:2:0, 4:1:1)
#define IMG_FORMAT_EXIF_JPEG 101    // any other Exif JPEG (4:2:2, 4:4:4, grey)

// What a load found out about the file. 1132 bytes; the format code comes first.
#pragma pack(push, 4)
struct FILEINFO {
    int32_t Format; // IMG_FORMAT_*
    int32_t Width;  // size of the picture as stored
    int32_t Height;
    int32_t BitsPerPixel; // depth of the loaded bitmap
    int64_t SizeDisk;     // bytes of the file
    uint8_t reserved[1108];
};
#pragma pack(pop)
static_assert(sizeof(FILEINFO) == 1132);
typedef FILEINFO* pFILEINFO;

// File library 101: loads the first picture of a BMP, JPEG, PNG or TIFF file (ANSI Windows path) into
// pBitmap as a 24-bit bitmap with bottom-up rows (view perspective 2) in the given colour order
// (IMG_ORDER_BGR or IMG_ORDER_RGB). pBitmap is overwritten; it holds nothing after a failure.
// bitsPerPixel must be 24 and loadOptions null. pFileInfo (optional) receives the format code, the
// picture size and the file size. Results: IMG_SUCCESS, IMG_ERROR_INVALID_PARAMETER,
// IMG_ERROR_FILE_OPEN, IMG_ERROR_FILE_READ, IMG_ERROR_FILE_FORMAT (not one of the four formats),
// IMG_ERROR_BAD_DATA (cannot be decoded), IMG_ERROR_NO_MEMORY.
L_INT L_LoadBitmap(const char* pszFile, pBITMAPHANDLE pBitmap, int32_t bitsPerPixel, int32_t colorOrder,
                   const void* loadOptions, pFILEINFO pFileInfo);

namespace imaging {

// The format code of a file whose leading bytes are `data` (the whole file, or at least its header
// segments for a JPEG).
int32_t DetectFormat(const uint8_t* data, size_t size);

} // namespace imaging
