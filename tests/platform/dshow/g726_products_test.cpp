// The G.726 predictor's eight products: the AVX2 form against the plain one, for every coefficient a
// 16-bit register can hold and every value of the floating format's 11 bits, signs included.
#include "dshow/g726codec.h"
#include "ffglue/ffglue.h"

#include <gtest/gtest.h>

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

} // namespace
