// The fast 24-bit resize against libswscale set up the way bitmap resizing sets it up (area averaging
// for reductions, bicubic or bilinear otherwise, accurate rounding, full chroma in and out, default
// colour details): every byte must be the same, for every size pair, both colour orders and both row
// orders.
#include "imaging/imaging.h"
#include "imaging/rgbresample.h"
#include "imaging/swsmatch.h"
#include "imaging/transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

enum class Content { kRandom, kExtremes };

// A 24-bit picture with DIB row alignment; padding bytes keep a marker value. Rows are stored
// bottom-up when asked, and Top()/Stride() walk them top-down either way.
struct Picture {
    int w = 0, h = 0;
    bool bottomUp = false;
    ptrdiff_t pitch = 0;
    std::vector<uint8_t> bytes;
    Picture(int width, int height, bool up)
        : w(width), h(height), bottomUp(up), pitch((3 * width + 3) / 4 * 4),
          bytes(size_t(pitch) * size_t(height), 0xA5) {}
    uint8_t* Top() { return bytes.data() + (bottomUp ? ptrdiff_t(h - 1) * pitch : 0); }
    ptrdiff_t Stride() const { return bottomUp ? -pitch : pitch; }
    void Fill(uint32_t seed, Content content) {
        std::mt19937 rng(seed);
        uint32_t bits = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < 3 * w; ++x) {
                if (x % 4 == 0) { // one draw gives four random bytes, or 32 extremes
                    bits = rng();
                }
                bytes[size_t(y) * size_t(pitch) + size_t(x)] = content == Content::kRandom
                                                                   ? uint8_t(bits >> (8 * (x % 4)))
                                                               : ((bits >> (x % 32)) & 1) ? 255
                                                                                          : 0;
            }
        }
    }
};

using imaging::swsmatch::Kernel;

int FlagOf(Kernel kernel) {
    return kernel == Kernel::kArea ? SWS_AREA : kernel == Kernel::kBilinear ? SWS_BILINEAR : SWS_BICUBIC;
}

