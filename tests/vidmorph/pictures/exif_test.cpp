// The Exif reader on hand-built little- and big-endian blocks inside real JPEG files.
#include "pictures/CExifReader.h"

#include "platform/imaging/exif_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

extern "C" {
#include <libavutil/log.h>
}

using namespace exiftest;

namespace {

constexpr uint16_t kOrientation = 0x0112;
const std::vector<Entry> kIfd1 = {{0x0103, 3, 1, 6}};

// Stores a 32-bit value at a position of a block in its byte order.
void Patch32(Bytes& b, size_t at, uint32_t v, bool little) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(little ? v >> (8 * i) : v >> (8 * (3 - i)));
    }
}

// A block whose IFD0 starts with an ImageDescription of `text` placed at the end of the block (followed
// by `tail` more bytes), then the Orientation 6. The reader's TIFF block is the APP1 length less 10,
// which leaves out the block's last 2 bytes: with tail 2 the value ends exactly where the reader's
// block ends.
Bytes DescriptionAtTheEnd(bool little, const std::string& text, size_t tail) {
    std::vector<Entry> ifd0 = {{0x010E, 2, uint32_t(text.size()), 0}, {kOrientation, 3, 1, 6}};
    Bytes b = Tiff(little, ifd0, kIfd1, ThumbJpeg());
    Patch32(b, 8 + 2 + 8, uint32_t(b.size()), little); // value offset of the first entry
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), tail, 0);
    return b;
}

// IFD0 with the Orientation and an Exif IFD that points to an Interoperability IFD; `exifExtra` adds
// entries at the end of the Exif IFD.
Bytes WithExifIfd(bool little, uint16_t orientation, const std::vector<Entry>& exifExtra = {}) {
    const std::vector<Entry> ifd0Shape = {{kOrientation, 3, 1, orientation}, {0x8769, 4, 1, 0}};
    const uint32_t exifAt = ExtraOffset(ifd0Shape.size(), kIfd1.size());
    std::vector<Entry> exif = {{0x9000, 7, 4, 0}, {0xA005, 4, 1, 0}};
    exif.insert(exif.end(), exifExtra.begin(), exifExtra.end());
    const uint32_t interopAt = exifAt + IfdSize(exif.size());
    Writer w{little, {}};
    exif[1].value = interopAt;
    w.Ifd(exif, 0);
    // ExifVersion "0210" stored in the entry itself, byte for byte.
    std::memcpy(w.b.data() + 2 + 8, "0210", 4);
    Writer interop{little, {}};
    interop.Ifd({{0x0001, 2, 4, 0}}, 0);
    std::memcpy(interop.b.data() + 2 + 8, "R98", 4);
    w.b.insert(w.b.end(), interop.b.begin(), interop.b.end());
    std::vector<Entry> ifd0 = ifd0Shape;
    ifd0[1].value = exifAt;
    return Tiff(little, ifd0, kIfd1, ThumbJpeg(), w.b);
}

struct FileCase {
    const char* name;
    Bytes file;
    int32_t orientation;
    int32_t readExif;
};

