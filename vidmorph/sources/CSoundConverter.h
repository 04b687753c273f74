// PCM sound conversion between sample rates, widths (8/16 bits) and channel counts (1/2).
//
// The rate is changed with a windowed-sinc filter made for the exact ratio of the two rates and kept
// as a table of 48 x L + 1 taps (L = outRate / gcd). Every call is independent: positions are absolute
// sample indices, so consecutive blocks join without phase errors. The caller hands in the source
// block with 24 frames of context on each side.
#pragma once

#include <cstdint>

class CSoundConverter {
public:
    // Makes a converter for one pair of formats. 0 and *out set; -1 (and *out null when out is
    // given) for a null out pointer or exhausted memory. Any formats are accepted here; Convert
    // refuses the pairs it cannot convert.
    static int32_t Create(CSoundConverter** out, uint32_t inRate, uint16_t inBits, uint16_t inChannels,
                          uint32_t outRate, uint16_t outBits, uint16_t outChannels);
    // Frees the converter and its table; null is allowed.
    static void Destroy(CSoundConverter* converter);
    // Writes targetCount frames of the target format to target.
    // sourcePosition: absolute source-rate index of the first frame in source (may be negative).
    // targetPosition: absolute target-rate index of the first frame to produce.
    // With equal rates the frames are taken from source + 24 frames, whatever the positions.
    // With different rates, source must hold frames floor(t) - 24 .. floor(t) + 24 around every
    // t = n x inRate / outRate; this is not checked. Returns 0. Returns -1 without writing for a null
    // converter and for formats it cannot convert: a zero rate, a width other than 8 or 16 bits or a
    // channel count other than 1 or 2 on either side (except that equal formats of whole-byte
    // samples at equal rates are copied).
    static int32_t Convert(const CSoundConverter* converter, const void* source, int64_t sourcePosition,
                           uint32_t sourceCount, void* target, int64_t targetPosition, uint32_t targetCount);

    uint32_t L() const { return m_dwL; }
    uint32_t M() const { return m_dwM; }
    uint32_t Half() const { return m_dwHalf; }
    uint32_t TapCount() const { return m_dwTapCount; }
    const double* Table() const { return m_pTable; }

    // Context frames the caller supplies on each side of a block.
    static constexpr int32_t kContext = 24;

private:
    CSoundConverter() = default;
    ~CSoundConverter();
    CSoundConverter(const CSoundConverter&) = delete;
    CSoundConverter& operator=(const CSoundConverter&) = delete;

    void ConvertSameRate(const uint8_t* source, uint8_t* target, uint32_t count) const;
    template <int InBits, int OutBits>
    void ConvertRate(const uint8_t* source, int64_t sourcePosition, uint8_t* target, int64_t targetPosition,
                     uint32_t count) const;

    uint32_t m_dwInRate = 0;
    uint16_t m_wInBits = 0;
    uint16_t m_wInChannels = 0;
    uint32_t m_dwOutRate = 0;
    uint16_t m_wOutBits = 0;
    uint16_t m_wOutChannels = 0;
    uint32_t m_dwL = 0;
    uint32_t m_dwM = 0;
    uint32_t m_dwHalf = 0;
    uint32_t m_dwTapCount = 0;
    double* m_pTable = nullptr;
    double* m_pPhased = nullptr;       // the table's taps grouped by phase (t mod L), rising t in each
    uint32_t* m_pPhaseStart = nullptr; // where each phase's taps begin in m_pPhased; L + 1 entries
    bool m_bConvertible = false;       // both formats 8/16-bit, 1/2 channels, non-zero rates
};
