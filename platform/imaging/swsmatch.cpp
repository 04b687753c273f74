#include "imaging/swsmatch.h"

#include "ffglue/ffglue.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/cpu.h>
#include <libswscale/swscale.h>
}

namespace imaging::swsmatch {

namespace {

// ---------------------------------------------------------------------------------------------------
// Filters. The construction below is libswscale's for its bicubic (B = 0, C = 0.6), bilinear and area
// kernels, including their fixed-point kernels, the trimming of near-zero taps, the rounding of the tap count
// to the SIMD alignment, the folding of taps outside the picture onto its edge, and the normalisation with
// carried rounding error.

int Log2(unsigned v) {
    return 31 - __builtin_clz(v | 1);
}

int64_t RoundedDiv(int64_t a, int64_t b) {
    return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b;
}

// Bicubic weight of an input sample at distance d (1 << 30 = one input sample), scaled to fone.
int64_t Bicubic(int64_t d, int64_t fone) {
    constexpr int64_t B = 0;
    const int64_t C = int64_t(0.6 * (1 << 24));
    int64_t coeff = 0;
    if (d < int64_t(1) << 31) {
        const int64_t dd = (d * d) >> 30;
        const int64_t ddd = (dd * d) >> 30;
        if (d < int64_t(1) << 30) {
            coeff = (12 * (1 << 24) - 9 * B - 6 * C) * ddd + (-18 * (1 << 24) + 12 * B + 6 * C) * dd +
                    (6 * (1 << 24) - 2 * B) * (int64_t(1) << 30);
        } else {
            coeff = (-B - 6 * C) * ddd + (6 * B + 30 * C) * dd + (-12 * B - 48 * C) * d +
                    (8 * B + 24 * C) * (int64_t(1) << 30);
        }
    }
    return coeff / ((int64_t(1) << 54) / fone);
}

// Area weight of an input sample at distance d (1 << 30 = one input sample, already scaled to the
// output grid) for the step xInc, scaled to fone: one inside the output sample's area, falling
// linearly across its edge.
int64_t Area(int64_t d, int64_t xInc, int64_t fone) {
    const int64_t d2 = d - (int64_t(1) << 29);
    int64_t coeff = 0;
    if (d2 * xInc < -(int64_t(1) << (29 + 16))) {
        coeff = int64_t(1) << (30 + 16);
    } else if (d2 * xInc < int64_t(1) << (29 + 16)) {
        coeff = -d2 * xInc + (int64_t(1) << (29 + 16));
    }
    return coeff * (fone >> (30 + 16));
}

// Bilinear weight of an input sample at distance d (1 << 30 = one input sample), scaled to fone.
int64_t Bilinear(int64_t d, int64_t fone) {
    return std::max<int64_t>((int64_t(1) << 30) - d, 0) * (fone >> 30);
}

} // namespace

bool BuildFilter(Filter& out, Kernel kernel, int64_t xInc, int srcW, int dstW, int filterAlign, int one,
                 int srcPos, int dstPos, int maxSize) {
    const int64_t fone = int64_t(1) << (54 - std::min(Log2(unsigned(srcW / dstW)), 8));
    std::vector<int64_t> f2;
    std::vector<int32_t> pos(size_t(dstW) + 1);
    int f2Size = 0;
    if (std::llabs(xInc - 0x10000) < 10 && srcPos == dstPos) { // same size: one tap of weight 1
        f2Size = 1;
        f2.assign(size_t(dstW), fone);
        for (int i = 0; i < dstW; ++i) {
            pos[size_t(i)] = i;
        }
    } else if (kernel == Kernel::kArea && xInc <= 1 << 16) {
        return false; // libswscale enlarges bilinearly here; not repeated
    } else {
        const int kSizeFactor = kernel == Kernel::kArea ? 1 : kernel == Kernel::kBilinear ? 2 : 4;
        f2Size = xInc <= 1 << 16 ? 1 + kSizeFactor : 1 + (kSizeFactor * srcW + dstW - 1) / dstW;
        f2Size = std::max(std::min(f2Size, srcW - 2), 1);
        f2.resize(size_t(dstW) * size_t(f2Size));
        int64_t xDstInSrc = ((dstPos * xInc) >> 7) - ((srcPos * int64_t(0x10000)) >> 7);
        for (int i = 0; i < dstW; ++i) {
            int xx = int((xDstInSrc - (f2Size - 2) * (int64_t(1) << 16)) / (1 << 17));
            pos[size_t(i)] = xx;
            for (int j = 0; j < f2Size; ++j) {
                int64_t d = std::llabs(int64_t(xx) * (1 << 17) - xDstInSrc) << 13;
                if (xInc > 1 << 16) {
                    d = d * dstW / srcW;
                }
                f2[size_t(i) * size_t(f2Size) + size_t(j)] = kernel == Kernel::kArea ? Area(d, xInc, fone)
                                                             : kernel == Kernel::kBilinear ? Bilinear(d, fone)
                                                                                           : Bicubic(d, fone);
                ++xx;
            }
            xDstInSrc += 2 * xInc;
        }
    }

    // Trim taps whose weights are near zero: shift the leading ones out (keeping the positions
    // monotonic) and find the longest run any output sample still needs.
    const double cutOffLimit = 0.002 * double(fone);
    int minFilterSize = 0;
    for (int i = dstW - 1; i >= 0; --i) {
        int64_t* row = &f2[size_t(i) * size_t(f2Size)];
        int64_t cutOff = 0;
        for (int j = 0; j < f2Size; ++j) {
            cutOff += std::llabs(row[0]);
            if (double(cutOff) > cutOffLimit) {
                break;
            }
            if (i < dstW - 1 && pos[size_t(i)] >= pos[size_t(i) + 1]) {
                break;
            }
            std::memmove(row, row + 1, sizeof(int64_t) * size_t(f2Size - 1));
            row[f2Size - 1] = 0;
            ++pos[size_t(i)];
        }
        int needed = f2Size;
        cutOff = 0;
        for (int j = f2Size - 1; j > 0; --j) {
            cutOff += std::llabs(row[j]);
            if (double(cutOff) > cutOffLimit) {
                break;
            }
            --needed;
        }
        minFilterSize = std::max(minFilterSize, needed);
    }
    if (minFilterSize == 1 && filterAlign == 2) { // the unscaled vertical case keeps one tap
        filterAlign = 1;
    }
    if (minFilterSize <= 0) {
        return false;
    }
    const int size = (minFilterSize + (filterAlign - 1)) & ~(filterAlign - 1);
    if (size >= maxSize) {
        return false;
    }
    std::vector<int64_t> f(size_t(dstW) * size_t(size), 0);
    for (int i = 0; i < dstW; ++i) {
        for (int j = 0; j < std::min(size, f2Size); ++j) {
            f[size_t(i) * size_t(size) + size_t(j)] = f2[size_t(i) * size_t(f2Size) + size_t(j)];
        }
    }

    // Taps before the first or after the last input sample give their weight to the edge sample.
    for (int i = 0; i < dstW; ++i) {
        int64_t* row = &f[size_t(i) * size_t(size)];
        int32_t& p = pos[size_t(i)];
        if (p < 0) {
            for (int j = 1; j < size; ++j) {
                const int left = std::max(j + p, 0);
                row[left] += row[j];
                row[j] = 0;
            }
            p = 0;
        }
        if (p + size > srcW) {
            const int shift = p + std::min(size - srcW, 0);
            int64_t acc = 0;
            for (int j = size - 1; j >= 0; --j) {
                if (p + j >= srcW) {
                    acc += row[j];
                    row[j] = 0;
                }
            }
            for (int j = size - 1; j >= 0; --j) {
                row[j] = j < shift ? 0 : row[j - shift];
            }
            p -= shift;
            row[srcW - 1 - p] += acc;
        }
        if (p < 0 || p >= srcW) {
            return false;
        }
        for (int j = 0; j < size; ++j) {
            if (p + j >= srcW && row[j] != 0) {
                return false;
            }
        }
    }

    // Normalise each output sample's weights to `one`, carrying the rounding error along the taps.
    out.size = size;
    out.coef.assign(size_t(dstW) * size_t(size), 0);
    for (int i = 0; i < dstW; ++i) {
        const int64_t* row = &f[size_t(i) * size_t(size)];
        int64_t sum = 0;
        for (int j = 0; j < size; ++j) {
            sum += row[j];
        }
        sum = (sum + one / 2) / one;
        if (sum == 0) {
            sum = 1;
        }
        int64_t error = 0;
        for (int j = 0; j < size; ++j) {
            const int64_t v = row[j] + error;
            const int intV = int(RoundedDiv(v, sum));
            out.coef[size_t(i) * size_t(size) + size_t(j)] = int16_t(intV);
            error = v - int64_t(intV) * sum;
        }
    }
    pos.resize(size_t(dstW));
    out.pos = std::move(pos);
    return true;
}

// Whether the filter passes every sample through unchanged (weight `one` on sample i).
bool IsIdentity(const Filter& f, int one) {
    for (size_t i = 0; i < f.pos.size(); ++i) {
        for (int j = 0; j < f.size; ++j) {
            const int16_t want = f.pos[i] + j == int(i) ? int16_t(one) : int16_t(0);
            if (f.coef[i * size_t(f.size) + size_t(j)] != want) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Colour conversion constants, derived from the coefficient table the way libswscale derives them
// for an RGB destination (brightness 0, contrast and saturation 1.0).

namespace {

int32_t RoundToInt16(int64_t f) {
    const int r = int((f + (1 << 15)) >> 16);
    const uint16_t u = r < -0x7FFF ? uint16_t(0x8000) : r > 0x7FFF ? uint16_t(0x7FFF) : uint16_t(r);
    return int16_t(u);
}

} // namespace

Coefficients MakeCoefficients(const int table[4], bool fullRange) {
    int64_t crv = table[0], cbu = table[1], cgu = -table[2], cgv = -table[3];
    int64_t cy = 1 << 16, oy = 0;
    if (!fullRange) {
        cy = cy * 255 / 219;
        oy = 16 << 16;
    } else {
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    constexpr int64_t kContrast = 1 << 16, kSaturation = 1 << 16;
    cy = (cy * kContrast) >> 16;
    crv = (crv * kContrast * kSaturation) >> 32;
    cbu = (cbu * kContrast * kSaturation) >> 32;
    cgu = (cgu * kContrast * kSaturation) >> 32;
    cgv = (cgv * kContrast * kSaturation) >> 32;
    Coefficients k;
    k.yCoeff = RoundToInt16(cy * (1 << 13));
    k.yOffset = RoundToInt16(oy * (1 << 9));
    k.v2r = RoundToInt16(crv * (1 << 13));
    k.v2g = RoundToInt16(cgv * (1 << 13));
    k.u2g = RoundToInt16(cgu * (1 << 13));
    k.u2b = RoundToInt16(cbu * (1 << 13));
    return k;
}

bool RisesMonotonically(const Filter& f, int outputs) {
    for (int i = 1; i < outputs; ++i) {
        if (f.pos[size_t(i)] < f.pos[size_t(i) - 1]) {
            return false;
        }
    }
    return true;
}

bool LibraryMatches() {
    // The filter sizes follow the SIMD alignment libswscale picks for a CPU with MMX (any x86-64
    // unless the flags were masked).
    return ffglue::SwscaleIsTheCheckedBuild(AV_CPU_FLAG_MMX);
}

} // namespace imaging::swsmatch
