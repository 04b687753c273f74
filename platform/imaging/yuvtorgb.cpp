#include "imaging/yuvtorgb.h"

#include "imaging/swsmatch.h"

#include "ffglue/ffglue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/cpu.h>
#include <libswscale/swscale.h>
}

namespace {

using imaging::swsmatch::Coefficients;
using imaging::swsmatch::Filter;
using imaging::swsmatch::kCentre;
using imaging::swsmatch::Kernel;

// ---------------------------------------------------------------------------------------------------
// The plan for one picture size and format.

// How an output row combines its chroma rows (the routine libswscale picks row by row).
enum class RowMode : uint8_t {
    kFirst, // one row, or two with the second weighted below one half: the first row alone
    kPair,  // two rows, the second weighted one half or more: their plain average
    kTaps,  // the weighted sum of all taps
};

struct Plan {
    int width = 0, height = 0, chromaW = 0, chromaH = 0;
    bool hIdentity = false; // full-width chroma: samples pass through
    Filter h;               // chroma, horizontal (chromaW -> width)
    Filter v;               // chroma, vertical (chromaH -> height)
    std::vector<RowMode> modes;
    // The stretch [evenBegin, evenEnd) of output samples (both even) where the horizontal filter
    // repeats with period two: sample 2k reads from k + evenPos with evenCoef, 2k + 1 from
    // k + oddPos with oddCoef. Four taps only; empty otherwise.
    int evenBegin = 0, evenEnd = 0, evenPos = 0, oddPos = 0;
    int16_t evenCoef[4] = {}, oddCoef[4] = {};
    Coefficients k;
    bool rgbOrder = false;
};

bool SameTaps(const Filter& f, size_t a, size_t b) {
    return std::equal(f.coef.begin() + ptrdiff_t(a * size_t(f.size)),
                      f.coef.begin() + ptrdiff_t((a + 1) * size_t(f.size)),
                      f.coef.begin() + ptrdiff_t(b * size_t(f.size)));
}

void FindPeriodicStretch(Plan& plan) {
    const Filter& f = plan.h;
    const int w = plan.width;
    if (f.size != 4 || w < 8) {
        return;
    }
    const int m = (w / 2) & ~1;
    const int evenPos = f.pos[size_t(m)] - m / 2;
    const int oddPos = f.pos[size_t(m) + 1] - m / 2;
    auto matches = [&](int x) {
        const size_t model = size_t(m) + size_t(x & 1);
        return SameTaps(f, size_t(x), model) && f.pos[size_t(x)] == x / 2 + ((x & 1) ? oddPos : evenPos);
    };
    int begin = m, end = m;
    while (begin > 0 && matches(begin - 1)) {
        --begin;
    }
    while (end < w && matches(end)) {
        ++end;
    }
    begin = (begin + 1) & ~1;
    end &= ~1;
    if (end - begin < 8) {
        return;
    }
    plan.evenBegin = begin;
    plan.evenEnd = end;
    plan.evenPos = evenPos;
    plan.oddPos = oddPos;
    std::copy_n(&f.coef[size_t(m) * 4], 4, plan.evenCoef);
    std::copy_n(&f.coef[(size_t(m) + 1) * 4], 4, plan.oddCoef);
}

// Builds the plan; false when the case is not the one the arithmetic covers.
bool MakePlan(Plan& plan, AVPixelFormat format, int width, int height, bool fullRange, bool rgbOrder) {
    int shiftX = 0, shiftY = 0;
    switch (format) {
    case AV_PIX_FMT_YUV420P:
        shiftX = shiftY = 1;
        break;
    case AV_PIX_FMT_YUV422P:
        shiftX = 1;
        break;
    case AV_PIX_FMT_YUV444P:
        break;
    default:
        return false;
    }
    if (width <= 0 || height <= 0 || width > (1 << 14) || height > (1 << 14)) {
        return false;
    }
    plan.width = width;
    plan.height = height;
    plan.chromaW = -((-width) >> shiftX);
    plan.chromaH = -((-height) >> shiftY);
    plan.rgbOrder = rgbOrder;
    // Chroma samples sit at the centre of their luma samples: 128/256 of a sample on both grids.
    // Luma is never scaled: check that libswscale's luma filters pass it through.
    Filter lumaH, lumaV;
    const int64_t lumXInc = ((int64_t(width) << 16) + (width >> 1)) / width;
    const int64_t lumYInc = ((int64_t(height) << 16) + (height >> 1)) / height;
    using imaging::swsmatch::BuildFilter;
    using imaging::swsmatch::IsIdentity;
    // Filters of 16 taps or more are not taken: the row loops keep at most 16 chroma rows.
    if (!BuildFilter(lumaH, Kernel::kBicubic, lumXInc, width, width, 4, 1 << 14, kCentre, kCentre, 16) ||
        !IsIdentity(lumaH, 1 << 14) ||
        !BuildFilter(lumaV, Kernel::kBicubic, lumYInc, height, height, 2, 1 << 12, kCentre, kCentre, 16) ||
        lumaV.size != 1 || !IsIdentity(lumaV, 1 << 12)) {
        return false;
    }
    const int64_t chrXInc = ((int64_t(plan.chromaW) << 16) + (width >> 1)) / width;
    const int64_t chrYInc = ((int64_t(plan.chromaH) << 16) + (height >> 1)) / height;
    if (!BuildFilter(plan.h, Kernel::kBicubic, chrXInc, plan.chromaW, width, 4, 1 << 14, kCentre, kCentre,
                     16) ||
        !BuildFilter(plan.v, Kernel::kBicubic, chrYInc, plan.chromaH, height, 2, 1 << 12, kCentre, kCentre,
                     16)) {
        return false;
    }
    plan.hIdentity = plan.chromaW == width && IsIdentity(plan.h, 1 << 14);
    // Rows are made in order with a small ring of chroma rows: the first chroma row an output row
    // reads may not go back.
    if (!imaging::swsmatch::RisesMonotonically(plan.v, height)) {
        return false;
    }
    plan.modes.resize(size_t(height));
    for (int y = 0; y < height; ++y) {
        RowMode mode = RowMode::kTaps;
        if (plan.v.size == 1) {
            mode = RowMode::kFirst;
        } else if (plan.v.size == 2) {
            const int c0 = plan.v.coef[size_t(y) * 2], c1 = plan.v.coef[size_t(y) * 2 + 1];
            if (c0 + c1 == 4096 && unsigned(c1) <= 4096u) {
                mode = c1 < 2048 ? RowMode::kFirst : RowMode::kPair;
            }
        }
        plan.modes[size_t(y)] = mode;
    }
    FindPeriodicStretch(plan);
    plan.k = imaging::swsmatch::MakeCoefficients(sws_getCoefficients(SWS_CS_ITU601), fullRange);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// The row kernels. Intermediate chroma samples are 15-bit (8-bit sample << 7 after filtering, capped
// at 32767 as libswscale caps them); the final sums wrap and clip in 32 bits exactly as libswscale's.

int16_t Cap15(int32_t v) {
    return int16_t(std::min(v >> 7, 32767));
}

// One chroma row scaled horizontally; `src` holds the row with at least f.size readable samples
// behind its end.
VM_SWS_HOT void HScaleGeneric(int16_t* out, const uint8_t* src, const Filter& f, int begin, int end) {
    const int size = f.size;
    const int32_t* pos = f.pos.data();
    const int16_t* coef = f.coef.data();
    for (int x = begin; x < end; ++x) {
        const uint8_t* s = src + pos[x];
        const int16_t* c = coef + size_t(x) * size_t(size);
        int32_t sum = 0;
        for (int j = 0; j < size; ++j) {
            sum += int32_t(s[j]) * c[j];
        }
        out[x] = Cap15(sum);
    }
}

VM_SWS_HOT void HScalePeriodic(int16_t* __restrict out, const uint8_t* __restrict src, const Plan& p,
                               int from) {
    const int e0 = p.evenCoef[0], e1 = p.evenCoef[1], e2 = p.evenCoef[2], e3 = p.evenCoef[3];
    const int o0 = p.oddCoef[0], o1 = p.oddCoef[1], o2 = p.oddCoef[2], o3 = p.oddCoef[3];
    const uint8_t* se = src + p.evenPos;
    const uint8_t* so = src + p.oddPos;
    const int kEnd = p.evenEnd / 2;
    for (int k = from; k < kEnd; ++k) {
        const int32_t even = se[k] * e0 + se[k + 1] * e1 + se[k + 2] * e2 + se[k + 3] * e3;
        const int32_t odd = so[k] * o0 + so[k + 1] * o1 + so[k + 2] * o2 + so[k + 3] * o3;
        out[2 * k] = int16_t(std::min(even >> 7, 32767));
        out[2 * k + 1] = int16_t(std::min(odd >> 7, 32767));
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i TapPair(int16_t a, int16_t b) {
    return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16));
}

// Sixteen sums of four taps, sample i from s[i..i+3], as HScalePeriodic makes them: 16-bit results
// in order.
__attribute__((target("avx2"))) inline __m256i SixteenSums(const uint8_t* s, __m256i c01, __m256i c23) {
    const __m256i a0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    const __m256i a1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1)));
    const __m256i a2 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2)));
    const __m256i a3 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3)));
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a0, a1), c01),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(a2, a3), c23));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a0, a1), c01),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(a2, a3), c23));
    // Capped, then cut to their low 16 bits (the unsigned pack keeps values below 65536 as they are).
    const __m256i cap = _mm256_set1_epi32(32767), low = _mm256_set1_epi32(0xFFFF);
    const __m256i l = _mm256_and_si256(_mm256_min_epi32(_mm256_srai_epi32(lo, 7), cap), low);
    const __m256i h = _mm256_and_si256(_mm256_min_epi32(_mm256_srai_epi32(hi, 7), cap), low);
    return _mm256_packus_epi32(l, h);
}

