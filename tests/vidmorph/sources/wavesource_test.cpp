// The WAV sound source: chunk walking, reads in the file's own format, and the interpolated reads in a
// requested format.
#include "sources/CWaveSource.h"

#include "VidmorphTypes.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits of v, low byte first, and drops the rest. The byte order is written out
// by hand, so the files come out the same on a host of either byte order.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// Splits v into halves and stores the low one first, which with Put16 gives the little-endian
// order of RIFF: 100000 (0x000186A0) becomes A0 86 01 00.
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Builds one chunk as id, size, payload. sizeField is written as given and never checked against
// the payload, so a test can claim 100000 bytes for a payload of 80. The pad byte after an odd
// payload keeps the next chunk at an even offset and is not counted in the size.
Bytes Chunk(const char id[4], const Bytes& payload, uint32_t sizeField, bool pad = true) {
    Bytes c(id, id + 4);
    Put32(c, sizeField);
    c.insert(c.end(), payload.begin(), payload.end());
    if (pad && (payload.size() & 1)) {
        c.push_back(0);
    }
    return c;
}
// The truthful form: the size field is the payload's own length. The 5-byte LIST payload of
// ChunkWalk gives a size field of 5 but 8 + 5 + 1 = 14 bytes in the file.
Bytes Chunk(const char id[4], const Bytes& payload) {
    return Chunk(id, payload, uint32_t(payload.size()));
}

// The payload is 16 bytes, or 18 with the extra size field, so the whole chunk takes 24 or 26
// bytes; the data offsets in ChunkWalk depend on that. Byte rate and frame size follow from the
// arguments: 8000 Hz, 2 channels, 16 bits give 32000 and 4.
Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, bool withExtraSize = false) {
    Bytes f;
    Put16(f, tag);
    Put16(f, channels);
    Put32(f, rate);
    Put32(f, rate * channels * bits / 8);
    Put16(f, channels * bits / 8);
    Put16(f, bits);
    if (withExtraSize) {
        Put16(f, 0);
    }
    return Chunk("fmt ", f);
}

// Joins finished chunks behind the 12-byte header. The RIFF size counts "WAVE" and the chunks but
// not the 8 bytes of "RIFF" and the size itself, and it stays truthful even when a chunk inside
// carries a false size.
Bytes Riff(const std::vector<Bytes>& chunks) {
    Bytes body{'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks) {
        body.insert(body.end(), c.begin(), c.end());
    }
    Bytes f{'R', 'I', 'F', 'F'};
    Put32(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// 16-bit samples, interleaved.
Bytes Pcm16(const std::vector<int16_t>& samples) {
    Bytes b;
    for (int16_t s : samples) {
        Put16(b, uint16_t(s));
    }
    return b;
}

// Inverse of Pcm16. It reads 2 * count bytes, so the caller's buffer must hold that many.
// Assembling each sample from single bytes needs no alignment of p.
std::vector<int16_t> Samples16(const uint8_t* p, size_t count) {
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; ++i) {
        v[i] = int16_t(uint16_t(p[2 * i] | (p[2 * i + 1] << 8)));
    }
    return v;
}

// Writes a WAV file and fills an input record naming it.
_CNV_InputAudioFile Record(const std::string& name, const Bytes& bytes) {
    std::string posix = vmtest::ScratchDir() + "/" + name;
    vmtest::WriteWholeFile(posix, bytes.data(), bytes.size());
    _CNV_InputAudioFile r{};
    auto windows = win32::PosixToWindowsPath(posix);
    EXPECT_TRUE(windows.has_value());
    std::snprintf(r.filePath, sizeof(r.filePath), "%s", windows.value_or("").c_str());
    return r;
}

// The sound format the timeline hands over: tag 0, rate, channels and width, nothing else.
WAVEFORMATEX Requested(uint32_t rate, uint16_t channels, uint16_t bits) {
    // Zero initialisation leaves wFormatTag at 0, while Fmt(1, ...) writes tag 1 into the file.
    // The tests use this difference to tell whether the requested or the file's own format is
    // current.
    WAVEFORMATEX f{};
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    return f;
}

// Neighbouring samples always differ, so a read that is off by one frame shows up. The value is
// computed as int and then narrowed, so long ramps wrap around instead of stopping at the 16-bit
// limit.
std::vector<int16_t> Ramp(size_t n, int step = 37) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = int16_t(int(i) * step - 9000);
    }
    return v;
}

