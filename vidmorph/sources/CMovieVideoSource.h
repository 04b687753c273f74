// CMovieVideoSource: the picture track source of a movie clip (kind 0x10001) over its own CMovieReader.
#pragma once

#include "sources/CMovieReader.h"
#include "timeline/MediaSources.h"

#include <cstdint>
#include <vector>

#define MOVIESOURCE_NO_FRAME ((int32_t)0x20001)
#define MOVIESOURCE_BAD_FRAME ((int32_t)0x80001)

class CMovieVideoSource : public CVideoSource {
public:
    CMovieVideoSource();
    ~CMovieVideoSource() override;                                        // 0
    int32_t Open(const void* record) override;                            // 1
    int32_t Close() override;                                             // 2
    int32_t GetLength(uint32_t* length) override;                         // 3
    int32_t Read(uint32_t position, uint32_t* count, void* out) override; // 4: out is a BITMAPINFOHEADER**
    int32_t SetOptions(uint32_t options) override;              // 5: bit 1 = the 640 x 480 DV option
    int32_t SetFormat(const VideoFrameFormat* format) override; // 6
    int32_t ResetFormat() override;                             // 7
    int32_t GetFormat(VideoFrameFormat* format) override;       // 8

    CMovieReader* Reader() const { return m_pReader; }

private:
    // A frame that cannot be decoded shows the last good one, or black before the first.
    int32_t Substitute(BITMAPINFOHEADER** out);
    bool AnyFrameDecodes(uint32_t from, uint32_t frames);

    CMovieReader* m_pReader;
    bool m_bHaveGood = false; // the reader's scaled frame holds the last frame delivered
    std::vector<uint8_t> m_black;
    int m_nDecodes = -1; // whether some frame of the clip decodes: -1 not known yet
};
