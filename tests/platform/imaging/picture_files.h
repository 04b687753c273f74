// Picture fixtures for the imaging and picture-source tests: a 64 x 48 quadrant pattern in every format
// the kit loads, and helpers to read pixels of kit bitmaps and DIBs.
#pragma once

#include "imaging/imaging.h"
#include "platform/imaging/exif_files.h"
#include "support/fixtures.h"
#include "win32/mmtypes.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace picturetest {

// Quadrant pattern, 64 x 48: top-left red, bottom-left green, right half blue.
inline std::string PatternArgs(const std::string& pixFmt) {
    return "-f lavfi -i color=c=blue:s=64x48 -frames:v 1 -vf "
           "drawbox=x=0:y=0:w=32:h=24:color=red:t=fill,drawbox=x=0:y=24:w=32:h=24:color=lime:t=fill "
           "-pix_fmt " +
           pixFmt;
}

// POSIX path of the pattern in a format chosen by the extension ("bmp", "png", "tif", "jpg") or, for
// JPEG, by the chroma sampling ("444.jpg", "420.jpg").
inline std::string Pattern(const std::string& kind) {
    if (kind == "bmp") {
        return vmtest::FfmpegFixture("pattern.bmp", PatternArgs("bgr24"));
    }
    if (kind == "png") {
        return vmtest::FfmpegFixture("pattern.png", PatternArgs("rgb24"));
    }
    if (kind == "tif") {
        return vmtest::FfmpegFixture("pattern.tif", PatternArgs("rgb24"));
    }
    if (kind == "420.jpg") {
        return vmtest::FfmpegFixture("pattern_420.jpg", PatternArgs("yuvj420p") + " -q:v 2");
    }
    return vmtest::FfmpegFixture("pattern_444.jpg", PatternArgs("yuvj444p") + " -q:v 2");
}

// The pattern JPEG (4:4:4 or 4:2:0) with an Exif block holding the orientation and a thumbnail,
// written to the scratch folder; returns its Windows path.
inline std::string ExifPattern(const std::string& name, uint16_t orientation, bool yuv444 = true) {
    using namespace exiftest;
    const Bytes image = vmtest::ReadWholeFile(Pattern(yuv444 ? "444.jpg" : "420.jpg"));
    const Bytes tiff = Tiff(true, {{0x0112, 3, 1, orientation}}, {}, ThumbJpeg());
    return WriteFile(name, Jpeg({App1Exif(tiff)}, image));
}

struct Rgb {
    int r, g, b;
};

// Pixel (x, y) counted from the top-left of a bitmap of the kit.
inline Rgb PixelOf(const BITMAPHANDLE& bmp, int x, int y) {
    const uint8_t* p = imaging::TopRow(bmp, y) + 3 * x;
    if (bmp.colorOrder == IMG_ORDER_RGB) {
        return {p[0], p[1], p[2]};
    }
    return {p[2], p[1], p[0]};
}

// Pixel (x, y) counted from the top-left of a packed bottom-up 24-bit DIB.
inline Rgb DibPixel(const void* dib, int x, int y) {
    BITMAPINFOHEADER h;
    std::memcpy(&h, dib, sizeof(h));
    const size_t stride = (3 * size_t(h.biWidth) + 3) / 4 * 4;
    const uint8_t* p =
        static_cast<const uint8_t*>(dib) + sizeof(h) + size_t(h.biHeight - 1 - y) * stride + 3 * size_t(x);
    return {p[2], p[1], p[0]};
}

// Which of the pattern's colours a pixel is (tolerant of compression): 'R', 'G', 'B', 'K' (black),
// 'W' (white) or '?'.
inline char ColourName(Rgb c) {
    auto hi = [](int v) { return v > 180; };
    auto lo = [](int v) { return v < 75; };
    if (hi(c.r) && lo(c.g) && lo(c.b))
        return 'R';
    if (lo(c.r) && hi(c.g) && lo(c.b))
        return 'G';
    if (lo(c.r) && lo(c.g) && hi(c.b))
        return 'B';
    if (c.r == 0 && c.g == 0 && c.b == 0)
        return 'K';
    if (hi(c.r) && hi(c.g) && hi(c.b))
        return 'W';
    return '?';
}

} // namespace picturetest