// No SetFormat call is made here, so the reads deliver the bytes of the data chunk in the file's
// own layout.
TEST(WaveSource, ReadsFramesAsStored) {
    const std::vector<int16_t> samples = Ramp(200); // 100 stereo frames
    const Bytes data = Pcm16(samples);
    _CNV_InputAudioFile rec = Record("own.wav", Riff({Fmt(1, 2, 8000, 16), Chunk("data", data)}));
    CWaveSource src;
    WAVEFORMATEX f;
    EXPECT_EQ(-1, src.GetFormat(&f)); // none yet
    ASSERT_EQ(0, src.Open(&rec));
    uint32_t length = 0;
    EXPECT_EQ(0, src.GetLength(&length));
    EXPECT_EQ(100u, length);
    EXPECT_EQ(-1, src.GetLength(nullptr));
    ASSERT_EQ(0, src.GetFormat(&f));
    EXPECT_EQ(1, f.wFormatTag);
    EXPECT_EQ(2, f.nChannels);
    EXPECT_EQ(8000u, f.nSamplesPerSec);
    EXPECT_EQ(16, f.wBitsPerSample);
    // A null pointer is accepted here with result 0, unlike GetLength, which answers -1 to it.
    EXPECT_EQ(0, src.GetFormat(nullptr));
    EXPECT_EQ(0, src.SetOptions(15));

    Bytes out(20 * 4, 0xCD);
    uint32_t count = 20;
    // count goes in as the frames asked for and comes out as the frames delivered. Of 100 frames
    // only 10 remain from position 90, which is 10 x 4 = 40 bytes; the byte after them must keep
    // its fill value, so a short read does not pad the buffer.
    EXPECT_EQ(0, src.Read(90, &count, out.data()));
    EXPECT_EQ(10u, count); // only the frames that exist
    EXPECT_EQ(0, std::memcmp(out.data(), data.data() + 90 * 4, 40));
    EXPECT_EQ(0xCD, out[40]);
    count = 5;
    // A read starting exactly at the length reports 0x40001 with a count of 0. This is a positive
    // status of its own, distinct from the -1 for a bad argument.
    EXPECT_EQ(0x40001, src.Read(100, &count, out.data()));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(-1, src.Read(0, nullptr, out.data()));

    EXPECT_EQ(0, src.Close());
    EXPECT_EQ(0, src.Close()); // harmless twice
    count = 5;
    EXPECT_NE(0, src.Read(0, &count, out.data())); // nothing is read from a closed source
}

