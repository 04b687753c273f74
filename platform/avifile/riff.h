// The RIFF/AVI parser behind AVIFile: headers, formats and a sample index per stream.
//
// Every read is bounded by the file size: chunk sizes are clamped to their parent, counts to what the
// chunk can hold, and index entries whose data lies outside the file are dropped.
#pragma once

#include "avifile/avifile.h"

#include <cstdint>
#include <vector>

namespace avifile {

// One chunk of stream data: offset of its data (past the 8-byte chunk header), size, key flag.
struct IndexEntry {
    uint64_t offset;
    uint32_t size;
    uint32_t key; // 1 for a key frame
};

struct StreamData {
    AVISTREAMINFOA info{};
    std::vector<uint8_t> format;     // the strf chunk as stored
    std::vector<IndexEntry> entries; // chunks in stream order
    // Fixed-size streams (sound): bytes per sample and the first sample of each entry (entries + 1
    // values, the last being the number of samples the index covers). Empty for frame streams.
    uint32_t sampleSize = 0;
    std::vector<uint64_t> sampleStart;

    // Samples covered by the index: entries for frame streams, sample frames for fixed-size streams.
    uint64_t IndexedSamples() const {
        return sampleSize ? (sampleStart.empty() ? 0 : sampleStart.back()) : entries.size();
    }
};

struct AviData {
    AVIFILEINFOA info{};
    std::vector<StreamData> streams;
    uint64_t fileSize = 0;
};

// Positioned reads that never go past the end of the file.
class FileReader {
public:
    FileReader(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t Size() const { return m_size; }
    // False when the range is not wholly inside the file or the read fails.
    bool Read(uint64_t offset, void* buffer, size_t count) const;

private:
    int m_fd;
    uint64_t m_size;
};

// Parses the file; AVIERR_OK, AVIERR_BADFORMAT (not an AVI file or no usable header), AVIERR_MEMORY,
// AVIERR_FILEREAD.
HRESULT ParseAvi(const FileReader& file, AviData& out);

} // namespace avifile
