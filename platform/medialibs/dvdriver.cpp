// The shared block of DV decoder openings.
#include "medialibs/dvdriver.h"

#include "win32/mapping.h"

#include <cstring>

namespace medialibs {

void DvDriverPublish(void* block, const void* params) {
    auto* b = static_cast<DvDecodeDriverBlock*>(block);
    const ULONGLONG address = ULONGLONG(reinterpret_cast<uintptr_t>(params));
    b->dwHeld = 1;
    b->dwParams = DWORD(address);
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Byte i takes bits 8*i to 8*i+7, so the low byte comes first whatever the alignment:
    // 0x1122334455667788 stores 0x88 at index 0 and 0x11 at index 7.
    for (int i = 0; i < 8; ++i)
        b->qwParams[i] = uint8_t(address >> (8 * i));
#endif
}

bool DvDriverQuery(ULONGLONG* address) {
    // Cleared first, so the caller reads 0 when the mapping cannot be opened or viewed.
    if (address)
        *address = 0;
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, DVDECODEDRIVER_MAPPING_NAME);
    if (!h)
        return false;
    bool held = false;
    if (auto* b = static_cast<const DvDecodeDriverBlock*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0))) {
        held = b->dwHeld == 1;
        if (address) {
#if UINTPTR_MAX > 0xFFFFFFFFu
            ULONGLONG a = 0;
            for (int i = 0; i < 8; ++i)
                a |= ULONGLONG(b->qwParams[i]) << (8 * i);
            *address = a;
#else
            *address = b->dwParams;
#endif
        }
        UnmapViewOfFile(b);
    }
    // The view is unmapped before its handle is closed, and `held` was copied out while the block
    // was still mapped.
    CloseHandle(h);
    return held;
}

} // namespace medialibs
