/*
 * Copies a 24-bit bitmap into one block of global memory, header first and pixel rows straight
 * after. Source rows are reached through TopRow, so either row order of the bitmap ends up
 * bottom-up, and red and blue are swapped when the source holds RGB.
 */
#include "imaging/dib.h"

#include "win32/mmtypes.h"

#include <cstring>

HGLOBAL L_ConvertToDIB(const BITMAPHANDLE* pBitmap) {
    if (pBitmap == nullptr || !pBitmap->allocated || pBitmap->data == nullptr ||
        pBitmap->bitsPerPixel != 24 || pBitmap->width <= 0 || pBitmap->height <= 0) {
        return nullptr;
    }
    // A width of 5 needs 15 bytes, rounded up to 16.
    const size_t stride = (3 * size_t(pBitmap->width) + 3) / 4 * 4;
    const size_t pixels = stride * size_t(pBitmap->height);
    // GHND asks for movable, zeroed memory: the handle must be locked to get an address, and the
    // row padding, which the loop never writes, is already zero.
    HGLOBAL h = GlobalAlloc(GHND, sizeof(BITMAPINFOHEADER) + pixels);
    if (h == nullptr) {
        return nullptr;
    }
    uint8_t* p = static_cast<uint8_t*>(GlobalLock(h));
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = pBitmap->width;
    header.biHeight = pBitmap->height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = DWORD(pixels);
    std::memcpy(p, &header, sizeof(header));
    uint8_t* rows = p + sizeof(header);
    const size_t rowBytes = 3 * size_t(pBitmap->width);
    for (int32_t y = 0; y < pBitmap->height; ++y) {
        // DIB row y is the picture's row height - 1 - y counted from the top.
        const uint8_t* s = imaging::TopRow(*pBitmap, pBitmap->height - 1 - y);
        uint8_t* d = rows + size_t(y) * stride;
        if (pBitmap->colorOrder == IMG_ORDER_RGB) {
            for (size_t x = 0; x < rowBytes; x += 3) {
                d[x] = s[x + 2];
                d[x + 1] = s[x + 1];
                d[x + 2] = s[x];
            }
        } else {
            std::memcpy(d, s, rowBytes);
        }
    }
    GlobalUnlock(h);
    return h;
}
