/*
 * Implements a small part of GDI in memory: bitmaps, memory device contexts and window surfaces
 * are arrays of 32-bit pixels. They are held in one process-wide Gdi object, whose maps are used
 * under its mutex. Bitmap and memory context handles are the addresses of the objects, and are
 * looked up in the maps before use. A window's device context is its window handle cast to HDC, so
 * it has no entry of its own. CreateDIBitmap converts the pixels, SelectObject connects a bitmap
 * to a memory context, and StretchBlt copies between surfaces.
 */
#include "mfc/gdibitmap.h"

#include "mfc/winuser.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

// Bounds the memory of one surface: 16384 x 16384 pixels of 4 bytes are 1 GiB.
const LONG kMaxSide = 16384;

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> data; // 0x00RRGGBB, top row first
};

struct BitmapObject {
    Pixels pixels;
};

struct MemoryDC {
    // Shared with the bitmap map, so the pixels outlive DeleteObject for as long as the context
    // holds them.
    std::shared_ptr<BitmapObject> selected; // null: the 1 x 1 stock bitmap
    // Stored inside the context so that its address can be returned as the previous object by the
    // first SelectObject.
    Pixels stock{1, 1, {0}};
    int stretchMode = BLACKONWHITE;
};

// Hold `lock` for any access to the maps or to the pixels reached through them.
struct Gdi {
    std::mutex lock;
    std::map<HGDIOBJ, std::shared_ptr<BitmapObject>> bitmaps;
    std::map<HDC, std::unique_ptr<MemoryDC>> memoryDCs;
    std::map<HWND, Pixels> surfaces;
    std::map<HWND, int> windowModes;
};

Gdi& State() {
    // The first calls may come from several threads, since C++ initialises a local static just
    // once.
    static Gdi* gdi = new Gdi; // lives until the process ends, as the handles do
    return *gdi;
}

// The surface a device context draws into, or null (lock held). A window's surface follows the size of
// its client area; surfaces of windows that have gone are dropped here.
Pixels* SurfaceOf(Gdi& gdi, HDC dc) {
    if (auto m = gdi.memoryDCs.find(dc); m != gdi.memoryDCs.end())
        return m->second->selected ? &m->second->selected->pixels : &m->second->stock;
    HWND hwnd = reinterpret_cast<HWND>(dc);
    if (!dc || !IsWindow(hwnd))
        return nullptr;
    // erase returns the next iterator, so the sweep can go on after it removes an entry.
    for (auto it = gdi.surfaces.begin(); it != gdi.surfaces.end();)
        it = IsWindow(it->first) ? std::next(it) : gdi.surfaces.erase(it);
    RECT client{};
    GetClientRect(hwnd, &client);
    int w = std::min<LONG>(std::max<LONG>(client.right - client.left, 0), kMaxSide);
    int h = std::min<LONG>(std::max<LONG>(client.bottom - client.top, 0), kMaxSide);
    Pixels& s = gdi.surfaces[hwnd];
    // A new entry starts at 0 x 0 and gets its pixels here. A change of size discards what was
    // drawn and fills the surface with white.
    if (s.width != w || s.height != h) {
        s.width = w;
        s.height = h;
        s.data.assign(size_t(w) * size_t(h), 0xFFFFFF);
    }
    return &s;
}