// The periodic stretch sixteen pairs of samples a step: the same 32-bit sums (16-bit products added in
// pairs), the same cap and the same truncation to 16 bits. Returns where it stopped, in pairs.
__attribute__((target("avx2"))) int HScalePeriodicAvx2(int16_t* __restrict out, const uint8_t* __restrict src,
                                                       const Plan& p) {
    const __m256i e01 = TapPair(p.evenCoef[0], p.evenCoef[1]), e23 = TapPair(p.evenCoef[2], p.evenCoef[3]);
    const __m256i o01 = TapPair(p.oddCoef[0], p.oddCoef[1]), o23 = TapPair(p.oddCoef[2], p.oddCoef[3]);
    const uint8_t* se = src + p.evenPos;
    const uint8_t* so = src + p.oddPos;
    const int kEnd = p.evenEnd / 2;
    int k = p.evenBegin / 2;
    for (; k + 16 <= kEnd; k += 16) {
        const __m256i even = SixteenSums(se + k, e01, e23);
        const __m256i odd = SixteenSums(so + k, o01, o23);
        const __m256i l = _mm256_unpacklo_epi16(even, odd);
        const __m256i h = _mm256_unpackhi_epi16(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k), _mm256_permute2x128_si256(l, h, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 16),
                            _mm256_permute2x128_si256(l, h, 0x31));
    }
    return k;
}
#endif

