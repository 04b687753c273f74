/*
 * Creates, resizes, fills, combines, mirrors, rotates and reads 24-bit bitmaps described by a
 * BITMAPHANDLE. Apart from L_CreateBitmap, the entry points first pass their handles through
 * Usable, and the pixel arithmetic after it relies on that. Both resizing calls go through
 * Resample, which tries ResampleRgb24 and turns to libswscale when that declines. Sizing and
 * rotating build a second bitmap and replace the caller's only once it is complete, so a failure
 * leaves the old picture in place. Some operations address rows from the top through TopRow,
 * others in memory order from `data`, where the order makes no difference or is what the caller
 * gets.
 */
#include "imaging/transform.h"

#include "imaging/rgbresample.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// The 24-bit test is what allows 3 * x as a byte offset throughout, and the positive sizes mean
// there is at least one row and one pixel.
bool Usable(const BITMAPHANDLE* b) {
    return b != nullptr && b->allocated && b->data != nullptr && b->bitsPerPixel == 24 && b->width > 0 &&
           b->height > 0;
}

// Address of the first row in memory order and the step from one top-down row to the next.
uint8_t* TopData(const BITMAPHANDLE& b, int* stride) {
    *stride = b.viewPerspective == IMG_VIEW_BOTTOM_UP ? -b.bytesPerLine : b.bytesPerLine;
    // The stride must be used together with this address: in a bottom-up bitmap with 12 bytes per
    // line, picture row 1 lies 12 bytes before row 0.
    return imaging::TopRow(b, 0);
}

// The kernel the fast resampler repeats for a libswscale filter flag, if it repeats it.
bool KernelOf(int swsFlags, imaging::swsmatch::Kernel* kernel) {
    // The flag is compared whole, so it must be passed before the rounding and chroma flags are
    // added; a combined value would land in the default case.
    switch (swsFlags) {
    case SWS_AREA:
        *kernel = imaging::swsmatch::Kernel::kArea;
        return true;
    case SWS_BICUBIC:
        *kernel = imaging::swsmatch::Kernel::kBicubic;
        return true;
    case SWS_BILINEAR:
        *kernel = imaging::swsmatch::Kernel::kBilinear;
        return true;
    default:
        return false;
    }
}

L_INT Resample(const BITMAPHANDLE& src, BITMAPHANDLE& dst, int swsFlags) {
    // Equal colour orders scale as they are; different ones swap red and blue on the way.
    const AVPixelFormat srcFormat = AV_PIX_FMT_BGR24;
    // The source is labelled BGR even when it is RGB. Only whether the two orders differ matters
    // for the byte order: with two RGB bitmaps both labels are BGR and the bytes keep their
    // places.
    const AVPixelFormat dstFormat = src.colorOrder == dst.colorOrder ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24;
    // A reduction in both directions averages the covered area of every output pixel (fast, and free
    // of aliasing however large the reduction); anything else is interpolated with the given filter.
    if (dst.width <= src.width && dst.height <= src.height) {
        swsFlags = SWS_AREA;
    }
    // libswscale takes four planes; packed pixels use only the first.
    int srcStride[4] = {0, 0, 0, 0}, dstStride[4] = {0, 0, 0, 0};
    const uint8_t* srcData[4] = {TopData(src, &srcStride[0]), nullptr, nullptr, nullptr};
    uint8_t* dstData[4] = {TopData(dst, &dstStride[0]), nullptr, nullptr, nullptr};
    // The same bytes as libswscale's, several times faster, for the cases it covers.
    imaging::swsmatch::Kernel kernel{};
    if (KernelOf(swsFlags, &kernel)) {
        // Only kNotCovered goes on to libswscale. Running out of memory is returned at once.
        switch (imaging::ResampleRgb24(srcData[0], srcStride[0], src.width, src.height, dstData[0],
                                       dstStride[0], dst.width, dst.height, dstFormat == AV_PIX_FMT_RGB24,
                                       kernel)) {
        case imaging::ResampleResult::kDone:
            return IMG_SUCCESS;
        case imaging::ResampleResult::kNoMemory:
            return IMG_ERROR_NO_MEMORY;
        case imaging::ResampleResult::kNotCovered:
            break;
        }
    }
    // These added flags are the ones ResampleRgb24 reproduces. Changing them here alone would make
    // the picture depend on which path handled it.
    SwsContext* sws = sws_getContext(src.width, src.height, srcFormat, dst.width, dst.height, dstFormat,
                                     swsFlags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                                     nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        return IMG_ERROR_NO_MEMORY;
    }
    const int rows = sws_scale(sws, srcData, srcStride, 0, src.height, dstData, dstStride);
    sws_freeContext(sws);
    // sws_scale returns the number of rows it wrote, or a negative error, so a partial result is
    // also reported as a failure.
    return rows == dst.height ? IMG_SUCCESS : IMG_ERROR_NO_MEMORY;
}

