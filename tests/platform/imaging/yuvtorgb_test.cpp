// The fast YUV -> 24-bit conversion against libswscale set up the way the picture loader sets it up
// (bicubic, accurate rounding, full chroma interpolation, ITU-601, bottom-up rows): every byte must
// be the same, for every size, both ranges, both colour orders and one or two threads.
#include "ffglue/ffglue.h"
#include "imaging/load.h"
#include "imaging/yuvtorgb.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Picture fills a planar YUV frame with seeded samples, Ours and Reference convert that same frame
// into two Bitmaps, and FirstDifference compares them byte by byte. The parameterised test repeats
// this for each size, range, colour order and thread count it selects, once per pixel format. Two
// further tests check that a declined format leaves the output untouched, and that L_LoadBitmap
// gives the same pixels as Reference does for a frame decoded here. Frame owns its AVFrame through
// FrameFree, so an early return from a test releases it.
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

enum class Content { kRandom, kExtremes };

// A picture with random samples (fixed seed); kExtremes uses only 0 and 255, which drives the
// filters' overshoot into the clipping.
Frame Picture(AVPixelFormat format, int w, int h, uint32_t seed, Content content) {
    Frame f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    // The format and size must be set first, because the buffers are laid out from them. The
    // library chooses the row alignment, so a row can be longer than its samples and has to be
    // stepped by linesize.
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    std::mt19937 rng(seed);
    for (int p = 0; p < 3; ++p) {
        // Chroma sizes round up: a 4:2:0 picture 5 wide has 3 chroma samples per row. A plain
        // shift would give 2 and leave the last column unfilled.
        const int pw = p == 0 ? w : AV_CEIL_RSHIFT(w, d->log2_chroma_w);
        const int ph = p == 0 ? h : AV_CEIL_RSHIFT(h, d->log2_chroma_h);
        for (int y = 0; y < ph; ++y) {
            uint8_t* row = f->data[p] + ptrdiff_t(y) * f->linesize[p];
            for (int x = 0; x < pw; ++x) {
                const uint32_t r = rng();
                row[x] = content == Content::kRandom ? uint8_t(r) : (r & 1) ? 255 : 0;
            }
        }
    }
    return f;
}

// A bottom-up 24-bit picture with DIB row alignment; padding bytes keep a marker value.
struct Bitmap {
    int w = 0, h = 0;
    // Bytes per row, rounded up to a multiple of 4: a width of 5 gives 15 pixel bytes and a stride
    // of 16.
    ptrdiff_t stride = 0;
    std::vector<uint8_t> bytes;
    Bitmap(int width, int height)
        : w(width), h(height), stride((3 * width + 3) / 4 * 4), bytes(size_t(stride) * size_t(height), 0xA5) {
    }
    // The top row is the last one in memory: with 3 rows of 16 bytes it starts at byte 32. Callers
    // pair this pointer with a negative stride to walk down the picture.
    uint8_t* Top() { return bytes.data() + ptrdiff_t(h - 1) * stride; }
};

