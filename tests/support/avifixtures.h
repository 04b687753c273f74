// AVI fixtures shared by the AVIFile, movie library and reader suites: ffmpeg-made MJPEG and DV files
// whose pictures show their frame number as eight black/white columns (bit 0 on the left), the PCM
// ffmpeg decodes from a file, and a small writer for hand-made AVI files.
#pragma once

#include "support/fixtures.h"
#include "support/paths.h"
#include "win32/mmtypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vmtest {

// Picture whose column i (of eight) is white when bit i of the frame number is set.
inline const std::string kFrameNumberPattern =
    "geq=lum='if(mod(floor(N/pow(2\\,floor(X*8/W)))\\,2)\\,235\\,16)':cb=128:cr=128";
// The bar separates the two channels: 440 Hz on the left, 650 Hz mixed with 97 Hz on the right, so
// swapped channels can be told apart. Callers append the sample rate and duration as further
// options.
inline const std::string kStereoTone =
    "aevalsrc='0.5*sin(440*2*PI*t)|0.3*sin(650*2*PI*t)+0.1*sin(97*2*PI*t)'";

// 640 x 480 MJPEG at 25 fps, 100 frames, with 44100 Hz 16-bit stereo PCM.
inline std::string MjpegAviFixture() {
    // Each of the eight columns is 80 pixels wide, a multiple of the JPEG block size, so
    // compression does not blur the edges across blocks. Eight bits can number 256 frames, enough
    // for the 100 made here.
    return FfmpegFixture("avi_mjpeg_640.avi", "-f lavfi -i \"nullsrc=s=640x480:r=25:d=4," +
                                                  kFrameNumberPattern + "\" -f lavfi -i \"" + kStereoTone +
                                                  ":s=44100:d=4\" -c:v mjpeg -q:v 3 -pix_fmt yuvj422p "
                                                  "-c:a pcm_s16le");
}

// DV ("dvsd") with 48000 Hz 16-bit stereo PCM in a separate stream (type 2): NTSC 720 x 480 at
// 30000/1001 fps, 60 frames, or PAL 720 x 576 at 25 fps, 50 frames.
inline std::string DvAviFixture(bool pal) {
    // The frame rate travels with the size because both are options of the same nullsrc filter.
    // The pixel format further down has to match the standard: 4:2:0 for PAL and 4:1:1 for NTSC.
    std::string size = pal ? "720x576:r=25" : "720x480:r=30000/1001";
    return FfmpegFixture(pal ? "avi_dv_pal.avi" : "avi_dv_ntsc.avi",
                         "-f lavfi -i \"nullsrc=s=" + size + ":d=2," + kFrameNumberPattern +
                             "\" -f lavfi -i \"" + kStereoTone + ":s=48000:d=2\" -c:v dvvideo -pix_fmt " +
                             (pal ? "yuv420p" : "yuv411p") + " -c:a pcm_s16le");
}

// A raw NTSC DV file (sound inside the DV frames) and a type-1 AVI ("iavs" stream) made of its frames.
inline std::string DvType1AviFixture();

// The Windows form of a POSIX path.
inline std::string WinPath(const std::string& posix) {
    return WindowsPath(posix);
}

// The frame number shown by a packed 24-bit DIB (header first) with the pattern, read along picture
// row `row` (0 = top; -1 = middle) between columns left and right (inclusive; -1 = whole width).
// -1 when a column is neither clearly black nor clearly white.
inline int FrameNumberOf(const void* dib, int row = -1, int left = -1, int right = -1) {
    // Copying the header avoids any demand on the alignment of the caller's buffer.
    BITMAPINFOHEADER bi;
    std::memcpy(&bi, dib, sizeof(bi));
    const int w = bi.biWidth, h = bi.biHeight < 0 ? -bi.biHeight : bi.biHeight;
    // DIB rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    const int stride = ((w * 3 + 3) / 4) * 4;
    const uint8_t* px = static_cast<const uint8_t*>(dib) + bi.biSize;
    if (row < 0)
        row = h / 2;
    if (left < 0)
        left = 0;
    if (right < 0)
        right = w - 1;
    // A positive biHeight means the bottom row is stored first, so with 480 rows picture row 0 is
    // memory row 479. A negative height means the rows are stored top-down.
    const int memRow = bi.biHeight < 0 ? row : h - 1 - row;
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        // Samples the middle of each column, away from the edges that compression and scaling
        // smear. For the full 640 pixels, column 0 is read at x = 40 and column 7 at x = 600.
        int x = left + int((i + 0.5) * (right - left + 1) / 8);
        const uint8_t* p = px + size_t(memRow) * stride + size_t(x) * 3;
        // The pattern is grey, so the mean of the three bytes is its brightness. Above 170 sets
        // the bit, 70 or less leaves it clear, and anything between makes the whole result -1.
        int v = (p[0] + p[1] + p[2]) / 3;
        if (v > 170)
            n |= 1 << i;
        else if (v > 70)
            return -1;
    }
    return n;
}

