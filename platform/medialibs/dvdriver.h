// The shared block through which DV decoder openings are announced to the DV decoder: a pagefile-backed
// named mapping "MMappedDVDecodeDriver". Whoever creates it new holds it for one decoder opening.
//
// Layout (little-endian 32-bit words): word 0 = 1 while held, word 1 = the address of the holder's
// parameter block (nine 32-bit words, word 8 the DV code). On 32-bit builds the block is exactly these
// 8 bytes. A 64-bit address does not fit word 1: 64-bit builds keep words 0 and 1 as they are (word 1
// then holds the low 32 bits of the address) and append the whole address as a 64-bit value at byte 8,
// making the block 16 bytes; a 32-bit reader of the first 8 bytes sees the same layout.
#pragma once

#include "win32/types.h"

#include <cstddef>

#define DVDECODEDRIVER_MAPPING_NAME "MMappedDVDecodeDriver"

// DV codes handed in word 8 of the parameter block.
#define DVDECODEDRIVER_CODE_525_60 0x21012111u // NTSC-sized frames (and anything not 720 x 576)
#define DVDECODEDRIVER_CODE_625_50 0x21012121u // 720 x 576

struct DvDecodeDriverBlock {
    DWORD dwHeld;   // 1 while a decoder opening is announced
    DWORD dwParams; // address of the parameter block (its low 32 bits on 64-bit builds)
#if UINTPTR_MAX > 0xFFFFFFFFu
    alignas(4) uint8_t qwParams[8]; // 64-bit builds: the whole address, little-endian
#endif
};
static_assert(offsetof(DvDecodeDriverBlock, dwHeld) == 0);
static_assert(offsetof(DvDecodeDriverBlock, dwParams) == 4);
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(DvDecodeDriverBlock) == 16);
#else
static_assert(sizeof(DvDecodeDriverBlock) == 8);
#endif

namespace medialibs {

// Writes the block for a holder whose parameter block is at `params`.
void DvDriverPublish(void* block, const void* params);

// What the DV decoder side sees: true when the mapping exists and is held; *address receives the
// parameter block address it announces (0 when none).
bool DvDriverQuery(ULONGLONG* address);

} // namespace medialibs
