/*
 * AsfObjects turns the bytes of a file into a list of ids, offsets and sizes, read through GuidAt
 * and LeAt, and FindAsfObject returns a pointer into that list, valid only while the caller's
 * vector lives unchanged.
 */
#include "support/asf.h"

#include <cstring>

namespace vmtest {

uint64_t LeAt(const std::vector<uint8_t>& file, uint64_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | file[at + uint64_t(i)];
    return v;
}

GUID GuidAt(const std::vector<uint8_t>& file, uint64_t at) {
    GUID g;
    std::memcpy(&g, file.data() + at, sizeof(g));
    return g;
}

std::vector<AsfObject> AsfObjects(const std::vector<uint8_t>& file, bool header) {
    std::vector<AsfObject> out;
    if (header && file.size() < 30)
        return out;
    // The header object's own fields take 30 bytes: GUID, size, a count at 24 and two reserved
    // bytes.
    uint64_t pos = header ? 30 : 0;
    const uint64_t end = header ? LeAt(file, 16, 8) : file.size();
    const uint64_t count = header ? LeAt(file, 24, 4) : UINT64_MAX;
    while (out.size() < count && pos + 24 <= end && pos + 24 <= file.size()) {
        const uint64_t size = LeAt(file, pos + 16, 8);
        // Comparing with the remaining bytes avoids computing pos + size, which could wrap for a
        // huge size field.
        if (size < 24 || size > end - pos || size > file.size() - pos)
            break;
        out.push_back({GuidAt(file, pos), pos, size});
        pos += size;
    }
    return out;
}

const AsfObject* FindAsfObject(const std::vector<AsfObject>& objects, const GUID& id) {
    for (const AsfObject& o : objects) {
        if (o.id == id)
            return &o;
    }
    return nullptr;
}

} // namespace vmtest
