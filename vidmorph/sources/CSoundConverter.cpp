#include "sources/CSoundConverter.h"

#include "ffglue/ffglue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
// Filter length in source samples (N - 1 = 48) and the largest table this converter builds
// (rates whose reduced ratio would need more are refused like an allocation failure).
constexpr int kFilterSpan = 48;
constexpr uint64_t kMaxTaps = uint64_t(1) << 26;

uint32_t Gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

inline int32_t Read16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

inline void Write16(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t((v >> 8) & 0xFF);
}

#if defined(__x86_64__)
// Four windows of 16-bit stereo frames summed side by side, four sums to a register: each lane adds
// the same products in the same order as the plain loop (multiply, then add: no fused step, which
// would round differently), so the sums are bit for bit the same.
__attribute__((target("avx2"))) void SumStereo16Avx2(const uint8_t* const frames[4],
                                                     const double* const coefficients[4], int64_t count,
                                                     int64_t frameBytes, double left[4], double right[4]) {
    const uint8_t *f0 = frames[0], *f1 = frames[1], *f2 = frames[2], *f3 = frames[3];
    const double *h0 = coefficients[0], *h1 = coefficients[1], *h2 = coefficients[2], *h3 = coefficients[3];
    // Reorders L0 R0 L1 R1 L2 R2 L3 R3 into L0 L1 L2 L3 R0 R1 R2 R3.
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256d l = _mm256_setzero_pd(), r = _mm256_setzero_pd();
    for (int64_t j = 0; j < count;
         ++j, f0 += frameBytes, f1 += frameBytes, f2 += frameBytes, f3 += frameBytes) {
        int32_t a, b, c, d;
        std::memcpy(&a, f0, 4);
        std::memcpy(&b, f1, 4);
        std::memcpy(&c, f2, 4);
        std::memcpy(&d, f3, 4);
        const __m128i pairs = _mm_setr_epi32(a, b, c, d);
        const __m256i wide = _mm256_permutevar8x32_epi32(_mm256_cvtepi16_epi32(pairs), order);
        const __m256d h = _mm256_setr_pd(h0[j], h1[j], h2[j], h3[j]);
        l = _mm256_add_pd(l, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(wide)), h));
        r = _mm256_add_pd(r, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(wide, 1)), h));
    }
    _mm256_storeu_pd(left, l);
    _mm256_storeu_pd(right, r);
}

#endif

// A source sample as a signed 16-bit value.
template <int Bits> inline int32_t ReadSample(const uint8_t* p) {
    if constexpr (Bits == 8) {
        return (int32_t(p[0]) - 128) * 256;
    } else {
        return Read16(p);
    }
}

// Clamps a filter sum to 16 bits (truncating toward zero) and stores it in the target width.
template <int Bits> inline void StoreSum(uint8_t* p, double sum) {
    int32_t v;
    if (sum > 32767.0) {
        v = 32767;
    } else if (sum < -32768.0) {
        v = -32768;
    } else {
        v = int32_t(sum);
    }
    if constexpr (Bits == 8) {
        p[0] = uint8_t((v >> 8) + 128);
    } else {
        Write16(p, v);
    }
}

} // namespace

CSoundConverter::~CSoundConverter() {
    delete[] m_pTable;
    delete[] m_pPhased;
    delete[] m_pPhaseStart;
}