// The first sound stream of a file as ffmpeg decodes it, 16-bit little-endian, own rate and channels.
inline std::vector<uint8_t> PcmOf(const std::string& path) {
    CommandResult r = RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + ShellQuote(path) +
                                 " -map 0:a:0 -f s16le -");
    // A failure is recorded but does not stop the function, so the caller still gets whatever
    // ffmpeg wrote, possibly nothing.
    EXPECT_EQ(r.exitCode, 0);
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

// Writes hand-made AVI files: AVI 1.0 with idx1, or OpenDML (indx super index, ix## chunks, RIFF AVIX
// parts) with an optional sparse gap that puts later data beyond 4 GB.
struct AviBuilder {
    // One stream as the headers will describe it. Rate divided by scale gives units per second,
    // and length counts those units. The caller must set length, since it is not derived from the
    // chunks, which hold bare data without chunk headers or padding.
    struct Stream {
        uint32_t type = 0, handler = 0;
        std::vector<uint8_t> format;
        uint32_t scale = 1, rate = 25, length = 0, sampleSize = 0;
        std::vector<std::vector<uint8_t>> chunks;
    };
    // The default of 40000 microseconds is 25 fps. It goes into the main header only and is not
    // checked against the rate of a stream.
    uint32_t width = 0, height = 0, usPerFrame = 40000;
    std::vector<Stream> streams;

