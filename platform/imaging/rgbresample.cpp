#include "imaging/rgbresample.h"

#include "imaging/swsmatch.h"

#include "ffglue/ffglue.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <immintrin.h>

extern "C" {
#include <libswscale/swscale.h>
}

// AVX2 builds of the input conversion and the horizontal filter, picked at run time (x86-64 only:
// the baseline filter uses SSE2).
#if defined(__x86_64__) && defined(__GNUC__)
#define VM_HAVE_AVX2_PATH 1
#else
#define VM_HAVE_AVX2_PATH 0
#endif

namespace {

using imaging::swsmatch::Coefficients;
using imaging::swsmatch::Filter;
using imaging::swsmatch::Kernel;

// libswscale hands a filter of this many taps or more to two cascaded contexts (x86-64, accurate
// rounding); those are left to it.
constexpr int kCascadeTaps = 256 * 16 / 24;

using InputCoefficients = ffglue::RgbToYuvCoefficients;

// How an output row combines its rows (the routine libswscale picks row by row).
enum class RowMode : uint8_t {
    kOne,  // one tap: the row as it is
    kTwo,  // two taps summing to one: their blend, without rounding
    kTaps, // the weighted sum of all taps, rounded
};

struct Plan {
    int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
    Kernel kernel = Kernel::kArea;
    Filter h, v;
    std::vector<RowMode> modes;
    InputCoefficients in = ffglue::kSwsRgbToYuv;
    Coefficients k;
    bool avx2 = false; // the input conversion and the horizontal filter may use AVX2
};

bool MakePlan(Plan& p, int srcW, int srcH, int dstW, int dstH, Kernel kernel) {
    constexpr int kMaxSide = 1 << 14;
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0 || srcW > kMaxSide || srcH > kMaxSide ||
        dstW > kMaxSide || dstH > kMaxSide || (dstW == srcW && dstH == srcH) ||
        (kernel == Kernel::kArea && (dstW > srcW || dstH > srcH))) {
        return false;
    }
    using imaging::swsmatch::BuildFilter;
    using imaging::swsmatch::kCentre;
    using imaging::swsmatch::Kernel;
    using imaging::swsmatch::ScaleStep;
    // Full chroma on both sides: the chroma filters are the luma ones.
    if (!BuildFilter(p.h, kernel, ScaleStep(srcW, dstW), srcW, dstW, 4, 1 << 14, kCentre, kCentre,
                     kCascadeTaps) ||
        !BuildFilter(p.v, kernel, ScaleStep(srcH, dstH), srcH, dstH, 2, 1 << 12, kCentre, kCentre,
                     kCascadeTaps)) {
        return false;
    }
    // Rows are made in order with a ring of scaled rows: the first row an output row reads may not
    // go back.
    if (!imaging::swsmatch::RisesMonotonically(p.v, dstH)) {
        return false;
    }
    p.modes.resize(size_t(dstH));
    for (int y = 0; y < dstH; ++y) {
        RowMode mode = RowMode::kTaps;
        if (p.v.size == 1) {
            mode = RowMode::kOne;
        } else if (p.v.size == 2) {
            const int c0 = p.v.coef[size_t(y) * 2], c1 = p.v.coef[size_t(y) * 2 + 1];
            if (c0 + c1 == 4096 && unsigned(c1) <= 4096u) {
                mode = RowMode::kTwo;
            }
        }
        p.modes[size_t(y)] = mode;
    }
    p.srcW = srcW;
    p.srcH = srcH;
    p.kernel = kernel;
    p.dstW = dstW;
    p.dstH = dstH;
#if VM_HAVE_AVX2_PATH
    p.avx2 = ffglue::CpuHasAvx2();
#endif
    p.k = imaging::swsmatch::MakeCoefficients(sws_getCoefficients(SWS_CS_DEFAULT), false);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// The row kernels.

// One source row to libswscale's 14-bit Y, U and V (8-bit value << 6, with its rounding).
constexpr int32_t kYRound = (32 << 14) + (1 << 8);
constexpr int32_t kCRound = (256 << 14) + (1 << 8);

VM_SWS_HOT void ToYuv(int16_t* __restrict y, int16_t* __restrict u, int16_t* __restrict v,
                      const uint8_t* __restrict bgr, int w, InputCoefficients c) {
    for (int x = 0; x < w; ++x) {
        const int32_t b = bgr[3 * x], g = bgr[3 * x + 1], r = bgr[3 * x + 2];
        y[x] = int16_t((c.ry * r + c.gy * g + c.by * b + kYRound) >> 9);
        u[x] = int16_t((c.ru * r + c.gu * g + c.bu * b + kCRound) >> 9);
        v[x] = int16_t((c.rv * r + c.gv * g + c.bv * b + kCRound) >> 9);
    }
}

#if VM_HAVE_AVX2_PATH

// Two 16-bit factors side by side in each 32-bit lane: `lo` for the lane's first sample, `hi` for its
// second.
__attribute__((target("avx2"))) inline __m256i Pair(int32_t lo, int32_t hi) {
    return _mm256_set1_epi32(int32_t((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo)));
}

// One channel of sixteen pixels from (red, green) and (blue, 256) pairs: pixels 0-3 and 8-11 in
// `a*`, 4-7 and 12-15 in `b*` (four pixels per 128-bit half), so that packing the two sets of sums
// puts the sixteen 16-bit results in order. The rounding constant rides on the 256 of each blue pair
// (it is a multiple of 256). The products and sums are exact, as in libswscale.
__attribute__((target("avx2"))) inline __m256i Channel(__m256i aRG, __m256i aB, __m256i bRG, __m256i bB,
                                                       __m256i kRG, __m256i kB) {
    const __m256i lo =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(aRG, kRG), _mm256_madd_epi16(aB, kB)), 9);
    const __m256i hi =
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(bRG, kRG), _mm256_madd_epi16(bB, kB)), 9);
    return _mm256_packs_epi32(lo, hi);
}

