// Kit operations on bitmaps held in memory: creating, resizing, filling, combining, mirroring,
// rotating, and reading rows. All work on 24-bit bitmaps in either row order (view perspective) and
// either colour order; results are IMG_SUCCESS or a negative IMG_ERROR_* code.
#pragma once

#include "imaging/imaging.h"

// Memory types of L_CreateBitmap.
#define IMG_MEMORY_CONVENTIONAL 1 // the kit allocates zeroed pixel memory
#define IMG_MEMORY_USER 2         // the pixels are taken from the caller's buffer (copied)

// Combine operation of L_CombineBitmap: the source rectangle replaces the destination's pixels.
#define IMG_COMBINE_COPY 0x120

// Kernel 116: makes pBitmap a bitmap of width x height (bitsPerPixel must be 24, palette null).
// IMG_MEMORY_CONVENTIONAL: zeroed pixels (data null, dataSize 0). IMG_MEMORY_USER: the pixels are
// copied from data, dataSize bytes of rows in the given view perspective with rows padded to 4 bytes,
// so the caller's buffer may go away afterwards. pBitmap is overwritten and holds nothing on failure.
L_INT L_CreateBitmap(pBITMAPHANDLE pBitmap, int32_t memoryType, int32_t width, int32_t height,
                     int32_t bitsPerPixel, int32_t colorOrder, const void* palette, int32_t viewPerspective,
                     const void* data, size_t dataSize);

// Kernel 143: resamples the whole of pSource into the whole of pDestination (both allocated, any sizes):
// a reduction in both directions averages the area each output pixel covers, an enlargement (in either
// direction) is interpolated bicubically.
L_INT L_ResizeBitmap(const BITMAPHANDLE* pSource, pBITMAPHANDLE pDestination);

// Kernel 151: resamples a bitmap in place to a new size. Reductions average areas as L_ResizeBitmap
// does; for enlargements flags select the filter: 2 or 3 bicubic, anything else bilinear.
L_INT L_SizeBitmap(pBITMAPHANDLE pBitmap, int32_t width, int32_t height, uint32_t flags);

// Kernel 123: fills the whole bitmap with colour, a COLORREF 0x00BBGGRR.
L_INT L_FillBitmap(pBITMAPHANDLE pBitmap, uint32_t colour);

// Kernel 241: copies the width x height rectangle of pSource at (xSrc, ySrc) into pDestination at
// (xDst, yDst); coordinates count from the top-left corner. The rectangle is clipped to both bitmaps.
// flags must be IMG_COMBINE_COPY.
L_INT L_CombineBitmap(pBITMAPHANDLE pDestination, int32_t xDst, int32_t yDst, int32_t width, int32_t height,
                      const BITMAPHANDLE* pSource, int32_t xSrc, int32_t ySrc, uint32_t flags);

// Kernel 144: mirrors the bitmap left to right.
L_INT L_ReverseBitmap(pBITMAPHANDLE pBitmap);

// Kernel 145: rotates the bitmap by angle hundredths of a degree (positive = clockwise), resizing it to
// hold the result. Only quarter and half turns (multiples of 9000) are supported; flags and fillColour
// are accepted for other angles' corners and not needed for these.
L_INT L_RotateBitmap(pBITMAPHANDLE pBitmap, int32_t angle, uint32_t flags, uint32_t fillColour);

// Kernel 100 and 141: begin and end access to a bitmap's pixel memory. The memory is always resident,
// so these only check that the bitmap is allocated.
L_INT L_AccessBitmap(pBITMAPHANDLE pBitmap);
L_INT L_ReleaseBitmap(pBITMAPHANDLE pBitmap);

// Kernel 129: copies up to byteCount bytes of row `row` (counted in the bitmap's view perspective, as
// the rows lie in memory) into buffer. Returns the number of bytes copied, or a negative code.
L_INT L_GetBitmapRow(const BITMAPHANDLE* pBitmap, void* buffer, int32_t row, uint32_t byteCount);
