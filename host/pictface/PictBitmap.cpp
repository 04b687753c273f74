/*
 * Converts device-independent bitmaps to 24-bit blue, green, red pixels, either into a new bitmap
 * object or stretched onto a surface. Both paths use DibReader in a fixed order: Init checks the
 * header, then the caller sets bits, then Read fetches single pixels. A handle is the address of
 * its object, and two sets of live addresses, guarded by one mutex, decide whether a handle may be
 * cast back.
 */
#include "pictface/PictBitmap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace {

// Covers the two sets, not the objects in them: a pointer got from a handle is valid until its
// owner destroys the object.
std::mutex g_mutex;
// The set is built on first use, so it also works for objects made while other static data is
// still being constructed.
std::set<const void*>& LiveBitmaps() {
    static std::set<const void*> live;
    return live;
}
std::set<const void*>& LiveSurfaces() {
    static std::set<const void*> live;
    return live;
}

// Keeps the largest picture at 16384 * 16384 * 3 = 805306368 bytes, which still fits a 32-bit int.
const int kMaxSide = 16384;

// Reads the pixels of one device-independent bitmap whose sizes have been checked.
struct DibReader {
    int width = 0;
    int height = 0; // rows, positive
    bool bottomUp = true;
    int bitCount = 0;
    DWORD compression = BI_RGB;
    // Points into the caller's bitmap, so the reader must not outlive that memory.
    const RGBQUAD* palette = nullptr;
    DWORD paletteCount = 0;
    // Red, green and blue masks in that order, filled for BI_BITFIELDS.
    DWORD masks[3] = {0, 0, 0};
    const BYTE* bits = nullptr;
    size_t stride = 0;

    // Checks the header; the bits follow `tableEnd`. False when the format is not one this reads.
    bool Init(const BITMAPINFO* info) {
        const BITMAPINFOHEADER& h = info->bmiHeader;
        // The lower bound on biHeight also makes the negation below possible, since the most
        // negative LONG has no positive counterpart.
        if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 ||
            h.biWidth > kMaxSide || h.biHeight > kMaxSide || h.biHeight < -kMaxSide)
            return false;
        width = h.biWidth;
        bottomUp = h.biHeight > 0;
        height = bottomUp ? h.biHeight : -h.biHeight;
        bitCount = h.biBitCount;
        compression = h.biCompression;
        const BYTE* table = reinterpret_cast<const BYTE*>(info) + h.biSize;
        if (compression == BI_RGB) {
            if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
                return false;
            if (bitCount < 16) {
                // A biClrUsed of 0 means a full table, so a 4-bit picture then has 16 entries; a
                // count above that maximum is refused.
                paletteCount = h.biClrUsed ? h.biClrUsed : (1u << bitCount);
                if (paletteCount > (1u << bitCount))
                    return false;
                palette = reinterpret_cast<const RGBQUAD*>(table);
            }
        } else if (compression == BI_BITFIELDS) {
            if (bitCount != 16 && bitCount != 32)
                return false;
            std::memcpy(masks, table, sizeof(masks));
        } else {
            return false;
        }
        // Rows are padded to whole 32-bit units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 =
        // 3 units, so 12 bytes.
        stride = ((size_t(width) * bitCount + 31) / 32) * 4;
        return true;
    }

    size_t TableBytes() const {
        if (compression == BI_BITFIELDS)
            return 12;
        return palette ? size_t(paletteCount) * 4 : 0;
    }

    // Scales one masked field to 0..255. With mask 0x07E0 and value 0x0400 the shift is 5, the
    // field 32 and max 63, giving 32 * 255 / 63 = 129. A zero mask has to leave early because the
    // search for its lowest set bit would find none.
    static BYTE FromMask(DWORD value, DWORD mask) {
        if (!mask)
            return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        DWORD max = mask >> shift;
        return static_cast<BYTE>(((value & mask) >> shift) * 255 / max);
    }

    // Blue, green, red of pixel x of stored row `row` (0 is the first row in memory).
    void Read(int x, int row, BYTE* out) const {
        const BYTE* line = bits + size_t(row) * stride;
        if (bitCount == 24) {
            std::memcpy(out, line + size_t(x) * 3, 3);
            return;
        }
        if (bitCount == 32 || bitCount == 16) {
            DWORD v = 0;
            if (bitCount == 32)
                std::memcpy(&v, line + size_t(x) * 4, 4);
            else
                v = DWORD(line[size_t(x) * 2]) | DWORD(line[size_t(x) * 2 + 1]) << 8;
            if (compression == BI_BITFIELDS) {
                out[0] = FromMask(v, masks[2]);
                out[1] = FromMask(v, masks[1]);
                out[2] = FromMask(v, masks[0]);
            } else {
                // Init refuses uncompressed 16-bit pictures, so this is a 32-bit pixel; its top
                // byte is ignored.
                out[0] = BYTE(v);
                out[1] = BYTE(v >> 8);
                out[2] = BYTE(v >> 16);
            }
            return;
        }
        // The leftmost pixel sits in the highest bits of a byte. For 4 bits and x = 2, bit is 8,
        // so byte 1 is shifted right by 4 (high half); for x = 3, bit is 12 and the shift is 0
        // (low half).
        size_t bit = size_t(x) * bitCount;
        BYTE byte = line[bit / 8];
        DWORD index = (byte >> (8 - bitCount - bit % 8)) & ((1u << bitCount) - 1);
        // A short colour table can leave indexes without an entry; those pixels become black
        // instead of reading past the table.
        if (index >= paletteCount) {
            out[0] = out[1] = out[2] = 0;
            return;
        }
        out[0] = palette[index].rgbBlue;
        out[1] = palette[index].rgbGreen;
        out[2] = palette[index].rgbRed;
    }

    // The stored row of the row `y` counted from the top of the picture.
    int StoredRow(int y) const { return bottomUp ? height - 1 - y : y; }
};

} // namespace

