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

#include "support/avifixtures.h"

#include <string>

namespace vmtest {

// The video chunks ("00dc") of an ffmpeg-made AVI 1.0 file, in file order.
inline std::vector<std::vector<uint8_t>> VideoChunksOf(const std::string& path) {
    std::vector<unsigned char> d = ReadWholeFile(path);
    std::vector<std::vector<uint8_t>> chunks;
    size_t movi = 0;
    for (size_t i = 0; i + 4 <= d.size(); ++i)
        if (std::memcmp(&d[i], "movi", 4) == 0) {
            movi = i + 4;
            break;
        }
    for (size_t at = movi; movi && at + 8 <= d.size();) {
        const uint32_t size = uint32_t(d[at + 4]) | uint32_t(d[at + 5]) << 8 | uint32_t(d[at + 6]) << 16 |
                              uint32_t(d[at + 7]) << 24;
        if (std::memcmp(&d[at], "idx1", 4) == 0 || size > d.size() - at - 8)
            break;
        if (std::memcmp(&d[at], "LIST", 4) == 0) {
            at += 12;
            continue;
        }
        if (std::memcmp(&d[at], "00dc", 4) == 0)
            chunks.emplace_back(d.begin() + long(at + 8), d.begin() + long(at + 8 + size));
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// A small MJPEG AVI (160 x 120, 25 fps, `frames` frames showing their numbers) written by AviBuilder
// with the chunks listed in `zeroed` filled with zero bytes (undecodable).
inline std::string DamagedMjpegAvi(const std::string& name, int frames, const std::vector<int>& zeroed) {
    const std::string source =
        FfmpegFixture("avi_mjpeg_160_" + std::to_string(frames) + ".avi",
                      "-f lavfi -i \"nullsrc=s=160x120:r=25:d=" + std::to_string(frames / 25.0) + "," +
                          kFrameNumberPattern + "\" -c:v mjpeg -q:v 3 -pix_fmt yuvj420p");
    AviBuilder b;
    b.width = 160;
    b.height = 120;
    AviBuilder::Stream v;
    v.type = MAKEFOURCC('v', 'i', 'd', 's');
    v.handler = MAKEFOURCC('M', 'J', 'P', 'G');
    v.format = AviBuilder::BitmapFormat(160, 120, 24, MAKEFOURCC('M', 'J', 'P', 'G'));
    v.chunks = VideoChunksOf(source);
    EXPECT_EQ(int(v.chunks.size()), frames);
    for (int z : zeroed)
        std::fill(v.chunks[size_t(z)].begin(), v.chunks[size_t(z)].end(), 0);
    v.length = uint32_t(v.chunks.size());
    b.streams.push_back(v);
    const std::string path = ScratchDir() + "/" + name;
    b.WriteAvi1(path);
    return path;
}

} // namespace vmtest

namespace vmtest {

// An uncompressed 64 x 48 AVI of `frames` frames showing their numbers, the chunks listed in `shortened`
// cut to half a frame (an index entry too short to hold a frame).
inline std::string ShortChunkRawAvi(const std::string& name, int frames, const std::vector<int>& shortened) {
    AviBuilder b;
    b.width = 64;
    b.height = 48;
    AviBuilder::Stream v;
    v.type = MAKEFOURCC('v', 'i', 'd', 's');
    v.format = AviBuilder::BitmapFormat(64, 48, 24, BI_RGB);
    for (int n = 0; n < frames; ++n) {
        std::vector<uint8_t> f(size_t(64 * 3) * 48);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                std::memset(&f[size_t(y) * 192 + size_t(x) * 3], ((n >> (x / 8)) & 1) ? 235 : 16, 3);
        v.chunks.push_back(std::move(f));
    }
    for (int s : shortened)
        v.chunks[size_t(s)].resize(v.chunks[size_t(s)].size() / 2);
    v.length = uint32_t(v.chunks.size());
    b.streams.push_back(v);
    const std::string path = ScratchDir() + "/" + name;
    b.WriteAvi1(path);
    return path;
}

} // namespace vmtest
