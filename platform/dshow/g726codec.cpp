#include "dshow/g726codec.h"

#include "ffglue/ffglue.h"

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dshow {

namespace {

// Quantizer decision levels, reconstruction levels (log domain), scale factor weights and
// speed-control values per code word, for 2, 3 and 4 bits per sample.
struct RateTables {
    const int* decision;
    int decisions;
    const int* reconstruction;
    const int* weight;
    const int* speed;
};

const int kDecision2[] = {261};
const int kReconstruction2[] = {116, 365, 365, 116};
const int kWeight2[] = {-704, 14048, 14048, -704};
const int kSpeed2[] = {0, 0xE00, 0xE00, 0};

const int kDecision3[] = {8, 218, 331};
const int kReconstruction3[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
const int kWeight3[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
const int kSpeed3[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

const int kDecision4[] = {-124, 80, 178, 246, 300, 349, 400};
const int kReconstruction4[] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                                425,   373, 323, 273, 213, 135, 4,   -2048};
const int kWeight4[] = {-384,  576,   1312, 2048, 3584, 6336, 11360, 35904,
                        35904, 11360, 6336, 3584, 2048, 1312, 576,   -384};
const int kSpeed4[] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                       0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

const RateTables& TablesFor(int bits) {
    static const RateTables t2 = {kDecision2, 1, kReconstruction2, kWeight2, kSpeed2};
    static const RateTables t3 = {kDecision3, 3, kReconstruction3, kWeight3, kSpeed3};
    static const RateTables t4 = {kDecision4, 7, kReconstruction4, kWeight4, kSpeed4};
    return bits == 2 ? t2 : bits == 3 ? t3 : t4;
}

// Number of table entries not greater than val (the tables are ascending), counted without branches:
// the value follows the sound and would defeat a prediction.
int Quan(int val, const int* table, int size) {
    int i = 0;
    for (int j = 0; j < size; ++j)
        i += val >= table[j] ? 1 : 0;
    return i;
}

// Number of significant bits of a non-negative value, at most 15 (0 for 0 and below).
int BitLength(int val) {
    return val <= 0 ? 0 : std::min(15, 32 - __builtin_clz(unsigned(val)));
}

// Product of a predictor coefficient and a value in the 4-bit exponent / 6-bit mantissa format.
int FMult(int an, int srn) {
    int anmag = an > 0 ? an : ((-an) & 0x1FFF);
    int anexp = BitLength(anmag) - 6;
    int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
    int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
    int retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
    return ((an ^ srn) < 0) ? -retval : retval;
}

// A signed magnitude to the floating format kept for the predictor (negative values below zero).
int ToFloat(int mag, bool negative) {
    if (mag == 0)
        return negative ? 0x20 - 0x400 : 0x20;
    int exp = BitLength(mag);
    int v = (exp << 6) + ((mag << 6) >> exp);
    return negative ? v - 0x400 : v;
}

// The products of one sample, with AVX2 where the CPU has it (chosen once).
void PredictorProducts(const int* coef, const int* past, int* out) {
    using ProductsFn = void (*)(const int*, const int*, int*);
#if defined(__x86_64__)
    static const ProductsFn chosen = ffglue::CpuHasAvx2() ? g726::ProductsAvx2 : g726::Products;
#else
    static const ProductsFn chosen = g726::Products;
#endif
    chosen(coef, past, out);
}

} // namespace

namespace g726 {

void Products(const int* coef, const int* past, int* out) {
    for (int i = 0; i < 8; ++i)
        out[i] = FMult(coef[i] >> 2, past[i]);
}

#if defined(__x86_64__)
// FMult in eight lanes. The magnitude is below 2^13, so its bit length is the exponent of its exact
// float; a shift by a count outside 0..31 gives 0, which selects between the two shifts of the
// product without a branch.
__attribute__((target("avx2"))) void ProductsAvx2(const int* coef, const int* past, int* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i an = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef)), 2);
    const __m256i srn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(past));

    const __m256i negMag = _mm256_and_si256(_mm256_sub_epi32(zero, an), _mm256_set1_epi32(0x1FFF));
    const __m256i anmag = _mm256_blendv_epi8(negMag, an, _mm256_cmpgt_epi32(an, zero));
    const __m256i floatBits = _mm256_castps_si256(_mm256_cvtepi32_ps(anmag));
    const __m256i length =
        _mm256_max_epi32(_mm256_sub_epi32(_mm256_srli_epi32(floatBits, 23), _mm256_set1_epi32(126)), zero);
    const __m256i anexp = _mm256_sub_epi32(length, _mm256_set1_epi32(6));
    __m256i anmant = _mm256_sllv_epi32(_mm256_srlv_epi32(anmag, _mm256_max_epi32(anexp, zero)),
                                       _mm256_max_epi32(_mm256_sub_epi32(zero, anexp), zero));
    anmant = _mm256_blendv_epi8(anmant, _mm256_set1_epi32(32), _mm256_cmpeq_epi32(anmag, zero));

    const __m256i srexp = _mm256_and_si256(_mm256_srai_epi32(srn, 6), _mm256_set1_epi32(0xF));
    const __m256i wanexp = _mm256_sub_epi32(_mm256_add_epi32(anexp, srexp), _mm256_set1_epi32(13));
    const __m256i srmant = _mm256_and_si256(srn, _mm256_set1_epi32(0x3F));
    const __m256i wanmant =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi16(anmant, srmant), _mm256_set1_epi32(0x30)), 4);
    const __m256i up = _mm256_and_si256(_mm256_sllv_epi32(wanmant, wanexp), _mm256_set1_epi32(0x7FFF));
    const __m256i down = _mm256_srlv_epi32(wanmant, _mm256_sub_epi32(zero, wanexp));
    const __m256i retval = _mm256_or_si256(up, down);
    // Negated where the signs differ; the | 1 keeps equal-sign pairs (and zeros) positive.
    const __m256i sign = _mm256_or_si256(_mm256_xor_si256(an, srn), _mm256_set1_epi32(1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_sign_epi32(retval, sign));
}
#endif

} // namespace g726

