// Resizing of 24-bit pictures computed the way libswscale computes it.
//
// Bitmaps are resized with libswscale (area averaging for reductions, bicubic or bilinear otherwise,
// accurate rounding, full chroma on input and output, default colour details): it converts every
// source pixel to its internal YUV, filters horizontally and vertically and converts back, in generic
// per-pixel code. ResampleRgb24 repeats the very same integer arithmetic with loops that vectorise, so that
// its bytes equal libswscale's for the cases it covers; for anything else it declines and the caller keeps
// using libswscale.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/swsmatch.h"

namespace imaging {

enum class ResampleResult {
    kDone,       // every row was written
    kNotCovered, // these sizes or this library build are not ones the arithmetic was checked for
    kNoMemory,   // working memory could not be had; nothing useful was written
};

// Scales a srcW x srcH picture of 24-bit pixels, blue first, to dstW x dstH (not the same size in
// both directions; with the area kernel not larger in either), blue first or, with `swapRedBlue`, red
// first. Row y of the source is at src + y * srcStride, of the result at dst + y * dstStride (negative
// strides walk bottom-up bitmaps). The bytes are those of libswscale scaling BGR24 to BGR24 (or
// RGB24) with the kernel's flag (SWS_AREA, SWS_BICUBIC or SWS_BILINEAR) | SWS_ACCURATE_RND |
// SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP.
ResampleResult ResampleRgb24(const uint8_t* src, ptrdiff_t srcStride, int srcW, int srcH, uint8_t* dst,
                             ptrdiff_t dstStride, int dstW, int dstH, bool swapRedBlue,
                             swsmatch::Kernel kernel);

} // namespace imaging