HBITMAP CPictBitmap::CreateHandle(const BYTE* packedDib, size_t size) {
    if (!packedDib || size < sizeof(BITMAPINFOHEADER))
        return nullptr;
    BITMAPINFOHEADER header;
    std::memcpy(&header, packedDib, sizeof(header));
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biSize > size)
        return nullptr;
    DibReader reader;
    if (!reader.Init(reinterpret_cast<const BITMAPINFO*>(packedDib)))
        return nullptr;
    size_t offset = header.biSize + reader.TableBytes();
    // The offset test must come first, because size - offset is unsigned and would wrap to a huge
    // number.
    if (offset > size || reader.stride * size_t(reader.height) > size - offset)
        return nullptr;
    reader.bits = packedDib + offset;
    std::vector<BYTE> pixels;
    try {
        pixels.resize(size_t(reader.width) * reader.height * 3);
    } catch (...) {
        return nullptr;
    }
    // Stores the rows top first whatever their order in memory: in a bottom-up picture of 3 rows,
    // y = 0 reads stored row 2.
    for (int y = 0; y < reader.height; ++y)
        for (int x = 0; x < reader.width; ++x)
            reader.Read(x, reader.StoredRow(y), &pixels[(size_t(y) * reader.width + x) * 3]);
    return CreateHandle(reader.width, reader.height, pixels);
}

HBITMAP CPictBitmap::CreateHandle(int width, int height, const std::vector<BYTE>& topDownBgr) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        topDownBgr.size() != size_t(width) * height * 3)
        return nullptr;
    CPictBitmap* bitmap = new (std::nothrow) CPictBitmap;
    if (!bitmap)
        return nullptr;
    // The object is filled before it is registered, so FromHandle cannot find a half-built bitmap.
    // If the copy or the insertion throws, the object is not in the set and can simply be deleted.
    try {
        bitmap->m_Pixels = topDownBgr;
        bitmap->m_nWidth = width;
        bitmap->m_nHeight = height;
        std::lock_guard<std::mutex> lock(g_mutex);
        LiveBitmaps().insert(bitmap);
    } catch (...) {
        delete bitmap;
        return nullptr;
    }
    return reinterpret_cast<HBITMAP>(bitmap);
}

