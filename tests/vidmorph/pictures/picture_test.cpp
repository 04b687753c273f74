// The picture source: fitting into the frame on black bars, turning Exif JPEGs upright, the slots.
#include "pictures/CPictureSource.h"
#include "platform/imaging/picture_files.h"
#include "win32/paths.h"

#include "VidmorphTypes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace picturetest;

namespace {

std::string Win(const std::string& posix) {
    return win32::PosixToWindowsPath(posix).value_or("");
}

_CNV_InputFile Record(const std::string& windowsPath) {
    _CNV_InputFile r = {};
    std::strncpy(r.filePath, windowsPath.c_str(), sizeof(r.filePath) - 1);
    return r;
}

std::string WhiteBmp(int w, int h) {
    // The colour source makes even sizes only: an odd size is cropped out of the next even one.
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string even = std::to_string((w + 1) & ~1) + "x" + std::to_string((h + 1) & ~1);
    return vmtest::FfmpegFixture("white_" + size + ".bmp",
                                 "-f lavfi -i color=c=white:s=" + even +
                                     ",format=bgr24 -frames:v 1 -vf crop=" + std::to_string(w) + ":" +
                                     std::to_string(h) + ":0:0 -pix_fmt bgr24");
}

// Reads one frame of the picture at frameW x frameH the way the timeline does.
const void* Frame(CPictureSource& source, const _CNV_InputFile& record, int frameW, int frameH,
                  uint32_t options) {
    EXPECT_EQ(source.Open(&record), 0);
    const VideoFrameFormat format = {frameW, frameH, 15.0, 0};
    EXPECT_EQ(source.SetFormat(&format), 0);
    EXPECT_EQ(source.SetOptions(options), 0);
    uint32_t count = 1;
    const void* dib = nullptr;
    EXPECT_EQ(source.Read(0, &count, &dib), 0);
    return dib;
}

} // namespace

