// BGR24 -> YUV 4:2:0 without scaling, repeating libswscale 6.7's own routine for it on x86-64 byte
// for byte: the first two rows and the rows after the last full pair of the middle through its plain
// formula (one 15-bit shift), the middle row pairs through its vector arithmetic (two partial sums
// shifted by 8, added, shifted by 7; chroma from the rounded average of the 2x2 block). With SSSE3
// eight pixels a step, twice the original's width, and stored through the cache.
#include "ffglue/ffglue.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/cpu.h>
#include <libswscale/swscale.h>
}

namespace ffglue {

namespace {

constexpr int32_t kRy = kSwsRgbToYuv.ry, kGy = kSwsRgbToYuv.gy, kBy = kSwsRgbToYuv.by;
constexpr int32_t kRu = kSwsRgbToYuv.ru, kGu = kSwsRgbToYuv.gu, kBu = kSwsRgbToYuv.bu;
constexpr int32_t kRv = kSwsRgbToYuv.rv, kGv = kSwsRgbToYuv.gv, kBv = kSwsRgbToYuv.bv;

// The plain formula, for `rows` rows from `src`: luma of every pixel, chroma of the even pixels of
// the first row of each pair.
void PlainRows(const uint8_t* src, ptrdiff_t srcStride, int width, int rows, uint8_t* y, ptrdiff_t yStride,
               uint8_t* u, uint8_t* v, ptrdiff_t cStride) {
    const int chromaWidth = width >> 1;
    for (int row = 0; row < rows; ++row, src += srcStride, y += yStride) {
        for (int x = 0; x < 2 * chromaWidth; ++x) {
            const int32_t b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
            y[x] = uint8_t(((kRy * r + kGy * g + kBy * b) >> 15) + 16);
        }
        if (row % 2 == 0) {
            for (int i = 0; i < chromaWidth; ++i) {
                const int32_t b = src[6 * i], g = src[6 * i + 1], r = src[6 * i + 2];
                u[i] = uint8_t(((kRu * r + kGu * g + kBu * b) >> 15) + 128);
                v[i] = uint8_t(((kRv * r + kGv * g + kBv * b) >> 15) + 128);
            }
            u += cStride;
            v += cStride;
        }
    }
}

inline int32_t Saturate16(int32_t x) {
    return std::clamp(x, -32768, 32767);
}

// The vector routine's value: two partial sums (blue and green, red) shifted by 8 each, added with
// 16-bit saturation, shifted by 7.
inline int32_t Vector(int32_t b, int32_t g, int32_t r, int32_t kb, int32_t kg, int32_t kr) {
    return Saturate16(Saturate16((b * kb + g * kg) >> 8) + Saturate16((r * kr) >> 8)) >> 7;
}

inline uint8_t Average(uint8_t a, uint8_t b) {
    return uint8_t((a + b + 1) >> 1);
}

void VectorLuma(const uint8_t* __restrict src, uint8_t* __restrict y, int width, int x = 0) {
    for (; x < width; ++x) {
        const int32_t b = src[3 * x], g = src[3 * x + 1], r = src[3 * x + 2];
        // packuswb, then a saturating add of 16
        const int32_t value = std::clamp(Vector(b, g, r, kBy, kGy, kRy), 0, 255) + 16;
        y[x] = uint8_t(std::min(value, 255));
    }
}

void VectorChroma(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint8_t* __restrict u,
                  uint8_t* __restrict v, int chromaWidth, int i = 0) {
    for (; i < chromaWidth; ++i) {
        const uint8_t* a = row0 + 6 * i;
        const uint8_t* c = row1 + 6 * i;
        // The rows averaged first, then the two pixels, each rounding up.
        const int32_t b = Average(Average(a[0], c[0]), Average(a[3], c[3]));
        const int32_t g = Average(Average(a[1], c[1]), Average(a[4], c[4]));
        const int32_t r = Average(Average(a[2], c[2]), Average(a[5], c[5]));
        // packsswb, then a wrapping add of 128
        u[i] = uint8_t(std::clamp(Vector(b, g, r, kBu, kGu, kRu), -128, 127) + 128);
        v[i] = uint8_t(std::clamp(Vector(b, g, r, kBv, kGv, kRv), -128, 127) + 128);
    }
}

#if defined(__x86_64__)
// The same arithmetic, eight pixels (four chroma samples) a step with 128-bit registers, the way the
// library's own routine does it with 64-bit ones. Each step reads 28 bytes from its start, 4 past its
// 24: the last step of a row is left to the loops above.
__attribute__((target("ssse3"))) inline __m128i Partials(__m128i pixels, __m128i order, __m128i k) {
    return _mm_srai_epi32(_mm_madd_epi16(_mm_shuffle_epi8(pixels, order), k), 8);
}

__attribute__((target("ssse3"))) int VectorLumaSsse3(const uint8_t* __restrict src, uint8_t* __restrict y,
                                                     int width) {
    const __m128i first = _mm_setr_epi8(0, -1, 1, -1, 2, -1, -1, -1, 3, -1, 4, -1, 5, -1, -1, -1);
    const __m128i second = _mm_setr_epi8(6, -1, 7, -1, 8, -1, -1, -1, 9, -1, 10, -1, 11, -1, -1, -1);
    const __m128i k = _mm_setr_epi16(kBy, kGy, kRy, 0, kBy, kGy, kRy, 0);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i offset = _mm_set1_epi8(16);
    int x = 0;
    for (; x + 8 < width; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x + 12));
        const __m128i lo =
            _mm_madd_epi16(_mm_packs_epi32(Partials(a, first, k), Partials(a, second, k)), ones);
        const __m128i hi =
            _mm_madd_epi16(_mm_packs_epi32(Partials(b, first, k), Partials(b, second, k)), ones);
        const __m128i values = _mm_srai_epi16(_mm_packs_epi32(lo, hi), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + x),
                         _mm_adds_epu8(_mm_packus_epi16(values, values), offset));
    }
    return x;
}

