// Walks the objects of an ASF file, for the tests of the writer and of the SD-Video editor.
#pragma once

#include "com/unknown.h"

#include <cstdint>
#include <vector>

namespace vmtest {

struct AsfObject {
    GUID id;
    uint64_t offset; // of the object's GUID in the file
    uint64_t size;   // the object's size field, header included
};

// The file's top-level objects, or the header object's sub-objects (header == true: as many as the
// header counts). Stops at the first object that is smaller than its own header or does not fit.
std::vector<AsfObject> AsfObjects(const std::vector<uint8_t>& file, bool header);
// The first object with the id, or null.
const AsfObject* FindAsfObject(const std::vector<AsfObject>& objects, const GUID& id);
const AsfObject* FindAsfObject(std::vector<AsfObject>&&, const GUID&) = delete;

// Little-endian fields and GUIDs at a file offset (the caller checks the bounds).
uint64_t LeAt(const std::vector<uint8_t>& file, uint64_t at, int bytes);
GUID GuidAt(const std::vector<uint8_t>& file, uint64_t at);

} // namespace vmtest
