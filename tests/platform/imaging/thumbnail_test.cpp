// Reading the Exif thumbnail of a JPEG file (file library 145).
#include "imaging/thumbnail.h"

#include "platform/imaging/exif_files.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

using namespace exiftest;

namespace {

// The tests build JPEG files in memory out of marker segments, put a TIFF block with a thumbnail
// in an Exif segment, write the file out and read it back through L_ReadFileThumbnail, checking
// result codes, bitmap fields and pixels. The last test skips the file and drives
// imaging::FindExifThumbnail directly with a growing prefix of the bytes. Bitmap releases its
// pixels when it goes out of scope, so an ASSERT that leaves a test early still frees them.
struct Bitmap : BITMAPHANDLE {
    Bitmap() : BITMAPHANDLE{} {}
    ~Bitmap() { L_FreeBitmap(this); }
};

const std::vector<Entry> kIfd0 = {{0x0112, 3, 1, 6}};
// Tag 0x0103 is TIFF's compression field, and the value 6 says the thumbnail is stored as a JPEG.
const std::vector<Entry> kIfd1 = {{0x0103, 3, 1, 6}};

TEST(Thumbnail, ReadsTheIfd1JpegInEitherByteOrder) {
    const Bytes thumb = ThumbJpeg(), picture = PictureJpeg();
    for (bool little : {true, false}) {
        std::string path = WriteFile(little ? "ii.jpg" : "mm.jpg",
                                     Jpeg({App1Exif(Tiff(little, kIfd0, kIfd1, thumb))}, picture));
        Bitmap b;
        ASSERT_EQ(IMG_SUCCESS, L_ReadFileThumbnail(path.c_str(), &b, nullptr)) << little;
        EXPECT_TRUE(b.allocated);
        EXPECT_EQ(32, b.width);
        EXPECT_EQ(24, b.height);
        EXPECT_EQ(24, b.bitsPerPixel);
        // 32 pixels of 3 bytes make 96, already a multiple of 4, so these rows have no padding.
        EXPECT_EQ(96, b.bytesPerLine);
        EXPECT_EQ(IMG_ORDER_BGR, b.colorOrder);
        // Red in blue, green, red order, at the corners and the middle.
        for (auto [x, y] : {std::pair{0, 0}, {31, 23}, {16, 12}}) {
            const uint8_t* px = imaging::TopRow(b, y) + 3 * x;
            EXPECT_LT(px[0], 20);
            EXPECT_LT(px[1], 20);
            EXPECT_GT(px[2], 235);
        }
        // The destructor frees the same handle again, so this first call has to leave it empty.
        L_FreeBitmap(&b);
        EXPECT_FALSE(b.allocated);
        EXPECT_EQ(nullptr, b.data);
    }
}

TEST(Thumbnail, OddSizesKeepTheirRows) {
    // 37 x 21: rows of 111 pixel bytes padded to 112; every pixel blue, padding zero.
    const Bytes thumb = vmtest::ReadWholeFile(vmtest::FfmpegFixture(
        "exif_thumb_37x21.jpg",
        "-f lavfi -i color=c=blue:s=64x48 -vf scale=37:21 -frames:v 1 -pix_fmt yuvj444p"));
    std::string path = WriteFile("odd.jpg", Jpeg({App1Exif(Tiff(true, kIfd0, kIfd1, thumb))}, PictureJpeg()));
    for (int round = 0; round < 3; ++round) {
        Bitmap b;
        ASSERT_EQ(IMG_SUCCESS, L_ReadFileThumbnail(path.c_str(), &b, nullptr));
        ASSERT_EQ(37, b.width);
        ASSERT_EQ(21, b.height);
        ASSERT_EQ(112, b.bytesPerLine);
        // The size counts the padding: 112 * 21 = 2352 bytes, of which 111 * 21 = 2331 are pixels.
        ASSERT_EQ(size_t(112 * 21), b.dataSize);
        for (int y = 0; y < 21; ++y) {
            const uint8_t* row = imaging::TopRow(b, y);
            for (int x = 0; x < 37; ++x) {
                ASSERT_GT(row[3 * x], 235) << x << "," << y;
                ASSERT_LT(row[3 * x + 2], 20) << x << "," << y;
            }
            ASSERT_EQ(0, row[111]);
        }
    }
}

TEST(Thumbnail, FindsTheExifBlockBehindOtherSegments) {
    const Bytes thumb = ThumbJpeg(), picture = PictureJpeg();
    Bytes jfif = Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    // This segment has the same marker as an Exif block but other contents, so the search must
    // check the payload and carry on when it does not match.
    Bytes xmp = Segment(0xE1, Bytes(3000, 'x'));
    // The three payloads add up to 68014 bytes, so the Exif block starts beyond the first 64 KB of
    // the file.
    Bytes comment = Segment(0xFE, Bytes(65000, 'c'));
    std::string path = WriteFile(
        "behind.jpg", Jpeg({jfif, xmp, comment, App1Exif(Tiff(true, kIfd0, kIfd1, thumb))}, picture));
    Bitmap b;
    EXPECT_EQ(IMG_SUCCESS, L_ReadFileThumbnail(path.c_str(), &b, nullptr));
    EXPECT_EQ(32, b.width);
}

TEST(Thumbnail, ReportsWhyThereIsNone) {
    av_log_set_level(AV_LOG_QUIET);
    const Bytes thumb = ThumbJpeg(), picture = PictureJpeg();
    // Only the first two bytes look like a JPEG. The thumbnail is therefore found, but decoding it
    // fails, which gives IMG_ERROR_BAD_DATA instead of IMG_ERROR_NO_THUMBNAIL.
    Bytes garbage(400, 0x5A);
    garbage[0] = 0xFF;
    garbage[1] = 0xD8;
    Bytes noIfd1Offsets = Tiff(true, kIfd0, kIfd1, thumb);
    struct Case {
        const char* name;
        Bytes file;
        L_INT expect;
    };
    Bytes outside = Tiff(false, kIfd0, kIfd1, thumb);
    ASSERT_GT(outside.size(), 10u);
    outside.erase(outside.end() - 10, outside.end()); // the thumbnail runs past the block
    // A file that does not start as a JPEG, even an empty one, is a format error. One that does
    // but yields no usable thumbnail reports that there is none, as does cut.jpg, which ends after
    // the first of the two length bytes of its segment.
    const Case cases[] = {
        {"plain.jpg", picture, IMG_ERROR_NO_THUMBNAIL},
        {"ifd0only.jpg", Jpeg({App1Exif(Tiff(true, kIfd0, {}, {}))}, picture), IMG_ERROR_NO_THUMBNAIL},
        {"outside.jpg", Jpeg({App1Exif(outside)}, picture), IMG_ERROR_NO_THUMBNAIL},
        {"notexif.jpg", Jpeg({Segment(0xE1, Bytes(100, 0))}, picture), IMG_ERROR_NO_THUMBNAIL},
        {"garbage.jpg", Jpeg({App1Exif(Tiff(true, kIfd0, kIfd1, garbage))}, picture), IMG_ERROR_BAD_DATA},
        {"picture.bmp", Bytes{'B', 'M', 0, 0, 0, 0}, IMG_ERROR_FILE_FORMAT},
        {"empty.jpg", Bytes{}, IMG_ERROR_FILE_FORMAT},
        {"cut.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x10}, IMG_ERROR_NO_THUMBNAIL},
    };
    for (const Case& c : cases) {
        std::string path = WriteFile(c.name, c.file);
        Bitmap b;
        b.allocated = TRUE; // whatever the record held, it holds nothing after a failure
        EXPECT_EQ(c.expect, L_ReadFileThumbnail(path.c_str(), &b, nullptr)) << c.name;
        EXPECT_FALSE(b.allocated) << c.name;
    }
    Bitmap b;
    EXPECT_EQ(IMG_ERROR_FILE_OPEN, L_ReadFileThumbnail("C:\\no such file.jpg", &b, nullptr));
    // A null handle or a null path is reported as a bad parameter, not as a failure to open the
    // file.
    EXPECT_EQ(IMG_ERROR_INVALID_PARAMETER, L_ReadFileThumbnail("C:\\x.jpg", nullptr, nullptr));
    EXPECT_EQ(IMG_ERROR_INVALID_PARAMETER, L_ReadFileThumbnail(nullptr, &b, nullptr));
}

TEST(Thumbnail, AsksForExactlyTheLeadingBytesItNeeds) {
    const Bytes file =
        Jpeg({Segment(0xE0, Bytes(20, 0)), App1Exif(Tiff(true, kIfd0, kIfd1, ThumbJpeg()))}, PictureJpeg());
    size_t have = 0, offset = 0, length = 0, needed = 0, calls = 0;
    L_INT r;
    // A result of 0 means that more bytes are wanted, and needed then holds the total prefix
    // length, not an increment. Any other value ends the loop, success included.
    while ((r = imaging::FindExifThumbnail(file.data(), have, file.size(), &offset, &length, &needed)) == 0) {
        // Each request must go beyond what is already there, or the loop would never end.
        ASSERT_GT(needed, have);
        ASSERT_LE(needed, file.size());
        have = needed;
        ++calls;
    }
    EXPECT_EQ(IMG_SUCCESS, r);
    // Only the rounds that asked for more are counted, so the final successful call comes on top
    // of these four.
    EXPECT_LE(calls, 4u);
    EXPECT_LT(have, file.size()); // the picture behind the Exif block is never read
    // The offset counts from the start of the file, not of the Exif block, and must land on the FF
    // D8 that opens the thumbnail.
    EXPECT_EQ(0xFF, file[offset]);
    EXPECT_EQ(0xD8, file[offset + 1]);
    EXPECT_EQ(ThumbJpeg().size(), length);
}

} // namespace
