// Hand-built Exif blocks and the JPEG files around them, for the thumbnail and Exif reader tests.
#pragma once

#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace exiftest {

using Bytes = std::vector<uint8_t>;

// One IFD entry. The value field holds `value` (a SHORT of count 1 or 2 in its first two bytes,
// anything else as a 32-bit value or offset), in the block's byte order.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};

struct Writer {
    bool little;
    Bytes b;

    void U16(uint32_t v) {
        if (little) {
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        } else {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        }
    }
    void U32(uint32_t v) {
        if (little) {
            U16(v & 0xFFFF);
            U16(v >> 16);
        } else {
            U16(v >> 16);
            U16(v & 0xFFFF);
        }
    }
    void Ifd(const std::vector<Entry>& entries, uint32_t next) {
        U16(uint32_t(entries.size()));
        for (const Entry& e : entries) {
            U16(e.tag);
            U16(e.type);
            U32(e.count);
            if (e.type == 3 && e.count <= 2) {
                U16(e.value);
                U16(0);
            } else {
                U32(e.value);
            }
        }
        U32(next);
    }
};

inline uint32_t IfdSize(size_t entries) {
    return uint32_t(2 + 12 * entries + 4);
}

// Offset of the extra bytes in a block made by Tiff() with n0 entries in IFD0 and n1 in IFD1.
inline uint32_t ExtraOffset(size_t n0, size_t n1) {
    return 8 + IfdSize(n0) + IfdSize(n1 + 2);
}

// A TIFF block: header, IFD0 at 8, IFD1 after it (ifd1 entries plus JPEGInterchangeFormat and
// JPEGInterchangeFormatLength pointing at the thumbnail), the extra bytes, then the thumbnail.
// Without a thumbnail IFD0 is the only directory.
inline Bytes Tiff(bool little, const std::vector<Entry>& ifd0, std::vector<Entry> ifd1, const Bytes& thumb,
                  const Bytes& extra = {}) {
    Writer w{little, {}};
    w.b = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    w.U16(42);
    w.U32(8);
    const uint32_t extraAt = ExtraOffset(ifd0.size(), ifd1.size());
    if (thumb.empty()) {
        w.Ifd(ifd0, 0);
        w.b.resize(extraAt, 0);
    } else {
        w.Ifd(ifd0, 8 + IfdSize(ifd0.size()));
        ifd1.push_back({0x0201, 4, 1, uint32_t(extraAt + extra.size())});
        ifd1.push_back({0x0202, 4, 1, uint32_t(thumb.size())});
        w.Ifd(ifd1, 0);
    }
    w.b.insert(w.b.end(), extra.begin(), extra.end());
    w.b.insert(w.b.end(), thumb.begin(), thumb.end());
    return w.b;
}

// A JPEG segment with its marker and length.
inline Bytes Segment(uint8_t marker, const Bytes& payload) {
    Bytes s{0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

inline Bytes App1Exif(const Bytes& tiff) {
    Bytes payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return Segment(0xE1, payload);
}

// A JPEG file: the start-of-image marker, the given segments, then the rest of `image` (a whole JPEG
// file whose own start-of-image marker is dropped).
inline Bytes Jpeg(const std::vector<Bytes>& segments, const Bytes& image) {
    Bytes f{0xFF, 0xD8};
    for (const Bytes& s : segments) {
        f.insert(f.end(), s.begin(), s.end());
    }
    f.insert(f.end(), image.begin() + 2, image.end());
    return f;
}

// Small real JPEG images made by ffmpeg: a 32 x 24 red thumbnail and a 64 x 48 picture.
inline Bytes ThumbJpeg() {
    return vmtest::ReadWholeFile(vmtest::FfmpegFixture(
        "exif_thumb_32x24.jpg", "-f lavfi -i color=c=red:s=32x24 -frames:v 1 -pix_fmt yuvj420p"));
}
inline Bytes PictureJpeg() {
    return vmtest::ReadWholeFile(vmtest::FfmpegFixture(
        "exif_picture_64x48.jpg", "-f lavfi -i testsrc=s=64x48 -frames:v 1 -pix_fmt yuvj420p"));
}

// Writes the bytes to a new file in the scratch folder and returns its Windows path.
inline std::string WriteFile(const std::string& name, const Bytes& bytes) {
    std::string posix = vmtest::ScratchDir() + "/" + name;
    vmtest::WriteWholeFile(posix, bytes.data(), bytes.size());
    auto windows = win32::PosixToWindowsPath(posix);
    EXPECT_TRUE(windows.has_value()) << posix;
    return windows.value_or("");
}

} // namespace exiftest
