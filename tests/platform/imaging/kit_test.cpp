// The imaging kit's load and bitmap operations.
#include "imaging/dib.h"
#include "imaging/load.h"
#include "imaging/transform.h"
#include "platform/imaging/picture_files.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace picturetest;

namespace {

// The fixtures give POSIX paths while the load function is called with Windows ones. A path that
// cannot be converted becomes an empty string, so the failure shows up in the load that follows.
std::string Win(const std::string& posix) {
    return win32::PosixToWindowsPath(posix).value_or("");
}

// A small bitmap whose pixel (x, y) is (x, y, 7) in red, green, blue.
BITMAPHANDLE Numbered(int w, int h, int view, int order = IMG_ORDER_BGR) {
    BITMAPHANDLE b;
    EXPECT_EQ(L_CreateBitmap(&b, IMG_MEMORY_CONVENTIONAL, w, h, 24, order, nullptr, view, nullptr, 0),
              IMG_SUCCESS);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Rows are addressed from the top for either view, so the same picture results and
            // only its order in memory differs. Whoever calls Numbered has to free the bitmap.
            uint8_t* p = imaging::TopRow(b, y) + 3 * x;
            const uint8_t rgb[3] = {uint8_t(x), uint8_t(y), 7};
            for (int c = 0; c < 3; ++c) {
                // Pixel (1, 0) is stored as 1, 0, 7 in RGB order and as 7, 0, 1 in BGR order.
                p[c] = order == IMG_ORDER_RGB ? rgb[c] : rgb[2 - c];
            }
        }
    }
    return b;
}

// "x,y" of every pixel, row by row, of a bitmap made by Numbered and then transformed.
std::vector<std::pair<int, int>> Layout(const BITMAPHANDLE& b) {
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x) {
            // Red holds the original x and green the original y, so each pair names the place a
            // pixel came from.
            Rgb c = PixelOf(b, x, y);
            out.push_back({c.r, c.g});
        }
    }
    return out;
}

} // namespace

TEST(ImagingLoad, LoadsEveryFormatAt24BitsWithItsFormatCodeFromTheBytes) {
    struct Case {
        const char* kind;
        int32_t format;
    } cases[] = {{"bmp", IMG_FORMAT_BMP},
                 {"png", IMG_FORMAT_PNG},
                 {"tif", IMG_FORMAT_TIFF},
                 {"444.jpg", IMG_FORMAT_JPEG},
                 {"420.jpg", IMG_FORMAT_JPEG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        BITMAPHANDLE b;
        FILEINFO info = {};
        ASSERT_EQ(L_LoadBitmap(Win(Pattern(c.kind)).c_str(), &b, 24, IMG_ORDER_BGR, nullptr, &info),
                  IMG_SUCCESS);
        EXPECT_EQ(info.Format, c.format);
        EXPECT_EQ(b.width, 64);
        EXPECT_EQ(b.height, 48);
        EXPECT_EQ(b.bitsPerPixel, 24);
        EXPECT_EQ(b.viewPerspective, IMG_VIEW_BOTTOM_UP);
        // The samples lie 8 pixels in from the edges. Red above green catches a picture loaded
        // upside down, which matters because the rows are stored bottom-up, and blue on the right
        // catches swapped red and blue channels.
        EXPECT_EQ(ColourName(PixelOf(b, 8, 8)), 'R');
        EXPECT_EQ(ColourName(PixelOf(b, 8, 40)), 'G');
        EXPECT_EQ(ColourName(PixelOf(b, 56, 8)), 'B');
        EXPECT_EQ(ColourName(PixelOf(b, 56, 40)), 'B');
        L_FreeBitmap(&b);
    }
}

// A camera-sized picture (converted by slice threads) comes out exactly as the ffmpeg command converts
// it with the same filter, rounding and chroma interpolation, row for row.
TEST(ImagingLoad, LargePicturesConvertExactlyAsOneWholeConversion) {
    for (const char* pixFmt : {"yuvj420p", "yuvj422p"}) {
        SCOPED_TRACE(pixFmt);
        const std::string name = std::string("large_") + pixFmt + ".jpg";
        // Both dimensions are odd, so the last chroma column, and for 4:2:0 the last chroma row,
        // covers only part of a full block.
        const std::string jpeg = vmtest::FfmpegFixture(
            name, "-f lavfi -i testsrc2=s=641x483 -frames:v 1 -pix_fmt " + std::string(pixFmt) + " -q:v 3");
        BITMAPHANDLE b;
        FILEINFO info;
        ASSERT_EQ(L_LoadBitmap(Win(jpeg).c_str(), &b, 24, IMG_ORDER_BGR, nullptr, &info), IMG_SUCCESS);
        // 641 x 483 is 309603 pixels, above the 262144 required here. A smaller fixture would no
        // longer exercise the large-picture case.
        ASSERT_GE(int64_t(b.width) * b.height, 512 * 512);
        const vmtest::CommandResult ref =
            vmtest::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + vmtest::ShellQuote(jpeg) +
                               " -vf scale=" + std::to_string(b.width) + ":" + std::to_string(b.height) +
                               ":flags=bicubic+accurate_rnd+full_chroma_int -pix_fmt bgr24 -f rawvideo -");
        ASSERT_EQ(ref.exitCode, 0);
        // The raw output of ffmpeg is top-down without padding, so row y starts at y * 1923 for a
        // width of 641.
        const size_t row = size_t(b.width) * 3;
        ASSERT_EQ(ref.output.size(), row * size_t(b.height));
        int wrongRows = 0;
        for (int y = 0; y < b.height; ++y) {
            // Compares visible bytes only, from the top row down. Counting the wrong rows instead
            // of stopping at the first shows whether a failure is local or affects the whole
            // picture.
            wrongRows += std::memcmp(imaging::TopRow(b, y), ref.output.data() + size_t(y) * row, row) != 0;
        }
        EXPECT_EQ(wrongRows, 0);
        L_FreeBitmap(&b);
    }
}