VM_SWS_HOT void HScaleIdentity(int16_t* __restrict out, const uint8_t* __restrict src, int w) {
    for (int x = 0; x < w; ++x) {
        out[x] = int16_t(src[x] << 7);
    }
}

void HScale(int16_t* out, const uint8_t* src, const Plan& p) {
    if (p.hIdentity) {
        HScaleIdentity(out, src, p.width);
        return;
    }
    if (p.evenEnd > p.evenBegin) {
        HScaleGeneric(out, src, p.h, 0, p.evenBegin);
        int from = p.evenBegin / 2;
#if defined(__x86_64__)
        if (ffglue::CpuHasAvx2())
            from = HScalePeriodicAvx2(out, src, p);
#endif
        HScalePeriodic(out, src, p, from);
        HScaleGeneric(out, src, p.h, p.evenEnd, p.width);
        return;
    }
    HScaleGeneric(out, src, p.h, 0, p.width);
}

// The generic vertical chroma filter (any tap count): libswscale's U and V sums for one row.
VM_SWS_HOT void ChromaTaps(int32_t* __restrict u, int32_t* __restrict v, const int16_t* const* uRows,
                           const int16_t* const* vRows, const int16_t* coef, int taps, int w) {
    constexpr int32_t kStart = (1 << 9) - (128 << 19);
    for (int x = 0; x < w; ++x) {
        u[x] = kStart;
        v[x] = kStart;
    }
    for (int j = 0; j < taps; ++j) {
        const int32_t c = coef[j];
        const int16_t* __restrict ur = uRows[j];
        const int16_t* __restrict vr = vRows[j];
        for (int x = 0; x < w; ++x) {
            u[x] += ur[x] * c;
            v[x] += vr[x] * c;
        }
    }
    for (int x = 0; x < w; ++x) {
        u[x] >>= 10;
        v[x] >>= 10;
    }
}

