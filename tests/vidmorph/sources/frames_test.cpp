// CDvFrameReader, CFrameScaler and DvDecoderGuard: size modes and layouts of plain and DV video, the
// scaled frames, nearest-neighbour fitting, and the shared block held for each DV decoder opening.
#include "medialibs/dvdriver.h"
#include "movie_support.h"
#include "sources/CDvFrameReader.h"
#include "support/avifixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using vmtest::AviBuilder;

// The reader's rectangles include their right and bottom edges: a full 640 x 480 frame is {0, 0,
// 639, 479}, not the usual Win32 {0, 0, 640, 480}.
bool Same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string RawAvi(int w, int h) {
    AviBuilder b;
    b.width = uint32_t(w);
    b.height = uint32_t(h);
    AviBuilder::Stream v;
    v.type = streamtypeVIDEO;
    v.format = AviBuilder::BitmapFormat(w, h, 24, BI_RGB);
    v.length = 2;
    // DIB rows are padded to a multiple of 4 bytes, so a row of 10 pixels would take 32 bytes
    // instead of 30.
    const int stride = ((w * 3 + 3) / 4) * 4;
    // Every byte of frame n is 100 + n, so a single pixel tells which frame was read and differs
    // from the black bars.
    for (int n = 0; n < 2; ++n)
        v.chunks.push_back(std::vector<uint8_t>(size_t(stride) * h, uint8_t(100 + n)));
    b.streams.push_back(v);
    std::string path = vmtest::ScratchDir() + "/raw" + std::to_string(w) + "x" + std::to_string(h) + ".avi";
    b.WriteAvi1(path);
    return path;
}

