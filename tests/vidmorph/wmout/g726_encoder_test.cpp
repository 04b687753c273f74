// CG726Encoder: set-up rules, the encoded size per rate, block joining and the output buffer's life.
#include "wmout/CG726Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <malloc.h>
#include <vector>

namespace {

// Bytes the heap has handed out and not got back (small blocks and mapped ones).
size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// 16-bit little-endian PCM of a sine at 8000 Hz.
std::vector<BYTE> Sine(int samples, double hz = 1000.0, double amplitude = 12000.0) {
    std::vector<BYTE> pcm(static_cast<size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i) {
        auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000.0)));
        pcm[2 * i] = static_cast<BYTE>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
    }
    return pcm;
}

TEST(G726Encoder, SetupRejectsWhatG726CannotCarry) {
    struct Case {
        DWORD rate;
        WORD channels;
        WORD kbps;
    } cases[] = {{8000, 2, 24}, {16000, 1, 24}, {8000, 1, 20}, {8000, 1, 40}, {8000, 0, 16}, {44100, 2, 32}};
    for (const Case& c : cases) {
        CG726Encoder encoder;
        EXPECT_EQ(encoder.Setup(c.rate, c.channels, c.kbps), E_FAIL)
            << c.rate << "/" << c.channels << "/" << c.kbps;
        // Nothing was built: nothing is encoded.
        std::vector<BYTE> pcm = Sine(80);
        BYTE* out = nullptr;
        DWORD len = 0;
        EXPECT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &out, &len), 0);
    }
}

TEST(G726Encoder, SecondSetupWithoutStopFails) {
    CG726Encoder encoder;
    ASSERT_EQ(encoder.Setup(8000, 1, 24), S_OK);
    EXPECT_EQ(encoder.Setup(8000, 1, 24), E_FAIL);
    EXPECT_EQ(encoder.Setup(8000, 1, 32), E_FAIL);
}

// 100 ms (800 samples) comes back as 800 x bits / 8 bytes: the rate selects the bits per sample.
TEST(G726Encoder, RateSelectsBitsPerSample) {
    struct Case {
        WORD kbps;
        DWORD bytes;
    } cases[] = {{16, 200}, {24, 300}, {32, 400}};
    for (const Case& c : cases) {
        CG726Encoder encoder;
        ASSERT_EQ(encoder.Setup(8000, 1, c.kbps), S_OK);
        std::vector<BYTE> pcm = Sine(800);
        BYTE* out = nullptr;
        DWORD len = 0;
        ASSERT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &out, &len), 1);
        EXPECT_EQ(len, c.bytes) << c.kbps;
        EXPECT_NE(out, nullptr);
    }
}

TEST(G726Encoder, EncodeAfterStopGivesNothing) {
    CG726Encoder encoder;
    ASSERT_EQ(encoder.Setup(8000, 1, 32), S_OK);
    std::vector<BYTE> pcm = Sine(160);
    BYTE* out = nullptr;
    DWORD len = 0;
    ASSERT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &out, &len), 1);
    encoder.Stop();
    out = reinterpret_cast<BYTE*>(1);
    len = 7;
    EXPECT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &out, &len), 0);
    // A new set-up after Stop builds a fresh graph.
    ASSERT_EQ(encoder.Setup(8000, 1, 16), S_OK);
    EXPECT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &out, &len), 1);
    EXPECT_EQ(len, 40u);
}

// A delivery that completes no code word (an empty block, or one sample at 3 bits) is delivered
// and yields no bytes.
TEST(G726Encoder, DeliveryWithoutEncodedBytesGivesOneAndLengthZero) {
    CG726Encoder encoder;
    ASSERT_EQ(encoder.Setup(8000, 1, 24), S_OK);
    std::vector<BYTE> pcm = Sine(1);
    BYTE* out = reinterpret_cast<BYTE*>(1);
    DWORD len = 99;
    EXPECT_EQ(encoder.Encode(pcm.data(), 0, &out, &len), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(encoder.Encode(pcm.data(), 2, &out, &len), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
}

// The previous block's buffer is released by the next Encode: the bytes the process holds drop by
// the block's size (leak checkers see any slip as well).
TEST(G726Encoder, NextEncodeReleasesPreviousBuffer) {
    CG726Encoder encoder;
    ASSERT_EQ(encoder.Setup(8000, 1, 32), S_OK);
    std::vector<BYTE> pcm = Sine(800);
    BYTE* first = nullptr;
    DWORD firstLen = 0;
    ASSERT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &first, &firstLen), 1);
    ASSERT_EQ(firstLen, 400u);
    // A large block makes its buffer stand out of what a delivery allocates and frees by itself.
    std::vector<BYTE> longPcm = Sine(400000);
    ASSERT_EQ(encoder.Encode(longPcm.data(), static_cast<DWORD>(longPcm.size()), &first, &firstLen), 1);
    ASSERT_EQ(firstLen, 200000u);
    const size_t held = HeapInUse();
    BYTE* second = nullptr;
    DWORD secondLen = 0;
    ASSERT_EQ(encoder.Encode(pcm.data(), 0, &second, &secondLen), 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(secondLen, 0u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps its own books (and reports leaks itself).
    EXPECT_GE(held - std::min(held, HeapInUse()), size_t(firstLen));
#else
    (void)held;
#endif
}

// Blocks of any byte count (odd ones split a sample, a 3-bit code word may straddle blocks) give the
// same stream as one large block.
TEST(G726Encoder, BlocksOfAnySizeJoinIntoTheSameStream) {
    const std::vector<BYTE> pcm = Sine(4000, 440.0);
    for (WORD kbps : {16, 24, 32}) {
        std::vector<BYTE> whole, pieces;
        {
            CG726Encoder encoder;
            ASSERT_EQ(encoder.Setup(8000, 1, kbps), S_OK);
            BYTE* out = nullptr;
            DWORD len = 0;
            ASSERT_EQ(encoder.Encode(pcm.data(), static_cast<DWORD>(pcm.size()), &out, &len), 1);
            whole.assign(out, out + len);
        }
        {
            CG726Encoder encoder;
            ASSERT_EQ(encoder.Setup(8000, 1, kbps), S_OK);
            const size_t sizes[] = {999, 1, 4000, 3, 2, 777};
            size_t pos = 0;
            for (int i = 0; pos < pcm.size(); ++i) {
                size_t n = std::min(sizes[i % 6], pcm.size() - pos);
                BYTE* out = nullptr;
                DWORD len = 0;
                ASSERT_EQ(encoder.Encode(pcm.data() + pos, static_cast<DWORD>(n), &out, &len), 1);
                if (len)
                    pieces.insert(pieces.end(), out, out + len);
                pos += n;
            }
        }
        EXPECT_EQ(whole.size(), 4000u * kbps / 64);
        EXPECT_EQ(pieces, whole) << kbps;
    }
}

} // namespace