// Two runs of four pixels (12 bytes each, 16 read) in the two halves of a register.
__attribute__((target("avx2"))) inline __m256i LoadPixels(const uint8_t* lo, const uint8_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

__attribute__((target("avx2"))) void ToYuvAvx2(int16_t* __restrict y, int16_t* __restrict u,
                                               int16_t* __restrict v, const uint8_t* __restrict bgr, int w,
                                               InputCoefficients c) {
    const __m256i toRG = _mm256_setr_epi8(2, -1, 1, -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1, 2, -1, 1,
                                          -1, 5, -1, 4, -1, 8, -1, 7, -1, 11, -1, 10, -1);
    const __m256i toB = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1, 0, -1,
                                         -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m256i with256 = _mm256_set1_epi32(256 << 16);
    static_assert(kYRound % 256 == 0 && kCRound % 256 == 0);
    const __m256i yRG = Pair(c.ry, c.gy), yB = Pair(c.by, kYRound / 256);
    const __m256i uRG = Pair(c.ru, c.gu), uB = Pair(c.bu, kCRound / 256);
    const __m256i vRG = Pair(c.rv, c.gv), vB = Pair(c.bv, kCRound / 256);
    int x = 0;
    // Each step reads 52 bytes from the step's first pixel: stop while that stays inside the row.
    for (; x + 18 <= w; x += 16) {
        const uint8_t* p = bgr + 3 * x;
        const __m256i a = LoadPixels(p, p + 24);
        const __m256i b = LoadPixels(p + 12, p + 36);
        const __m256i aRG = _mm256_shuffle_epi8(a, toRG);
        const __m256i aB = _mm256_or_si256(_mm256_shuffle_epi8(a, toB), with256);
        const __m256i bRG = _mm256_shuffle_epi8(b, toRG);
        const __m256i bB = _mm256_or_si256(_mm256_shuffle_epi8(b, toB), with256);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), Channel(aRG, aB, bRG, bB, yRG, yB));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x), Channel(aRG, aB, bRG, bB, uRG, uB));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x), Channel(aRG, aB, bRG, bB, vRG, vB));
    }
    ToYuv(y + x, u + x, v + x, bgr + 3 * x, w - x, c);
}
#endif