TEST(ExifReader, OrientationOfHandBuiltFiles) {
    av_log_set_level(AV_LOG_QUIET);
    const Bytes thumb = ThumbJpeg(), pic = PictureJpeg();
    const std::vector<Entry> orientation6 = {{kOrientation, 3, 1, 6}};
    const Bytes app0 = Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    Bytes badThumb(200, 0x33);
    badThumb[0] = 0xFF;
    badThumb[1] = 0xD8;

    const FileCase cases[] = {
        {"ii6", Jpeg({App1Exif(Tiff(true, orientation6, kIfd1, thumb))}, pic), 6, 1},
        {"mm6", Jpeg({App1Exif(Tiff(false, orientation6, kIfd1, thumb))}, pic), 6, 1},
        {"app0 first", Jpeg({app0, App1Exif(Tiff(false, orientation6, kIfd1, thumb))}, pic), 6, 1},
        // APP13 is not a marker the walk knows: it stops there.
        {"app13 first",
         Jpeg({Segment(0xED, Bytes(30, 0)), App1Exif(Tiff(true, orientation6, kIfd1, thumb))}, pic), -1, 0},
        // The first APP1 is taken even when it is not the Exif one.
        {"xmp app1 first",
         Jpeg({Segment(0xE1, Bytes(40, 'x')), App1Exif(Tiff(true, orientation6, kIfd1, thumb))}, pic), -1, 0},
        // DocumentName is not an Exif 2.1 tag: decoding stops before the Orientation.
        {"documentname first",
         Jpeg({App1Exif(Tiff(true, {{0x010D, 2, 4, 0x00636261}, {kOrientation, 3, 1, 6}}, kIfd1, thumb))},
              pic),
         -1, 0},
        // A vendor tag after the Orientation fails the read, but the Orientation stays.
        {"vendor tag after",
         Jpeg({App1Exif(Tiff(false, {{kOrientation, 3, 1, 6}, {0xC4A5, 7, 4, 0}}, kIfd1, thumb))}, pic), 6,
         0},
        // A value ending exactly at the end of the block is refused; one byte more is fine.
        {"value at the end", Jpeg({App1Exif(DescriptionAtTheEnd(true, "a picture", 2))}, pic), -1, 0},
        {"value before the end", Jpeg({App1Exif(DescriptionAtTheEnd(true, "a picture", 3))}, pic), 6, 1},
        {"value at the end mm", Jpeg({App1Exif(DescriptionAtTheEnd(false, "a picture", 2))}, pic), -1, 0},
        // No thumbnail the kit can read: nothing is decoded.
        {"no ifd1", Jpeg({App1Exif(Tiff(true, orientation6, {}, {}))}, pic), -1, 0},
        {"broken thumbnail", Jpeg({App1Exif(Tiff(true, orientation6, kIfd1, badThumb))}, pic), -1, 0},
        // Only IFD0's Orientation counts.
        {"orientation in ifd1 only",
         Jpeg({App1Exif(Tiff(true, {{0x0110, 2, 4, 0x00434241}}, {{kOrientation, 3, 1, 3}}, thumb))}, pic),
         -1, 1},
        // The value as stored, not checked against 1..8.
        {"odd value", Jpeg({App1Exif(Tiff(false, {{kOrientation, 3, 1, 0xFEDC}}, kIfd1, thumb))}, pic),
         0xFEDC, 1},
        {"gps pointer skipped",
         Jpeg({App1Exif(Tiff(true, {{kOrientation, 3, 1, 8}, {0x8825, 4, 1, 0xFFFFFF}}, kIfd1, thumb))}, pic),
         8, 1},
        {"exif and interop ifds", Jpeg({App1Exif(WithExifIfd(false, 3))}, pic), 3, 1},
        // A tag outside the Exif IFD's list fails the read after the Orientation was taken.
        {"bad exif ifd", Jpeg({App1Exif(WithExifIfd(true, 5, {{0x0112, 3, 1, 1}}))}, pic), 5, 0},
    };
    for (const FileCase& c : cases) {
        std::string path = WriteFile("case.jpg", c.file);
        EXPECT_EQ(c.orientation, CExifReader::ReadOrientation(path.c_str())) << c.name;
        CExifReader reader;
        EXPECT_EQ(c.readExif, reader.ReadExif(path.c_str())) << c.name;
        EXPECT_EQ(c.orientation, reader.Orientation()) << c.name;
    }
    EXPECT_EQ(-1, CExifReader::ReadOrientation("C:\\missing.jpg"));
    EXPECT_EQ(-1, CExifReader::ReadOrientation(nullptr));
}

