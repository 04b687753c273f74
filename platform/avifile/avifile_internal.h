// The objects behind PAVIFILE and PAVISTREAM (shared by the AVIFile sources only).
#pragma once

#include "avifile/avifile.h"
#include "avifile/riff.h"

#include <atomic>

struct AviFileObject {
    ~AviFileObject();
    std::atomic<long> refs{1};
    int fd = -1;
    avifile::AviData data;
};

struct AviStreamObject {
    ~AviStreamObject();
    std::atomic<long> refs{1};
    AviFileObject* file = nullptr; // one reference held
    size_t index = 0;
    const avifile::StreamData& Data() const { return file->data.streams[index]; }
};

namespace avifile {
// Entry holding sample k (stream-relative) of a fixed-size stream; k must be below IndexedSamples().
size_t EntryOfSample(const StreamData& s, uint64_t k);
} // namespace avifile
