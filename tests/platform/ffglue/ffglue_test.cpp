// The FFmpeg glue: a quiet log unless the host chose a level, full-range formats, pictures to BGR rows.
#include "ffglue/ffglue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

TEST(FfGlue, LogIsQuietUnlessTheHostChoseALevel) {
    ASSERT_EQ(av_log_get_level(), AV_LOG_INFO);
    ffglue::QuietLog();
    EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
}

TEST(FfGlue, HostLevelStays) {
    av_log_set_level(AV_LOG_DEBUG);
    ffglue::QuietLog();
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
}

TEST(FfGlue, FullRangeFormatsArePlainWithTheRangeTold) {
    bool full = false;
    EXPECT_EQ(ffglue::PlainFormat(AV_PIX_FMT_YUVJ420P, &full), AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(full);
    // Other formats keep both their name and what the caller already knew about the range.
    EXPECT_EQ(ffglue::PlainFormat(AV_PIX_FMT_YUV420P, &full), AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(full);
    full = false;
    EXPECT_EQ(ffglue::PlainFormat(AV_PIX_FMT_NV12, &full), AV_PIX_FMT_NV12);
    EXPECT_FALSE(full);
}

TEST(FfGlue, ErrorsBecomeResults) {
    EXPECT_EQ(ffglue::FromAvError(AVERROR(ENOMEM), E_FAIL), E_OUTOFMEMORY);
    EXPECT_EQ(ffglue::FromAvError(AVERROR_INVALIDDATA, E_FAIL), E_FAIL);
}

// A picture white above and grey below, converted bottom-up and halved: only the bytes of each row
// are written (the padding keeps its marker) and the top row ends last in memory.
TEST(FfGlue, ConvertsBottomUpIntoRowsWithoutTouchingPadding) {
    const int w = 8, h = 8;
    std::vector<uint8_t> y(w * h, 128), u(w * h / 4, 128), v(w * h / 4, 128);
    std::fill(y.begin(), y.begin() + w * h / 2, 235);
    const uint8_t* planes[4] = {y.data(), u.data(), v.data(), nullptr};
    const int strides[4] = {w, w / 2, w / 2, 0};
    const int outW = 4, outH = 4, stride = 16;
    std::vector<uint8_t> dib(stride * outH, 0xEE);
    ffglue::Bgr24Converter bgr({SWS_POINT});
    ASSERT_TRUE(bgr.Convert(planes, strides, w, h, AV_PIX_FMT_YUV420P, outW, outH,
                            dib.data() + (outH - 1) * stride, -stride));
    for (int row = 0; row < outH; ++row) {
        const uint8_t* p = dib.data() + row * stride;
        EXPECT_EQ(p[outW * 3], 0xEE) << "padding of row " << row;
        const int expected = row >= outH / 2 ? 255 : 128;
        EXPECT_NEAR(p[0], expected, 3) << "row " << row;
    }
    // A second call reuses the context; a refused format is a failure, not a crash.
    EXPECT_TRUE(bgr.Convert(planes, strides, w, h, AV_PIX_FMT_YUV420P, outW, outH, dib.data(), stride));
    EXPECT_FALSE(bgr.Convert(planes, strides, w, h, AV_PIX_FMT_NONE, outW, outH, dib.data(), stride));
}

} // namespace