__attribute__((target("ssse3"))) int VectorChromaSsse3(const uint8_t* __restrict row0,
                                                       const uint8_t* __restrict row1, uint8_t* __restrict u,
                                                       uint8_t* __restrict v, int chromaWidth) {
    const __m128i pairs = _mm_setr_epi8(0, -1, 1, -1, 2, -1, -1, -1, 6, -1, 7, -1, 8, -1, -1, -1);
    const __m128i ku = _mm_setr_epi16(kBu, kGu, kRu, 0, kBu, kGu, kRu, 0);
    const __m128i kv = _mm_setr_epi16(kBv, kGv, kRv, 0, kBv, kGv, kRv, 0);
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i offset = _mm_set1_epi8(-128);
    int i = 0;
    for (; i + 4 < chromaWidth; i += 4) {
        // The rows averaged, then each byte with the one three on (the next pixel's).
        const auto blocks = [&](int at) {
            const __m128i rows = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + at)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + at)));
            return _mm_avg_epu8(rows, _mm_srli_si128(rows, 3));
        };
        const __m128i a = blocks(6 * i), b = blocks(6 * i + 12);
        const __m128i uu =
            _mm_madd_epi16(_mm_packs_epi32(Partials(a, pairs, ku), Partials(b, pairs, ku)), ones);
        const __m128i vv =
            _mm_madd_epi16(_mm_packs_epi32(Partials(a, pairs, kv), Partials(b, pairs, kv)), ones);
        const __m128i values = _mm_srai_epi16(_mm_packs_epi32(uu, vv), 7);
        const __m128i bytes = _mm_add_epi8(_mm_packs_epi16(values, values), offset);
        const int32_t us = _mm_cvtsi128_si32(bytes), vs = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
        std::memcpy(u + i, &us, 4);
        std::memcpy(v + i, &vs, 4);
    }
    return i;
}

#endif

} // namespace

bool CpuHasAvx2() {
#if defined(__x86_64__)
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
#else
    return false;
#endif
}

bool CpuHasSsse3() {
#if defined(__x86_64__)
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return has;
#else
    return false;
#endif
}

bool SwscaleIsTheCheckedBuild(int cpuFlags) {
#if defined(__x86_64__)
    constexpr unsigned kMajor = 6, kMinor = 7;
    const unsigned version = swscale_version();
    return LIBSWSCALE_VERSION_MAJOR == kMajor && LIBSWSCALE_VERSION_MINOR == kMinor &&
           AV_VERSION_MAJOR(version) == kMajor && AV_VERSION_MINOR(version) == kMinor &&
           (av_get_cpu_flags() & cpuFlags) == cpuFlags;
#else
    (void)cpuFlags;
    return false;
#endif
}

bool Bgr24ToYuv420(const uint8_t* src, ptrdiff_t srcStride, int width, int height, uint8_t* const planes[3],
                   const int strides[3]) {
    // The vector routine works on groups of eight pixels and four chroma samples and writes whole
    // groups; other widths are left to the library.
    if (width <= 0 || height <= 0 || width % 8 != 0)
        return false;
    static const bool matches = SwscaleIsTheCheckedBuild(AV_CPU_FLAG_MMXEXT);
    if (!matches)
        return false;
    uint8_t* y = planes[0];
    uint8_t* u = planes[1];
    uint8_t* v = planes[2];
    const ptrdiff_t ys = strides[0], cs = strides[1];
    if (strides[2] != cs)
        return false;
    int rows = height;
    if (rows > 2) {
        PlainRows(src, srcStride, width, 2, y, ys, u, v, cs);
        src += 2 * srcStride;
        y += 2 * ys;
        u += cs;
        v += cs;
        rows -= 2;
    }
    int done = 0;
    for (; done < rows - 2; done += 2) {
#if defined(__x86_64__)
        if (CpuHasSsse3()) {
            VectorLuma(src, y, width, VectorLumaSsse3(src, y, width));
            VectorLuma(src + srcStride, y + ys, width, VectorLumaSsse3(src + srcStride, y + ys, width));
            VectorChroma(src, src + srcStride, u, v, width / 2,
                         VectorChromaSsse3(src, src + srcStride, u, v, width / 2));
        } else
#endif
        {
            VectorLuma(src, y, width);
            VectorLuma(src + srcStride, y + ys, width);
            VectorChroma(src, src + srcStride, u, v, width / 2);
        }
        src += 2 * srcStride;
        y += 2 * ys;
        u += cs;
        v += cs;
    }
    PlainRows(src, srcStride, width, rows - done, y, ys, u, v, cs);
    return true;
}

} // namespace ffglue
