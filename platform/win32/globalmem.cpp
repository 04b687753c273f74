/*
 * Hands out heap blocks behind a small header. The other calls reach the header through BlockOf,
 * which accepts a handle only while the header's mark is intact, so lock count and size are used
 * only from a recognised block.
 */
#include "win32/globalmem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The block's header lies in front of its bytes; the handle is the header's address.
struct GlobalBlock {
    uint32_t magic;
    uint32_t locks;
    size_t size;
    alignas(16) unsigned char data[1];
};
constexpr uint32_t kMagic = 0x474D454Du;

GlobalBlock* BlockOf(HGLOBAL h) {
    GlobalBlock* b = static_cast<GlobalBlock*>(h);
    return b != nullptr && b->magic == kMagic ? b : nullptr;
}

} // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    if (dwBytes > SIZE_MAX - sizeof(GlobalBlock)) {
        return nullptr;
    }
    // The extra byte keeps data addressable for an empty request. With the 16-byte header, 100
    // bytes ask the heap for 116, and 0 bytes for 17, while size still records 0.
    const size_t total = offsetof(GlobalBlock, data) + (dwBytes == 0 ? 1 : dwBytes);
    void* p = (uFlags & GMEM_ZEROINIT) ? std::calloc(total, 1) : std::malloc(total);
    if (p == nullptr) {
        return nullptr;
    }
    GlobalBlock* b = static_cast<GlobalBlock*>(p);
    b->magic = kMagic;
    b->locks = 0;
    b->size = dwBytes;
    return b;
}

LPVOID GlobalLock(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    if (b == nullptr) {
        return nullptr;
    }
    ++b->locks;
    // The block doesn't move, so this address holds until GlobalFree, whatever the lock count.
    return b->data;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    if (b == nullptr || b->locks == 0) {
        return FALSE;
    }
    --b->locks;
    return b->locks > 0 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    if (b == nullptr) {
        return hMem;
    }
    b->magic = 0;
    std::free(b);
    return nullptr;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    return b == nullptr ? 0 : b->size;
}
