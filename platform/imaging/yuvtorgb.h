// Planar 8-bit YUV pictures to 24-bit rows, computed the way libswscale computes them.
//
// The picture loader converts decoded pictures with libswscale (bicubic, accurate rounding, full
// chroma interpolation, same size, ITU-601 coefficients, full-range RGB). That path runs generic
// per-pixel code and is the costliest step of loading a camera picture. YuvToRgb24 repeats the very
// same integer arithmetic (horizontal chroma filter, vertical chroma filter, the 30-bit
// YUV->RGB write) with loops that vectorise, so that its bytes equal libswscale's for the formats
// it covers; for anything else it declines and the caller keeps using libswscale.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace imaging {

enum class YuvToRgbResult {
    kDone,       // every row was written
    kNotCovered, // this format, size or library build is not one the arithmetic was checked for
    kNoMemory,   // working memory could not be had; nothing useful was written
};

// Whether the running libswscale (and the CPU features it picks its filters by) is the build the
// arithmetic was checked against.
bool YuvToRgbLibraryMatches();

// Converts a width x height picture in `format` (yuv420p, yuv422p or yuv444p) to 24-bit pixels,
// red first when `rgbOrder`, else blue first. Row y of the picture goes to dst + y * dstStride (a
// negative stride writes bottom-up). `threads` > 1 shares the rows among that many threads; every
// row is computed on its own, so the bytes do not depend on it.
YuvToRgbResult YuvToRgb24(AVPixelFormat format, const uint8_t* const planes[3], const int strides[3],
                          int width, int height, bool fullRange, bool rgbOrder, uint8_t* dst,
                          ptrdiff_t dstStride, int threads);

} // namespace imaging