// What one output row reads: its luma row, its chroma rows (already scaled horizontally) and their
// weights, or the chroma sums made beforehand (RowMode::kTaps with other than four taps).
struct RowInputs {
    const uint8_t* luma;
    const int16_t* u[4];
    const int16_t* v[4];
    int32_t c[4];
    const int32_t* uSums;
    const int32_t* vSums;
};

enum class Chroma { kFirst, kPair, kFourTaps, kSums };

// One output row: the vertical chroma filter of the routine libswscale picks for the row, then its
// 30-bit colour conversion with the same wrap-around sums. Clipping all three channels whenever one
// is out of range equals clipping each: an in-range value is left alone by the clip.
template <Chroma kChroma, bool kRgb>
VM_SWS_HOT void WriteRow(uint8_t* __restrict out, const RowInputs& in, int w, Coefficients k, int from = 0) {
    const uint8_t* __restrict luma = in.luma;
    const int16_t* __restrict u0 = in.u[0];
    const int16_t* __restrict u1 = in.u[1];
    const int16_t* __restrict u2 = in.u[2];
    const int16_t* __restrict u3 = in.u[3];
    const int16_t* __restrict v0 = in.v[0];
    const int16_t* __restrict v1 = in.v[1];
    const int16_t* __restrict v2 = in.v[2];
    const int16_t* __restrict v3 = in.v[3];
    const int32_t* __restrict uSums = in.uSums;
    const int32_t* __restrict vSums = in.vSums;
    const int32_t c0 = in.c[0], c1 = in.c[1], c2 = in.c[2], c3 = in.c[3];
    for (int x = from; x < w; ++x) {
        int32_t u, v;
        if constexpr (kChroma == Chroma::kFirst) {
            u = (u0[x] - (128 << 7)) * 4;
            v = (v0[x] - (128 << 7)) * 4;
        } else if constexpr (kChroma == Chroma::kPair) {
            u = (u0[x] + u1[x] - (128 << 8)) * 2;
            v = (v0[x] + v1[x] - (128 << 8)) * 2;
        } else if constexpr (kChroma == Chroma::kFourTaps) {
            constexpr int32_t kStart = (1 << 9) - (128 << 19);
            u = (kStart + u0[x] * c0 + u1[x] * c1 + u2[x] * c2 + u3[x] * c3) >> 10;
            v = (kStart + v0[x] * c0 + v1[x] * c1 + v2[x] * c2 + v3[x] * c3) >> 10;
        } else {
            u = uSums[x];
            v = vSums[x];
        }
        imaging::swsmatch::WritePixel<kRgb>(out + 3 * x, int32_t(luma[x]) * 512, u, v, k);
    }
}

#if defined(__x86_64__)
// The same row eight pixels a step with AVX2: the same 32-bit sums, wrapping the same way (the
// multiplications keep the low 32 bits), the same clips. Returns the pixels it wrote: whole steps
// that end before the row does, since each step stores 12 bytes and then 12 more.
__attribute__((target("avx2"))) inline __m256i Chroma16(const int16_t* p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The vertical four-tap chroma filter of eight samples: two rows at a time multiplied and added in
// pairs (the coefficients fit in 16 bits), the same integer sum in another grouping.
__attribute__((target("avx2"))) inline __m256i TwoTaps(const int16_t* a, const int16_t* b, __m256i pair) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return _mm256_madd_epi16(_mm256_set_m128i(_mm_unpackhi_epi16(x, y), _mm_unpacklo_epi16(x, y)), pair);
}

