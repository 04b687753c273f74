// The imaging kit: bitmaps held in memory and the operations the engine calls on them.
//
// The kit's operations are imported by ordinal from its two libraries (the kernel library and the
// file library); each ordinal is a named function of this library. The table ordinal -> function is
// ordinals.md in this folder.
//
// Every operation returns IMG_SUCCESS (1) when it worked and a negative IMG_ERROR_* code otherwise;
// callers treat any result below 1 as failure.
#pragma once

#include "win32/types.h"

#include <cstddef>
#include <cstdint>

typedef int32_t L_INT;

#define IMG_SUCCESS 1
#define IMG_ERROR_INVALID_PARAMETER (-1)
#define IMG_ERROR_NO_MEMORY (-2)
#define IMG_ERROR_FILE_OPEN (-3)
#define IMG_ERROR_FILE_READ (-4)
#define IMG_ERROR_FILE_FORMAT (-5)  // not a format the operation reads
#define IMG_ERROR_NO_THUMBNAIL (-6) // the file holds no embedded thumbnail
#define IMG_ERROR_BAD_DATA (-7)     // the image data cannot be decoded

// The most pixels a picture may have (twice the 89,478,485 at which image libraries commonly start
// to warn): a larger one is refused with IMG_ERROR_BAD_DATA before any pixel memory is taken, so a
// small file that claims a huge picture cannot use up the memory.
#define IMG_MAX_PIXELS 178956970

// Colour orders of the pixel bytes.
#define IMG_ORDER_BGR 0 // blue, green, red: the byte order of a 24-bit DIB
#define IMG_ORDER_RGB 1

// Row order of the pixel memory.
#define IMG_VIEW_TOP_DOWN 1  // row 0 is the top row
#define IMG_VIEW_BOTTOM_UP 2 // row 0 is the bottom row, as in a DIB

// A bitmap of the kit. The caller owns the record; the kit owns the pixel memory while `allocated`
// is set, and L_FreeBitmap gives it back. A record with `allocated` clear holds nothing.
struct BITMAPHANDLE {
    BOOL allocated;
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel;    // 24 for every bitmap the engine uses
    int32_t bytesPerLine;    // row stride, a multiple of 4 as in a DIB
    int32_t colorOrder;      // IMG_ORDER_*
    int32_t viewPerspective; // IMG_VIEW_*
    int32_t memoryType;      // how the pixel memory was asked for (informational)
    uint8_t* data;           // height x bytesPerLine bytes
    size_t dataSize;
};
typedef BITMAPHANDLE* pBITMAPHANDLE;

// Kernel 125: frees the pixel memory of an allocated bitmap and clears the record. A null pointer or a
// record that holds nothing is left alone.
void L_FreeBitmap(pBITMAPHANDLE pBitmap);

namespace imaging {

// Bytes per row of a bitmap of this width and depth, padded to 4 bytes (0 when too large).
size_t BytesPerLine(int32_t width, int32_t bitsPerPixel);

// Fills the record with an allocated, zeroed bitmap (any earlier contents are overwritten, not freed).
// With `cleared` false only the padding at the end of each row is zeroed, for a caller that writes
// every pixel itself. IMG_SUCCESS, IMG_ERROR_INVALID_PARAMETER for a size or depth it cannot hold,
// IMG_ERROR_NO_MEMORY.
L_INT AllocateBitmap(pBITMAPHANDLE pBitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                     int32_t colorOrder, int32_t viewPerspective, bool cleared = true);

// Address of row y counted from the top, whatever the view perspective.
inline uint8_t* TopRow(const BITMAPHANDLE& b, int32_t y) {
    int32_t stored = b.viewPerspective == IMG_VIEW_BOTTOM_UP ? b.height - 1 - y : y;
    return b.data + size_t(stored) * size_t(b.bytesPerLine);
}

} // namespace imaging