TEST(DvFrameReader, PlainLayoutsAndScaledFrames) {
    // The rectangles follow from the aspect ratio. 640 x 480 at 352 wide is 264 high, leaving (288
    // - 264) / 2 = 12 rows above. 200 x 400 at 144 high is 72 wide, leaving (176 - 72) / 2 = 52
    // columns. 720 x 576 at 480 high is 600 wide, leaving 20.
    struct Case {
        int w, h;
        VideoFrameFormat format;
        int32_t mode;
        RECT dst;
    } cases[] = {
        // 640 x 480 in mode 3: fitted width-first, rows 12 to 275.
        {640, 480, {352, 288, 25.0, 0}, 3, {0, 12, 351, 275}},
        // Sources not larger than the target are centred unscaled.
        {320, 240, {320, 240, 25.0, 0}, 10, {0, 0, 319, 239}},
        {160, 120, {352, 288, 25.0, 0}, 3, {96, 84, 255, 203}},
        // Height limits: pillarbox.
        {200, 400, {176, 144, 25.0, 0}, 2, {52, 0, 123, 143}},
        // Any other size is served at that size, straight from the source: 5:4 into 5:4 fills the
        // frame, 5:4 into 4:3 gets side bars.
        {720, 576, {100, 80, 25.0, 0}, 1, {0, 0, 99, 79}},
        {720, 576, {640, 480, 25.0, 0}, 1, {20, 0, 619, 479}},
        {640, 480, {640, 480, 25.0, 0}, 1, {0, 0, 639, 479}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        CDvFrameReader r;
        ASSERT_EQ(r.OpenPath(vmtest::WinPath(RawAvi(c.w, c.h)).c_str()), 0);
        ASSERT_EQ(r.SetVideoFormat(c.format), 0);
        BITMAPINFOHEADER* dib = nullptr;
        ASSERT_EQ(r.GetFrame(1, &dib), 0);
        EXPECT_EQ(r.Mode(), c.mode);
        EXPECT_TRUE(Same(r.DestRect(), c.dst));
        // Plain video is used whole; only the DV cases below crop their source.
        EXPECT_TRUE(Same(r.SourceRect(), RECT{0, 0, c.w - 1, c.h - 1}));
        ASSERT_EQ(dib->biWidth, r.TargetWidth());
        ASSERT_EQ(dib->biHeight, r.TargetHeight());
        EXPECT_EQ(dib->biSizeImage, uint32_t(((dib->biWidth * 3 + 3) / 4) * 4 * dib->biHeight));
        // A 24-bit DIB has no colour table, so the pixels start right after the 40-byte header.
        const uint8_t* px = reinterpret_cast<const uint8_t*>(dib) + 40;
        const int stride = ((dib->biWidth * 3 + 3) / 4) * 4;
        // The four corners must hold frame 1's value of 101. Together with the black row above and
        // the black pixel to the left, this pins the top and left edges from both sides.
        for (int y : {int(c.dst.top), int(c.dst.bottom)})
            for (int x : {int(c.dst.left), int(c.dst.right)})
                EXPECT_EQ(px[size_t(y) * stride + x * 3], 101) << x << "," << y;
        if (c.dst.top > 0) {
            EXPECT_TRUE(vmtest::RowsBlack(dib, 0, c.dst.top - 1));
        }
        if (c.dst.left > 0) {
            EXPECT_EQ(px[size_t(c.dst.top) * stride + size_t(c.dst.left - 1) * 3], 0);
        }
        // The mode stays once chosen.
        ASSERT_EQ(r.SetVideoFormat(VideoFrameFormat{176, 144, 25.0, 0}), 0);
        ASSERT_EQ(r.GetFrame(0, &dib), 0);
        EXPECT_EQ(r.Mode(), c.mode);
    }
}

TEST(DvFrameReader, NtscDvDecodesSmallCropsAndLetterboxes) {
    CDvFrameReader r;
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(vmtest::DvAviFixture(false)).c_str()), 0);
    ASSERT_EQ(r.SetVideoFormat(VideoFrameFormat{176, 144, 30000.0 / 1001, 0}), 0);
    // The numbers leave gaps, so each frame has to be found by its number and not by reading on
    // from the last.
    for (uint32_t n : {0u, 5u, 37u}) {
        BITMAPINFOHEADER* dib = nullptr;
        ASSERT_EQ(r.GetFrame(n, &dib), 0);
        EXPECT_EQ(r.Mode(), 2);
        // Decoded at 180 x 120; columns 2 to 177 fill the width, rows 12 to 131.
        EXPECT_TRUE(Same(r.SourceRect(), RECT{2, 0, 177, 119}));
        EXPECT_TRUE(Same(r.DestRect(), RECT{0, 12, 175, 131}));
        EXPECT_EQ(dib->biWidth, 176);
        // Row 72 is the middle of the 144 rows and lies inside the picture, clear of the bars.
        EXPECT_EQ(vmtest::FrameNumberOf(dib, 72), int(n));
        EXPECT_TRUE(vmtest::RowsBlack(dib, 0, 11));
        EXPECT_TRUE(vmtest::RowsBlack(dib, 132, 143));
        // RowHasPicture needs a pixel that is not black, so the edge rows are checked only for the
        // odd frames 5 and 37.
        if (n & 1) {
            EXPECT_TRUE(vmtest::RowHasPicture(dib, 12) && vmtest::RowHasPicture(dib, 131));
        }
    }
    // The guard is released after the decoder opening.
    EXPECT_FALSE(medialibs::DvDriverQuery(nullptr));

    // Mode 3 and 10 layouts, with and without the 640 x 480 option.
    struct Case {
        // Without the option the source is 360 x 240: mode 3 cuts it to 352 columns, and mode 10
        // fits it to 320 x 213, from row 13. With the option it is 320 x 240, or 160 x 120 in mode
        // 2, where 176 x 132 leaves 6 rows above.
        int32_t option, mode;
        RECT src, dst;
    } cases[] = {
        {0, 3, {4, 0, 355, 239}, {0, 24, 351, 263}},  {1, 3, {0, 0, 319, 239}, {0, 12, 351, 275}},
        {0, 10, {0, 0, 359, 239}, {0, 13, 319, 225}}, {1, 10, {0, 0, 319, 239}, {0, 0, 319, 239}},
        {1, 2, {0, 0, 159, 119}, {0, 6, 175, 137}},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh reader, since a mode once chosen stays; the option is set before
        // the mode.
        CDvFrameReader q;
        ASSERT_EQ(q.OpenPath(vmtest::WinPath(vmtest::DvAviFixture(false)).c_str()), 0);
        ASSERT_EQ(q.SetDv640(c.option), 0);
        EXPECT_EQ(q.SetMode(c.mode), 0);
        EXPECT_TRUE(Same(q.SourceRect(), c.src))
            << c.option << " " << c.mode << ": " << q.SourceRect().left << "," << q.SourceRect().right << ","
            << q.SourceRect().bottom;
        EXPECT_TRUE(Same(q.DestRect(), c.dst)) << c.option << " " << c.mode << ": " << q.DestRect().top << ","
                                               << q.DestRect().bottom << "," << q.DestRect().right;
        BITMAPINFOHEADER* dib = nullptr;
        ASSERT_EQ(q.GetFrame(3, &dib), 0);
        // The number is read within the picture's own columns and on its middle row, because bars
        // may surround it.
        EXPECT_EQ(vmtest::FrameNumberOf(dib, (c.dst.top + c.dst.bottom) / 2, c.dst.left, c.dst.right), 3);
    }
    EXPECT_EQ(r.SetDv640(2), int32_t(0xFFFEFFF6));
    // This reader already runs in mode 2, so the request for mode 3 answers 2 instead of 0.
    EXPECT_EQ(r.SetMode(3), 2);
}