    // Shifting the bytes out one by one gives little-endian output whatever the host's byte order.
    static void Put32(std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    }
    static void Put16(std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    // Exactly four characters are read, so shorter text is not allowed.
    static void PutFcc(std::vector<uint8_t>& b, const char* f) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(f[i]));
    }
    // Overwrites four bytes that must already be there. It fills in sizes that are known only once
    // the content has been appended.
    static void Set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    }

    static std::vector<uint8_t> BitmapFormat(int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                                             const std::vector<uint8_t>& extra = {}) {
        std::vector<uint8_t> f;
        Put32(f, 40);
        Put32(f, uint32_t(w));
        Put32(f, uint32_t(h));
        Put16(f, 1);
        Put16(f, bits);
        Put32(f, compression);
        Put32(f, 0);
        Put32(f, 0);
        Put32(f, 0);
        // For 8-bit pictures the extra bytes are the palette, four per colour, so 1024 bytes give
        // 256 colours. For other depths they are codec data and the colour count stays 0. The
        // header size field remains 40 either way.
        Put32(f, bits == 8 ? uint32_t(extra.size() / 4) : 0);
        Put32(f, 0);
        f.insert(f.end(), extra.begin(), extra.end());
        return f;
    }
    static std::vector<uint8_t> WaveFormat(uint32_t rate, uint16_t bits, uint16_t channels,
                                           uint16_t extra = 0) {
        std::vector<uint8_t> f;
        // Bytes per sample frame: 16-bit stereo gives 4, which at 44100 Hz makes 176400 bytes per
        // second.
        uint16_t align = uint16_t(bits / 8 * channels);
        Put16(f, 1);
        Put16(f, channels);
        Put32(f, rate);
        Put32(f, rate * align);
        Put16(f, align);
        Put16(f, bits);
        // Without extra bytes the size field is left out too, giving the 16-byte PCM form.
        // Otherwise the result is 18 bytes plus the zeroed extra data.
        if (extra) {
            Put16(f, extra);
            f.resize(f.size() + extra, 0);
        }
        return f;
    }

    // Header lists; for OpenDML each strl gets a super index of `parts` entries, patched later.
    std::vector<uint8_t> Headers(bool odml, size_t parts, std::vector<size_t>& indxAt) const {
        std::vector<uint8_t> h;
        PutFcc(h, "LIST");
        Put32(h, 0);
        PutFcc(h, "hdrl");
        PutFcc(h, "avih");
        Put32(h, 56);
        Put32(h, usPerFrame);
        Put32(h, 0);
        Put32(h, 0);
        Put32(h, 0x10);
        // The frame count of the file is taken from the first stream, so the video stream should
        // be added first.
        uint32_t frames = streams.empty() ? 0 : uint32_t(streams[0].chunks.size());
        Put32(h, frames);
        Put32(h, 0);
        Put32(h, uint32_t(streams.size()));
        Put32(h, 0);
        Put32(h, width);
        Put32(h, height);
        for (int i = 0; i < 4; ++i)
            Put32(h, 0);
        for (const auto& s : streams) {
            size_t listAt = h.size();
            PutFcc(h, "LIST");
            Put32(h, 0);
            PutFcc(h, "strl");
            PutFcc(h, "strh");
            Put32(h, 56);
            Put32(h, s.type);
            Put32(h, s.handler);
            Put32(h, 0);
            Put32(h, 0);
            Put32(h, 0);
            Put32(h, s.scale);
            Put32(h, s.rate);
            Put32(h, 0);
            Put32(h, s.length);
            Put32(h, 0);
            Put32(h, 0xFFFFFFFF);
            Put32(h, s.sampleSize);
            Put32(h, 0);
            Put32(h, 0);
            PutFcc(h, "strf");
            Put32(h, uint32_t(s.format.size()));
            h.insert(h.end(), s.format.begin(), s.format.end());
            // Chunks start at even offsets. The pad byte is not counted in the chunk's own size
            // but does count in the enclosing list.
            if (s.format.size() & 1)
                h.push_back(0);
            if (odml) {
                PutFcc(h, "indx");
                Put32(h, uint32_t(24 + 16 * parts));
                // Remembers where the index data begins, after its 8-byte chunk header and
                // relative to this buffer. WriteOpenDml uses it to fill the zeroed space reserved
                // next.
                indxAt.push_back(h.size());
                h.resize(h.size() + 24 + 16 * parts, 0);
            }
            // A list size leaves out the "LIST" tag and the size field itself, hence the 8.
            Set32(h, listAt + 4, uint32_t(h.size() - listAt - 8));
        }
        Set32(h, 4, uint32_t(h.size() - 8));
        return h;
    }

    static std::string ChunkId(size_t stream, uint32_t type) {
        // The stream number is written as two decimal digits, so stream 1 with sound becomes
        // "01wb". Every type other than "auds" gets "dc", including the combined "iavs" stream.
        std::string id = {char('0' + stream / 10), char('0' + stream % 10)};
        return id + (type == MAKEFOURCC('a', 'u', 'd', 's') ? "wb" : "dc");
    }

    // AVI 1.0 file with an idx1 index, chunks interleaved.
    void WriteAvi1(const std::string& path) const {
        std::vector<size_t> unused;
        std::vector<uint8_t> f;
        PutFcc(f, "RIFF");
        Put32(f, 0);
        PutFcc(f, "AVI ");
        std::vector<uint8_t> h = Headers(false, 0, unused);
        f.insert(f.end(), h.begin(), h.end());
        size_t moviAt = f.size();
        PutFcc(f, "LIST");
        Put32(f, 0);
        PutFcc(f, "movi");
        std::vector<uint8_t> idx;
        size_t most = 0;
        for (const auto& s : streams)
            most = std::max(most, s.chunks.size());
        // Takes the i-th chunk of each stream in turn. Streams that have run out are skipped, so
        // their lengths may differ.
        for (size_t i = 0; i < most; ++i)
            for (size_t k = 0; k < streams.size(); ++k) {
                if (i >= streams[k].chunks.size())
                    continue;
                const auto& c = streams[k].chunks[i];
                std::string id = ChunkId(k, streams[k].type);
                PutFcc(idx, id.c_str());
                Put32(idx, 0x10);
                // Offsets count from the "movi" tag, so the first chunk gets 4. The entry must be
                // made before the chunk is appended, while the buffer's size is still the chunk's
                // position.
                Put32(idx, uint32_t(f.size() - (moviAt + 8)));
                Put32(idx, uint32_t(c.size()));
                PutFcc(f, id.c_str());
                Put32(f, uint32_t(c.size()));
                f.insert(f.end(), c.begin(), c.end());
                if (c.size() & 1)
                    f.push_back(0);
            }
        // The list is closed before idx1 is added, because the index stands beside the movi list
        // and not inside it.
        Set32(f, moviAt + 4, uint32_t(f.size() - moviAt - 8));
        PutFcc(f, "idx1");
        Put32(f, uint32_t(idx.size()));
        f.insert(f.end(), idx.begin(), idx.end());
        Set32(f, 4, uint32_t(f.size() - 8));
        WriteWholeFile(path, f.data(), f.size());
    }

    // OpenDML file: the chunks are split into `parts` RIFF parts (the first "AVI ", the others "AVIX"),
    // each with its own ix## chunk per stream; `gap` bytes of sparse JUNK open every AVIX part.
    void WriteOpenDml(const std::string& path, size_t parts, uint64_t gap) const {
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        uint64_t pos = 0;
        // Writing at explicit offsets lets patch go back to earlier sizes without disturbing pos,
        // which marks the end of what has been laid out so far.
        auto write = [&](const std::vector<uint8_t>& b) {
            ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(pos)), ssize_t(b.size()));
            pos += b.size();
        };
        auto patch = [&](uint64_t at, const std::vector<uint8_t>& b) {
            ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(at)), ssize_t(b.size()));
        };
        auto le32 = [](uint32_t v) {
            std::vector<uint8_t> b;
            Put32(b, v);
            return b;
        };
        std::vector<size_t> indxAt;
        std::vector<uint8_t> headers = Headers(true, parts, indxAt);
        // Collects one 16-byte entry per part for each stream. They can only be written at the
        // end, when the positions of all the parts are known.
        std::vector<std::vector<uint8_t>> superIdx(streams.size());
        for (size_t p = 0; p < parts; ++p) {
            uint64_t riffAt = pos;
            std::vector<uint8_t> b;
            PutFcc(b, "RIFF");
            Put32(b, 0);
            PutFcc(b, p == 0 ? "AVI " : "AVIX");
            write(b);
            uint64_t headersAt = pos;
            if (p == 0)
                write(headers);
            if (p > 0 && gap) {
                std::vector<uint8_t> j;
                PutFcc(j, "JUNK");
                Put32(j, uint32_t(gap));
                write(j);
                // Only the chunk header is written and the gap itself is skipped, leaving a hole
                // that takes no disk space. The gap must be even, as no pad byte follows, and must
                // fit the 32-bit sizes of the chunk and of the part around it.
                pos += gap;
            }
            uint64_t moviAt = pos;
            b.clear();
            PutFcc(b, "LIST");
            Put32(b, 0);
            PutFcc(b, "movi");
            write(b);
            std::vector<std::vector<std::pair<uint64_t, uint32_t>>> placed(streams.size());
            size_t most = 0;
            for (const auto& s : streams)
                most = std::max(most, s.chunks.size());
            // Integer division spreads the chunks without loss or overlap: 10 chunks in 3 parts
            // give 0-3, 3-6 and 6-10, with the end excluded.
            size_t from = most * p / parts, to = most * (p + 1) / parts;
            for (size_t i = from; i < to; ++i)
                for (size_t k = 0; k < streams.size(); ++k) {
                    if (i >= streams[k].chunks.size())
                        continue;
                    const auto& c = streams[k].chunks[i];
                    b.clear();
                    PutFcc(b, ChunkId(k, streams[k].type).c_str());
                    Put32(b, uint32_t(c.size()));
                    b.insert(b.end(), c.begin(), c.end());
                    if (c.size() & 1)
                        b.push_back(0);
                    // The index points at the data, 8 bytes past the chunk's start, so this must
                    // be recorded before write moves pos on.
                    placed[k].emplace_back(pos + 8, uint32_t(c.size()));
                    write(b);
                }
            for (size_t k = 0; k < streams.size(); ++k) {
                // Entries hold only 32-bit offsets, so they are counted from a 64-bit base near
                // the data, which is what makes positions beyond 4 GB reachable. A stream without
                // chunks in this part still gets an index, empty and based on the list.
                uint64_t base = placed[k].empty() ? moviAt : placed[k][0].first;
                b.clear();
                std::string id = "ix" + ChunkId(k, streams[k].type).substr(0, 2);
                PutFcc(b, id.c_str());
                Put32(b, uint32_t(24 + 8 * placed[k].size()));
                // Two 32-bit words per entry, then subtype 0 and type 1, which marks an index of
                // chunks.
                Put16(b, 2);
                b.push_back(0);
                b.push_back(1);
                Put32(b, uint32_t(placed[k].size()));
                PutFcc(b, ChunkId(k, streams[k].type).c_str());
                Put32(b, uint32_t(base));
                Put32(b, uint32_t(base >> 32));
                Put32(b, 0);
                for (const auto& e : placed[k]) {
                    Put32(b, uint32_t(e.first - base));
                    Put32(b, e.second);
                }
                auto& sup = superIdx[k];
                // The super index entry refers to the ix## chunk itself, header included, by its
                // absolute position, so it has to be taken before the chunk is written.
                Put32(sup, uint32_t(pos));
                Put32(sup, uint32_t(pos >> 32));
                Put32(sup, uint32_t(b.size()));
                Put32(sup, uint32_t(placed[k].size()));
                write(b);
            }
            // Patched after the ix## chunks, so that they count as part of the movi list.
            patch(moviAt + 4, le32(uint32_t(pos - moviAt - 8)));
            patch(riffAt + 4, le32(uint32_t(pos - riffAt - 8)));
            (void)headersAt;
        }
        for (size_t k = 0; k < streams.size(); ++k) {
            std::vector<uint8_t> h;
            // Four 32-bit words per entry and type 0, which marks an index of indexes. With these
            // 24 bytes and one entry per part, the data fills exactly the space Headers reserved.
            Put16(h, 4);
            h.push_back(0);
            h.push_back(0);
            Put32(h, uint32_t(parts));
            PutFcc(h, ChunkId(k, streams[k].type).c_str());
            Put32(h, 0);
            Put32(h, 0);
            Put32(h, 0);
            h.insert(h.end(), superIdx[k].begin(), superIdx[k].end());
            // The header lists start 12 bytes into the file, after "RIFF", the size and "AVI ".
            patch(12 + indxAt[k], h);
        }
        close(fd);
    }
};