int32_t CSoundConverter::Create(CSoundConverter** out, uint32_t inRate, uint16_t inBits, uint16_t inChannels,
                                uint32_t outRate, uint16_t outBits, uint16_t outChannels) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;

    CSoundConverter* c = new (std::nothrow) CSoundConverter;
    if (c == nullptr) {
        return -1;
    }
    c->m_dwInRate = inRate;
    c->m_wInBits = inBits;
    c->m_wInChannels = inChannels;
    c->m_dwOutRate = outRate;
    c->m_wOutBits = outBits;
    c->m_wOutChannels = outChannels;

    // Only these formats are converted; for the others (a zero rate among them, which has no ratio)
    // the converter keeps a trivial filter and Convert refuses.
    c->m_bConvertible = inRate != 0 && outRate != 0 && (inBits == 8 || inBits == 16) &&
                        (outBits == 8 || outBits == 16) && (inChannels == 1 || inChannels == 2) &&
                        (outChannels == 1 || outChannels == 2);
    uint32_t g = Gcd(inRate, outRate);
    c->m_dwL = c->m_bConvertible ? outRate / g : 1;
    c->m_dwM = c->m_bConvertible ? inRate / g : 1;
    uint64_t half = uint64_t(24) * c->m_dwL;
    uint64_t taps = 2 * half + 1;
    if (taps > kMaxTaps) {
        delete c;
        return -1;
    }
    c->m_dwHalf = uint32_t(half);
    c->m_dwTapCount = uint32_t(taps);
    c->m_pTable = new (std::nothrow) double[taps];
    if (c->m_pTable == nullptr) {
        delete c;
        return -1;
    }

    // Cut-off in cycles per source sample: the source Nyquist frequency when the rate rises or stays,
    // else 90 % of the target Nyquist frequency.
    double r = c->m_bConvertible ? outRate * 0.5 / inRate : 0.5;
    double fc = r >= 0.5 ? 0.5 : 0.9 * r;
    const double L = c->m_dwL;
    for (uint32_t i = 0; i <= c->m_dwHalf; ++i) {
        double x = i / L;
        double d = (x - (kFilterSpan / 2.0)) * kPi;
        double s = d == 0.0 ? 2.0 * fc : std::sin(2.0 * fc * d) / d;
        // Three-term Blackman-Harris window over the 48 source samples of the filter.
        double w = 0.42323 - 0.49755 * std::cos(2.0 * kPi * x / kFilterSpan) +
                   0.07922 * std::cos(4.0 * kPi * x / kFilterSpan);
        c->m_pTable[i] = c->m_pTable[c->m_dwTapCount - 1 - i] = s * w;
    }
    // The same coefficients by phase: those of one output frame (every L-th from its phase) side by side.
    c->m_pPhased = new (std::nothrow) double[taps];
    c->m_pPhaseStart = new (std::nothrow) uint32_t[c->m_dwL + 1];
    if (c->m_pPhased == nullptr || c->m_pPhaseStart == nullptr) {
        delete c;
        return -1;
    }
    uint32_t at = 0;
    for (uint32_t phase = 0; phase < c->m_dwL; ++phase) {
        c->m_pPhaseStart[phase] = at;
        for (uint32_t t = phase; t < c->m_dwTapCount; t += c->m_dwL)
            c->m_pPhased[at++] = c->m_pTable[t];
    }
    c->m_pPhaseStart[c->m_dwL] = at;
    *out = c;
    return 0;
}

void CSoundConverter::Destroy(CSoundConverter* converter) {
    delete converter;
}

int32_t CSoundConverter::Convert(const CSoundConverter* converter, const void* source, int64_t sourcePosition,
                                 uint32_t /*sourceCount*/, void* target, int64_t targetPosition,
                                 uint32_t targetCount) {
    if (converter == nullptr) {
        return -1;
    }
    const uint8_t* src = static_cast<const uint8_t*>(source);
    uint8_t* dst = static_cast<uint8_t*>(target);
    const CSoundConverter& c = *converter;

    if (!c.m_bConvertible) {
        // Equal formats at equal rates are copied as they are, whatever the sample layout, as long as
        // a frame is a whole number of bytes.
        if (c.m_dwInRate == c.m_dwOutRate && c.m_wInBits == c.m_wOutBits &&
            c.m_wInChannels == c.m_wOutChannels && c.m_wInBits != 0 && c.m_wInBits % 8 == 0 &&
            c.m_wInChannels != 0) {
            const size_t frame = size_t(c.m_wInBits / 8) * c.m_wInChannels;
            std::memcpy(dst, src + size_t(kContext) * frame, size_t(targetCount) * frame);
            return 0;
        }
        return -1;
    }
    if (c.m_dwInRate == c.m_dwOutRate) {
        c.ConvertSameRate(src, dst, targetCount);
        return 0;
    }
    if (c.m_wInBits == 8) {
        if (c.m_wOutBits == 8) {
            c.ConvertRate<8, 8>(src, sourcePosition, dst, targetPosition, targetCount);
        } else {
            c.ConvertRate<8, 16>(src, sourcePosition, dst, targetPosition, targetCount);
        }
    } else {
        if (c.m_wOutBits == 8) {
            c.ConvertRate<16, 8>(src, sourcePosition, dst, targetPosition, targetCount);
        } else {
            c.ConvertRate<16, 16>(src, sourcePosition, dst, targetPosition, targetCount);
        }
    }
    return 0;
}