// The sums of products of the three planes' samples from `pos` on with the taps `c`, four 32-bit
// partial sums each. kSize: the tap count when known at compile time, else 0 and `size` holds it.
template <int kSize>
inline void TapLanes(__m128i acc[3], const int16_t* const in[3], int pos, const int16_t* c, int size) {
    if constexpr (kSize != 0) {
        size = kSize;
    }
    acc[0] = acc[1] = acc[2] = _mm_setzero_si128();
    int j = 0;
    for (; j + 8 <= size; j += 8) {
        const __m128i taps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
        for (int p = 0; p < 3; ++p) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[p] + pos + j));
            acc[p] = _mm_add_epi32(acc[p], _mm_madd_epi16(s, taps));
        }
    }
    if (j < size) { // four taps left
        const __m128i taps = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j));
        for (int p = 0; p < 3; ++p) {
            const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in[p] + pos + j));
            acc[p] = _mm_add_epi32(acc[p], _mm_madd_epi16(s, taps));
        }
    }
}

// Four outputs from their partial sums: each vector's lanes summed, shifted right by 13 and capped
// at 32767 by signed saturation like libswscale (sums below zero stay as they are).
inline void StoreFour(int16_t* out, __m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_packs_epi32(_mm_srai_epi32(sums, 13), _mm_setzero_si128()));
}

// The horizontal filter, one output sample at a time, for the columns x..w-1 the wide loops leave.
inline void HScaleTail(int16_t* const out[3], const int16_t* const in[3], const Filter& f, int x, int w) {
    const int size = f.size;
    for (; x < w; ++x) {
        const int16_t* c = f.coef.data() + size_t(x) * size_t(size);
        for (int p = 0; p < 3; ++p) {
            const int16_t* s = in[p] + f.pos[x];
            int32_t sum = 0;
            for (int j = 0; j < size; ++j) {
                sum += int32_t(s[j]) * c[j];
            }
            out[p][x] = int16_t(std::min(sum >> 13, 32767));
        }
    }
}

// The horizontal filter on the three planes of one row: 14-bit samples to 15-bit ones, libswscale's
// sum of products shifted right by 13 and capped at 32767. Tap counts are multiples of four
// (libswscale's alignment for x86). The planes hold at least eight readable (zero) samples behind
// the filter's last tap. SSE2 (every x86-64): products of 16-bit pairs summed in 32 bits, as
// libswscale's own filter does; the sums are exact, so their order does not matter.
template <int kSize>
void HScaleRow(int16_t* const out[3], const int16_t* const in[3], const Filter& f, int w) {
    const int size = kSize != 0 ? kSize : f.size;
    const int32_t* pos = f.pos.data();
    const int16_t* coef = f.coef.data();
    int x = 0;
    for (; x + 4 <= w; x += 4) {
        __m128i t[4][3];
        for (int k = 0; k < 4; ++k) {
            TapLanes<kSize>(t[k], in, pos[x + k], coef + size_t(x + k) * size_t(size), size);
        }
        for (int p = 0; p < 3; ++p) {
            StoreFour(out[p] + x, t[0][p], t[1][p], t[2][p], t[3][p]);
        }
    }
    HScaleTail(out, in, f, x, w);
}

#if VM_HAVE_AVX2_PATH
// Two 128-bit loads side by side: `lo` in the low half, `hi` in the high half.
__attribute__((target("avx2"))) inline __m256i LoadPair(const int16_t* lo, const int16_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

__attribute__((target("avx2"))) inline __m256i LoadPairLow(const int16_t* lo, const int16_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi)), 1);
}

// As TapLanes for two outputs at once: output a in the low half, output b in the high half.
template <int kSize>
__attribute__((target("avx2"))) inline void TapLanesAvx2(__m256i acc[3], const int16_t* const in[3], int posA,
                                                         int posB, const int16_t* ca, const int16_t* cb,
                                                         int size) {
    if constexpr (kSize != 0) {
        size = kSize;
    }
    acc[0] = acc[1] = acc[2] = _mm256_setzero_si256();
    int j = 0;
    for (; j + 8 <= size; j += 8) {
        const __m256i taps = LoadPair(ca + j, cb + j);
        for (int p = 0; p < 3; ++p) {
            const __m256i s = LoadPair(in[p] + posA + j, in[p] + posB + j);
            acc[p] = _mm256_add_epi32(acc[p], _mm256_madd_epi16(s, taps));
        }
    }
    if (j < size) { // four taps left
        const __m256i taps = LoadPairLow(ca + j, cb + j);
        for (int p = 0; p < 3; ++p) {
            const __m256i s = LoadPairLow(in[p] + posA + j, in[p] + posB + j);
            acc[p] = _mm256_add_epi32(acc[p], _mm256_madd_epi16(s, taps));
        }
    }
}

