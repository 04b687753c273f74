/*
 * Allocates and frees the pixel memory behind a bitmap record. AllocateBitmap fills in the record
 * only after every check and the allocation have succeeded, and L_FreeBitmap relies on the
 * allocated flag set there.
 */
#include "imaging/imaging.h"

#include <cstdlib>
#include <cstring>

namespace imaging {

size_t BytesPerLine(int32_t width, int32_t bitsPerPixel) {
    if (width <= 0 || bitsPerPixel <= 0 || bitsPerPixel > 32) {
        return 0;
    }
    uint64_t bits = uint64_t(width) * uint64_t(bitsPerPixel);
    // Rounds up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, so 4 units or 16 bytes.
    uint64_t bytes = (bits + 31) / 32 * 4;
    return bytes > 0x7FFFFFFFu ? 0 : size_t(bytes);
}

L_INT AllocateBitmap(pBITMAPHANDLE pBitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                     int32_t colorOrder, int32_t viewPerspective, bool cleared) {
    if (pBitmap == nullptr) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    // Done before the size checks, so a failed call leaves an empty record that L_FreeBitmap
    // ignores.
    std::memset(pBitmap, 0, sizeof(*pBitmap));
    size_t stride = BytesPerLine(width, bitsPerPixel);
    if (stride == 0 || height <= 0) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    uint64_t size = uint64_t(stride) * uint64_t(height);
    // Computed in 64 bits so the product cannot wrap; exactly 2 GiB still passes.
    if (size > (uint64_t(1) << 31)) {
        return IMG_ERROR_NO_MEMORY;
    }
    void* data = cleared ? std::calloc(size_t(size), 1) : std::malloc(size_t(size));
    if (data == nullptr) {
        return IMG_ERROR_NO_MEMORY;
    }
    // For 5 pixels of 24 bits this is 15 of the 16 bytes, leaving one padding byte to zero.
    const size_t used = (size_t(width) * size_t(bitsPerPixel) + 7) / 8;
    if (!cleared && used < stride) {
        for (int32_t y = 0; y < height; ++y)
            std::memset(static_cast<uint8_t*>(data) + size_t(y) * stride + used, 0, stride - used);
    }
    pBitmap->allocated = TRUE;
    pBitmap->width = width;
    pBitmap->height = height;
    pBitmap->bitsPerPixel = bitsPerPixel;
    pBitmap->bytesPerLine = int32_t(stride);
    pBitmap->colorOrder = colorOrder;
    pBitmap->viewPerspective = viewPerspective;
    pBitmap->memoryType = 1;
    pBitmap->data = static_cast<uint8_t*>(data);
    pBitmap->dataSize = size_t(size);
    return IMG_SUCCESS;
}

} // namespace imaging

void L_FreeBitmap(pBITMAPHANDLE pBitmap) {
    if (pBitmap == nullptr || !pBitmap->allocated) {
        return;
    }
    std::free(pBitmap->data);
    // Clearing the flag along with the pointer makes a second call do nothing.
    std::memset(pBitmap, 0, sizeof(*pBitmap));
}