// libswscale exactly as bitmap resizing drives it.
void Reference(Picture& src, Picture& dst, bool rgb, Kernel kernel = Kernel::kArea) {
    SwsContext* sws = sws_getContext(
        src.w, src.h, AV_PIX_FMT_BGR24, dst.w, dst.h, rgb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24,
        FlagOf(kernel) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr, nullptr,
        nullptr);
    ASSERT_NE(sws, nullptr);
    const uint8_t* srcData[4] = {src.Top(), nullptr, nullptr, nullptr};
    uint8_t* dstData[4] = {dst.Top(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(src.Stride()), 0, 0, 0};
    const int dstStride[4] = {int(dst.Stride()), 0, 0, 0};
    EXPECT_EQ(sws_scale(sws, srcData, srcStride, 0, src.h, dstData, dstStride), dst.h);
    sws_freeContext(sws);
}

struct Sizes {
    int srcW, srcH, dstW, dstH;
    Kernel kernel = Kernel::kArea;
};

std::string Name(const Sizes& s) {
    const char* kernel = s.kernel == Kernel::kArea       ? ""
                         : s.kernel == Kernel::kBilinear ? "_bilinear"
                                                         : "_bicubic";
    return std::to_string(s.srcW) + "x" + std::to_string(s.srcH) + "_to_" + std::to_string(s.dstW) + "x" +
           std::to_string(s.dstH) + kernel;
}

class ResampleSizes : public testing::TestWithParam<Sizes> {};

TEST_P(ResampleSizes, SameBytesAsLibswscale) {
    if (!imaging::swsmatch::LibraryMatches()) {
        GTEST_SKIP() << "libswscale is not the release the arithmetic was checked against";
    }
    const Sizes s = GetParam();
    // Small pictures try every combination of content, colour order and row order; large ones a
    // few, to keep the run short.
    const bool large = int64_t(s.srcW) * s.srcH > 1000000;
    for (int variant = 0; variant < 8; ++variant) {
        const Content content = (variant & 1) ? Content::kExtremes : Content::kRandom;
        const bool rgb = (variant & 2) != 0, srcUp = (variant & 4) != 0, dstUp = srcUp != rgb;
        if (large && variant != 0 && variant != 7) {
            continue;
        }
        SCOPED_TRACE("variant " + std::to_string(variant));
        Picture src(s.srcW, s.srcH, srcUp);
        src.Fill(uint32_t(s.srcW * 7919 + s.srcH + variant), content);
        Picture want(s.dstW, s.dstH, dstUp), got(s.dstW, s.dstH, dstUp);
        Reference(src, want, rgb, s.kernel);
        ASSERT_EQ(imaging::ResampleRgb24(src.Top(), src.Stride(), s.srcW, s.srcH, got.Top(), got.Stride(),
                                         s.dstW, s.dstH, rgb, s.kernel),
                  imaging::ResampleResult::kDone);
        ASSERT_EQ(got.bytes, want.bytes); // the padding keeps its marker in both
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ResampleSizes,
    testing::Values(Sizes{1600, 1200, 320, 240}, Sizes{1600, 1200, 320, 239}, Sizes{1200, 1600, 180, 240},
                    Sizes{4000, 3000, 320, 240}, Sizes{641, 479, 320, 240}, Sizes{2592, 1944, 720, 480},
                    Sizes{1600, 1200, 176, 144}, Sizes{3, 3, 1, 1}, Sizes{17, 9, 5, 3}, Sizes{2, 2, 1, 1},
                    Sizes{7, 5, 1, 1}, Sizes{1, 9, 1, 2}, Sizes{9, 1, 2, 1}, Sizes{64, 48, 64, 17},
                    Sizes{64, 48, 21, 48}, Sizes{640, 480, 639, 479}, Sizes{360, 270, 352, 240},
                    Sizes{1000, 40, 999, 3}, Sizes{301, 203, 100, 67}, Sizes{2000, 30, 20, 10},
                    Sizes{8000, 2, 7999, 1}, Sizes{2, 8000, 1, 7999}),
    [](const testing::TestParamInfo<Sizes>& info) { return Name(info.param); });

// Enlargements and mixed resizes interpolate (bicubic, or bilinear when asked).
INSTANTIATE_TEST_SUITE_P(
    Interpolated, ResampleSizes,
    testing::Values(Sizes{320, 240, 720, 480, Kernel::kBicubic}, Sizes{320, 240, 720, 480, Kernel::kBilinear},
                    Sizes{100, 80, 200, 40, Kernel::kBicubic}, Sizes{100, 80, 200, 40, Kernel::kBilinear},
                    Sizes{17, 9, 40, 30, Kernel::kBicubic}, Sizes{1, 1, 5, 3, Kernel::kBicubic},
                    Sizes{2, 3, 9, 1, Kernel::kBilinear}, Sizes{3, 2, 1, 7, Kernel::kBicubic},
                    Sizes{176, 144, 1280, 720, Kernel::kBicubic}, Sizes{641, 479, 320, 240, Kernel::kBicubic},
                    Sizes{640, 480, 639, 481, Kernel::kBilinear}),
    [](const testing::TestParamInfo<Sizes>& info) { return Name(info.param); });

// Enlargements by area (libswscale interpolates bilinearly there), equal sizes and filters that
// libswscale cascades are left to it.
TEST(Reduce, DeclinesWhatItDoesNotRepeat) {
    Picture src(4000, 4, false), dst(4000, 4, false);
    for (const Sizes& s :
         {Sizes{4000, 4, 4000, 4}, Sizes{10, 4, 20, 4}, Sizes{4000, 4, 10, 2}, Sizes{40, 4, 0, 2}}) {
        SCOPED_TRACE(Name(s));
        EXPECT_EQ(imaging::ResampleRgb24(src.Top(), src.Stride(), s.srcW, s.srcH, dst.Top(), dst.Stride(),
                                         s.dstW, s.dstH, false, s.kernel),
                  imaging::ResampleResult::kNotCovered);
    }
}

// Resizing a bitmap gives libswscale's bytes whichever way it goes: the colour orders of source and
// destination decide the swap, the view perspective the row order.
TEST(Reduce, ResizeBitmapEqualsLibswscale) {
    const Sizes cases[] = {{800, 600, 320, 240}, {4000, 4, 10, 2}, {100, 80, 200, 40}};
    for (const Sizes& s : cases) {
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE(Name(s) + " variant " + std::to_string(variant));
            const int32_t srcOrder = (variant & 1) ? IMG_ORDER_RGB : IMG_ORDER_BGR;
            const int32_t view = (variant & 2) ? IMG_VIEW_BOTTOM_UP : IMG_VIEW_TOP_DOWN;
            Picture src(s.srcW, s.srcH, view == IMG_VIEW_BOTTOM_UP);
            src.Fill(uint32_t(variant + s.dstW), Content::kRandom);
            BITMAPHANDLE a, b;
            ASSERT_EQ(L_CreateBitmap(&a, IMG_MEMORY_USER, s.srcW, s.srcH, 24, srcOrder, nullptr, view,
                                     src.bytes.data(), src.bytes.size()),
                      IMG_SUCCESS);
            ASSERT_EQ(L_CreateBitmap(&b, IMG_MEMORY_CONVENTIONAL, s.dstW, s.dstH, 24, IMG_ORDER_BGR, nullptr,
                                     IMG_VIEW_TOP_DOWN, nullptr, 0),
                      IMG_SUCCESS);
            ASSERT_EQ(L_ResizeBitmap(&a, &b), IMG_SUCCESS);
            Picture want(s.dstW, s.dstH, false);
            const bool reduction = s.dstW <= s.srcW && s.dstH <= s.srcH;
            Reference(src, want, srcOrder != IMG_ORDER_BGR, reduction ? Kernel::kArea : Kernel::kBicubic);
            for (int y = 0; y < s.dstH; ++y) {
                ASSERT_EQ(
                    0, std::memcmp(imaging::TopRow(b, y), want.Top() + y * want.Stride(), 3 * size_t(s.dstW)))
                    << "row " << y;
            }
            L_FreeBitmap(&a);
            L_FreeBitmap(&b);
        }
    }
}

} // namespace