// Eight outputs x .. x + 7 from partial sums t[k] holding outputs x + k (low half) and x + 4 + k
// (high half), as StoreFour.
__attribute__((target("avx2"))) inline void StoreEight(int16_t* out, __m256i t0, __m256i t1, __m256i t2,
                                                       __m256i t3) {
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(t0, t1), _mm256_hadd_epi32(t2, t3));
    const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(sums, 13), _mm256_setzero_si256());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
}

template <int kSize>
__attribute__((target("avx2"))) void HScaleRowAvx2(int16_t* const out[3], const int16_t* const in[3],
                                                   const Filter& f, int w) {
    const int size = kSize != 0 ? kSize : f.size;
    const int32_t* pos = f.pos.data();
    const int16_t* coef = f.coef.data();
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        __m256i t[4][3];
        for (int k = 0; k < 4; ++k) {
            TapLanesAvx2<kSize>(t[k], in, pos[x + k], pos[x + 4 + k], coef + size_t(x + k) * size_t(size),
                                coef + size_t(x + 4 + k) * size_t(size), size);
        }
        for (int p = 0; p < 3; ++p) {
            StoreEight(out[p] + x, t[0][p], t[1][p], t[2][p], t[3][p]);
        }
    }
    HScaleTail(out, in, f, x, w);
}
#endif

// Calls row(std::integral_constant<int, N>) with the filter's tap count N when it is one the rows are
// built for, else with 0 (the count read at run time).
template <class Row> void ByTapCount(int size, Row row) {
    switch (size) {
    case 4:
        return row(std::integral_constant<int, 4>{});
    case 8:
        return row(std::integral_constant<int, 8>{});
    case 12:
        return row(std::integral_constant<int, 12>{});
    case 16:
        return row(std::integral_constant<int, 16>{});
    default:
        return row(std::integral_constant<int, 0>{});
    }
}

void HScale(int16_t* const out[3], const int16_t* const in[3], const Filter& f, int w, bool avx2) {
#if VM_HAVE_AVX2_PATH
    if (avx2)
        return ByTapCount(f.size, [&](auto n) { HScaleRowAvx2<decltype(n)::value>(out, in, f, w); });
#else
    (void)avx2;
#endif
    ByTapCount(f.size, [&](auto n) { HScaleRow<decltype(n)::value>(out, in, f, w); });
}

// sums[x] (already holding its start value) += row[x] * c, for the three planes.
VM_SWS_HOT void Accumulate(int32_t* __restrict sums, const int16_t* __restrict y, const int16_t* __restrict u,
                           const int16_t* __restrict v, int32_t c, int w) {
    int32_t* __restrict ys = sums;
    int32_t* __restrict us = sums + w;
    int32_t* __restrict vs = sums + 2 * w;
    for (int x = 0; x < w; ++x) {
        ys[x] += y[x] * c;
        us[x] += u[x] * c;
        vs[x] += v[x] * c;
    }
}

// The sums (weights summing to 4096) to the 30-bit write.
template <bool kRgb>
VM_SWS_HOT void WriteRow(uint8_t* __restrict out, const int32_t* __restrict sums, int w, Coefficients k) {
    const int32_t* __restrict ys = sums;
    const int32_t* __restrict us = sums + w;
    const int32_t* __restrict vs = sums + 2 * w;
    for (int x = 0; x < w; ++x) {
        imaging::swsmatch::WritePixel<kRgb>(out + 3 * x, ys[x] >> 10, us[x] >> 10, vs[x] >> 10, k);
    }
}

// The plan of the last resize: a slideshow repeats one picture size and one frame size.
std::shared_ptr<const Plan> CachedPlan(int srcW, int srcH, int dstW, int dstH, Kernel kernel) {
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<const Plan> plan;
    };
    static Cache* const cache = new Cache; // never destroyed: a late caller may still find it
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        const std::shared_ptr<const Plan>& last = cache->plan;
        if (last && last->srcW == srcW && last->srcH == srcH && last->dstW == dstW && last->dstH == dstH &&
            last->kernel == kernel) {
            return last;
        }
    }
    auto plan = std::make_shared<Plan>();
    if (!MakePlan(*plan, srcW, srcH, dstW, dstH, kernel)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->plan = plan;
    return plan;
}

