// The G.726 encoder's arithmetic: the predictor's eight products in AVX2 against the plain form, for
// every coefficient a 16-bit register can hold and every value of the floating format's 11 bits, signs
// included; and the code words of a fixed signal at each rate, as the encoder has always made them.
#include "dshow/g726codec.h"
#include "ffglue/ffglue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(G726Products, VectorFormEqualsThePlainOneEverywhere) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "no vector form on this CPU family";
#else
    if (!ffglue::CpuHasAvx2())
        GTEST_SKIP() << "this CPU has no AVX2";
    alignas(32) int coef[8];
    alignas(32) int past[8];
    int plain[8], vector[8];
    long mismatches = 0;
    // Coefficients step by one below the shift (the low bits vary from lane to lane), so every
    // shifted coefficient meets every value once.
    for (int c = -32768; c < 32768; c += 4) {
        for (int v = -1024; v < 1024; v += 8) {
            for (int i = 0; i < 8; ++i) {
                coef[i] = c + (i & 3);
                past[i] = v + i;
            }
            dshow::g726::Products(coef, past, plain);
            dshow::g726::ProductsAvx2(coef, past, vector);
            for (int i = 0; i < 8; ++i) {
                if (plain[i] != vector[i] && ++mismatches <= 5)
                    ADD_FAILURE() << "coefficient " << coef[i] << ", value " << past[i] << ": " << plain[i]
                                  << " against " << vector[i];
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
#endif
}

// A signal that visits the quantizer's whole range: noise at several levels, full-scale square waves,
// silence and slow ramps, from integer arithmetic only.
std::vector<int16_t> TestSignal() {
    std::vector<int16_t> out;
    uint32_t seed = 12345;
    for (int i = 0; i < 48000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = int(seed >> 16) - 32768;
        int v = 0;
        switch ((i / 4000) % 6) {
        case 0:
            v = noise;
            break;
        case 1:
            v = noise / 64;
            break;
        case 2:
            v = (i % 40 < 20) ? 32767 : -32768;
            break;
        case 3:
            v = 0;
            break;
        case 4:
            v = (i % 4000) * 16 - 32000 + noise / 256;
            break;
        default:
            v = (i % 16 < 8 ? 9000 : -9000) + noise / 8;
            break;
        }
        out.push_back(static_cast<int16_t>(std::clamp(v, -32768, 32767)));
    }
    return out;
}

TEST(G726Codec, CodeWordsStayAsTheyWere) {
    const std::vector<int16_t> signal = TestSignal();
    const struct {
        int bits;
        uint64_t hash;
    } cases[] = {{2, 0x5cbe43a6418d7403ull}, {3, 0x3614e22a0d9cffe8ull}, {4, 0xeaee50d6f559cd6aull}};
    for (const auto& c : cases) {
        dshow::G726Encoder encoder(c.bits);
        std::vector<uint8_t> out;
        encoder.Encode(signal.data(), signal.size(), out);
        encoder.Flush(out);
        ASSERT_EQ(out.size(), signal.size() * size_t(c.bits) / 8);
        uint64_t hash = 1469598103934665603ull; // FNV-1a
        for (uint8_t b : out)
            hash = (hash ^ b) * 1099511628211ull;
        EXPECT_EQ(hash, c.hash) << c.bits << " bits: 0x" << std::hex << hash;
    }
}

} // namespace