__attribute__((target("avx2"))) inline __m256i FourTaps(const int16_t* const* rows, int x, __m256i c01,
                                                        __m256i c23) {
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_set1_epi32((1 << 9) - (128 << 19)), TwoTaps(rows[0] + x, rows[1] + x, c01)),
        TwoTaps(rows[2] + x, rows[3] + x, c23));
    return _mm256_srai_epi32(sum, 10);
}

// The 30-bit clip, and the channel's 8 bits.
__attribute__((target("avx2"))) inline __m256i Clip30(__m256i c) {
    return _mm256_srli_epi32(
        _mm256_min_epi32(_mm256_max_epi32(c, _mm256_setzero_si256()), _mm256_set1_epi32((1 << 30) - 1)), 22);
}

template <Chroma kChroma, bool kRgb>
__attribute__((target("avx2"))) int WriteRowAvx2(uint8_t* __restrict out, const RowInputs& in, int w,
                                                 const Coefficients& k) {
    const __m256i yOffset = _mm256_set1_epi32(k.yOffset), yCoeff = _mm256_set1_epi32(k.yCoeff);
    const __m256i round = _mm256_set1_epi32(1 << 21);
    const __m256i v2r = _mm256_set1_epi32(k.v2r), v2g = _mm256_set1_epi32(k.v2g);
    const __m256i u2g = _mm256_set1_epi32(k.u2g), u2b = _mm256_set1_epi32(k.u2b);
    const auto pairOf = [](int32_t lo, int32_t hi) {
        return int32_t(uint32_t(uint16_t(lo)) | (uint32_t(hi) << 16));
    };
    const __m256i c01 = _mm256_set1_epi32(pairOf(in.c[0], in.c[1]));
    const __m256i c23 = _mm256_set1_epi32(pairOf(in.c[2], in.c[3]));
    const __m256i half = _mm256_set1_epi32(128 << 7), whole = _mm256_set1_epi32(128 << 8);
    // The three bytes of each 32-bit pixel, packed to the front of each 128-bit half.
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= w - 3; x += 8) {
        __m256i u, v;
        if constexpr (kChroma == Chroma::kFirst) {
            u = _mm256_slli_epi32(_mm256_sub_epi32(Chroma16(in.u[0] + x), half), 2);
            v = _mm256_slli_epi32(_mm256_sub_epi32(Chroma16(in.v[0] + x), half), 2);
        } else if constexpr (kChroma == Chroma::kPair) {
            u = _mm256_slli_epi32(
                _mm256_sub_epi32(_mm256_add_epi32(Chroma16(in.u[0] + x), Chroma16(in.u[1] + x)), whole), 1);
            v = _mm256_slli_epi32(
                _mm256_sub_epi32(_mm256_add_epi32(Chroma16(in.v[0] + x), Chroma16(in.v[1] + x)), whole), 1);
        } else if constexpr (kChroma == Chroma::kFourTaps) {
            u = FourTaps(in.u, x, c01, c23);
            v = FourTaps(in.v, x, c01, c23);
        } else {
            u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.uSums + x));
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.vSums + x));
        }
        const __m256i luma = _mm256_slli_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.luma + x))), 9);
        const __m256i yy =
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(luma, yOffset), yCoeff), round);
        const __m256i r = Clip30(_mm256_add_epi32(yy, _mm256_mullo_epi32(v, v2r)));
        const __m256i g = Clip30(
            _mm256_add_epi32(_mm256_add_epi32(yy, _mm256_mullo_epi32(v, v2g)), _mm256_mullo_epi32(u, u2g)));
        const __m256i b = Clip30(_mm256_add_epi32(yy, _mm256_mullo_epi32(u, u2b)));
        const __m256i first = kRgb ? r : b, third = kRgb ? b : r;
        const __m256i pixels = _mm256_shuffle_epi8(
            _mm256_or_si256(_mm256_or_si256(first, _mm256_slli_epi32(g, 8)), _mm256_slli_epi32(third, 16)),
            pack);
        // Each half holds 12 bytes and 4 of zeros: 16 bytes stored, the zeros overwritten next.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm256_castsi256_si128(pixels));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 12), _mm256_extracti128_si256(pixels, 1));
    }
    return x;
}

