// The library's own resources: the device's bitmaps, drawn here, and its string table.
#pragma once

#include "pictface/PictBitmap.h"
#include "win32/types.h"

#include <vector>

typedef struct HINSTANCE__* HINSTANCE;

#ifndef RAMDECK_API
#define RAMDECK_API __attribute__((visibility("default")))
#endif

#define IDB_DVDRAM_GREY 15911
#define IDB_DVDRAM_GLOW 15912
#define IDB_DVDRAM_BLUE 15913
#define IDB_DVDRAM_ORANGE 15914
#define IDB_VIRTUAL_GREY 15915
#define IDB_VIRTUAL_GLOW 15916
#define IDB_VIRTUAL_BLUE 15917
#define IDB_VIRTUAL_ORANGE 15918
#define IDB_DVDRAM_FRAME_ORANGE 15919
#define IDB_DVDRAM_FRAME_BLUE 15920
#define IDB_DVDRAM_CAPTION_ORANGE 15921
#define IDB_DVDRAM_CAPTION_BLUE 15922
#define IDB_DVDRAM_CAPTION_GLOW 15923
#define IDS_DVDRAM_RESOURCE 16400

namespace ramdeck {

// A packed DIB (24 bits per pixel, uncompressed, bottom-up) of bitmap resource `id`; empty when the
// library has no such bitmap.
RAMDECK_API std::vector<BYTE> BitmapResource(UINT id);
// A new bitmap handle of resource `id` (the caller frees it with CPictBitmap::DeleteHandle), or null.
RAMDECK_API HBITMAP LoadDeviceBitmap(UINT id);
// The library's resource module (its string table).
RAMDECK_API HINSTANCE ResourceModule();

} // namespace ramdeck