bool Resample(const Plan& p, const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
              bool rgb) {
    const size_t w = size_t(p.dstW);
    const int taps = p.v.size;
    // Converted source rows: three planes with zeros behind the end for the filter's unused taps.
    const size_t line = size_t(p.srcW) + size_t(p.h.size) + 16; // taps past the end read zeros
    std::unique_ptr<int16_t[]> yuv(new (std::nothrow) int16_t[3 * line]());
    // A ring of `taps` scaled rows per plane: an output row reads consecutive rows that never go back.
    std::unique_ptr<int16_t[]> ring(new (std::nothrow) int16_t[3 * size_t(taps) * w]);
    std::unique_ptr<int32_t[]> sums(new (std::nothrow) int32_t[3 * w]);
    if (!yuv || !ring || !sums) {
        return false;
    }
    const int16_t* const planes[3] = {yuv.get(), yuv.get() + line, yuv.get() + 2 * line};
    auto scaled = [&](int plane, int row) {
        return ring.get() + (size_t(plane) * size_t(taps) + size_t(row % taps)) * w;
    };
    int next = 0; // the next source row to scale
    for (int y = 0; y < p.dstH; ++y) {
        const int top = p.v.pos[size_t(y)];
        next = std::max(next, top);
        const int bottom = std::min(top + taps, p.srcH); // rows past the picture carry no weight
        for (; next < bottom; ++next) {
            const uint8_t* row = src + ptrdiff_t(next) * srcStride;
#if VM_HAVE_AVX2_PATH
            if (p.avx2) {
                ToYuvAvx2(yuv.get(), yuv.get() + line, yuv.get() + 2 * line, row, p.srcW, p.in);
            } else
#endif
            {
                ToYuv(yuv.get(), yuv.get() + line, yuv.get() + 2 * line, row, p.srcW, p.in);
            }
            int16_t* out[3] = {scaled(0, next), scaled(1, next), scaled(2, next)};
            HScale(out, planes, p.h, p.dstW, p.avx2);
        }
        const RowMode mode = p.modes[size_t(y)];
        const int32_t yStart = mode == RowMode::kTaps ? 1 << 9 : 0;
        const int32_t cStart = yStart - (128 << 19);
        std::fill_n(sums.get(), w, yStart);
        std::fill_n(sums.get() + w, 2 * w, cStart);
        for (int j = 0; j < taps; ++j) {
            const int row = std::min(top + j, p.srcH - 1);
            const int32_t c = mode == RowMode::kOne ? 4096 : p.v.coef[size_t(y) * size_t(taps) + size_t(j)];
            if (c != 0) {
                Accumulate(sums.get(), scaled(0, row), scaled(1, row), scaled(2, row), c, p.dstW);
            }
        }
        uint8_t* out = dst + ptrdiff_t(y) * dstStride;
        if (rgb) {
            WriteRow<true>(out, sums.get(), p.dstW, p.k);
        } else {
            WriteRow<false>(out, sums.get(), p.dstW, p.k);
        }
    }
    return true;
}

} // namespace

namespace imaging {

ResampleResult ResampleRgb24(const uint8_t* src, ptrdiff_t srcStride, int srcW, int srcH, uint8_t* dst,
                             ptrdiff_t dstStride, int dstW, int dstH, bool swapRedBlue,
                             swsmatch::Kernel kernel) {
    if (src == nullptr || dst == nullptr || !swsmatch::LibraryMatches()) {
        return ResampleResult::kNotCovered;
    }
    try {
        const std::shared_ptr<const Plan> plan = CachedPlan(srcW, srcH, dstW, dstH, kernel);
        if (!plan) {
            return ResampleResult::kNotCovered;
        }
        return Resample(*plan, src, srcStride, dst, dstStride, swapRedBlue) ? ResampleResult::kDone
                                                                            : ResampleResult::kNoMemory;
    } catch (...) { // only memory can run out above
        return ResampleResult::kNoMemory;
    }
}

} // namespace imaging