// x and y count from the top left of the picture and are not checked here. The three bytes are
// copied as they are, so both bitmaps need the same colour order.
void PutPixel(const BITMAPHANDLE& b, int32_t x, int32_t y, const uint8_t* p) {
    std::memcpy(imaging::TopRow(b, y) + 3 * size_t(x), p, 3);
}

} // namespace

L_INT L_CreateBitmap(pBITMAPHANDLE pBitmap, int32_t memoryType, int32_t width, int32_t height,
                     int32_t bitsPerPixel, int32_t colorOrder, const void* palette, int32_t viewPerspective,
                     const void* data, size_t dataSize) {
    if (pBitmap == nullptr) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // Cleared before the remaining checks, so a refused call leaves an empty handle rather than
    // stale fields.
    std::memset(pBitmap, 0, sizeof(*pBitmap));
    if (bitsPerPixel != 24 || palette != nullptr ||
        (viewPerspective != IMG_VIEW_TOP_DOWN && viewPerspective != IMG_VIEW_BOTTOM_UP) ||
        (colorOrder != IMG_ORDER_BGR && colorOrder != IMG_ORDER_RGB)) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    if (memoryType == IMG_MEMORY_USER) {
        const size_t stride = imaging::BytesPerLine(width, bitsPerPixel);
        // Dividing avoids the overflow that stride * height could have, and the zero test must
        // come before it. With a stride of 16 and 10 rows, 159 bytes give 159 / 16 = 9 and are
        // refused.
        if (data == nullptr || stride == 0 || height <= 0 || dataSize / stride < size_t(height)) {
            return IMG_ERROR_INVALID_PARAMETER;
        }
    } else if (memoryType != IMG_MEMORY_CONVENTIONAL) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    const L_INT r =
        imaging::AllocateBitmap(pBitmap, width, height, bitsPerPixel, colorOrder, viewPerspective);
    if (r != IMG_SUCCESS) {
        return r;
    }
    if (memoryType == IMG_MEMORY_USER) {
        // The pixels are copied, so the bitmap does not depend on the caller's buffer afterwards.
        // That buffer must hold its rows in memory order with the same padding as the bitmap's own
        // lines.
        std::memcpy(pBitmap->data, data, pBitmap->dataSize);
    }
    pBitmap->memoryType = memoryType;
    return IMG_SUCCESS;
}

L_INT L_ResizeBitmap(const BITMAPHANDLE* pSource, pBITMAPHANDLE pDestination) {
    // One handle cannot serve as both, because Resample reads the source while it writes the
    // destination.
    if (!Usable(pSource) || !Usable(pDestination) || pSource == pDestination) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // Size, colour order and row direction of the result are those the destination already has.
    return Resample(*pSource, *pDestination, SWS_BICUBIC);
}

L_INT L_SizeBitmap(pBITMAPHANDLE pBitmap, int32_t width, int32_t height, uint32_t flags) {
    if (!Usable(pBitmap) || width <= 0 || height <= 0) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    BITMAPHANDLE sized;
    // Resample writes every pixel.
    L_INT r = imaging::AllocateBitmap(&sized, width, height, 24, pBitmap->colorOrder,
                                      pBitmap->viewPerspective, false);
    if (r != IMG_SUCCESS) {
        return r;
    }
    // Flags 2 and 3 select bicubic and other values bilinear, but Resample overrides either with
    // area averaging when neither side grows.
    r = Resample(*pBitmap, sized, (flags == 2 || flags == 3) ? SWS_BICUBIC : SWS_BILINEAR);
    if (r != IMG_SUCCESS) {
        L_FreeBitmap(&sized);
        return r;
    }
    // The old pixels are released only now that the new ones are complete. Copying the struct
    // hands their ownership to pBitmap, so `sized` must not be freed after this.
    L_FreeBitmap(pBitmap);
    *pBitmap = sized;
    return IMG_SUCCESS;
}