inline std::string DvRawFixture() {
    // The raw DV format has no container around the frames and carries the sound within them, so
    // the file can be cut into frames by size alone.
    return FfmpegFixture("dv_ntsc.dv",
                         "-f lavfi -i \"nullsrc=s=720x480:r=30000/1001:d=2," + kFrameNumberPattern +
                             "\" -f lavfi -i \"" + kStereoTone +
                             ":s=48000:d=2\" -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -f dv");
}

inline std::string DvType1AviFixture() {
    const std::string raw = DvRawFixture();
    const std::string path = ScratchDir() + "/dv_type1.avi";
    std::vector<uint8_t> dv = ReadWholeFile(raw);
    AviBuilder b;
    b.width = 720;
    b.height = 480;
    // 1001/30000 of a second is 33366.7 microseconds, rounded up.
    b.usPerFrame = 33367;
    AviBuilder::Stream s;
    s.type = MAKEFOURCC('i', 'a', 'v', 's');
    s.handler = MAKEFOURCC('d', 'v', 's', 'd');
    s.format.assign(32, 0); // DV description
    s.scale = 1001;
    s.rate = 30000;
    // An NTSC DV frame is always 120000 bytes. An incomplete frame at the end is dropped.
    for (size_t at = 0; at + 120000 <= dv.size(); at += 120000)
        s.chunks.emplace_back(dv.begin() + at, dv.begin() + at + 120000);
    // One unit is one frame here, so the stream length equals the number of chunks.
    s.length = uint32_t(s.chunks.size());
    b.streams.push_back(s);
    b.WriteAvi1(path);
    return path;
}

} // namespace vmtest
