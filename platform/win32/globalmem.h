// Movable global memory, as the imaging kit hands out DIBs: a handle that is locked to reach its bytes.
#pragma once

#include "win32/types.h"

typedef HANDLE HGLOBAL;

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// A block of dwBytes bytes (zeroed with GMEM_ZEROINIT); null when memory runs out.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's address, counting one more lock; null for a null handle.
LPVOID GlobalLock(HGLOBAL hMem);
// Counts one lock less; TRUE while the block is still locked.
BOOL GlobalUnlock(HGLOBAL hMem);
// Frees the block (locked or not); null on success, the handle otherwise.
HGLOBAL GlobalFree(HGLOBAL hMem);
// Bytes of the block; 0 for a null handle.
SIZE_T GlobalSize(HGLOBAL hMem);