void CSoundConverter::ConvertSameRate(const uint8_t* source, uint8_t* target, uint32_t count) const {
    const uint32_t inBytes = m_wInBits / 8;
    const uint32_t outBytes = m_wOutBits / 8;
    const uint32_t inFrame = inBytes * m_wInChannels;
    const uint32_t outFrame = outBytes * m_wOutChannels;
    source += size_t(kContext) * inFrame;

    if (m_wInBits == m_wOutBits && m_wInChannels == m_wOutChannels) {
        for (size_t i = 0; i < size_t(count) * inFrame; ++i) {
            target[i] = source[i];
        }
        return;
    }

    for (uint32_t k = 0; k < count; ++k, source += inFrame, target += outFrame) {
        // 8-bit samples as 0..255, 16-bit samples as signed values.
        int32_t left, right;
        if (inBytes == 1) {
            left = source[0];
            right = m_wInChannels == 2 ? source[1] : left;
        } else {
            left = Read16(source);
            right = m_wInChannels == 2 ? Read16(source + 2) : left;
        }
        if (m_wOutChannels == 1 && m_wInChannels == 2) {
            left = (left + right) / 2; // truncated toward zero
        }
        int32_t values[2] = {left, right};
        for (uint32_t ch = 0; ch < m_wOutChannels; ++ch) {
            int32_t v = values[ch];
            uint8_t* p = target + ch * outBytes;
            if (inBytes == 1) {
                v = v < 0 ? 0 : (v > 255 ? 255 : v);
                if (outBytes == 1) {
                    p[0] = uint8_t(v);
                } else {
                    Write16(p, (v - 128) * 256);
                }
            } else {
                v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
                if (outBytes == 1) {
                    p[0] = uint8_t((v >> 8) + 128);
                } else {
                    Write16(p, v);
                }
            }
        }
    }
}