void G726Encoder::Reset(int bitsPerSample) {
    m_bits = (bitsPerSample >= 2 && bitsPerSample <= 4) ? bitsPerSample : 4;
    m_yl = 34816;
    m_yu = 544;
    m_dms = m_dml = m_ap = 0;
    for (int i = 0; i < 8; ++i) {
        m_coef[i] = 0;
        m_past[i] = 32;
    }
    m_pk[0] = m_pk[1] = 0;
    m_td = 0;
    m_bitBuffer = 0;
    m_bitCount = 0;
}

int G726Encoder::EncodeSample(int16_t sample) {
    const RateTables& t = TablesFor(m_bits);
    const int signBit = 1 << (m_bits - 1);

    int* const b = m_coef;       // b1..b6
    int* const a = m_coef + 6;   // a1, a2
    int* const dqs = m_past;     // the last six quantized differences
    int* const srs = m_past + 6; // the last two reconstructed signals

    // Prediction.
    int products[8];
    PredictorProducts(m_coef, m_past, products);
    int sezi = products[0] + products[1] + products[2] + products[3] + products[4] + products[5];
    int sez = sezi >> 1;
    int se = (sezi + products[7] + products[6]) >> 1;

    // Scale factor.
    int y;
    if (m_ap >= 256) {
        y = m_yu;
    } else {
        y = m_yl >> 6;
        int dif = m_yu - y;
        int al = m_ap >> 2;
        if (dif > 0)
            y += (dif * al) >> 6;
        else if (dif < 0)
            y += (dif * al + 0x3F) >> 6;
    }

    // Quantize the difference in the log domain.
    int d = (sample >> 2) - se;
    int dqm = std::abs(d);
    int exp = BitLength(dqm >> 1);
    int mant = ((dqm << 7) >> exp) & 0x7F;
    int dln = (exp << 7) + mant - (y >> 2);
    int i = Quan(dln, t.decision, t.decisions);
    int code;
    if (d < 0)
        code = (t.decisions << 1) + 1 - i;
    else if (i == 0 && m_bits != 2)
        code = (t.decisions << 1) + 1; // the zero level is coded as its negative twin
    else
        code = i;

    // Reconstruct the quantized difference (sign and magnitude, sign in bit 15).
    int dql = t.reconstruction[code] + (y >> 2);
    bool negative = (code & signBit) != 0;
    int dq;
    if (dql < 0) {
        dq = negative ? -0x8000 : 0;
    } else {
        int dex = (dql >> 7) & 15;
        int dqt = 128 + (dql & 127);
        dq = (dqt << 7) >> (14 - dex);
        if (negative)
            dq -= 0x8000;
    }
    int sr = dq < 0 ? se - (dq & 0x3FFF) : se + dq;
    int dqsez = sr + sez - se;

    // Adaptation.
    int wi = t.weight[code];
    int fi = t.speed[code];
    int pk0 = dqsez < 0 ? 1 : 0;
    int mag = dq & 0x7FFF;

    int ylint = m_yl >> 15;
    int ylfrac = (m_yl >> 10) & 0x1F;
    int thr1 = (32 + ylfrac) << ylint;
    int thr2 = ylint > 9 ? 31 << 10 : thr1;
    int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    int tr = (m_td != 0 && mag > dqthr) ? 1 : 0;

    m_yu = y + ((wi - y) >> 5);
    if (m_yu < 544)
        m_yu = 544;
    else if (m_yu > 5120)
        m_yu = 5120;
    m_yl += m_yu + ((-m_yl) >> 6);

    int a2p = 0;
    if (tr == 1) {
        a[0] = a[1] = 0;
        for (int k = 0; k < 6; ++k)
            b[k] = 0;
    } else {
        int pks1 = pk0 ^ m_pk[0];
        a2p = a[1] - (a[1] >> 7);
        if (dqsez != 0) {
            int fa1 = pks1 ? a[0] : -a[0];
            if (fa1 < -8191)
                a2p -= 0x100;
            else if (fa1 > 8191)
                a2p += 0xFF;
            else
                a2p += fa1 >> 5;
            if (pk0 ^ m_pk[1]) {
                if (a2p <= -12160)
                    a2p = -12288;
                else if (a2p >= 12416)
                    a2p = 12288;
                else
                    a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p += 0x80;
            }
        }
        a[1] = a2p;
        a[0] -= a[0] >> 8;
        if (dqsez != 0)
            a[0] += pks1 == 0 ? 192 : -192;
        int a1ul = 15360 - a2p;
        if (a[0] < -a1ul)
            a[0] = -a1ul;
        else if (a[0] > a1ul)
            a[0] = a1ul;

        // +128 where the signs agree, -128 where they differ (the sign bit of their xor picks 256 off).
        const int step = mag != 0 ? 128 : 0;
        const int flip = mag != 0 ? 256 : 0;
        for (int k = 0; k < 6; ++k) {
            b[k] -= b[k] >> 8;
            b[k] += step - (((dq ^ dqs[k]) >> 31) & flip);
            b[k] = static_cast<int16_t>(b[k]); // 16-bit register
        }
    }

    for (int k = 5; k > 0; --k)
        dqs[k] = dqs[k - 1];
    dqs[0] = ToFloat(mag, dq < 0);

    srs[1] = srs[0];
    if (sr > -32768)
        srs[0] = ToFloat(std::abs(sr), sr < 0);
    else
        srs[0] = 0x20 - 0x400;

    m_pk[1] = m_pk[0];
    m_pk[0] = pk0;

    m_td = (tr == 0 && a2p < -11776) ? 1 : 0;

    m_dms += (fi - m_dms) >> 5;
    m_dml += ((fi << 2) - m_dml) >> 7;
    if (tr == 1)
        m_ap = 256;
    else if (y < 1536 || m_td == 1 || std::abs((m_dms << 2) - m_dml) >= (m_dml >> 3))
        m_ap += (0x200 - m_ap) >> 4;
    else
        m_ap += (-m_ap) >> 4;
    return code;
}

void G726Encoder::Encode(const int16_t* samples, size_t count, std::vector<uint8_t>& out) {
    for (size_t n = 0; n < count; ++n) {
        m_bitBuffer = (m_bitBuffer << m_bits) | static_cast<uint32_t>(EncodeSample(samples[n]));
        m_bitCount += m_bits;
        while (m_bitCount >= 8) {
            out.push_back(static_cast<uint8_t>(m_bitBuffer >> (m_bitCount - 8)));
            m_bitCount -= 8;
        }
        m_bitBuffer &= (1u << m_bitCount) - 1;
    }
}

void G726Encoder::Flush(std::vector<uint8_t>& out) {
    if (m_bitCount > 0)
        out.push_back(static_cast<uint8_t>(m_bitBuffer << (8 - m_bitCount)));
    m_bitBuffer = 0;
    m_bitCount = 0;
}

} // namespace dshow
