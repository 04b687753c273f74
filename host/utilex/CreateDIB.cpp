/*
 * Finds where the pixel rows of an uncompressed packed bitmap begin and passes header, rows and
 * colour table to CreateDIBitmap.
 */
#include "utilex/CreateDIB.h"

#include "mfc/CWnd.h"

HBITMAP CreateDIB(HWND hwnd, const BITMAPINFO* info) {
    if (!info)
        return nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB)
        return nullptr;
    // The rows follow the header and the colour table (8-bit pictures only).
    DWORD colours = 0;
    // For 8-bit pictures a count of 0 or above 256 is taken as a full table of 256.
    if (h.biBitCount == 8)
        colours = h.biClrUsed && h.biClrUsed <= 256 ? h.biClrUsed : 256;
    else if (h.biClrUsed <= 256)
        colours = h.biClrUsed;
    else
        return nullptr;
    // With a 40-byte header and 256 colours the rows start at byte 40 + 256 * 4 = 1064.
    const BYTE* bits = reinterpret_cast<const BYTE*>(info) + h.biSize + colours * sizeof(RGBQUAD);
    HDC dc = hwnd && IsWindow(hwnd) ? reinterpret_cast<HDC>(hwnd) : nullptr;
    return CreateDIBitmap(dc, &h, CBM_INIT, bits, info, DIB_RGB_COLORS);
}
