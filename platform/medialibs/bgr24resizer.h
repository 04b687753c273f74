// Bilinear resizing of 24-bit pictures, shared by the MPEG decoder core (pictures delivered at another
// size than decoded) and the MPEG-2 converter (pictures fitted into the output frame).
#pragma once

#include <cstdint>
#include <vector>

namespace mpegcore {

// Bilinear resampling of 24-bit rows (any row order, rows padded to 4 bytes) to another size, in fixed
// point with tables kept while the sizes stay the same: fast enough to fit every frame of a movie.
class Bgr24Resizer {
public:
    // Writes dstH rows of dstW pixels, dstStride bytes apart, from the srcW x srcH picture at src.
    void Resize(const uint8_t* src, uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH, uint8_t* dst,
                uint32_t dstStride);

private:
    void Build(uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH);
    uint32_t m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0;
    std::vector<uint32_t> m_x, m_y;
    std::vector<uint16_t> m_wx, m_wy;
    std::vector<uint16_t> m_hw;  // across weights in vector lanes
    std::vector<uint8_t> m_rows; // source rows at the new width
    std::vector<uint8_t> m_need; // per source row: used by the output
};

} // namespace mpegcore