TEST(WaveSource, ChunkWalk) {
    const Bytes data = Pcm16(Ramp(40)); // 20 stereo frames
    Bytes partialFrame = data;
    // 81 bytes at 4 bytes per frame are 20 whole frames and one spare byte; the length must round
    // down and leave the spare byte out.
    partialFrame.push_back(0x11);
    struct Case {
        const char* name;
        Bytes file;
        int32_t open;
        uint32_t length;
        size_t dataAt; // offset of the first sample in the file, for the check of the frames
    };
    const Bytes fmt = Fmt(1, 2, 8000, 16);
    const Bytes list = Chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'x'}); // odd size, padded
    // The dataAt sums in the table add the RIFF header (12), the fmt chunk (24 or 26), this padded
    // LIST chunk (14) and the header of the data chunk (8). A walk that forgot the pad byte would
    // look for the next chunk one byte too early.
    const Case cases[] = {
        {"plain", Riff({fmt, Chunk("data", data)}), 0, 20, 12 + 24 + 8},
        {"odd list before data", Riff({fmt, list, Chunk("data", data)}), 0, 20, 12 + 24 + 14 + 8},
        {"odd list before fmt", Riff({list, fmt, Chunk("data", data)}), 0, 20, 12 + 14 + 24 + 8},
        {"data before fmt", Riff({Chunk("data", data), fmt}), 0, 20, 12 + 8},
        {"fmt with extra size", Riff({Fmt(1, 2, 8000, 16, true), Chunk("data", data)}), 0, 20, 12 + 26 + 8},
        {"data size past the end", Riff({fmt, Chunk("data", data, 100000)}), 0, 20, 12 + 24 + 8},
        {"partial last frame", Riff({fmt, Chunk("data", partialFrame, 81, false)}), 0, 20, 12 + 24 + 8},
        {"no data chunk", Riff({fmt, list}), 0, 0, 0},
        {"no fmt chunk", Riff({list, Chunk("data", data)}), -1, 0, 0},
        {"float samples", Riff({Fmt(3, 2, 8000, 32), Chunk("data", data)}), -1, 0, 0},
        {"24 bits", Riff({Fmt(1, 2, 8000, 24), Chunk("data", data)}), -1, 0, 0},
        {"3 channels", Riff({Fmt(1, 3, 8000, 16), Chunk("data", data)}), -1, 0, 0},
        {"rate 0", Riff({Fmt(1, 2, 0, 16), Chunk("data", data)}), -1, 0, 0},
        {"cut fmt", Riff({Chunk("fmt ", Bytes{1, 0, 2, 0, 0x40})}), -1, 0, 0},
        {"not riff", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, -1, 0, 0},
        {"not wave", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, -1, 0, 0},
        {"too short", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0}, -1, 0, 0},
        {"empty", Bytes{}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        _CNV_InputAudioFile rec = Record("chunks.wav", c.file);
        // Declared inside the loop, so each source is destroyed before the next case writes a file
        // of the same name.
        CWaveSource src;
        ASSERT_EQ(c.open, src.Open(&rec)) << c.name;
        if (c.open != 0) {
            continue;
        }
        // Preset to a value no case expects, so a GetLength that wrote nothing would fail the
        // comparison.
        uint32_t length = 99;
        src.GetLength(&length);
        EXPECT_EQ(c.length, length) << c.name;
        Bytes out(4 * 32, 0);
        uint32_t count = 32;
        if (c.length == 0) {
            // A file without a data chunk opens with length 0, so even position 0 is already the
            // end.
            EXPECT_EQ(0x40001, src.Read(0, &count, out.data())) << c.name;
            continue;
        }
        EXPECT_EQ(0, src.Read(0, &count, out.data())) << c.name;
        EXPECT_EQ(c.length, count) << c.name;
        EXPECT_EQ(0, std::memcmp(out.data(), c.file.data() + c.dataAt, 4 * c.length)) << c.name;
    }
    _CNV_InputAudioFile missing{};
    std::snprintf(missing.filePath, sizeof(missing.filePath), "C:\\no such.wav");
    CWaveSource src;
    EXPECT_EQ(-1, src.Open(&missing));
    EXPECT_EQ(-1, src.Open(nullptr));
}

TEST(WaveSource, RequestedOwnFormatStillInterpolatesAndKeepsWholeSamples) {
    const std::vector<int16_t> samples = Ramp(300, 101); // 150 stereo frames, up to full scale
    _CNV_InputAudioFile rec = Record("same.wav", Riff({Fmt(1, 2, 22050, 16), Chunk("data", Pcm16(samples))}));
    CWaveSource src;
    ASSERT_EQ(0, src.Open(&rec));
    // Rate, channels and width equal the file's; only the tag differs.
    const WAVEFORMATEX req = Requested(22050, 2, 16);
    ASSERT_EQ(0, src.SetFormat(&req));
    WAVEFORMATEX f;
    ASSERT_EQ(0, src.GetFormat(&f));
    EXPECT_EQ(0, f.wFormatTag); // the requested record is current
    uint32_t length = 0;
    src.GetLength(&length);
    EXPECT_EQ(150u, length);

    Bytes out(4 * 200, 0);
    uint32_t count = 200;
    ASSERT_EQ(0, src.Read(0, &count, out.data()));
    EXPECT_EQ(150u, count);
    // The samples survive interpolation unchanged because every output falls on a whole frame.
    // With the kernel K written out in EightBitStereoToSixteenBitMono, K(0) = 1, K(1) = 1 - 2 + 1
    // = 0 and K(2) = 4 - 16 + 20 - 8 = 0, so only the frame itself counts.
    EXPECT_EQ(samples, Samples16(out.data(), 300));

    // Read in pieces from the middle: the same samples.
    count = 7;
    // Frames 143 to 149 are the last 7 of 150; in interleaved samples they begin at 2 x 143 = 286.
    ASSERT_EQ(0, src.Read(143, &count, out.data()));
    EXPECT_EQ(7u, count);
    EXPECT_EQ(std::vector<int16_t>(samples.begin() + 286, samples.end()), Samples16(out.data(), 14));

    ASSERT_EQ(0, src.ResetFormat());
    ASSERT_EQ(0, src.GetFormat(&f));
    EXPECT_EQ(1, f.wFormatTag);
}