// `out` must already have its size and its pixel storage. The checks that can fail come before the
// first pixel is written.
bool ConvertRows(const BITMAPINFOHEADER& h, const BITMAPINFO* info, const BYTE* bits, Pixels& out) {
    const int bpp = h.biBitCount;
    if (bpp != 8 && bpp != 24 && bpp != 32)
        return false;
    const int width = out.width, height = out.height;
    // DIB rows are padded to a multiple of 4 bytes. At 24 bits and width 3 this is (72 + 31) / 32
    // * 4 = 12, of which 9 bytes hold pixels.
    const size_t stride = (size_t(width) * size_t(bpp) + 31) / 32 * 4;
    const bool bottomUp = h.biHeight > 0;
    // The colour table follows the header, and biSize tells where that ends, so longer header
    // versions are stepped over correctly.
    const RGBQUAD* colours =
        info ? reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(info) + info->bmiHeader.biSize)
             : nullptr;
    if (bpp == 8 && !colours)
        return false;
    // A biClrUsed of 0 means the full 256 colours. A pixel whose index lies beyond the count
    // becomes black, so the table is not read past its stated end.
    const DWORD colourCount = h.biClrUsed && h.biClrUsed <= 256 ? h.biClrUsed : 256;
    for (int y = 0; y < height; ++y) {
        // In a bottom-up DIB the last stored row is the top of the picture: with height 3, y = 0
        // reads stored row 2.
        const BYTE* row = bits + stride * size_t(bottomUp ? height - 1 - y : y);
        uint32_t* dst = &out.data[size_t(y) * size_t(width)];
        for (int x = 0; x < width; ++x) {
            if (bpp == 8) {
                BYTE index = row[x];
                RGBQUAD q = index < colourCount ? colours[index] : RGBQUAD{0, 0, 0, 0};
                dst[x] = uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue;
            } else {
                const BYTE* p = row + size_t(x) * size_t(bpp / 8);
                dst[x] = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            }
        }
    }
    return true;
}

} // namespace

HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage) {
    // The lower limit for a negative (top-down) height also keeps the negation below from
    // overflowing.
    if (!header || header->biSize < sizeof(BITMAPINFOHEADER) || header->biWidth <= 0 ||
        header->biHeight == 0 || header->biWidth > kMaxSide || header->biHeight > kMaxSide ||
        header->biHeight < -kMaxSide || header->biCompression != BI_RGB || usage != DIB_RGB_COLORS)
        return nullptr;
    try {
        auto bitmap = std::make_shared<BitmapObject>();
        Pixels& p = bitmap->pixels;
        p.width = header->biWidth;
        p.height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
        p.data.assign(size_t(p.width) * size_t(p.height), 0);
        // Conversion runs before the lock is taken, so a large bitmap does not hold up other
        // threads. Without CBM_INIT the pixels stay black.
        if ((init & CBM_INIT) && (!bits || !ConvertRows(*header, info, static_cast<const BYTE*>(bits), p)))
            return nullptr;
        // The address must be taken before the pointer is moved into the map, which leaves
        // `bitmap` empty.
        HGDIOBJ handle = reinterpret_cast<HGDIOBJ>(bitmap.get());
        Gdi& gdi = State();
        std::lock_guard<std::mutex> guard(gdi.lock);
        gdi.bitmaps[handle] = std::move(bitmap);
        return reinterpret_cast<HBITMAP>(handle);
    } catch (...) {
        return nullptr;
    }
}

int GetObjectA(HGDIOBJ object, int size, LPVOID out) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    auto it = gdi.bitmaps.find(object);
    if (it == gdi.bitmaps.end() || !out || size < int(sizeof(BITMAP)))
        return 0;
    BITMAP b{};
    b.bmWidth = it->second->pixels.width;
    b.bmHeight = it->second->pixels.height;
    b.bmWidthBytes = b.bmWidth * 4;
    b.bmPlanes = 1;
    b.bmBitsPixel = 32;
    std::memcpy(out, &b, sizeof(b));
    return int(sizeof(b));
}

BOOL DeleteObject(HGDIOBJ object) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    // A bitmap still selected into a device context lives on there until it is deselected.
    return gdi.bitmaps.erase(object) ? TRUE : FALSE;
}

HDC CreateCompatibleDC(HDC) {
    try {
        auto dc = std::make_unique<MemoryDC>();
        HDC handle = reinterpret_cast<HDC>(dc.get());
        Gdi& gdi = State();
        std::lock_guard<std::mutex> guard(gdi.lock);
        gdi.memoryDCs[handle] = std::move(dc);
        return handle;
    } catch (...) {
        return nullptr;
    }
}

BOOL DeleteDC(HDC dc) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    return gdi.memoryDCs.erase(dc) ? TRUE : FALSE;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    auto m = gdi.memoryDCs.find(dc);
    auto b = gdi.bitmaps.find(object);
    if (m == gdi.memoryDCs.end() || b == gdi.bitmaps.end())
        return nullptr;
    MemoryDC& memory = *m->second;
    HGDIOBJ previous = memory.selected ? reinterpret_cast<HGDIOBJ>(memory.selected.get())
                                       : reinterpret_cast<HGDIOBJ>(&memory.stock);
    // Drops the context's share of the earlier bitmap, and frees it if DeleteObject has already
    // removed its map entry. The previous handle therefore has to be worked out first.
    memory.selected = b->second;
    return previous;
}