TEST(ExifReader, KeepsTheSubDirectoriesAndTheThumbnail) {
    std::string path = WriteFile("full.jpg", Jpeg({App1Exif(WithExifIfd(true, 6))}, PictureJpeg()));
    CExifReader reader;
    ASSERT_EQ(1, reader.ReadExif(path.c_str()));
    EXPECT_EQ(0x4949, reader.ByteOrder());
    const CExifReader::IfdRecord& ifd0 = reader.Ifd(0);
    EXPECT_EQ(CExifReader::kOrientationBit | CExifReader::kExifIfdBit, ifd0.present);
    EXPECT_EQ(uint32_t((1u << 6) | (1u << 31)), ifd0.exif.present[0]); // ExifVersion, Interoperability
    EXPECT_EQ(0u, ifd0.exif.present[1]);
    EXPECT_STREQ("0210", ifd0.exif.values[6].text);
    EXPECT_EQ(1u, ifd0.exif.interop.present);
    EXPECT_STREQ("R98", ifd0.exif.interop.values[0].text);
    // IFD1: Compression, JPEGInterchangeFormat, JPEGInterchangeFormatLength.
    EXPECT_EQ(0x00000008u | 0x00800000u | 0x01000000u, reader.Ifd(1).present);
    EXPECT_EQ(ThumbJpeg().size(), reader.Ifd(1).values[24].number);

    // The 32 x 24 thumbnail as a packed DIB: header, then bottom-up rows of 96 bytes.
    ASSERT_EQ(40u + 96u * 24u, reader.ThumbnailSize());
    BITMAPINFOHEADER h;
    std::memcpy(&h, reader.Thumbnail(), sizeof(h));
    EXPECT_EQ(40u, h.biSize);
    EXPECT_EQ(32, h.biWidth);
    EXPECT_EQ(24, h.biHeight);
    EXPECT_EQ(24, h.biBitCount);
    EXPECT_GT(reader.Thumbnail()[40 + 2], 235); // red
}

// Builds a TIFF block by hand for the header checks.
Bytes Header(const char order[2], uint16_t magic, uint32_t firstIfd, bool little) {
    Writer w{little, {uint8_t(order[0]), uint8_t(order[1])}};
    w.U16(magic);
    w.U32(firstIfd);
    w.Ifd({{kOrientation, 3, 1, 6}}, 0);
    w.b.resize(w.b.size() + 8, 0);
    return w.b;
}

TEST(ExifReader, TiffHeaderChecks) {
    struct Case {
        const char* name;
        Bytes block;
        int32_t result;
        int32_t orientation;
    };
    Bytes swapped = Header("II", 42, 8, true);
    swapped[2] = 0x00; // 42 stored big-endian in a little-endian block
    swapped[3] = 0x2A;
    Bytes tooShort = Header("II", 42, 8, true);
    tooShort.resize(8);
    const Case cases[] = {
        {"ii", Header("II", 42, 8, true), 1, 6},
        {"mm", Header("MM", 42, 8, false), 1, 6},
        {"first ifd at 4", Header("II", 42, 4, true), 0, -1},
        {"first ifd at 0", Header("MM", 42, 0, false), 0, -1},
        {"42 in the other order", swapped, 0, -1},
        {"byte order mixed", Header("IM", 42, 8, true), 0, -1},
        {"eight bytes", tooShort, 0, -1},
        {"first ifd past the end", Header("II", 42, 0xFFFFFFF0u, true), 0, -1},
    };
    for (const Case& c : cases) {
        CExifReader reader;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.block.size()]);
        std::memcpy(exact.get(), c.block.data(), c.block.size());
        EXPECT_EQ(c.result, reader.ParseTiff(exact.get(), uint32_t(c.block.size()))) << c.name;
        EXPECT_EQ(c.orientation, reader.Orientation()) << c.name;
    }
}

