// Helpers of the reader suites: the sound a converted read must give (CSoundConverter over the file's
// PCM with its true context and silence outside the file), and a frame's black rows.
#pragma once

#include "sources/CSoundConverter.h"
#include "win32/mmtypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace vmtest {

// Target frames [start, start + count) of `pcm` (own format) converted to `req`.
inline std::vector<uint8_t> ExpectedConversion(const std::vector<uint8_t>& pcm, const WAVEFORMATEX& own,
                                               const WAVEFORMATEX& req, int64_t start, uint32_t count) {
    const int frameBytes = own.wBitsPerSample / 8 * own.nChannels;
    const int64_t total = int64_t(pcm.size()) / frameBytes;
    const double o = own.nSamplesPerSec, r = req.nSamplesPerSec;
    const int64_t first = int64_t(o * start / r) - 64;
    const int64_t frames = int64_t(o * count / r) + 128;
    std::vector<uint8_t> src(size_t(frames) * frameBytes, own.wBitsPerSample == 8 ? 0x80 : 0);
    for (int64_t i = 0; i < frames; ++i) {
        int64_t at = first + i;
        if (at >= 0 && at < total)
            std::memcpy(&src[size_t(i) * frameBytes], &pcm[size_t(at) * frameBytes], size_t(frameBytes));
    }
    CSoundConverter* c = nullptr;
    EXPECT_EQ(CSoundConverter::Create(&c, own.nSamplesPerSec, own.wBitsPerSample, own.nChannels,
                                      req.nSamplesPerSec, req.wBitsPerSample, req.nChannels),
              0);
    std::vector<uint8_t> out(size_t(count) * (req.wBitsPerSample / 8) * req.nChannels);
    // Same rates take frames from the 25th source frame on, whatever the positions.
    if (own.nSamplesPerSec == req.nSamplesPerSec)
        CSoundConverter::Convert(c, src.data() + size_t(64 - 24) * frameBytes, first + 40,
                                 uint32_t(frames - 40), out.data(), start, count);
    else
        CSoundConverter::Convert(c, src.data(), first, uint32_t(frames), out.data(), start, count);
    CSoundConverter::Destroy(c);
    return out;
}

inline WAVEFORMATEX Pcm(uint32_t rate, uint16_t bits, uint16_t channels, bool timelineStyle = true) {
    WAVEFORMATEX w{};
    w.wFormatTag = timelineStyle ? 0 : WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    if (!timelineStyle) {
        w.nBlockAlign = uint16_t(bits / 8 * channels);
        w.nAvgBytesPerSec = rate * w.nBlockAlign;
    }
    return w;
}

// Whether memory rows [from, to] of a 24-bit DIB are all black.
inline bool RowsBlack(const BITMAPINFOHEADER* dib, int from, int to) {
    const int stride = ((dib->biWidth * 3 + 3) / 4) * 4;
    const uint8_t* px = reinterpret_cast<const uint8_t*>(dib) + 40;
    for (int y = from; y <= to; ++y)
        for (int x = 0; x < dib->biWidth * 3; ++x)
            if (px[size_t(y) * stride + x] != 0)
                return false;
    return true;
}

// Whether memory row y holds anything but black.
inline bool RowHasPicture(const BITMAPINFOHEADER* dib, int y) {
    return !RowsBlack(dib, y, y);
}

} // namespace vmtest
