// CreateDIB: a bitmap for a window from a packed device-independent bitmap (a content's thumbnail).
#pragma once

#include "mfc/gdibitmap.h"
#include "mfc/winuser.h"

#define UTILEX_API __attribute__((visibility("default")))

// A bitmap of the packed DIB `info` (header, colour table, rows) made for window `hwnd`; the caller
// deletes it with DeleteObject. Null without a DIB or for one the bitmap layer cannot take.
UTILEX_API HBITMAP CreateDIB(HWND hwnd, const BITMAPINFO* info);