int SetStretchBltMode(HDC dc, int mode) {
    if (mode < BLACKONWHITE || mode > HALFTONE)
        return 0;
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    if (auto m = gdi.memoryDCs.find(dc); m != gdi.memoryDCs.end())
        return std::exchange(m->second->stretchMode, mode);
    if (!dc || !IsWindow(reinterpret_cast<HWND>(dc)))
        return 0;
    // Keeps a mode that is already stored. A window seen for the first time gets BLACKONWHITE,
    // which is then returned as its previous mode.
    auto [it, added] = gdi.windowModes.try_emplace(reinterpret_cast<HWND>(dc), BLACKONWHITE);
    (void)added;
    return std::exchange(it->second, mode);
}

int GetStretchBltMode(HDC dc) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    if (auto m = gdi.memoryDCs.find(dc); m != gdi.memoryDCs.end())
        return m->second->stretchMode;
    auto w = gdi.windowModes.find(reinterpret_cast<HWND>(dc));
    return w != gdi.windowModes.end() ? w->second
                                      : (dc && IsWindow(reinterpret_cast<HWND>(dc)) ? BLACKONWHITE : 0);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sourceWidth,
                int sourceHeight, DWORD rop) {
    // Negative sizes, which GDI uses for mirrored copies, are refused here along with empty ones.
    if (rop != SRCCOPY || width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0 ||
        width > kMaxSide || height > kMaxSide)
        return FALSE;
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    try {
        Pixels* from = SurfaceOf(gdi, source);
        // This call may add a surface to the map, but std::map does not move its other elements,
        // so `from` stays valid.
        Pixels* to = SurfaceOf(gdi, dest);
        if (!from || !to)
            return FALSE;
        // A copy of the source first, so that a context copying onto itself reads unchanged pixels.
        const Pixels src = *from;
        for (int row = 0; row < height; ++row) {
            const int ty = y + row;
            // Stretching 2 source rows to 4 reads rows 0, 0, 1, 1. The product is long long
            // because the source height has no upper limit here.
            const long long fy = sy + (long long)row * sourceHeight / height;
            if (ty < 0 || ty >= to->height || fy < 0 || fy >= src.height)
                continue;
            for (int col = 0; col < width; ++col) {
                const int tx = x + col;
                const long long fx = sx + (long long)col * sourceWidth / width;
                if (tx < 0 || tx >= to->width || fx < 0 || fx >= src.width)
                    continue;
                to->data[size_t(ty) * size_t(to->width) + size_t(tx)] =
                    src.data[size_t(fy) * size_t(src.width) + size_t(fx)];
            }
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

COLORREF GetPixel(HDC dc, int x, int y) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    Pixels* p = nullptr;
    try {
        p = SurfaceOf(gdi, dc);
    } catch (...) {
        return CLR_INVALID;
    }
    if (!p || x < 0 || y < 0 || x >= p->width || y >= p->height)
        return CLR_INVALID;
    uint32_t v = p->data[size_t(y) * size_t(p->width) + size_t(x)];
    // The stored order is 0x00RRGGBB while COLORREF has red in the low byte, so 0x00FF8000 is
    // returned as 0x000080FF.
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

namespace mfc {

Surface WindowSurface(HWND hwnd) {
    Gdi& gdi = State();
    std::lock_guard<std::mutex> guard(gdi.lock);
    Surface out;
    // Looks the surface up without SurfaceOf, so reading it neither creates nor resizes it. After
    // a resize the old size is returned until something uses the window's device context again.
    auto it = gdi.surfaces.find(hwnd);
    if (it == gdi.surfaces.end() || !IsWindow(hwnd))
        return out;
    out.width = it->second.width;
    out.height = it->second.height;
    out.pixels = it->second.data;
    return out;
}

} // namespace mfc