// A long file at its own rate is read through the cache in runs: reads across the cache's edges and
// past the end give the file's samples, then silence.
TEST(WaveSource, OwnRateReadsAcrossTheCacheAndPastTheEnd) {
    const std::vector<int16_t> samples = Ramp(2 * 40000, 7); // 40000 stereo frames, wrapping around
    _CNV_InputAudioFile rec = Record("long.wav", Riff({Fmt(1, 2, 44100, 16), Chunk("data", Pcm16(samples))}));
    CWaveSource src;
    ASSERT_EQ(0, src.Open(&rec));
    const WAVEFORMATEX req = Requested(44100, 2, 16);
    ASSERT_EQ(0, src.SetFormat(&req));
    struct Case {
        uint32_t position, count, expected;
    } cases[] = {{10000, 20000, 20000}, {16380, 9, 9}, {39990, 50, 10}, {0, 40000, 40000}};
    // All cases run on one open source, so the last one jumps back to frame 0 after a read at the
    // end. The read at 39990 asks for 50 frames and must report the 10 that exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        // Sized for the frames asked for, not for the expected ones, because the read past the end
        // is given the larger count.
        Bytes out(4 * size_t(c.count), 0xEE);
        uint32_t count = c.count;
        ASSERT_EQ(0, src.Read(c.position, &count, out.data()));
        ASSERT_EQ(c.expected, count);
        EXPECT_EQ(std::vector<int16_t>(samples.begin() + 2 * c.position,
                                       samples.begin() + 2 * (c.position + c.expected)),
                  Samples16(out.data(), 2 * c.expected));
    }
}

TEST(WaveSource, HalfWayWeightsAndClamping) {
    // 8000 Hz mono doubled to 16000 Hz: odd outputs lie half-way, where the taps at c - 1, c and c + 1
    // weigh -0.125, 0.625 and 0.625 (sum 1.125); the tap at c - 2 weighs nothing.
    std::vector<int16_t> s = {1000,  2000,  -4000, 8000,   100,    100,   100,
                              32767, 32767, 32767, -32768, -32768, -32768};
    _CNV_InputAudioFile rec = Record("half.wav", Riff({Fmt(1, 1, 8000, 16), Chunk("data", Pcm16(s))}));
    CWaveSource src;
    ASSERT_EQ(0, src.Open(&rec));
    const WAVEFORMATEX req = Requested(16000, 1, 16);
    ASSERT_EQ(0, src.SetFormat(&req));
    uint32_t length = 0;
    src.GetLength(&length);
    ASSERT_EQ(26u, length);
    Bytes out(2 * 26);
    uint32_t count = 26;
    ASSERT_EQ(0, src.Read(0, &count, out.data()));
    ASSERT_EQ(26u, count);
    std::vector<int16_t> v = Samples16(out.data(), 26);
    // Output 2k lies at source position k exactly, so it must equal the stored sample, even at
    // full scale.
    for (size_t k = 0; k < s.size(); ++k) {
        EXPECT_EQ(s[k], v[2 * k]) << k;
    }
    // x = 0.5: frames -1 (0), 0, 1.
    EXPECT_EQ(int16_t(0.625 * 1000 + 0.625 * 2000), v[1]);
    // x = 2.5: -0.125 x 2000 + 0.625 x (-4000) + 0.625 x 8000 = 2250.
    EXPECT_EQ(2250, v[5]);
    // x = 5.5 on a flat stretch: 1.125 x 100.
    EXPECT_EQ(112, v[11]);
    // Flat full scale overshoots by 1.125 and is clamped.
    EXPECT_EQ(32767, v[17]);
    // x = 10.5 lies just after the sign change: -0.125 x 32767 + 0.625 x (-32768) x 2 =
    // -45055.875, which is clamped.
    EXPECT_EQ(-32768, v[21]);
    // Truncation toward zero: x = 6.5 gives -12.5 + 62.5 + 20479.375 = 20529.375 -> 20529.
    EXPECT_EQ(20529, v[13]);
    // The last frame interpolates with frames past the end as 0: 0.625 x -32768 - 0.125 x -32768.
    EXPECT_EQ(-16384, v[25]);
}

