// ITU-T G.726 ADPCM encoder (16, 24 and 32 kbit/s at 8000 Hz: 2, 3 or 4 bits per sample)
// from 16-bit linear PCM, with code words packed most significant bit first, as in the G.726 stream of
// an ASF file with format tag 69.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dshow {

class G726Encoder {
public:
    explicit G726Encoder(int bitsPerSample = 4) { Reset(bitsPerSample); }

    // Starts a new stream (initial predictor state, empty bit buffer).
    void Reset(int bitsPerSample);
    int BitsPerSample() const { return m_bits; }

    // Encodes samples and appends the completed bytes to `out`. Bits of a code word that does not
    // fill its last byte stay pending until the next call, so blocks of any length join seamlessly.
    void Encode(const int16_t* samples, size_t count, std::vector<uint8_t>& out);
    // Appends the pending bits (zero-padded to a byte), if any.
    void Flush(std::vector<uint8_t>& out);

    // One code word for one sample (the adaptive state advances).
    int EncodeSample(int16_t sample);

private:
    int m_bits = 4;
    // Predictor and quantizer state, in the fixed-point formats of the recommendation.
    int m_yl = 34816; // locked scale factor
    int m_yu = 544;   // unlocked scale factor
    int m_dms = 0, m_dml = 0, m_ap = 0;
    // The predictor's coefficients (b1..b6 of the zeros, then a1, a2 of the poles) and what each one
    // weighs (the last six quantized differences, then the last two reconstructed signals), side by
    // side so that the eight products are formed in one pass.
    alignas(32) int m_coef[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    alignas(32) int m_past[8] = {32, 32, 32, 32, 32, 32, 32, 32};
    int m_pk[2] = {0, 0};
    int m_td = 0;

    uint32_t m_bitBuffer = 0;
    int m_bitCount = 0;
};

namespace g726 {

// The predictor's eight products: out[i] = coef[i] >> 2 times past[i], each multiplied in the
// recommendation's floating format (4-bit exponent, 6-bit mantissa).
void Products(const int* coef, const int* past, int* out);
#if defined(__x86_64__)
// The same eight products with AVX2, for CPUs that have it.
void ProductsAvx2(const int* coef, const int* past, int* out);
#endif

} // namespace g726

} // namespace dshow
