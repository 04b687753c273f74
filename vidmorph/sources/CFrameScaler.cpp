// CFrameScaler: nearest-neighbour fitting with precomputed column offsets.
#include "sources/CFrameScaler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

// The frame handed out by Scale and Frame lives in this buffer, so those pointers end with the
// scaler.
CFrameScaler::~CFrameScaler() {
    delete[] m_pBuffer;
}

// Checks the target size, renews the frame buffer if that size changed, checks the source, then
// maps columns once and rows one by one. *out is written only on success, and its frame holds
// until a call with another target size or the scaler's end.
int32_t CFrameScaler::Scale(const BITMAPINFOHEADER* source, const RECT& srcIn, BITMAPINFOHEADER** out,
                            int32_t width, int32_t height, const RECT& dst, uint32_t fill) {
    // At the 16384 limit the stride is 49152 and the picture 805306368 bytes, which still fits the
    // 32-bit biSizeImage.
    if (!source || !out || width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return -1;
    // 1. The frame buffer for this target size.
    if (width != m_nWidth || height != m_nHeight || !m_pBuffer) {
        // Rows are padded to a multiple of four bytes: width 5 needs 15 bytes and gets (15 + 3) /
        // 4 * 4 = 16.
        const uint32_t stride = ((3 * uint32_t(width) + 3) / 4) * 4;
        const size_t size = sizeof(BITMAPINFOHEADER) + size_t(height) * stride + 1;
        // Allocated before the old buffer is released, so a failure leaves the old frame and its
        // size fields matching each other.
        auto* buffer = new (std::nothrow) uint8_t[size];
        if (!buffer)
            return -1;
        delete[] m_pBuffer;
        m_pBuffer = buffer;
        m_pPixels = buffer + sizeof(BITMAPINFOHEADER);
        m_nWidth = width;
        m_nHeight = height;
        m_dwStride = stride;
        BITMAPINFOHEADER bi{};
        bi.biSize = sizeof(bi);
        bi.biWidth = width;
        bi.biHeight = height;
        bi.biPlanes = 1;
        bi.biBitCount = 24;
        bi.biCompression = BI_RGB;
        bi.biSizeImage = uint32_t(height) * stride;
        std::memcpy(m_pBuffer, &bi, sizeof(bi));
    }
    // 2. Source layout.
    const int32_t srcW = source->biWidth, srcH = source->biHeight;
    const uint32_t pixelSize = source->biBitCount / 8u;
    if (srcW <= 0 || srcH <= 0 || pixelSize < 3)
        return -1;
    // The row length comes from biSizeImage, so a header that leaves it at 0 yields stride 0 and
    // is refused below. Callers have to fill it in first.
    const uint32_t srcStride = source->biSizeImage / uint32_t(srcH);
    if (srcStride < uint32_t(srcW) * pixelSize)
        return -1;
    // A colour table of biClrUsed four-byte entries may stand between header and pixels, even in a
    // 24-bit DIB.
    const uint8_t* srcPixels =
        reinterpret_cast<const uint8_t*>(source) + sizeof(BITMAPINFOHEADER) + size_t(source->biClrUsed) * 4;
    RECT src = srcIn;
    // Each far edge is clamped against the near edge already clamped, so at least one source pixel
    // remains.
    src.left = std::clamp<LONG>(src.left, 0, srcW - 1);
    src.right = std::clamp<LONG>(src.right, src.left, srcW - 1);
    src.top = std::clamp<LONG>(src.top, 0, srcH - 1);
    src.bottom = std::clamp<LONG>(src.bottom, src.top, srcH - 1);

    // 3. Ratios.
    const double sx = double(src.right - src.left + 1) / double(std::max<LONG>(dst.right - dst.left + 1, 1));
    // Both edges are inclusive, hence the + 1: 480 source rows into 240 target rows give 2.0. An
    // empty target rectangle divides by 1.
    const double sy = double(src.bottom - src.top + 1) / double(std::max<LONG>(dst.bottom - dst.top + 1, 1));

    // 4. Rows.
    const uint8_t fillB = uint8_t(fill), fillG = uint8_t(fill >> 8), fillR = uint8_t(fill >> 16);
    const bool black = fill == 0;
    // Byte offset into a source row for each target column; -1 marks a column outside dst, to be
    // filled.
    std::vector<int32_t> column;
    try {
        column.resize(size_t(width), -1);
    } catch (...) {
        return -1;
    }
    for (int32_t x = 0; x < width; ++x) {
        if (x < dst.left || x > dst.right)
            continue;
        // Rounds to the nearest column. Two source pixels spread over four give 0, 1, 1, 2, and
        // the clamp below turns that 2 into 1.
        LONG c = src.left + LONG((x - dst.left) * sx + 0.5);
        column[size_t(x)] = int32_t(std::clamp<LONG>(c, src.left, src.right) * LONG(pixelSize));
    }
    // Columns taken one after the other (an unscaled width) are copied as one run.
    const int32_t runFirst = std::max<int32_t>(dst.left, 0),
                  runLast = std::min<int32_t>(dst.right, width - 1);
    // A four-byte source pixel can't be copied as a run into three-byte ones. An empty range also
    // takes the slow path, so the copy length below is never negative.
    bool contiguous = pixelSize == 3 && runFirst <= runLast;
    for (int32_t x = runFirst; contiguous && x <= runLast; ++x)
        contiguous = column[size_t(x)] == column[size_t(runFirst)] + 3 * (x - runFirst);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = m_pPixels + size_t(y) * m_dwStride;
        if (y < dst.top || y > dst.bottom) {
            if (black) {
                std::memset(row, 0, size_t(width) * 3);
            } else {
                for (int32_t x = 0; x < width; ++x) {
                    row[3 * x] = fillB;
                    row[3 * x + 1] = fillG;
                    row[3 * x + 2] = fillR;
                }
            }
            continue;
        }
        LONG r = src.top + LONG((y - dst.top) * sy + 0.5);
        r = std::clamp<LONG>(r, src.top, src.bottom);
        const uint8_t* from = srcPixels + size_t(r) * srcStride;
        if (contiguous) {
            for (int32_t x = 0; x < width; ++x) {
                if (x == runFirst) {
                    std::memcpy(row + 3 * size_t(x), from + column[size_t(x)],
                                3 * size_t(runLast - runFirst + 1));
                    // The loop's increment then resumes at the first column right of the run.
                    x = runLast;
                    continue;
                }
                uint8_t* p = row + 3 * size_t(x);
                p[0] = fillB;
                p[1] = fillG;
                p[2] = fillR;
            }
            std::memset(row + size_t(width) * 3, 0, m_dwStride - size_t(width) * 3);
            continue;
        }
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = row + 3 * size_t(x);
            int32_t c = column[size_t(x)];
            if (c < 0) {
                p[0] = fillB;
                p[1] = fillG;
                p[2] = fillR;
            } else {
                p[0] = from[c];
                p[1] = from[c + 1];
                p[2] = from[c + 2];
            }
        }
        std::memset(row + size_t(width) * 3, 0, m_dwStride - size_t(width) * 3);
    }
    // 5.
    *out = reinterpret_cast<BITMAPINFOHEADER*>(m_pBuffer);
    return 0;
}
