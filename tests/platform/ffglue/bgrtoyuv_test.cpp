// BGR24 -> YUV 4:2:0 without scaling gives libswscale's very bytes: many sizes, both row directions,
// padded rows, random and extreme contents.
#include "ffglue/ffglue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Output buffers for one YUV 4:2:0 picture, in the pointer and stride arrays that both converters
// take. The vectors own the memory and data points into them, so a copied Planes would still point
// at the buffers of the original.
struct Planes {
    std::vector<uint8_t> y, u, v;
    int strides[3] = {};
    uint8_t* data[3] = {};
    Planes(int w, int h) {
        // Strides are wider than the visible rows, so a converter that steps by width instead of
        // stride gives different samples. For width 8, luma rows are 40 bytes apart and chroma
        // rows 20, with 8 and 4 visible.
        strides[0] = w + 32;
        strides[1] = strides[2] = w / 2 + 16;
        y.assign(size_t(strides[0]) * h, 0xA5);
        // Chroma rows round up: a height of 241 needs 121 of them.
        u.assign(size_t(strides[1]) * ((h + 1) / 2), 0xA5);
        v.assign(size_t(strides[2]) * ((h + 1) / 2), 0xA5);
        data[0] = y.data();
        data[1] = u.data();
        data[2] = v.data();
    }
};

// The visible samples of plane p.
std::vector<uint8_t> Visible(const Planes& planes, int p, int w, int h) {
    const int pw = p ? w / 2 : w, ph = p ? (h + 1) / 2 : h;
    const std::vector<uint8_t>& all = p == 0 ? planes.y : p == 1 ? planes.u : planes.v;
    std::vector<uint8_t> out;
    // Copies only the visible part of each row, so whatever either converter leaves in the padding
    // does not count as a difference.
    for (int row = 0; row < ph; ++row)
        out.insert(out.end(), all.begin() + row * planes.strides[p],
                   all.begin() + row * planes.strides[p] + pw);
    return out;
}

TEST(Bgr24ToYuv420, SameBytesAsTheLibrary) {
    // The fixed seed makes a failing case come back with the same bytes.
    std::mt19937 random(7);
    const int widths[] = {8, 16, 24, 64, 320, 328, 720};
    const int heights[] = {1, 2, 3, 4, 5, 6, 7, 240, 241};
    int compared = 0;
    for (int w : widths) {
        for (int h : heights) {
            for (int kind = 0; kind < 3; ++kind) {
                for (bool flip : {false, true}) {
                    // The tested widths are multiples of 8, so rounding to four bytes adds nothing
                    // and only kind 2 has padded rows: width 8 takes 24 bytes, or 36 there. Kind 1
                    // holds just 0 and 255, the others random bytes.
                    const int stride = ((w * 3 + 3) & ~3) + (kind == 2 ? 12 : 0);
                    std::vector<uint8_t> rgb(size_t(stride) * h);
                    for (uint8_t& b : rgb)
                        b = kind == 1 ? ((random() & 1) ? 255 : 0) : uint8_t(random());
                    // A bottom-up source starts at its last row in memory and steps back. With
                    // height 3 and stride 24, src is at byte 48 and the stride is -24.
                    const uint8_t* src = flip ? rgb.data() + size_t(stride) * (h - 1) : rgb.data();
                    const int srcStride = flip ? -stride : stride;

                    Planes ours(w, h), theirs(w, h);
                    if (!ffglue::Bgr24ToYuv420(src, srcStride, w, h, ours.data, ours.strides)) {
                        GTEST_SKIP() << "this libswscale build is not the one the conversion repeats";
                    }
                    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P,
                                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
                    ASSERT_NE(nullptr, sws);
                    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
                    const int srcStrides[4] = {srcStride, 0, 0, 0};
                    uint8_t* dst[4] = {theirs.data[0], theirs.data[1], theirs.data[2], nullptr};
                    int dstStrides[4] = {theirs.strides[0], theirs.strides[1], theirs.strides[2], 0};
                    sws_scale(sws, srcPlanes, srcStrides, 0, h, dst, dstStrides);
                    sws_freeContext(sws);
                    for (int p = 0; p < 3; ++p) {
                        ASSERT_EQ(Visible(theirs, p, w, h), Visible(ours, p, w, h))
                            << "plane " << p << " size " << w << "x" << h << " kind " << kind << " flip "
                            << flip;
                    }
                    ++compared;
                }
            }
        }
    }
    // The product is 378 and shows that no combination was passed over.
    EXPECT_EQ(7 * 9 * 3 * 2, compared);
}

TEST(Bgr24ToYuv420, LeavesWidthsItDoesNotRepeatToTheLibrary) {
    std::vector<uint8_t> rgb(12 * 3 * 4, 0);
    Planes planes(12, 4);
    // None of these is a positive multiple of 8, unlike the widths compared above. The stride of
    // 36 holds the widest of them.
    for (int w : {0, 2, 6, 12}) {
        EXPECT_FALSE(ffglue::Bgr24ToYuv420(rgb.data(), 36, w, 4, planes.data, planes.strides)) << w;
    }
    // Width 8 is one of the converted sizes, so the refusal comes from the height of 0.
    EXPECT_FALSE(ffglue::Bgr24ToYuv420(rgb.data(), 36, 8, 0, planes.data, planes.strides));
}

} // namespace