#endif

template <Chroma kChroma, bool kRgb>
void WriteRowFast(uint8_t* out, const RowInputs& in, int w, Coefficients k) {
    int done = 0;
#if defined(__x86_64__)
    // Four taps are multiplied in 16-bit pairs: coefficients beyond 16 bits take the plain loop.
    const auto fits = [](int32_t c) { return c >= INT16_MIN && c <= INT16_MAX; };
    if (ffglue::CpuHasAvx2() &&
        (kChroma != Chroma::kFourTaps || (fits(in.c[0]) && fits(in.c[1]) && fits(in.c[2]) && fits(in.c[3]))))
        done = WriteRowAvx2<kChroma, kRgb>(out, in, w, k);
#endif
    WriteRow<kChroma, kRgb>(out, in, w, k, done);
}

template <bool kRgb>
void WriteRowAs(Chroma chroma, uint8_t* out, const RowInputs& in, int w, Coefficients k) {
    switch (chroma) {
    case Chroma::kFirst:
        WriteRowFast<Chroma::kFirst, kRgb>(out, in, w, k);
        break;
    case Chroma::kPair:
        WriteRowFast<Chroma::kPair, kRgb>(out, in, w, k);
        break;
    case Chroma::kFourTaps:
        WriteRowFast<Chroma::kFourTaps, kRgb>(out, in, w, k);
        break;
    case Chroma::kSums:
        WriteRowFast<Chroma::kSums, kRgb>(out, in, w, k);
        break;
    }
}

// The plan of the last picture: a slideshow or a folder of camera pictures repeats one size.
std::shared_ptr<const Plan> CachedPlan(AVPixelFormat format, int width, int height, bool fullRange,
                                       bool rgbOrder) {
    struct Cache {
        std::mutex mutex;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        bool fullRange = false;
        std::shared_ptr<const Plan> plan;
    };
    static Cache* const cache = new Cache; // never destroyed: a late caller may still find it
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        const std::shared_ptr<const Plan>& last = cache->plan;
        if (last && cache->format == format && cache->fullRange == fullRange && last->width == width &&
            last->height == height && last->rgbOrder == rgbOrder) {
            return last;
        }
    }
    auto plan = std::make_shared<Plan>();
    if (!MakePlan(*plan, format, width, height, fullRange, rgbOrder) || plan->v.size > 16) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->format = format;
    cache->fullRange = fullRange;
    cache->plan = plan;
    return plan;
}

struct Source {
    const uint8_t* planes[3];
    ptrdiff_t strides[3];
};

