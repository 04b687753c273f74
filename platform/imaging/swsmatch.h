// Pieces of libswscale's integer arithmetic, repeated exactly, shared by the fast conversions that
// must produce libswscale's very bytes (yuvtorgb, rgbresample): the filter construction, the colour
// constants of the 30-bit RGB write and the write itself, and the check that the running library is
// the release this arithmetic was checked against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The hot loops are built for AVX-512 server cores, for AVX2 and for the baseline, and picked when the
// library loads. All three compute the same values: the code has no undefined arithmetic to differ on.
// Not in a ThreadSanitizer build: the loader picks the clone before that runtime is ready, and crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VM_SWS_HOT __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))
#else
#define VM_SWS_HOT
#endif

namespace imaging::swsmatch {

// Whether the running libswscale (and the CPU features it picks its filters by) is the build the
// arithmetic was checked against.
bool LibraryMatches();

// libswscale describes each scaling direction by a filter: for output sample i, `size` taps weighting
// input samples pos[i] .. pos[i] + size - 1. Horizontal weights sum to 1 << 14, vertical ones to
// 1 << 12.
struct Filter {
    int size = 0;
    std::vector<int32_t> pos;  // per output sample
    std::vector<int16_t> coef; // size per output sample
};

enum class Kernel {
    kBicubic, // B = 0, C = 0.6
    kBilinear,
    kArea, // area averaging; reductions only
};

// Sample centres on both grids (1/256 of a sample) for unsubsampled planes: the centre of the sample.
constexpr int kCentre = 128;

// Builds the filter scaling srcW samples to dstW with step xInc (16.16), the sample centres at
// srcPos / dstPos (1/256 of a sample), taps rounded up to a multiple of filterAlign, weights summing
// to `one`. False for a case libswscale itself would refuse or hand to another path, and for tap
// counts of maxSize or more.
bool BuildFilter(Filter& out, Kernel kernel, int64_t xInc, int srcW, int dstW, int filterAlign, int one,
                 int srcPos, int dstPos, int maxSize);

// Whether each output sample's first tap lies at or after the one before it (rows made in order
// with a ring of input rows need that).
bool RisesMonotonically(const Filter& f, int outputs);

// Whether the filter passes every sample through unchanged (weight `one` on sample i).
bool IsIdentity(const Filter& f, int one);

// libswscale's step for scaling `src` samples to `dst`, 16.16.
inline int64_t ScaleStep(int src, int dst) {
    return ((int64_t(src) << 16) + (dst >> 1)) / dst;
}

// Colour conversion constants of the 30-bit YUV -> RGB write, derived from the coefficient table the
// way libswscale derives them for an RGB destination (brightness 0, contrast and saturation 1.0).
struct Coefficients {
    int32_t yOffset = 0, yCoeff = 0, v2r = 0, v2g = 0, u2g = 0, u2b = 0;
};

Coefficients MakeCoefficients(const int table[4], bool fullRange);

// The 30-bit write of one pixel. y is the luma value libswscale hands to it (15-bit sample times 4),
// u and v the chroma values with 128 << 9 taken off. The sums wrap in 32 bits exactly as libswscale's.
// Clipping all three channels whenever one is out of range equals clipping each: an in-range value is
// left alone by the clip.
template <bool kRgb>
__attribute__((always_inline)) inline void WritePixel(uint8_t* out, int32_t y, int32_t u, int32_t v,
                                                      const Coefficients& k) {
    const uint32_t yy = uint32_t(y - k.yOffset) * uint32_t(k.yCoeff) + (1u << 21);
    const uint32_t uu = uint32_t(u), vv = uint32_t(v);
    const auto clip30 = [](uint32_t c) { return std::min(std::max(int32_t(c), 0), (1 << 30) - 1); };
    const int32_t r = clip30(yy + vv * uint32_t(k.v2r));
    const int32_t g = clip30(yy + vv * uint32_t(k.v2g) + uu * uint32_t(k.u2g));
    const int32_t b = clip30(yy + uu * uint32_t(k.u2b));
    out[0] = uint8_t((kRgb ? r : b) >> 22);
    out[1] = uint8_t(g >> 22);
    out[2] = uint8_t((kRgb ? b : r) >> 22);
}

} // namespace imaging::swsmatch
