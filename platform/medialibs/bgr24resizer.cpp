#include "medialibs/bgr24resizer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mpegcore {

void Bgr24Resizer::Build(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH) {
    auto axis = [](uint32_t from, uint32_t to, std::vector<uint32_t>& index, std::vector<uint16_t>& weight) {
        index.resize(to);
        weight.resize(to);
        for (uint32_t i = 0; i < to; ++i) {
            double f = (i + 0.5) * from / to - 0.5;
            f = std::clamp(f, 0.0, static_cast<double>(from - 1));
            uint32_t i0 = static_cast<uint32_t>(f);
            if (i0 >= from - 1) {
                i0 = from > 1 ? from - 2 : 0;
                f = from > 1 ? from - 1 : 0;
            }
            index[i] = i0;
            weight[i] = static_cast<uint16_t>((f - i0) * 256 + 0.5);
        }
    };
    axis(srcW, dstW, m_x, m_wx);
    axis(srcH, dstH, m_y, m_wy);
    m_srcW = srcW;
    m_srcH = srcH;
    m_dstW = dstW;
    m_dstH = dstH;
    m_rows.assign(static_cast<size_t>(srcH) * dstW * 3 + 4, 0);
    // Per output pixel the weights of its two source pixels, as eight 16-bit lanes: v v v w w w 0 0.
    m_hw.assign(static_cast<size_t>(dstW) * 8, 0);
    for (uint32_t x = 0; x < dstW; ++x) {
        for (int c = 0; c < 3; ++c) {
            m_hw[x * 8 + c] = static_cast<uint16_t>(256 - m_wx[x]);
            m_hw[x * 8 + 3 + c] = m_wx[x];
        }
    }
    // Only the source rows some output row blends are resized across.
    m_need.assign(srcH, 0);
    for (uint32_t y = 0; y < dstH; ++y) {
        m_need[m_y[y]] = 1;
        if (m_y[y] + 1 < srcH)
            m_need[m_y[y] + 1] = 1;
    }
}

void Bgr24Resizer::Resize(const uint8_t* src, uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH,
                          uint8_t* dst, uint32_t dstStride) {
    if (srcW != m_srcW || srcH != m_srcH || dstW != m_dstW || dstH != m_dstH)
        Build(srcW, srcH, dstW, dstH);
    const size_t srcStride = ((3 * static_cast<size_t>(srcW) + 3) / 4) * 4;
    const uint32_t nextX = srcW > 1 ? 3 : 0;
    const size_t rowBytes = static_cast<size_t>(dstW) * 3;
    const uint8_t* const srcEnd = src + srcStride * srcH;
    // At the same height every output row is its source row resized across (the blend down would
    // copy it): the rows go straight into dst. The vector steps store a byte past the pixel they
    // write, so there the last pixel of a row is left to the plain loop.
    const bool direct = srcH == dstH;
    const uint32_t vectorEnd = direct && dstW > 0 ? dstW - 1 : dstW;
    // Across: every source row to the new width.
    for (uint32_t y = 0; y < srcH; ++y) {
        if (!m_need[y])
            continue;
        const uint8_t* row = src + y * srcStride;
        uint8_t* out = direct ? dst + static_cast<size_t>(y) * dstStride : m_rows.data() + y * rowBytes;
        uint32_t x = 0;
#if defined(__SSE2__)
        // A pixel pair per step: both source pixels in 16-bit lanes, weighted, summed, stored as 4
        // bytes (the fourth is the next pixel's, written again by the next step; the row buffer has
        // room after its last row). Loads read 8 bytes, so the end of the picture is left to the plain
        // loop below.
        if (nextX == 3) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i half = _mm_set1_epi16(128);
            const uint32_t* xs = m_x.data();
            const uint16_t* hw = m_hw.data();
            // Two pixels a step while both loads stay inside the picture.
            for (; x + 1 < vectorEnd && row + xs[x + 1] * 3 + 8 <= srcEnd; x += 2) {
                const __m128i pa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + xs[x] * 3));
                const __m128i pb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + xs[x + 1] * 3));
                const __m128i ma =
                    _mm_mullo_epi16(_mm_unpacklo_epi8(pa, zero),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(hw + x * 8)));
                const __m128i mb =
                    _mm_mullo_epi16(_mm_unpacklo_epi8(pb, zero),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(hw + x * 8 + 8)));
                const __m128i sa =
                    _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(ma, _mm_srli_si128(ma, 6)), half), 8);
                const __m128i sb =
                    _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(mb, _mm_srli_si128(mb, 6)), half), 8);
                const __m128i packed = _mm_packus_epi16(sa, sb); // a's bytes at 0..2, b's at 8..10
                const int32_t a = _mm_cvtsi128_si32(packed);
                const int32_t b = _mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
                std::memcpy(out + x * 3, &a, 4);
                std::memcpy(out + x * 3 + 3, &b, 4);
            }
            for (; x < vectorEnd && row + m_x[x] * 3 + 8 <= srcEnd; ++x) {
                const __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + m_x[x] * 3));
                const __m128i wt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&m_hw[x * 8]));
                const __m128i m = _mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), wt);
                __m128i sum = _mm_add_epi16(m, _mm_srli_si128(m, 6));
                sum = _mm_srli_epi16(_mm_add_epi16(sum, half), 8);
                const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(sum, sum));
                std::memcpy(out + x * 3, &bytes, 4);
            }
        }
#endif
        for (; x < dstW; ++x) {
            const uint8_t* p = row + m_x[x] * 3;
            const uint32_t w = m_wx[x];
            const uint32_t v = 256 - w;
            out[x * 3] = static_cast<uint8_t>((p[0] * v + p[nextX] * w + 128) >> 8);
            out[x * 3 + 1] = static_cast<uint8_t>((p[1] * v + p[nextX + 1] * w + 128) >> 8);
            out[x * 3 + 2] = static_cast<uint8_t>((p[2] * v + p[nextX + 2] * w + 128) >> 8);
        }
    }
    // Down: pairs of those rows to the new height.
    for (uint32_t y = 0; y < dstH && !direct; ++y) {
        const uint8_t* a = m_rows.data() + m_y[y] * rowBytes;
        const uint8_t* b = m_y[y] + 1 < srcH ? a + rowBytes : a;
        const uint16_t w = m_wy[y];
        uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(w));
        const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - w));
        const __m128i half = _mm_set1_epi16(128);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= rowBytes; i += 16) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, zero), wa),
                                       _mm_mullo_epi16(_mm_unpacklo_epi8(vb, zero), wb));
            __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, zero), wa),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(vb, zero), wb));
            lo = _mm_srli_epi16(_mm_add_epi16(lo, half), 8);
            hi = _mm_srli_epi16(_mm_add_epi16(hi, half), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
        }
#endif
        for (; i < rowBytes; ++i)
            out[i] = static_cast<uint8_t>((a[i] * (256 - w) + b[i] * w + 128) >> 8);
    }
}

} // namespace mpegcore
