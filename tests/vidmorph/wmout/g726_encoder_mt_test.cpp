// Two CG726Encoder objects working at the same time on two threads each get exactly their own bytes.
#include "wmout/CG726Encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Checks that encoder objects share no state, by encoding tones of different pitch first alone and
// then side by side. The encoder is deterministic, so the output made alone serves as the exact
// reference, and a byte that strayed to the other object would break the comparison. One test runs
// the two on separate threads, the other alternates them block by block on one thread.
std::vector<BYTE> Tone(int samples, double hz) {
    std::vector<BYTE> pcm(static_cast<size_t>(samples) * 2);
    for (int i = 0; i < samples; ++i) {
        auto v = static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * M_PI * hz * i / 8000.0)));
        pcm[2 * i] = static_cast<BYTE>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<BYTE>((v >> 8) & 0xFF);
    }
    return pcm;
}

// Encodes in 100 ms blocks (as converters do) and concatenates the output.
std::vector<BYTE> EncodeAll(const std::vector<BYTE>& pcm, WORD kbps) {
    // A failed set-up or block returns an empty result, which the size checks of the threaded test
    // would catch.
    CG726Encoder encoder;
    std::vector<BYTE> all;
    if (encoder.Setup(8000, 1, kbps) != S_OK)
        return all;
    for (size_t pos = 0; pos < pcm.size(); pos += 1600) {
        size_t n = std::min<size_t>(1600, pcm.size() - pos);
        BYTE* out = nullptr;
        DWORD len = 0;
        if (encoder.Encode(pcm.data() + pos, static_cast<DWORD>(n), &out, &len) != 1)
            return {};
        // Copied before the next Encode, which releases this buffer.
        all.insert(all.end(), out, out + len);
    }
    encoder.Stop();
    return all;
}

TEST(G726EncoderThreads, TwoEncodersAtOnceProduceWhatEachProducesAlone) {
    const std::vector<BYTE> a = Tone(16000, 1000.0), b = Tone(16000, 300.0);
    struct Pair {
        WORD kbpsA, kbpsB;
    } pairs[] = {{32, 32}, {16, 24}};
    for (const Pair& p : pairs) {
        const std::vector<BYTE> aloneA = EncodeAll(a, p.kbpsA), aloneB = EncodeAll(b, p.kbpsB);
        // kbps / 8 bits for each sample and 8 bits to a byte: 16000 x 32 / 64 = 8000 bytes.
        ASSERT_EQ(aloneA.size(), 16000u * p.kbpsA / 64);
        ASSERT_EQ(aloneB.size(), 16000u * p.kbpsB / 64);
        for (int round = 0; round < 3; ++round) {
            std::vector<BYTE> togetherA, togetherB;
            // Each thread writes only its own result and reads its input, so no lock is needed.
            // The results are compared after both joins.
            std::thread ta([&] { togetherA = EncodeAll(a, p.kbpsA); });
            std::thread tb([&] { togetherB = EncodeAll(b, p.kbpsB); });
            ta.join();
            tb.join();
            EXPECT_EQ(togetherA, aloneA);
            EXPECT_EQ(togetherB, aloneB);
        }
    }
}

// Two encoders on one thread, used alternately: each block's bytes go to the encoder that encoded it.
TEST(G726EncoderThreads, InterleavedEncodersOnOneThreadKeepTheirOwnOutput) {
    const std::vector<BYTE> a = Tone(8000, 1000.0), b = Tone(8000, 300.0);
    const std::vector<BYTE> aloneA = EncodeAll(a, 32), aloneB = EncodeAll(b, 24);
    CG726Encoder ea, eb;
    ASSERT_EQ(ea.Setup(8000, 1, 32), S_OK);
    ASSERT_EQ(eb.Setup(8000, 1, 24), S_OK);
    std::vector<BYTE> outA, outB;
    for (size_t pos = 0; pos < a.size(); pos += 1600) {
        // Both encoders report through the same two variables, so the first one's bytes must be
        // stored before the second is called.
        BYTE* out = nullptr;
        DWORD len = 0;
        ASSERT_EQ(ea.Encode(a.data() + pos, 1600, &out, &len), 1);
        outA.insert(outA.end(), out, out + len);
        ASSERT_EQ(eb.Encode(b.data() + pos, 1600, &out, &len), 1);
        outB.insert(outB.end(), out, out + len);
    }
    EXPECT_EQ(outA, aloneA);
    EXPECT_EQ(outB, aloneB);
}

} // namespace