L_INT L_FillBitmap(pBITMAPHANDLE pBitmap, uint32_t colour) {
    if (!Usable(pBitmap)) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // Red is in the lowest byte: colour 0x0000FF is pure red and is stored as 00 00 FF in a BGR
    // bitmap.
    const uint8_t r = uint8_t(colour), g = uint8_t(colour >> 8), b = uint8_t(colour >> 16);
    uint8_t pixel[3];
    if (pBitmap->colorOrder == IMG_ORDER_RGB) {
        pixel[0] = r, pixel[1] = g, pixel[2] = b;
    } else {
        pixel[0] = b, pixel[1] = g, pixel[2] = r;
    }
    // All rows become equal, so memory order will do for either row direction. The first row is
    // built pixel by pixel and then copied to the others, leaving line padding untouched.
    uint8_t* row0 = pBitmap->data;
    for (int32_t x = 0; x < pBitmap->width; ++x) {
        std::memcpy(row0 + 3 * size_t(x), pixel, 3);
    }
    for (int32_t y = 1; y < pBitmap->height; ++y) {
        std::memcpy(pBitmap->data + size_t(y) * size_t(pBitmap->bytesPerLine), row0,
                    3 * size_t(pBitmap->width));
    }
    return IMG_SUCCESS;
}

L_INT L_CombineBitmap(pBITMAPHANDLE pDestination, int32_t xDst, int32_t yDst, int32_t width, int32_t height,
                      const BITMAPHANDLE* pSource, int32_t xSrc, int32_t ySrc, uint32_t flags) {
    if (!Usable(pDestination) || !Usable(pSource) || flags != IMG_COMBINE_COPY || width < 0 || height < 0) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // Clip the rectangle against both bitmaps (64-bit arithmetic: no overflow for any input).
    int64_t x0 = 0, y0 = 0, w = width, h = height;
    // The cut is the number of columns to drop so that neither rectangle starts left of its
    // bitmap. With xDst = -5, xSrc = 2 and width 20 it is 5: 15 columns remain, from destination
    // column 0 and source column 7.
    const int64_t leftCut = std::max<int64_t>({0, -int64_t(xDst), -int64_t(xSrc)});
    const int64_t topCut = std::max<int64_t>({0, -int64_t(yDst), -int64_t(ySrc)});
    x0 += leftCut, y0 += topCut, w -= leftCut, h -= topCut;
    w = std::min<int64_t>(
        {w, int64_t(pDestination->width) - (xDst + x0), int64_t(pSource->width) - (xSrc + x0)});
    h = std::min<int64_t>(
        {h, int64_t(pDestination->height) - (yDst + y0), int64_t(pSource->height) - (ySrc + y0)});
    // An empty overlap, including a width or height of 0, is a success that copies nothing.
    if (w <= 0 || h <= 0) {
        return IMG_SUCCESS;
    }
    const bool swap = pDestination->colorOrder != pSource->colorOrder;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* s = imaging::TopRow(*pSource, int32_t(ySrc + y0 + y)) + 3 * size_t(xSrc + x0);
        uint8_t* d = imaging::TopRow(*pDestination, int32_t(yDst + y0 + y)) + 3 * size_t(xDst + x0);
        if (!swap) {
            // memmove rather than memcpy, as both handles may refer to the same pixels and the two
            // spans of a row may overlap.
            std::memmove(d, s, 3 * size_t(w));
            continue;
        }
        // Exchanging the outer bytes is its own inverse, so one loop serves BGR to RGB and RGB to
        // BGR.
        for (int64_t x = 0; x < w; ++x) {
            d[3 * x] = s[3 * x + 2];
            d[3 * x + 1] = s[3 * x + 1];
            d[3 * x + 2] = s[3 * x];
        }
    }
    return IMG_SUCCESS;
}