// libswscale exactly as the picture loader drives it.
Bitmap Reference(const AVFrame* src, bool fullRange, bool rgb, int threads) {
    Bitmap out(src->width, src->height);
    SwsContext* sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", src->width, 0);
    av_opt_set_int(sws, "srch", src->height, 0);
    av_opt_set_int(sws, "src_format", src->format, 0);
    av_opt_set_int(sws, "dstw", src->width, 0);
    av_opt_set_int(sws, "dsth", src->height, 0);
    av_opt_set_int(sws, "dst_format", rgb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24, 0);
    av_opt_set_int(sws, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
    // The thread count is a context option, so it has to be in place before sws_init_context, like
    // the sizes and formats above.
    av_opt_set_int(sws, "threads", threads, 0);
    EXPECT_GE(sws_init_context(sws, nullptr, nullptr), 0);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    // The same ITU-601 table serves both sides. Only the source range varies, while the RGB side
    // is full range. The last three values are neutral: brightness 0, and contrast and saturation
    // of 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    Frame dst(av_frame_alloc());
    // This wraps the bytes of the result without handing them over: the free callback does nothing
    // and the vector stays the owner. A frame without a buffer would make the scaler allocate its
    // own, and the result would never reach out.
    dst->buf[0] = av_buffer_create(
        out.bytes.data(), int(out.bytes.size()), [](void*, uint8_t*) {}, nullptr, 0);
    dst->format = rgb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
    dst->width = src->width;
    dst->height = src->height;
    dst->data[0] = out.Top();
    dst->linesize[0] = -int(out.stride);
    EXPECT_GE(sws_scale_frame(sws, dst.get(), src), 0);
    sws_freeContext(sws);
    return out;
}

Bitmap Ours(const AVFrame* src, bool fullRange, bool rgb, int threads) {
    Bitmap out(src->width, src->height);
    // A refusal is recorded but does not stop the test, and the bitmap comes back with whatever
    // was written to it.
    EXPECT_EQ(imaging::YuvToRgb24(AVPixelFormat(src->format), src->data, src->linesize, src->width,
                                  src->height, fullRange, rgb, out.Top(), -out.stride, threads),
              imaging::YuvToRgbResult::kDone);
    return out;
}

// "" when equal, else where the first difference is.
std::string FirstDifference(const Bitmap& a, const Bitmap& b) {
    // The padding is compared too. Both bitmaps start with the same marker there, so a write past
    // the end of a row by just one of the converters shows up.
    for (size_t i = 0; i < a.bytes.size(); ++i) {
        if (a.bytes[i] != b.bytes[i]) {
            // Rows are counted from the start of memory. In a 5 x 7 picture with stride 16, index
            // 35 is row 2, byte 3, which is the fifth row from the top.
            const size_t row = i / size_t(a.stride);
            return "bottom-up row " + std::to_string(row) + " byte " + std::to_string(i % size_t(a.stride)) +
                   ": " + std::to_string(a.bytes[i]) + " vs " + std::to_string(b.bytes[i]);
        }
    }
    return "";
}

struct Size {
    int w, h;
};

// Odd and even sizes, degenerate ones, widths with and without libswscale's 16-sample SIMD blocks,
// heights giving one, two and four vertical chroma taps, and a camera-sized picture.
const Size kSizes[] = {{1, 1},   {2, 1},  {1, 2},     {2, 2},     {3, 3},      {4, 4},  {5, 7},
                       {6, 8},   {7, 5},  {16, 16},   {17, 9},    {33, 31},    {64, 2}, {2, 64},
                       {48, 10}, {9, 48}, {320, 240}, {641, 479}, {1600, 1200}};

class YuvToRgbFormat : public testing::TestWithParam<AVPixelFormat> {};

TEST_P(YuvToRgbFormat, SameBytesAsLibswscale) {
    // Equality is only promised against the build that was checked, so with another one a
    // difference would say nothing about the fast code.
    if (!imaging::YuvToRgbLibraryMatches()) {
        GTEST_SKIP() << "libswscale " << AV_VERSION_MAJOR(swscale_version()) << "."
                     << AV_VERSION_MINOR(swscale_version())
                     << " is not the checked build: it does every conversion";
    }
    const AVPixelFormat format = GetParam();
    // The seed moves on with each picture built, so runs repeat exactly, but adding a size in the
    // middle of kSizes changes the samples of those after it.
    uint32_t seed = 1;
    for (const Size s : kSizes) {
        // 320 x 240 is 76800 pixels and still gets every combination. 641 x 479 and 1600 x 1200
        // are over the limit and get fewer.
        const bool large = int64_t(s.w) * s.h > 100000;
        for (const Content content : {Content::kRandom, Content::kExtremes}) {
            // The camera size runs once per range and order, to keep the suite fast.
            if (large && content == Content::kExtremes && s.w > 1000) {
                continue;
            }
            const Frame pic = Picture(format, s.w, s.h, seed++, content);
            for (const bool fullRange : {false, true}) {
                for (const bool rgb : {false, true}) {
                    for (const int threads : {1, 2}) {
                        // Large pictures run BGR on one thread and RGB on two, so both thread
                        // counts are still tried with two conversions per range instead of four.
                        if (large && threads != (rgb ? 2 : 1)) {
                            continue;
                        }
                        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) +
                                     (content == Content::kRandom ? " random" : " extremes") +
                                     (fullRange ? " full" : " limited") + (rgb ? " RGB" : " BGR") +
                                     " threads " + std::to_string(threads));
                        // Comparing text makes a failure print the position and both values, ours
                        // first.
                        EXPECT_EQ(FirstDifference(Ours(pic.get(), fullRange, rgb, threads),
                                                  Reference(pic.get(), fullRange, rgb, threads)),
                                  "");
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, YuvToRgbFormat,
                         testing::Values(AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P),
                         [](const testing::TestParamInfo<AVPixelFormat>& info) {
                             // The format name becomes part of the test name, where googletest
                             // accepts only letters, digits and underscores, as in yuv420p.
                             return std::string(av_get_pix_fmt_name(info.param));
                         });

TEST(YuvToRgb, OtherFormatsAreLeftToLibswscale) {
    // YUVJ420P has the same planes as YUV420P and is declined all the same, so callers must first
    // turn it into the plain format and a range flag, as the next test does with PlainFormat.
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV440P, AV_PIX_FMT_YUV411P, AV_PIX_FMT_YUV410P,
                                       AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NV12, AV_PIX_FMT_GRAY8}) {
        SCOPED_TRACE(av_get_pix_fmt_name(format));
        Frame f(av_frame_alloc());
        f->format = format;
        f->width = 8;
        f->height = 8;
        ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
        Bitmap out(8, 8);
        const std::vector<uint8_t> before = out.bytes;
        EXPECT_EQ(
            imaging::YuvToRgb24(format, f->data, f->linesize, 8, 8, true, false, out.Top(), -out.stride, 1),
            imaging::YuvToRgbResult::kNotCovered);
        // Declining must come before the first write: the marker bytes have to be intact
        // everywhere, not just in the padding.
        EXPECT_EQ(out.bytes, before);
    }
}

// A camera-sized JPEG loaded by the kit equals libswscale's conversion of the same decoded frame.
TEST(YuvToRgb, LoadedJpegEqualsLibswscale) {
    const std::string jpeg = vmtest::FfmpegFixture("testsrc2_1600x1200.jpg",
                                                   "-f lavfi -i testsrc2=s=1600x1200 -frames:v 1 -q:v 3");
    const std::vector<unsigned char> bytes = vmtest::ReadWholeFile(jpeg);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    // Decoders may read beyond the end of their input, so libavcodec requires this much zeroed
    // space behind the data. The packet only points into the vector, which must outlive the
    // decoding and is not freed with the packet.
    std::vector<uint8_t> padded(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), bytes.data(), bytes.size());
    packet->data = padded.data();
    packet->size = int(bytes.size());
    Frame frame(av_frame_alloc());
    ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
    ASSERT_EQ(avcodec_receive_frame(ctx, frame.get()), 0);
    // The frame holds its own references to the decoded planes, so it stays valid after the
    // decoder is gone.
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    // PlainFormat can change both the format and the flag, so the flag is first set from the
    // frame's own range. From here on the range travels only in fullRange.
    frame->format = ffglue::PlainFormat(AVPixelFormat(frame->format), &fullRange);
    frame->color_range = AVCOL_RANGE_UNSPECIFIED;
    ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P);

    for (const bool rgb : {false, true}) {
        SCOPED_TRACE(rgb ? "RGB" : "BGR");
        Bitmap want = Reference(frame.get(), fullRange, rgb, 1);
        BITMAPHANDLE b;
        ASSERT_EQ(L_LoadBitmap(win32::PosixToWindowsPath(jpeg).value_or("").c_str(), &b, 24,
                               rgb ? IMG_ORDER_RGB : IMG_ORDER_BGR, nullptr, nullptr),
                  IMG_SUCCESS);
        ASSERT_EQ(b.width, 1600);
        ASSERT_EQ(b.height, 1200);
        int differing = 0;
        for (int y = 0; y < b.height; ++y) {
            // TopRow finds the row whichever way the loaded bitmap is stored, while the reference
            // is walked back from its last row. Only the 4800 pixel bytes of each row count, and
            // tallying the rows gives one failure with a total instead of up to 1200.
            differing +=
                std::memcmp(imaging::TopRow(b, y), want.Top() - ptrdiff_t(y) * want.stride, 3 * 1600) != 0;
        }
        EXPECT_EQ(differing, 0) << "rows differ";
        L_FreeBitmap(&b);
    }
}

} // namespace