TEST(ExifReader, MarkerWalk) {
    const Bytes app0 = Segment(0xE0, Bytes(14, 0));
    const Bytes dqt = Segment(0xDB, Bytes(65, 1));
    const Bytes app1 = App1Exif(Header("II", 42, 8, true));
    Bytes file = Jpeg({app0, dqt, app1}, Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    EXPECT_EQ(int32_t(2 + app0.size() + dqt.size()),
              CExifReader::FindMarker(0xFFE1, file.data(), uint32_t(file.size())));
    EXPECT_EQ(0, CExifReader::FindMarker(0xFFD8, file.data(), uint32_t(file.size())));
    EXPECT_EQ(int32_t(2 + app0.size()), CExifReader::FindMarker(0xFFDB, file.data(), uint32_t(file.size())));
    // Not found before the end; a segment length leading past the end.
    EXPECT_EQ(-1, CExifReader::FindMarker(0xFFE2, file.data(), uint32_t(file.size())));
    Bytes longSegment = Jpeg({Segment(0xE0, Bytes(4, 0))}, Bytes{0xFF, 0xD8, 0xFF, 0xE1});
    longSegment[4] = 0x70;
    EXPECT_EQ(-1, CExifReader::FindMarker(0xFFE1, longSegment.data(), uint32_t(longSegment.size())));
    // An APP1 whose length claims more than the file holds is read only as far as the file goes.
    Bytes cut(file.begin(), file.begin() + 2 + app0.size() + dqt.size() + app1.size() - 4);
    CExifReader reader;
    int32_t at = CExifReader::FindMarker(0xFFE1, cut.data(), uint32_t(cut.size()));
    ASSERT_GT(at, 0);
    EXPECT_EQ(1, reader.ParseApp1(cut.data() + at, uint32_t(cut.size() - at)));
    EXPECT_EQ(6, reader.Orientation());
}

// Runs the in-memory steps of ReadExif on an exactly sized copy of the bytes.
int32_t ParseBytes(CExifReader& reader, const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    int32_t at = CExifReader::FindMarker(0xFFE1, exact.get(), uint32_t(bytes.size()));
    EXPECT_GE(at, -1);
    if (at < 0) {
        return 0;
    }
    EXPECT_LT(size_t(at) + 1, bytes.size());
    EXPECT_EQ(0xFF, exact[at]);
    EXPECT_EQ(0xE1, exact[at + 1]);
    return reader.ParseApp1(exact.get() + at, uint32_t(bytes.size() - at));
}

TEST(ExifReader, SurvivesMutatedBlocks) {
    av_log_set_level(AV_LOG_QUIET);
    const Bytes seeds[] = {
        Jpeg({App1Exif(WithExifIfd(true, 6))}, PictureJpeg()),
        Jpeg({Segment(0xE0, Bytes(14, 0)), App1Exif(WithExifIfd(false, 8))}, PictureJpeg()),
    };
    std::mt19937 rng(20261216);
    int decoded = 0, withOrientation = 0;
    for (int i = 0; i < 4000; ++i) {
        Bytes b = seeds[i % 2];
        const size_t exifEnd = std::min<size_t>(b.size(), 400); // the header and the directories
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0:
                b[rng() % exifEnd] = uint8_t(rng());
                break;
            case 1:
                b[rng() % exifEnd] ^= uint8_t(1u << (rng() % 8));
                break;
            case 2: // a big value where a count or offset lies
                b[rng() % exifEnd] = 0xFF;
                break;
            default:
                b.resize(rng() % b.size());
                break;
            }
            if (b.empty()) {
                break;
            }
        }
        CExifReader reader;
        const int32_t r = ParseBytes(reader, b);
        ASSERT_TRUE(r == 0 || r == 1) << i;
        const int32_t o = reader.Orientation();
        ASSERT_TRUE(o >= -1 && o <= 0xFFFF) << i;
        decoded += r;
        withOrientation += o >= 0;
    }
    // The mutations leave many blocks readable, so the deep paths ran too.
    EXPECT_GT(decoded, 400);
    EXPECT_GT(withOrientation, 800);

    // A hundred and fifty through the files, the thumbnail gate included.
    for (int i = 0; i < 150; ++i) {
        Bytes b = seeds[i % 2];
        for (int e = 0; e < 3; ++e) {
            b[rng() % std::min<size_t>(b.size(), 600)] = uint8_t(rng());
        }
        std::string path = WriteFile("mutated.jpg", b);
        const int32_t o = CExifReader::ReadOrientation(path.c_str());
        ASSERT_TRUE(o >= -1 && o <= 0xFFFF) << i;
    }
}

} // namespace