L_INT L_ReverseBitmap(pBITMAPHANDLE pBitmap) {
    if (!Usable(pBitmap)) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    for (int32_t y = 0; y < pBitmap->height; ++y) {
        uint8_t* row = pBitmap->data + size_t(y) * size_t(pBitmap->bytesPerLine);
        // The ends move inwards until they meet: width 5 swaps columns 0 and 4, then 1 and 3, and
        // leaves 2. Whole pixels are exchanged, which keeps the channel order.
        for (int32_t l = 0, r = pBitmap->width - 1; l < r; ++l, --r) {
            uint8_t t[3];
            std::memcpy(t, row + 3 * size_t(l), 3);
            std::memcpy(row + 3 * size_t(l), row + 3 * size_t(r), 3);
            std::memcpy(row + 3 * size_t(r), t, 3);
        }
    }
    return IMG_SUCCESS;
}

L_INT L_RotateBitmap(pBITMAPHANDLE pBitmap, int32_t angle, uint32_t /*flags*/, uint32_t /*fillColour*/) {
    if (!Usable(pBitmap) || angle % 9000 != 0) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // The remainder keeps the sign of the angle, so 4 is added before the second one. -9000 gives
    // -1, then 3, a counter-clockwise quarter; 45000 gives 5, then 1.
    const int32_t turn = ((angle / 9000) % 4 + 4) % 4; // quarter turns clockwise
    if (turn == 0) {
        return IMG_SUCCESS;
    }
    // `src` is another name for *pBitmap, so it must not be read once that bitmap is freed below.
    const BITMAPHANDLE& src = *pBitmap;
    const int32_t w = src.width, h = src.height;
    BITMAPHANDLE dst;
    const bool quarter = turn != 2;
    L_INT r = imaging::AllocateBitmap(&dst, quarter ? h : w, quarter ? w : h, 24, src.colorOrder,
                                      src.viewPerspective);
    if (r != IMG_SUCCESS) {
        return r;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = imaging::TopRow(src, y);
        for (int32_t x = 0; x < w; ++x, s += 3) {
            // For a 3x2 picture, the top left pixel goes to (1, 0) in a 2x3 result for turn 1, to
            // (2, 1) for turn 2, and to (0, 2) in a 2x3 result for turn 3.
            switch (turn) {
            case 1: // clockwise: the top row becomes the right column
                PutPixel(dst, h - 1 - y, x, s);
                break;
            case 2:
                PutPixel(dst, w - 1 - x, h - 1 - y, s);
                break;
            default: // counter-clockwise: the top row becomes the left column
                PutPixel(dst, y, w - 1 - x, s);
                break;
            }
        }
    }
    L_FreeBitmap(pBitmap);
    *pBitmap = dst;
    return IMG_SUCCESS;
}

L_INT L_AccessBitmap(pBITMAPHANDLE pBitmap) {
    // Nothing is locked or counted here; the call only reports whether the handle can be used.
    return Usable(pBitmap) ? IMG_SUCCESS : IMG_ERROR_INVALID_PARAMETER;
}

L_INT L_ReleaseBitmap(pBITMAPHANDLE pBitmap) {
    return Usable(pBitmap) ? IMG_SUCCESS : IMG_ERROR_INVALID_PARAMETER;
}

L_INT L_GetBitmapRow(const BITMAPHANDLE* pBitmap, void* buffer, int32_t row, uint32_t byteCount) {
    if (!Usable(pBitmap) || buffer == nullptr || row < 0 || row >= pBitmap->height) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // The copy is limited to one line, padding included, and the count is returned. Rows are
    // numbered in memory order, so in a bottom-up bitmap row 0 is the lowest row of the picture.
    const uint32_t n = std::min<uint32_t>(byteCount, uint32_t(pBitmap->bytesPerLine));
    std::memcpy(buffer, pBitmap->data + size_t(row) * size_t(pBitmap->bytesPerLine), n);
    return L_INT(n);
}