// Makes the output rows [first, last) with its own working memory.
bool ConvertRows(const Plan& p, const Source& src, uint8_t* dst, ptrdiff_t dstStride, int first, int last) {
    const size_t w = size_t(p.width);
    const int taps = p.v.size;
    // A ring of scaled chroma rows: the rows an output row reads are consecutive and never go back.
    const int ring = taps;
    const size_t padded = size_t(p.chromaW) + 16;
    std::unique_ptr<int16_t[]> rows(new (std::nothrow) int16_t[size_t(2 * ring) * w]);
    std::unique_ptr<int32_t[]> sums(new (std::nothrow) int32_t[2 * w]);
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[padded]);
    if (!rows || !sums || !line) {
        return false;
    }
    std::memset(line.get(), 0, padded);
    auto uRow = [&](int c) { return rows.get() + size_t(c % ring) * w; };
    auto vRow = [&](int c) { return rows.get() + size_t(ring + c % ring) * w; };
    auto scale = [&](int plane, int c, int16_t* out) {
        const uint8_t* in = src.planes[plane] + ptrdiff_t(c) * src.strides[plane];
        if (p.hIdentity) {
            HScale(out, in, p);
            return;
        }
        std::memcpy(line.get(), in, size_t(p.chromaW));
        HScale(out, line.get(), p);
    };
    int next = p.v.pos[size_t(first)]; // the next chroma row to scale
    const int16_t* uRows[16];
    const int16_t* vRows[16];
    for (int y = first; y < last; ++y) {
        const int top = p.v.pos[size_t(y)];
        next = std::max(next, top);
        const int bottom = std::min(top + taps, p.chromaH); // rows past the picture carry no weight
        for (; next < bottom; ++next) {
            scale(1, next, uRow(next));
            scale(2, next, vRow(next));
        }
        for (int j = 0; j < taps; ++j) {
            const int c = std::min(top + j, p.chromaH - 1);
            uRows[j] = uRow(c);
            vRows[j] = vRow(c);
        }
        RowInputs in{};
        in.luma = src.planes[0] + ptrdiff_t(y) * src.strides[0];
        for (int j = 0; j < std::min(taps, 4); ++j) {
            in.u[j] = uRows[j];
            in.v[j] = vRows[j];
            in.c[j] = p.v.coef[size_t(y) * size_t(taps) + size_t(j)];
        }
        Chroma chroma = Chroma::kFirst;
        switch (p.modes[size_t(y)]) {
        case RowMode::kFirst:
            break;
        case RowMode::kPair:
            chroma = Chroma::kPair;
            break;
        case RowMode::kTaps:
            if (taps == 4) {
                chroma = Chroma::kFourTaps;
            } else {
                chroma = Chroma::kSums;
                ChromaTaps(sums.get(), sums.get() + w, uRows, vRows, &p.v.coef[size_t(y) * size_t(taps)],
                           taps, p.width);
                in.uSums = sums.get();
                in.vSums = sums.get() + w;
            }
            break;
        }
        uint8_t* out = dst + ptrdiff_t(y) * dstStride;
        if (p.rgbOrder) {
            WriteRowAs<true>(chroma, out, in, p.width, p.k);
        } else {
            WriteRowAs<false>(chroma, out, in, p.width, p.k);
        }
    }
    return true;
}

} // namespace

namespace imaging {

bool YuvToRgbLibraryMatches() {
    return swsmatch::LibraryMatches();
}

YuvToRgbResult YuvToRgb24(AVPixelFormat format, const uint8_t* const planes[3], const int strides[3],
                          int width, int height, bool fullRange, bool rgbOrder, uint8_t* dst,
                          ptrdiff_t dstStride, int threads) {
    if (!YuvToRgbLibraryMatches()) {
        return YuvToRgbResult::kNotCovered;
    }
    try {
        const std::shared_ptr<const Plan> cached = CachedPlan(format, width, height, fullRange, rgbOrder);
        if (!cached) {
            return YuvToRgbResult::kNotCovered;
        }
        const Plan& plan = *cached;
        const Source src{{planes[0], planes[1], planes[2]}, {strides[0], strides[1], strides[2]}};
        const int parts = std::clamp(threads, 1, std::max(1, height / 16));
        std::vector<std::thread> helpers;
        helpers.reserve(size_t(parts)); // nothing below may throw once a thread runs
        std::vector<char> ok(size_t(parts), 0);
        auto bounds = [&](int part) { return int(int64_t(height) * part / parts); };
        for (int part = 1; part < parts; ++part) {
            auto work = [&, part] {
                ok[size_t(part)] = ConvertRows(plan, src, dst, dstStride, bounds(part), bounds(part + 1));
            };
            try {
                helpers.emplace_back(work);
            } catch (...) {
                work(); // no thread to be had (system error or memory): this one does the share
            }
        }
        ok[0] = ConvertRows(plan, src, dst, dstStride, 0, bounds(1));
        for (std::thread& t : helpers) {
            t.join();
        }
        const bool done = std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
        return done ? YuvToRgbResult::kDone : YuvToRgbResult::kNoMemory;
    } catch (...) { // only memory can run out above
        return YuvToRgbResult::kNoMemory;
    }
}

} // namespace imaging