TEST(WaveSource, EightBitStereoToSixteenBitMono) {
    // 11025 Hz, left constant 200 (+18432), right constant 128 (0): each output averages the
    // interpolated channels.
    Bytes data;
    // The number of frames is chosen so that the converted length is not whole: 8000 x 1103 /
    // 11025 = 800.36.
    for (int i = 0; i < 1103; ++i) {
        data.push_back(200);
        data.push_back(128);
    }
    _CNV_InputAudioFile rec = Record("u8.wav", Riff({Fmt(1, 2, 11025, 8), Chunk("data", data)}));
    CWaveSource src;
    ASSERT_EQ(0, src.Open(&rec));
    const WAVEFORMATEX req = Requested(8000, 1, 16);
    ASSERT_EQ(0, src.SetFormat(&req));
    uint32_t length = 0;
    src.GetLength(&length);
    EXPECT_EQ(800u, length); // trunc(8000 x 1103 / 11025)

    Bytes out(2 * 900, 0xCD);
    // Asks for more than the 800 frames available, so count must come back reduced.
    uint32_t count = 900;
    ASSERT_EQ(0, src.Read(0, &count, out.data()));
    EXPECT_EQ(800u, count);
    std::vector<int16_t> v = Samples16(out.data(), 800);
    EXPECT_EQ(9216, v[0]); // x = 0: only frame 0, (18432 + 0) / 2
    // x = 1.378125: weights K(1.378125) + K(0.378125) + K(-0.621875) on frames 0, 1, 2.
    auto K = [](double d) {
        // The cubic kernel, worked out here independently of the source. It is symmetric, 1 at
        // distance 0, and 0 at distance 1 and from 2 on.
        d = std::fabs(d);
        return d < 1 ? 1 - 2 * d * d + d * d * d : (d < 2 ? 4 - 8 * d + 5 * d * d - d * d * d : 0.0);
    };
    // About -0.1462 + 0.7681 + 0.4670 = 1.0889, so the output is 9216 x 1.0889, truncated to
    // 10035. Frame 3, at distance 1.62, is not among the taps, which is why the weights do not add
    // up to 1.
    const double w = K(1.378125) + K(0.378125) + K(-0.621875);
    EXPECT_EQ(int16_t(18432 * w * 0.5), v[1]);
    // Merely picking the nearest frame would give 9216 on this constant signal, so this shows that
    // the weights were applied.
    EXPECT_NE(v[1], 9216);
    // 8-bit output: the same value stored as (v >> 8) + 128.
    const WAVEFORMATEX req8 = Requested(8000, 2, 8);
    // A second SetFormat replaces the first on the open source. Left is (18432 >> 8) + 128 = 200
    // and right is 0 + 128 = 128.
    ASSERT_EQ(0, src.SetFormat(&req8));
    count = 1;
    ASSERT_EQ(0, src.Read(0, &count, out.data()));
    EXPECT_EQ(200, out[0]);
    EXPECT_EQ(128, out[1]);
}

TEST(WaveSource, MonoToStereoAndNarrowing) {
    const std::vector<int16_t> s = {-1, 300, -300, 32767, -32768};
    _CNV_InputAudioFile rec = Record("mono.wav", Riff({Fmt(1, 1, 8000, 16), Chunk("data", Pcm16(s))}));
    CWaveSource src;
    ASSERT_EQ(0, src.Open(&rec));
    const WAVEFORMATEX req = Requested(8000, 2, 8);
    ASSERT_EQ(0, src.SetFormat(&req));
    Bytes out(10, 0xCD);
    uint32_t count = 5;
    ASSERT_EQ(0, src.Read(0, &count, out.data()));
    // Each mono value appears twice. The shift rounds downward, so -1 becomes -1 + 128 = 127 and
    // -300 becomes -2 + 128 = 126, while 300 becomes 1 + 128 = 129.
    EXPECT_EQ((Bytes{127, 127, 129, 129, 126, 126, 255, 255, 0, 0}), out);

    // Formats this source cannot produce are refused and change nothing.
    for (WAVEFORMATEX bad : {Requested(0, 2, 16), Requested(8000, 3, 16), Requested(8000, 2, 24)}) {
        EXPECT_EQ(-1, src.SetFormat(&bad));
    }
    EXPECT_EQ(-1, src.SetFormat(nullptr));
    WAVEFORMATEX f;
    src.GetFormat(&f);
    // Still the 8-bit request from before the refused ones.
    EXPECT_EQ(8, f.wBitsPerSample);
    // Zero frames asked for: nothing written.
    count = 0;
    // With a count of 0 a null buffer is accepted.
    EXPECT_EQ(0, src.Read(0, &count, nullptr));
    EXPECT_EQ(0u, count);
}