template <int InBits, int OutBits>
void CSoundConverter::ConvertRate(const uint8_t* source, int64_t sourcePosition, uint8_t* target,
                                  int64_t targetPosition, uint32_t count) const {
    constexpr int64_t inBytes = InBits / 8;
    constexpr uint32_t outBytes = OutBits / 8;
    const int64_t inChannels = m_wInChannels;
    const int64_t inFrame = inBytes * inChannels;
    const uint32_t outFrame = outBytes * m_wOutChannels;
    const int64_t L = m_dwL;
    const int64_t M = m_dwM;
    const int64_t half = m_dwHalf;

    // Each output frame is a sum over every L-th coefficient from its phase on, taken in rising order.
    // Four frames are summed side by side (independent chains keep the processor busy); every sum still
    // adds the same products in the same order as one frame at a time.
    constexpr int kGroup = 4;
    // For output frame n the window starts at P = n * M - half: its first source frame is q = ceil(P / L)
    // and its table index (phase) is q * L - P, found by division once and then followed frame by frame.
    const int64_t P = targetPosition * M - half;
    const int64_t rem = P % L;
    int64_t phase = (L - rem) % L;
    int64_t q = (P + phase) / L;
    const int64_t stepPhase = M % L, stepFrames = M / L;
    uint32_t k = 0;
    for (; k < count; k += kGroup) {
        const int group = int(std::min<uint32_t>(kGroup, count - k));
        const uint8_t* frames[kGroup];
        const double* coefficients[kGroup];
        int64_t terms[kGroup];
        double left[kGroup] = {}, right[kGroup] = {};
        int64_t common = std::numeric_limits<int64_t>::max();
        for (int r = 0; r < group; ++r) {
            frames[r] = source + (q - sourcePosition) * inFrame;
            coefficients[r] = m_pPhased + m_pPhaseStart[phase];
            terms[r] = m_pPhaseStart[phase + 1] - m_pPhaseStart[phase];
            common = std::min(common, terms[r]);
            // The next frame's window: P grows by M, so the phase falls by M mod L (wrapping around L)
            // and the first frame moves on by M / L, one more when the phase wrapped.
            phase -= stepPhase;
            q += stepFrames;
            if (phase < 0) {
                phase += L;
                ++q;
            }
        }
        if (inChannels == 2) {
#if defined(__x86_64__)
            if (InBits == 16 && group == kGroup && ffglue::CpuHasAvx2()) {
                SumStereo16Avx2(frames, coefficients, common, inFrame, left, right);
            } else
#endif
                if (group == kGroup) {
                // Eight sums in registers (an array indexed in the loop would be kept in memory).
                double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0, r0 = 0.0, r1 = 0.0, r2 = 0.0, r3 = 0.0;
                const double *h0 = coefficients[0], *h1 = coefficients[1], *h2 = coefficients[2],
                             *h3 = coefficients[3];
                const uint8_t *f0 = frames[0], *f1 = frames[1], *f2 = frames[2], *f3 = frames[3];
                for (int64_t j = 0; j < common;
                     ++j, f0 += inFrame, f1 += inFrame, f2 += inFrame, f3 += inFrame) {
                    l0 += ReadSample<InBits>(f0) * h0[j];
                    r0 += ReadSample<InBits>(f0 + inBytes) * h0[j];
                    l1 += ReadSample<InBits>(f1) * h1[j];
                    r1 += ReadSample<InBits>(f1 + inBytes) * h1[j];
                    l2 += ReadSample<InBits>(f2) * h2[j];
                    r2 += ReadSample<InBits>(f2 + inBytes) * h2[j];
                    l3 += ReadSample<InBits>(f3) * h3[j];
                    r3 += ReadSample<InBits>(f3 + inBytes) * h3[j];
                }
                left[0] = l0, left[1] = l1, left[2] = l2, left[3] = l3;
                right[0] = r0, right[1] = r1, right[2] = r2, right[3] = r3;
            } else {
                common = 0;
            }
            for (int r = 0; r < group; ++r) {
                for (int64_t j = common; j < terms[r]; ++j) {
                    const double h = coefficients[r][j];
                    const uint8_t* frame = frames[r] + j * inFrame;
                    left[r] += ReadSample<InBits>(frame) * h;
                    right[r] += ReadSample<InBits>(frame + inBytes) * h;
                }
            }
        } else {
            if (group == kGroup) {
                double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
                const double *h0 = coefficients[0], *h1 = coefficients[1], *h2 = coefficients[2],
                             *h3 = coefficients[3];
                const uint8_t *f0 = frames[0], *f1 = frames[1], *f2 = frames[2], *f3 = frames[3];
                for (int64_t j = 0; j < common;
                     ++j, f0 += inFrame, f1 += inFrame, f2 += inFrame, f3 += inFrame) {
                    l0 += ReadSample<InBits>(f0) * h0[j];
                    l1 += ReadSample<InBits>(f1) * h1[j];
                    l2 += ReadSample<InBits>(f2) * h2[j];
                    l3 += ReadSample<InBits>(f3) * h3[j];
                }
                left[0] = l0, left[1] = l1, left[2] = l2, left[3] = l3;
            } else {
                common = 0;
            }
            for (int r = 0; r < group; ++r) {
                for (int64_t j = common; j < terms[r]; ++j)
                    left[r] += ReadSample<InBits>(frames[r] + j * inFrame) * coefficients[r][j];
                right[r] = left[r];
            }
        }

        for (int r = 0; r < group; ++r, target += outFrame) {
            if (m_wOutChannels == 1) {
                StoreSum<OutBits>(target, (left[r] + right[r]) * 0.5);
            } else {
                StoreSum<OutBits>(target, left[r]);
                StoreSum<OutBits>(target + outBytes, right[r]);
            }
        }
    }
}