TEST(ImagingLoad, ExifJpegCodesFollowTheChromaSamplingAndIgnoreTheName) {
    FILEINFO info = {};
    BITMAPHANDLE b;
    ASSERT_EQ(L_LoadBitmap(ExifPattern("e444.jpg", 1, true).c_str(), &b, 24, 0, nullptr, &info), IMG_SUCCESS);
    EXPECT_EQ(info.Format, IMG_FORMAT_EXIF_JPEG);
    // The handle describes one bitmap at a time, so each is freed before the next load fills it
    // again.
    L_FreeBitmap(&b);
    ASSERT_EQ(L_LoadBitmap(ExifPattern("e420.jpg", 1, false).c_str(), &b, 24, 0, nullptr, &info),
              IMG_SUCCESS);
    EXPECT_EQ(info.Format, IMG_FORMAT_EXIF_JPEG_420);
    L_FreeBitmap(&b);

    // A PNG named .jpg is a PNG.
    std::vector<uint8_t> png = vmtest::ReadWholeFile(Pattern("png"));
    ASSERT_EQ(L_LoadBitmap(exiftest::WriteFile("png.jpg", png).c_str(), &b, 24, 0, nullptr, &info),
              IMG_SUCCESS);
    EXPECT_EQ(info.Format, IMG_FORMAT_PNG);
    L_FreeBitmap(&b);
}

TEST(ImagingLoad, RefusesWhatItCannotLoad) {
    BITMAPHANDLE b;
    FILEINFO info = {};
    EXPECT_EQ(L_LoadBitmap("C:\\no\\such.png", &b, 24, 0, nullptr, &info), IMG_ERROR_FILE_OPEN);
    // A failed load leaves the handle marked as not allocated, so a caller can tell that it holds
    // no bitmap.
    EXPECT_FALSE(b.allocated);
    const std::string text = exiftest::WriteFile("text.bmp", {'h', 'e', 'l', 'l', 'o'});
    // The file opens but its content matches no known format, which is a different error from a
    // missing file and from the damaged PNG below.
    EXPECT_EQ(L_LoadBitmap(text.c_str(), &b, 24, 0, nullptr, &info), IMG_ERROR_FILE_FORMAT);
    std::vector<uint8_t> broken = vmtest::ReadWholeFile(Pattern("png"));
    broken.resize(40); // signature and part of the header only
    EXPECT_EQ(L_LoadBitmap(exiftest::WriteFile("broken.png", broken).c_str(), &b, 24, 0, nullptr, &info),
              IMG_ERROR_BAD_DATA);
    EXPECT_FALSE(b.allocated);
    // The file is a good one; it is the requested depth of 8 bits that is refused.
    EXPECT_EQ(L_LoadBitmap(Win(Pattern("png")).c_str(), &b, 8, 0, nullptr, &info),
              IMG_ERROR_INVALID_PARAMETER);
}