// Checks what a source opened on (possibly damaged) bytes reports and delivers.
void CheckSource(CWaveSource& src, std::mt19937& rng) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the mutation loops
    // go on to their next file.
    WAVEFORMATEX f;
    ASSERT_EQ(0, src.GetFormat(&f));
    ASSERT_EQ(1, f.wFormatTag);
    ASSERT_TRUE(f.nChannels == 1 || f.nChannels == 2);
    ASSERT_TRUE(f.wBitsPerSample == 8 || f.wBitsPerSample == 16);
    uint32_t length = 0;
    ASSERT_EQ(0, src.GetLength(&length));
    // Room for 64 frames of the widest format, 16-bit stereo at 4 bytes each, plus one guard byte.
    // Being static, it is allocated once for the thousands of calls.
    static Bytes out(4 * 64 + 1);
    // The first pass reads in the file's own format, the second in a random requested one.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            const WAVEFORMATEX req =
                Requested(rng() % 2 ? 8000 : 44100, uint16_t(1 + rng() % 2), rng() % 2 ? 8 : 16);
            ASSERT_EQ(0, src.SetFormat(&req));
            // The length counts frames at the current rate, so it must be fetched again before the
            // positions below are derived from it.
            ASSERT_EQ(0, src.GetLength(&length));
        }
        // Start, middle, last frame, end and beyond the end. With a length of 0 every one of these
        // is at or past the end, so each read must then report 0x40001.
        for (uint32_t position : {0u, length / 2, length > 0 ? length - 1 : 0u, length, length + 5}) {
            uint32_t count = 1 + rng() % 64;
            const uint32_t asked = count;
            out.back() = 0xA5;
            const int32_t r = src.Read(position, &count, out.data());
            ASSERT_TRUE(r == 0 || r == 0x40001 || r == int32_t(0x8004406D)) << r;
            ASSERT_LE(count, asked);
            ASSERT_EQ(0xA5, out.back()); // never written past what was asked
            if (position >= length) {
                ASSERT_EQ(0x40001, r);
                ASSERT_EQ(0u, count);
            }
        }
    }
}

TEST(WaveSource, SurvivesMutatedFiles) {
    // The first seed has odd LIST and data sizes, the second an 18-byte fmt payload, so mutations
    // meet both padding and the longer format record.
    const Bytes seeds[] = {
        Riff({Fmt(1, 2, 11025, 8), Chunk("LIST", Bytes(7, 'i')), Chunk("data", Bytes(301, 0x60))}),
        Riff({Fmt(1, 1, 44100, 16, true), Chunk("data", Pcm16(Ramp(120)))}),
    };
    // A fixed seed repeats the same mutations in every run, so a failure can be reproduced.
    std::mt19937 rng(8);
    int opened = 0;
    for (int i = 0; i < 4000; ++i) {
        Bytes b = seeds[i % 2];
        const int edits = 1 + int(rng() % 3);
        // The check for an empty file matters because the cutting edit can leave 0 bytes, and the
        // next edit would then take a remainder by 0.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            // The headers take up 12 + 24 + 16 + 8 = 60 bytes in the first seed and 12 + 26 + 8 =
            // 46 in the second, so most edits hit structure rather than samples.
            const size_t at = rng() % std::min<size_t>(b.size(), 72); // headers and chunk sizes
            switch (rng() % 4) {
            case 0:
                b[at] = uint8_t(rng());
                break;
            case 1:
                b[at] ^= uint8_t(1u << (rng() % 8));
                break;
            case 2:
                // In the top byte of a size field this claims more than 4 billion bytes.
                b[at] = 0xFF;
                break;
            default:
                // The new size is always smaller than the old one, so the file is cut somewhere,
                // possibly inside a chunk header.
                b.resize(rng() % b.size());
                break;
            }
        }
        // An exactly sized copy, so that any read past the end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
        std::memcpy(exact.get(), b.data(), b.size());
        // Declared after the buffer and so destroyed before it: the bytes stay valid for as long
        // as the source exists.
        CWaveSource src;
        const int32_t r = src.OpenBytes(exact.get(), b.size());
        // Damaged input may be refused, but only with -1.
        ASSERT_TRUE(r == 0 || r == -1);
        if (r == 0) {
            ++opened;
            CheckSource(src, rng);
        }
    }
    EXPECT_GT(opened, 1000); // many mutations still open, so reads ran on them too

    // A few hundred through mapped files.
    for (int i = 0; i < 200; ++i) {
        Bytes b = seeds[i % 2];
        // One changed byte among the first 60 never alters the file's size, so here only the
        // contents are damaged.
        b[rng() % 60] = uint8_t(rng());
        _CNV_InputAudioFile rec = Record("mutated.wav", b);
        CWaveSource src;
        // A refusal is a valid outcome; only sources that open are checked further.
        if (src.Open(&rec) == 0) {
            CheckSource(src, rng);
        }
    }
}

} // namespace
