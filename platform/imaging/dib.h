// Converting kit bitmaps into packed device-independent bitmaps.
#pragma once

#include "win32/globalmem.h"
#include "imaging/imaging.h"

// Kernel 111: a packed DIB of the bitmap in new global memory: a BITMAPINFOHEADER (24 bits, BI_RGB,
// positive height) followed by the bottom-up rows in blue-green-red order, each (3 x width + 3) / 4 x 4
// bytes long. Null for a bitmap that is not an allocated 24-bit one, or when memory runs out. The
// caller frees the handle with GlobalFree.
HGLOBAL L_ConvertToDIB(const BITMAPHANDLE* pBitmap);