TEST(DvFrameReader, PalDvFillsTheWholeFrame) {
    CDvFrameReader r;
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(vmtest::DvAviFixture(true)).c_str()), 0);
    ASSERT_EQ(r.SetVideoFormat(VideoFrameFormat{352, 288, 25.0, 0}), 0);
    BITMAPINFOHEADER* dib = nullptr;
    ASSERT_EQ(r.GetFrame(21, &dib), 0);
    // The 360 decoded columns are 8 more than the target's 352, so 4 are cut from each side. All
    // 288 rows fit, which leaves no bars.
    EXPECT_TRUE(Same(r.SourceRect(), RECT{4, 0, 355, 287}));
    EXPECT_TRUE(Same(r.DestRect(), RECT{0, 0, 351, 287}));
    EXPECT_EQ(vmtest::FrameNumberOf(dib), 21);
    EXPECT_EQ(r.GetFrame(50, &dib), -7);
}

TEST(FrameScaler, NearestNeighbourIntoTheRectangleWithFill) {
    // A 4 x 2 source whose pixel (x, y) is {x, y, 9}, scaled into columns 1..8, rows 1..4 of 10 x 6.
    std::vector<uint8_t> src(40 + 16 * 2, 0);
    // The image size of 32 matches the two rows of 16 bytes that the loop below fills: 12 bytes of
    // pixels and 4 spare.
    BITMAPINFOHEADER bi{40, 4, 2, 1, 24, BI_RGB, 32, 0, 0, 0, 0};
    std::memcpy(src.data(), &bi, 40);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = &src[40 + size_t(y) * 16 + size_t(x) * 3];
            // Each pixel stores its own coordinates, so an output pixel shows which source pixel
            // it was copied from.
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 9;
        }
    CFrameScaler s;
    BITMAPINFOHEADER* out = nullptr;
    // The fill colour is stored low byte first: 0x00030201 appears in memory as 1, 2, 3.
    ASSERT_EQ(s.Scale(reinterpret_cast<BITMAPINFOHEADER*>(src.data()), RECT{0, 0, 3, 1}, &out, 10, 6,
                      RECT{1, 1, 8, 4}, 0x00030201),
              0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->biWidth, 10);
    EXPECT_EQ(out->biSizeImage, 32u * 6);
    const uint8_t* px = reinterpret_cast<const uint8_t*>(out) + 40;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) {
            const uint8_t* p = px + size_t(y) * 32 + size_t(x) * 3;
            if (y < 1 || y > 4 || x < 1 || x > 8) {
                EXPECT_TRUE(p[0] == 1 && p[1] == 2 && p[2] == 3) << x << "," << y;
            } else {
                // ratio 0.5: source column trunc((x - 1) * 0.5 + 0.5), row likewise
                EXPECT_EQ(p[0], std::min(int((x - 1) * 0.5 + 0.5), 3)) << x;
                // The cap matters at the far edges. Row 4 gives trunc(3 * 0.5 + 0.5) = 2 and is
                // held at 1, and column 8 gives 4 and is held at 3.
                EXPECT_EQ(p[1], std::min(int((y - 1) * 0.5 + 0.5), 1)) << y;
                EXPECT_EQ(p[2], 9);
            }
        }
    // A rectangle reaching outside the source is clamped to it.
    ASSERT_EQ(s.Scale(reinterpret_cast<BITMAPINFOHEADER*>(src.data()), RECT{-5, -5, 50, 50}, &out, 10, 6,
                      RECT{0, 0, 9, 5}, 0),
              0);
}

TEST(DvDecoderGuard, OneHolderAtATime) {
    DvDecoderGuard a, b;
    ASSERT_EQ(a.Enter(0x21012121u, 50), 0);
    // Entering again while already holding succeeds, and the single Leave further down still gives
    // the block up.
    EXPECT_EQ(a.Enter(0x21012121u, 50), 0);
    // The value passed to Enter is found at index 8 of the block.
    EXPECT_EQ(a.Params()[8], 0x21012121u);
    ULONGLONG address = 0;
    ASSERT_TRUE(medialibs::DvDriverQuery(&address));
    // The query returns the address of the holder's own parameter block, which shows whose block
    // is in force.
    EXPECT_EQ(address, ULONGLONG(reinterpret_cast<uintptr_t>(a.Params())));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(b.Enter(0x21012111u, 120), -1); // three attempts, 50 ms apart
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Three attempts have two pauses of 50 ms between them, about 100 ms in all; the limit of 90
    // allows for timer rounding.
    EXPECT_GE(waited.count(), 90);
    EXPECT_FALSE(b.Held());
    a.Leave();
    EXPECT_FALSE(medialibs::DvDriverQuery(nullptr));
    // The guard that was refused can be used again as soon as the holder has left, and the query
    // then gives its block.
    ASSERT_EQ(b.Enter(0x21012111u, 50), 0);
    ASSERT_TRUE(medialibs::DvDriverQuery(&address));
    EXPECT_EQ(address, ULONGLONG(reinterpret_cast<uintptr_t>(b.Params())));
}

} // namespace
