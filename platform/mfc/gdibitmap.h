// GDI bitmaps: device-dependent bitmaps made from packed DIBs, memory device contexts and stretched
// copies between device contexts. A bitmap keeps 32-bit pixels (blue, green, red, unused), top row
// first. A window's device context (CClientDC, CPaintDC) draws into the window's surface, which this
// layer keeps at the size of the client area; a backend that shows windows reads it from here.
#pragma once

#include "mfc/CDC.h"
#include "win32/mmtypes.h"

#include <cstdint>
#include <vector>

typedef struct HGDIOBJ__* HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;
typedef DWORD COLORREF;

#define CBM_INIT 0x04u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define CLR_INVALID 0xFFFFFFFFu
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

// A bitmap of the packed DIB's size; with CBM_INIT its rows are converted from `bits` as described by
// `info` (8, 24 or 32 bits per pixel, BI_RGB, bottom-up or top-down). Null for a header it cannot
// take (no size, more than 16384 pixels on a side, another format).
HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* info, UINT usage);
// Width, height and bits per pixel (32) of a bitmap; bmBits is null. Bytes written, 0 on failure.
int GetObjectA(HGDIOBJ object, int size, LPVOID out);
BOOL DeleteObject(HGDIOBJ object);

// A memory device context (its first bitmap is 1 x 1); the reference context is not used.
HDC CreateCompatibleDC(HDC reference);
BOOL DeleteDC(HDC dc);
// Selects a bitmap into a memory device context; the one selected before, or null.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// The stretch mode; the previous one, 0 on failure. Every mode copies the nearest source pixel.
int SetStretchBltMode(HDC dc, int mode);
int GetStretchBltMode(HDC dc);
// Copies (SRCCOPY only) a source rectangle into a destination rectangle, stretching as needed;
// pixels outside either surface are left out.
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sourceWidth,
                int sourceHeight, DWORD rop);
// The colour of one pixel, CLR_INVALID outside the surface.
COLORREF GetPixel(HDC dc, int x, int y);

namespace mfc {

// A copy of a window's surface (32-bit pixels, top row first); empty before anything was drawn.
struct Surface {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels; // 0x00RRGGBB
};
Surface WindowSurface(HWND hwnd);

} // namespace mfc