TEST(ImagingTransform, RotatesByQuarterAndHalfTurnsAndMirrors) {
    // The expected layouts are the same for both views, because they are read from the top however
    // the rows are stored.
    for (int view : {IMG_VIEW_TOP_DOWN, IMG_VIEW_BOTTOM_UP}) {
        SCOPED_TRACE(view);
        // 3 x 2: (0,0) (1,0) (2,0) / (0,1) (1,1) (2,1)
        BITMAPHANDLE b = Numbered(3, 2, view);
        // Angles are in hundredths of a degree. The left column, read from the bottom up, becomes
        // the top row, hence {0,1} {0,0} first, and width and height change places.
        ASSERT_EQ(L_RotateBitmap(&b, 9000, 1, 0), IMG_SUCCESS); // clockwise
        EXPECT_EQ(b.width, 2);
        EXPECT_EQ(b.height, 3);
        using V = std::vector<std::pair<int, int>>;
        EXPECT_EQ(Layout(b), (V{{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}}));
        L_FreeBitmap(&b);

        b = Numbered(3, 2, view);
        // Here the right column, read from the top down, becomes the top row: {2,0} {2,1}.
        ASSERT_EQ(L_RotateBitmap(&b, -9000, 1, 0), IMG_SUCCESS); // counter-clockwise
        EXPECT_EQ(Layout(b), (V{{2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}));
        L_FreeBitmap(&b);

        b = Numbered(3, 2, view);
        // 270 degrees clockwise must give the same layout as the 90 degrees counter-clockwise
        // above.
        ASSERT_EQ(L_RotateBitmap(&b, 27000, 1, 0), IMG_SUCCESS); // three quarters clockwise
        EXPECT_EQ(Layout(b), (V{{2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}));
        L_FreeBitmap(&b);

        b = Numbered(3, 2, view);
        // A half turn keeps the size and reverses the reading order, so the last pixel (2,1) comes
        // first.
        ASSERT_EQ(L_RotateBitmap(&b, 18000, 1, 0), IMG_SUCCESS);
        EXPECT_EQ(b.width, 3);
        EXPECT_EQ(Layout(b), (V{{2, 1}, {1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}}));
        // 45 degrees is no multiple of a quarter turn and is refused. The bitmap still has to be
        // freed afterwards.
        EXPECT_EQ(L_RotateBitmap(&b, 4500, 1, 0), IMG_ERROR_INVALID_PARAMETER);
        L_FreeBitmap(&b);

        b = Numbered(3, 2, view);
        // Mirrors left to right: columns run 2, 1, 0 while the rows keep their order.
        ASSERT_EQ(L_ReverseBitmap(&b), IMG_SUCCESS);
        EXPECT_EQ(Layout(b), (V{{2, 0}, {1, 0}, {0, 0}, {2, 1}, {1, 1}, {0, 1}}));
        L_FreeBitmap(&b);
    }
}

TEST(ImagingTransform, FillsAndCombinesAClippedRectangle) {
    BITMAPHANDLE dst = Numbered(6, 5, IMG_VIEW_BOTTOM_UP);
    ASSERT_EQ(L_FillBitmap(&dst, 0x00332211), IMG_SUCCESS); // COLORREF: red 0x11, green 0x22, blue 0x33
    // (5, 4) is the last pixel of a 6 x 5 bitmap, so the fill has to reach the far corner.
    Rgb c = PixelOf(dst, 5, 4);
    EXPECT_EQ(c.r, 0x11);
    EXPECT_EQ(c.g, 0x22);
    EXPECT_EQ(c.b, 0x33);

    // The source differs from the destination in both view and colour order. If its bytes were
    // copied unchanged, red at (4, 3) would read 7 instead of 1.
    BITMAPHANDLE src = Numbered(4, 4, IMG_VIEW_TOP_DOWN, IMG_ORDER_RGB);
    // 4 x 4 at (4, 3): only 2 x 2 fit; source from (1, 1).
    ASSERT_EQ(L_CombineBitmap(&dst, 4, 3, 4, 4, &src, 1, 1, IMG_COMBINE_COPY), IMG_SUCCESS);
    c = PixelOf(dst, 4, 3);
    EXPECT_EQ(c.r, 1);
    EXPECT_EQ(c.g, 1);
    EXPECT_EQ(c.b, 7);
    // One step right and down in the destination is one step in the source, so (5, 4) shows source
    // pixel (2, 2).
    c = PixelOf(dst, 5, 4);
    EXPECT_EQ(c.r, 2);
    EXPECT_EQ(c.g, 2);
    EXPECT_EQ(PixelOf(dst, 3, 3).r, 0x11); // outside the rectangle: untouched
    EXPECT_EQ(PixelOf(dst, 4, 2).r, 0x11);
    // Wholly outside, or a negative origin: nothing written beyond the bitmap.
    EXPECT_EQ(L_CombineBitmap(&dst, 100, 100, 4, 4, &src, 0, 0, IMG_COMBINE_COPY), IMG_SUCCESS);
    EXPECT_EQ(L_CombineBitmap(&dst, -2, -3, 4, 4, &src, 0, 0, IMG_COMBINE_COPY), IMG_SUCCESS);
    // With the origin at (-2, -3), two columns and three rows are cut off and the source start
    // moves along with them, so (0, 0) shows source pixel (2, 3).
    c = PixelOf(dst, 0, 0);
    EXPECT_EQ(c.r, 2);
    EXPECT_EQ(c.g, 3);
    EXPECT_EQ(L_CombineBitmap(&dst, 0, 0, 1, 1, &src, 0, 0, 0), IMG_ERROR_INVALID_PARAMETER);
    L_FreeBitmap(&src);
    L_FreeBitmap(&dst);
}

TEST(ImagingTransform, ResizesToAnySizeKeepingColours) {
    BITMAPHANDLE src;
    ASSERT_EQ(L_CreateBitmap(&src, IMG_MEMORY_CONVENTIONAL, 640, 480, 24, 0, nullptr, IMG_VIEW_BOTTOM_UP,
                             nullptr, 0),
              IMG_SUCCESS);
    ASSERT_EQ(L_FillBitmap(&src, 0x00C89664), IMG_SUCCESS); // red 100, green 150, blue 200
    // Left half black: a reduction averages it into the left half only.
    BITMAPHANDLE black;
    // No pixels are passed in, yet the bitmap serves as black: the test relies on a new bitmap
    // being filled with zeros, and the checks of the left half below depend on it.
    ASSERT_EQ(L_CreateBitmap(&black, 1, 320, 480, 24, 0, nullptr, 2, nullptr, 0), IMG_SUCCESS);
    ASSERT_EQ(L_CombineBitmap(&src, 0, 0, 320, 480, &black, 0, 0, IMG_COMBINE_COPY), IMG_SUCCESS);
    // A reduction to odd sizes, an enlargement, and the extreme of a single pixel.
    for (auto size : {std::pair{33, 17}, std::pair{1000, 700}, std::pair{1, 1}}) {
        BITMAPHANDLE dst;
        ASSERT_EQ(L_CreateBitmap(&dst, 1, size.first, size.second, 24, 0, nullptr, 2, nullptr, 0),
                  IMG_SUCCESS);
        ASSERT_EQ(L_ResizeBitmap(&src, &dst), IMG_SUCCESS);
        if (size.first > 1) {
            Rgb right = PixelOf(dst, size.first - 1, size.second / 2);
            EXPECT_NEAR(right.r, 100, 3);
            EXPECT_NEAR(right.g, 150, 3);
            EXPECT_NEAR(right.b, 200, 3);
            Rgb left = PixelOf(dst, 0, 0);
            EXPECT_LE(left.r + left.g + left.b, 6);
        } else {
            Rgb mean = PixelOf(dst, 0, 0); // one pixel: the average of both halves
            // Half black and half green 150 average to 75. The tolerance is wider because the
            // filter need not weigh both halves equally.
            EXPECT_NEAR(mean.g, 75, 12);
        }
        L_FreeBitmap(&dst);
    }
    // In place, with the row access the frame scalers use.
    ASSERT_EQ(L_SizeBitmap(&src, 64, 48, 2), IMG_SUCCESS);
    EXPECT_EQ(src.width, 64);
    // The row is read between L_AccessBitmap and L_ReleaseBitmap.
    ASSERT_EQ(L_AccessBitmap(&src), IMG_SUCCESS);
    std::vector<uint8_t> row(src.bytesPerLine);
    EXPECT_EQ(L_GetBitmapRow(&src, row.data(), 0, uint32_t(row.size())), 64 * 3);
    // Byte 189 is the first of pixel 63. Row 0 may be the top or the bottom one, since the rows of
    // this picture are alike.
    EXPECT_NEAR(row[63 * 3], 200, 3); // blue of the last pixel
    EXPECT_EQ(L_ReleaseBitmap(&src), IMG_SUCCESS);
    L_FreeBitmap(&black);
    L_FreeBitmap(&src);
}

TEST(ImagingDib, PacksBottomUpRowsPaddedToFourBytes) {
    for (int view : {IMG_VIEW_TOP_DOWN, IMG_VIEW_BOTTOM_UP}) {
        // The packed result has to be the same for each of the four combinations of view and
        // colour order.
        for (int order : {IMG_ORDER_BGR, IMG_ORDER_RGB}) {
            BITMAPHANDLE b = Numbered(5, 3, view, order);
            HGLOBAL h = L_ConvertToDIB(&b);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(GlobalSize(h), 40u + 16u * 3u); // 5 x 3 bytes padded to 16
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(h));
            BITMAPINFOHEADER hdr;
            std::memcpy(&hdr, p, sizeof(hdr));
            EXPECT_EQ(hdr.biSize, 40u);
            EXPECT_EQ(hdr.biWidth, 5);
            // A positive height marks the rows as bottom-up.
            EXPECT_EQ(hdr.biHeight, 3);
            EXPECT_EQ(hdr.biBitCount, 24);
            EXPECT_EQ(hdr.biCompression, (DWORD)BI_RGB);
            // First stored row is the bottom one (y = 2), blue first.
            EXPECT_EQ(p[40 + 0], 7);
            EXPECT_EQ(p[40 + 1], 2);
            EXPECT_EQ(p[40 + 2], 0);
            EXPECT_EQ(p[40 + 3 * 4 + 2], 4); // x = 4 of that row
            EXPECT_EQ(DibPixel(p, 3, 0).r, 3);
            EXPECT_EQ(DibPixel(p, 3, 0).g, 0);
            // GlobalUnlock returns FALSE once the lock count reaches zero, so this is the success
            // case, and it must come before GlobalFree.
            EXPECT_FALSE(GlobalUnlock(h));
            // The block belongs to the caller and is separate from the bitmap, so both are freed.
            // GlobalFree returns null on success.
            EXPECT_EQ(GlobalFree(h), nullptr);
            L_FreeBitmap(&b);
        }
    }
    BITMAPHANDLE empty = {};
    EXPECT_EQ(L_ConvertToDIB(&empty), nullptr);
}

TEST(ImagingCreate, TakesTheCallersPixelsOrRefusesBadArguments) {
    // Two pixels take 6 bytes, padded to 8, and two rows make 16.
    std::vector<uint8_t> pixels(8 * 2, 0);
    pixels[0] = 9; // bottom-up: the first stored row is the bottom row
    BITMAPHANDLE b;
    ASSERT_EQ(L_CreateBitmap(&b, IMG_MEMORY_USER, 2, 2, 24, 0, nullptr, IMG_VIEW_BOTTOM_UP, pixels.data(),
                             pixels.size()),
              IMG_SUCCESS);
    EXPECT_EQ(PixelOf(b, 0, 1).b, 9);
    pixels[0] = 1; // a copy: the caller's buffer may change or go away
    EXPECT_EQ(PixelOf(b, 0, 1).b, 9);
    L_FreeBitmap(&b);
    // 15 bytes is one short of the 16 that two padded rows need.
    EXPECT_EQ(L_CreateBitmap(&b, IMG_MEMORY_USER, 2, 2, 24, 0, nullptr, 2, pixels.data(), 15),
              IMG_ERROR_INVALID_PARAMETER);
    // A width of 0 here and a depth of 8 bits in the next call are each the only bad argument.
    EXPECT_EQ(L_CreateBitmap(&b, 1, 0, 2, 24, 0, nullptr, 2, nullptr, 0), IMG_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(L_CreateBitmap(&b, 1, 2, 2, 8, 0, nullptr, 2, nullptr, 0), IMG_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(b.allocated);
}
