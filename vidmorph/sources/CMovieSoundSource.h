// CMovieSoundSource: the sound track source of a movie clip (kind 0x20001) over its own CMovieReader.
#pragma once

#include "sources/CMovieReader.h"
#include "timeline/MediaSources.h"

// Read returns this with a count of 0 when the position lies outside the track; it is positive,
// unlike the -1 for bad arguments.
#define MOVIESOURCE_NO_SOUND ((int32_t)0x40001)

class CMovieSoundSource : public CSoundSource {
public:
    CMovieSoundSource();
    ~CMovieSoundSource() override;                                        // 0
    int32_t Open(const void* record) override;                            // 1
    int32_t Close() override;                                             // 2
    int32_t GetLength(uint32_t* length) override;                         // 3
    int32_t Read(uint32_t position, uint32_t* count, void* out) override; // 4
    int32_t SetOptions(uint32_t options) override;                        // 5
    int32_t SetFormat(const WAVEFORMATEX* format) override;               // 6
    int32_t ResetFormat() override;                                       // 7
    int32_t GetFormat(WAVEFORMATEX* format) override;                     // 8

    // Lends the reader: the source keeps ownership, and the pointer is null if the allocation
    // failed.
    CMovieReader* Reader() const { return m_pReader; }

private:
    // Created in the constructor, deleted in the destructor after Close(1).
    CMovieReader* m_pReader;
};
