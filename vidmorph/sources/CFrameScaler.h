// CFrameScaler: fits a rectangle of a 24-bit (or wider) DIB into a rectangle of a 24-bit target frame
// by nearest neighbour, filling the rest with one colour. The target frame is a packed DIB (40-byte
// header, then rows of stride ((3 x width + 3) / 4) x 4) kept while the target size stays the same.
#pragma once

#include "win32/mmtypes.h"

#include <cstdint>

class CFrameScaler {
public:
    CFrameScaler() = default;
    ~CFrameScaler();
    CFrameScaler(const CFrameScaler&) = delete;
    CFrameScaler& operator=(const CFrameScaler&) = delete;

    // Rectangles are inclusive; rows count in memory order (row 0 is the first stored row). The source
    // rectangle is clamped to the source picture. *out := the target frame. 0, or -1 when the frame
    // buffer cannot be allocated (the previous frame is kept) or the source is not a 24/32-bit DIB.
    int32_t Scale(const BITMAPINFOHEADER* source, const RECT& src, BITMAPINFOHEADER** out, int32_t width,
                  int32_t height, const RECT& dst, uint32_t fill);

    BITMAPINFOHEADER* Frame() const { return reinterpret_cast<BITMAPINFOHEADER*>(m_pBuffer); }

private:
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    uint32_t m_dwStride = 0;
    uint8_t* m_pPixels = nullptr;
    uint8_t* m_pBuffer = nullptr;
};
