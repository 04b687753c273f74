// The host's picture classes: bitmaps behind bitmap handles, drawing surfaces behind device-context
// handles, and stretching a device-independent bitmap onto a surface.
#pragma once

#include "win32/mmtypes.h"
#include "win32/types.h"

#include <cstddef>
#include <vector>

#define PICTFACE_API __attribute__((visibility("default")))

typedef struct HBITMAP__* HBITMAP;
typedef struct HDC__* HDC;

// A 24-bit picture held top row first, three bytes per pixel in the order blue, green, red.
class PICTFACE_API CPictBitmap {
public:
    // A new bitmap handle holding a copy of a packed DIB (header, colour table, rows) of 1, 4, 8, 24 or
    // 32 bits per pixel without compression; null when the bytes are no such DIB or memory runs out.
    // The handle belongs to the caller and is freed with DeleteHandle.
    static HBITMAP CreateHandle(const BYTE* packedDib, size_t size);
    // A new bitmap handle of a picture given as top-down 24-bit rows (width * 3 bytes each).
    static HBITMAP CreateHandle(int width, int height, const std::vector<BYTE>& topDownBgr);
    // The bitmap behind a live handle, or null.
    static const CPictBitmap* FromHandle(HBITMAP handle);
    // Frees a handle made here; FALSE for any other value.
    static BOOL DeleteHandle(HBITMAP handle);

    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    // Blue, green and red of one pixel (x from the left, y from the top).
    const BYTE* Pixel(int x, int y) const { return &m_Pixels[(size_t(y) * m_nWidth + x) * 3]; }
    bool SamePicture(const CPictBitmap& other) const;

private:
    CPictBitmap() = default;
    int m_nWidth = 0;
    int m_nHeight = 0;
    std::vector<BYTE> m_Pixels;
};

// A drawing surface in memory (24 bits per pixel, white when made) with a device-context handle.
class PICTFACE_API CPictSurface {
public:
    CPictSurface(int width, int height);
    ~CPictSurface();
    CPictSurface(const CPictSurface&) = delete;
    CPictSurface& operator=(const CPictSurface&) = delete;

    HDC GetHDC() const { return m_hDC; }
    // The surface behind a live device-context handle, or null.
    static CPictSurface* FromHDC(HDC hdc);

    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    BYTE* Pixel(int x, int y) { return &m_Pixels[(size_t(y) * m_nWidth + x) * 3]; }
    const BYTE* Pixel(int x, int y) const { return &m_Pixels[(size_t(y) * m_nWidth + x) * 3]; }

private:
    int m_nWidth;
    int m_nHeight;
    std::vector<BYTE> m_Pixels;
    HDC m_hDC;
};

namespace pictface {

// Copies the source rectangle of a device-independent bitmap (`info` its header and colour table,
// `bits` its rows; the source's y counts from the bottom row for bottom-up bitmaps, as on the
// system's own stretch) stretched onto the destination rectangle of a surface, nearest pixel, plain
// copy. Parts outside the bitmap or the surface are left alone. Supports 1, 4, 8, 24 and 32 bits
// without compression and 16 or 32 bits with bit-field masks. The number of source rows drawn, 0
// when the handle or bitmap is not usable.
PICTFACE_API int StretchDib(HDC hdc, int xDest, int yDest, int wDest, int hDest, int xSrc, int ySrc, int wSrc,
                            int hSrc, const void* bits, const BITMAPINFO* info);

} // namespace pictface