// The fitted picture's rectangle inside the frame, everything else black.
TEST(PictureSource, FitsThePictureIntoTheFrameOnBlackBars) {
    struct Case {
        int w, h, frameW, frameH;
        int x, y, fitW, fitH;
    } cases[] = {
        {640, 480, 320, 240, 0, 0, 320, 240},  // fills the frame
        {640, 480, 352, 288, 0, 12, 352, 264}, // bars of 12 rows above and below
        {480, 640, 320, 240, 70, 0, 180, 240}, // portrait: 70 columns each side
        {156, 117, 320, 240, 0, 0, 320, 239},  // equal ratios: 239 rows, the last one black
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.frameW) +
                     "x" + std::to_string(c.frameH));
        const _CNV_InputFile record = Record(Win(WhiteBmp(c.w, c.h)));
        CPictureSource source;
        const void* dib = Frame(source, record, c.frameW, c.frameH, 15);
        ASSERT_NE(dib, nullptr);
        BITMAPINFOHEADER h;
        std::memcpy(&h, dib, sizeof(h));
        EXPECT_EQ(h.biWidth, c.frameW);
        EXPECT_EQ(h.biHeight, c.frameH);
        EXPECT_EQ(h.biBitCount, 24);
        int wrong = 0;
        for (int y = 0; y < c.frameH; ++y) {
            for (int x = 0; x < c.frameW; ++x) {
                const bool inside = x >= c.x && x < c.x + c.fitW && y >= c.y && y < c.y + c.fitH;
                const char got = ColourName(DibPixel(dib, x, y));
                if (got != (inside ? 'W' : 'K') && ++wrong < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << got;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        source.Close();
    }
}

TEST(PictureSource, TurnsAnExifJpegUprightFromItsOrientation) {
    // Stored 64 x 48: top-left red, bottom-left green, right half blue. Orientation 6 means the
    // picture must be turned a quarter clockwise: 48 x 64 with green top-left, red top-right and
    // blue below.
    const _CNV_InputFile record = Record(ExifPattern("turn6.jpg", 6));
    CPictureSource source;
    const void* dib = Frame(source, record, 48, 64, 15);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(source.Picture().Orientation(), 6);
    VideoFrameFormat own = {};
    ASSERT_EQ(source.GetFormat(&own), 0);
    EXPECT_EQ(own.width, 48);
    EXPECT_EQ(own.height, 64);
    EXPECT_EQ(ColourName(DibPixel(dib, 10, 10)), 'G');
    EXPECT_EQ(ColourName(DibPixel(dib, 38, 10)), 'R');
    EXPECT_EQ(ColourName(DibPixel(dib, 10, 54)), 'B');
    EXPECT_EQ(ColourName(DibPixel(dib, 38, 54)), 'B');

    // In a 320 x 240 frame the turned picture is a portrait: 180 x 240 between bars of 70 columns.
    dib = Frame(source, record, 320, 240, 15);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(ColourName(DibPixel(dib, 69, 120)), 'K');
    EXPECT_EQ(ColourName(DibPixel(dib, 250, 120)), 'K');
    EXPECT_EQ(ColourName(DibPixel(dib, 90, 30)), 'G');
    EXPECT_EQ(ColourName(DibPixel(dib, 230, 30)), 'R');

    // Without option bit 3 the picture is shown as stored.
    dib = Frame(source, record, 64, 48, 15 & ~8u);
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(source.Picture().Orientation(), 1);
    EXPECT_EQ(ColourName(DibPixel(dib, 8, 8)), 'R');
    EXPECT_EQ(ColourName(DibPixel(dib, 8, 40)), 'G');
    source.Close();
}

TEST(PictureSource, OtherOrientationsAndFormatsAsTheyShouldBe) {
    // Orientation -> colours at the four quadrant centres of a 64 x 48 frame after the turn (for a
    // quarter turn the frame is 48 x 64): top-left, top-right, bottom-left, bottom-right.
    struct Case {
        uint16_t orientation;
        bool portrait;
        const char* quadrants;
    } cases[] = {{1, false, "RBGB"}, {2, false, "BRBG"}, {3, false, "BGBR"}, {4, false, "GBRB"},
                 {5, true, "RGBB"},  {6, true, "GRBB"},  {7, true, "BBGR"},  {8, true, "BBRG"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const _CNV_InputFile record = Record(
            ExifPattern("o" + std::to_string(c.orientation) + ".jpg", c.orientation, c.orientation % 2));
        CPictureSource source;
        const int w = c.portrait ? 48 : 64, h = c.portrait ? 64 : 48;
        const void* dib = Frame(source, record, w, h, 15);
        ASSERT_NE(dib, nullptr);
        const std::string got = {
            ColourName(DibPixel(dib, w / 4, h / 4)), ColourName(DibPixel(dib, 3 * w / 4, h / 4)),
            ColourName(DibPixel(dib, w / 4, 3 * h / 4)), ColourName(DibPixel(dib, 3 * w / 4, 3 * h / 4))};
        EXPECT_EQ(got, c.quadrants);
    }
}

TEST(PictureSource, NeverTurnsPngBmpTiffOrPlainJpeg) {
    for (const char* kind : {"png", "bmp", "tif", "444.jpg"}) {
        SCOPED_TRACE(kind);
        const _CNV_InputFile record = Record(Win(Pattern(kind)));
        CPictureSource source;
        const void* dib = Frame(source, record, 64, 48, 15);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(source.Picture().PictureWidth(), 64);
        EXPECT_EQ(ColourName(DibPixel(dib, 8, 8)), 'R');
        EXPECT_EQ(ColourName(DibPixel(dib, 8, 40)), 'G');
        EXPECT_EQ(ColourName(DibPixel(dib, 56, 8)), 'B');
    }
}

TEST(PictureSource, SlotsBehaveAsTheTimelineExpects) {
    const _CNV_InputFile record = Record(Win(Pattern("png")));
    CPictureSource source;
    uint32_t length = 1234;
    EXPECT_EQ(source.GetLength(&length), 1); // no length: the variable stays untouched
    EXPECT_EQ(length, 1234u);
    EXPECT_EQ(source.Close(), 0); // harmless when not open

    const _CNV_InputFile missing = Record("C:\\no\\such.png");
    EXPECT_EQ(source.Open(&missing), -1);
    EXPECT_EQ(source.Open(&record), 0);
    VideoFrameFormat own = {};
    ASSERT_EQ(source.GetFormat(&own), 0);
    EXPECT_EQ(own.width, 64);
    EXPECT_EQ(own.height, 48);

    uint32_t count = 2;
    const void* dib = nullptr;
    EXPECT_EQ(source.Read(0, &count, &dib), -1);
    count = 1;
    EXPECT_EQ(source.Read(0, &count, nullptr), -1);
    // Before SetFormat (or after ResetFormat) frames come in the picture's own size.
    ASSERT_EQ(source.Read(99, &count, &dib), 0);
    BITMAPINFOHEADER h;
    std::memcpy(&h, dib, sizeof(h));
    EXPECT_EQ(h.biWidth, 64);

    // A frame size the kit cannot make leaves no frame to hand out, never the picture in its own size.
    const VideoFrameFormat bad = {0, 0, 15.0, 0};
    EXPECT_EQ(source.SetFormat(&bad), -1);
    EXPECT_EQ(source.Read(0, &count, &dib), -1);
    const VideoFrameFormat good = {32, 24, 15.0, 0};
    ASSERT_EQ(source.SetFormat(&good), 0);
    ASSERT_EQ(source.Read(0, &count, &dib), 0);
    std::memcpy(&h, dib, sizeof(h));
    EXPECT_EQ(h.biWidth, 32);
    EXPECT_EQ(source.ResetFormat(), 0);
    ASSERT_EQ(source.Read(0, &count, &dib), 0);
    std::memcpy(&h, dib, sizeof(h));
    EXPECT_EQ(h.biWidth, 64);
    EXPECT_EQ(source.Close(), 0);
    EXPECT_EQ(source.Read(0, &count, &dib), -1); // nothing held after Close
}

namespace {

// The whole frame DIB (header and rows) of a 24-bit frame.
std::vector<uint8_t> DibBytes(const void* dib) {
    BITMAPINFOHEADER h;
    std::memcpy(&h, dib, sizeof(h));
    const size_t bytes = h.biSize + size_t(h.biHeight) * ((3 * size_t(h.biWidth) + 3) / 4 * 4);
    const uint8_t* p = static_cast<const uint8_t*>(dib);
    return std::vector<uint8_t>(p, p + bytes);
}

// What the clip check does before a conversion: open, size, close without reading.
void Check(CPictureSource& source, const _CNV_InputFile& record) {
    ASSERT_EQ(source.Open(&record), 0);
    VideoFrameFormat own = {};
    ASSERT_EQ(source.GetFormat(&own), 0);
    const VideoFrameFormat format = {320, 240, 15.0, 0};
    ASSERT_EQ(source.SetFormat(&format), 0);
    ASSERT_EQ(source.Close(), 0);
}

} // namespace

// A frame is rendered once and handed out again; a checked picture is not decoded a second time, yet
// every frame is exactly the one a fresh load makes (turned pictures load again: the check made no
// turn).
TEST(PictureSource, FramesAreRenderedOnceAndEqualAFreshLoad) {
    struct Case {
        std::string windowsPath;
        bool keptFrameServes;
    } cases[] = {
        {Win(Pattern("png")), true}, {Win(Pattern("420.jpg")), true}, {ExifPattern("k6.jpg", 6), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowsPath);
        const _CNV_InputFile record = Record(c.windowsPath);
        CPictureSource fresh;
        const void* dib = Frame(fresh, record, 320, 240, 15);
        ASSERT_NE(dib, nullptr);
        const std::vector<uint8_t> expected = DibBytes(dib);

        CPictureSource source;
        Check(source, record);
        EXPECT_EQ(source.Close(), 0); // closing again keeps the frame
        const void* first = Frame(source, record, 320, 240, 15);
        EXPECT_EQ(source.UsesKeptFrame(), c.keptFrameServes);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(DibBytes(first), expected);
        uint32_t count = 1;
        const void* again = nullptr;
        ASSERT_EQ(source.Read(7, &count, &again), 0);
        EXPECT_EQ(again, first);
        source.Close();

        // Opened once more, the picture is loaded again (the kept frame served one opening).
        ASSERT_NE(Frame(source, record, 320, 240, 15), nullptr);
        EXPECT_FALSE(source.UsesKeptFrame());
        // Another size renders again.
        const void* small = Frame(source, record, 32, 24, 15);
        ASSERT_NE(small, nullptr);
        BITMAPINFOHEADER h;
        std::memcpy(&h, small, sizeof(h));
        EXPECT_EQ(h.biWidth, 32);
        source.Close();
    }
}

// A second check of the same clips by another converter (the run's own, after the one made when the
// conversion was created) takes over the frames the first check rendered; the picture's size is still
// reported as a load gives it, before and after a turn. Once the frame has served a conversion and its
// sources are gone, the picture is decoded again.
TEST(PictureSource, AnotherSourceTakesOverAKeptFrame) {
    for (const std::string& path : {Win(Pattern("420.jpg")), ExifPattern("share6.jpg", 6)}) {
        SCOPED_TRACE(path);
        const _CNV_InputFile record = Record(path);
        CPictureSource fresh;
        VideoFrameFormat loaded = {}, turned = {};
        ASSERT_EQ(fresh.Open(&record), 0);
        ASSERT_EQ(fresh.GetFormat(&loaded), 0);
        ASSERT_EQ(fresh.SetOptions(15), 0);
        ASSERT_EQ(fresh.GetFormat(&turned), 0);
        const void* expectedDib = Frame(fresh, record, 320, 240, 15);
        ASSERT_NE(expectedDib, nullptr);
        const std::vector<uint8_t> expected = DibBytes(expectedDib);
        fresh.Close();

        auto first = std::make_unique<CPictureSource>();
        Check(*first, record);
        CPictureSource second;
        ASSERT_EQ(second.Open(&record), 0);
        EXPECT_TRUE(second.UsesKeptFrame());
        VideoFrameFormat own = {};
        ASSERT_EQ(second.GetFormat(&own), 0);
        EXPECT_TRUE(second.UsesKeptFrame()); // the size comes without a load
        EXPECT_EQ(own.width, loaded.width);
        EXPECT_EQ(own.height, loaded.height);
        const VideoFrameFormat format = {320, 240, 15.0, 0};
        ASSERT_EQ(second.SetFormat(&format), 0);
        ASSERT_EQ(second.Close(), 0);
        first.reset(); // the first converter is gone before the conversion starts

        const void* dib = Frame(second, record, 320, 240, 15);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(DibBytes(dib), expected);
        ASSERT_EQ(second.GetFormat(&own), 0);
        EXPECT_EQ(own.width, turned.width);
        EXPECT_EQ(own.height, turned.height);
        second.Close();

        CPictureSource third;
        ASSERT_NE(Frame(third, record, 320, 240, 15), nullptr);
        EXPECT_FALSE(third.UsesKeptFrame());
        third.Close();
    }
}

// A picture file replaced between the check and the conversion (here by one of another size) is shown
// as it is now.
TEST(PictureSource, AFileChangedSinceTheCheckIsLoadedAgain) {
    const std::string posix = vmtest::ScratchDir() + "/changing.bmp";
    const std::vector<unsigned char> pattern = vmtest::ReadWholeFile(Pattern("bmp"));
    vmtest::WriteWholeFile(posix, pattern.data(), pattern.size());
    const _CNV_InputFile record = Record(Win(posix));
    CPictureSource source;
    Check(source, record);

    const std::vector<unsigned char> white = vmtest::ReadWholeFile(WhiteBmp(64, 46));
    vmtest::WriteWholeFile(posix, white.data(), white.size());
    const void* dib = Frame(source, record, 320, 240, 15);
    ASSERT_NE(dib, nullptr);
    EXPECT_FALSE(source.UsesKeptFrame());
    EXPECT_EQ(ColourName(DibPixel(dib, 20, 20)), 'W');

    // A file gone since the check fails to open, as before.
    source.Close();
    Check(source, record);
    std::remove(posix.c_str());
    EXPECT_EQ(source.Open(&record), -1);
}