const CPictBitmap* CPictBitmap::FromHandle(HBITMAP handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lookup compares addresses without touching the memory behind them, so a stale or foreign
    // value just gives null.
    return LiveBitmaps().count(handle) ? reinterpret_cast<const CPictBitmap*>(handle) : nullptr;
}

BOOL CPictBitmap::DeleteHandle(HBITMAP handle) {
    {
        // Removing the address under the lock lets one of two competing calls win; the other gets
        // FALSE and does not delete again.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!LiveBitmaps().erase(handle))
            return FALSE;
    }
    delete reinterpret_cast<CPictBitmap*>(handle);
    return TRUE;
}

bool CPictBitmap::SamePicture(const CPictBitmap& other) const {
    // The sides are compared as well because a 2 by 3 and a 3 by 2 picture have equally many
    // bytes.
    return m_nWidth == other.m_nWidth && m_nHeight == other.m_nHeight && m_Pixels == other.m_Pixels;
}

// A side outside 1..kMaxSide becomes 0, which leaves a surface without pixels that drawing skips.
// The handle is the object's own address, so a surface must stay where it was built.
CPictSurface::CPictSurface(int width, int height)
    : m_nWidth(width > 0 && width <= kMaxSide ? width : 0),
      m_nHeight(height > 0 && height <= kMaxSide ? height : 0),
      m_Pixels(size_t(m_nWidth) * m_nHeight * 3, 0xFF), m_hDC(reinterpret_cast<HDC>(this)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    LiveSurfaces().insert(this);
}

CPictSurface::~CPictSurface() {
    std::lock_guard<std::mutex> lock(g_mutex);
    LiveSurfaces().erase(this);
}

CPictSurface* CPictSurface::FromHDC(HDC hdc) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return LiveSurfaces().count(hdc) ? reinterpret_cast<CPictSurface*>(hdc) : nullptr;
}

namespace pictface {

int StretchDib(HDC hdc, int xDest, int yDest, int wDest, int hDest, int xSrc, int ySrc, int wSrc, int hSrc,
               const void* bits, const BITMAPINFO* info) {
    CPictSurface* surface = CPictSurface::FromHDC(hdc);
    DibReader reader;
    if (!surface || !bits || !info || !reader.Init(info) || wDest <= 0 || hDest <= 0 || wSrc <= 0 ||
        hSrc <= 0)
        return 0;
    // No byte count is passed, so the caller must supply all the rows that the header describes.
    reader.bits = static_cast<const BYTE*>(bits);
    for (int dy = 0; dy < hDest; ++dy) {
        int ty = yDest + dy;
        if (ty < 0 || ty >= surface->Height())
            continue;
        // Row of the source rectangle from its top; the rectangle's y counts from the bottom row of a
        // bottom-up bitmap and from the top row of a top-down one.
        long long sy = (long long)dy * hSrc / hDest;
        // For a bottom-up bitmap of 10 rows with ySrc = 0 and hSrc = 4, the first drawn row is
        // picture row 6, which is stored row 3: the top of the lowest four rows.
        long long pictureRow = reader.bottomUp ? (long long)reader.height - ySrc - hSrc + sy : ySrc + sy;
        if (pictureRow < 0 || pictureRow >= reader.height)
            continue;
        int stored = reader.StoredRow(int(pictureRow));
        for (int dx = 0; dx < wDest; ++dx) {
            int tx = xDest + dx;
            // The product is taken in 64 bits so large rectangles do not overflow. Stretching 2
            // columns to 4 gives source offsets 0, 0, 1, 1.
            long long sx = xSrc + (long long)dx * wSrc / wDest;
            if (tx < 0 || tx >= surface->Width() || sx < 0 || sx >= reader.width)
                continue;
            reader.Read(int(sx), stored, surface->Pixel(tx, ty));
        }
    }
    // Clipping does not lower this result.
    return hSrc;
}

} // namespace pictface
