// Reads the Exif block of a JPEG file: the marker walk to APP1, the Exif and TIFF headers, IFD0 (primary
// image) and IFD1 (thumbnail) with the Exif 2.1 tag sets, including the Exif IFD and the
// Interoperability IFD. Only IFD0's Orientation is used outside the reader.
#pragma once

#include <cstddef>
#include <cstdint>

class CExifReader {
public:
    // The start of one decoded value: its TIFF type and count, the first number (BYTE, SHORT, LONG,
    // SLONG or the numerator of a rational), the denominator of a rational, and the first bytes of an
    // ASCII or UNDEFINED value (NUL-terminated).
    struct Value {
        uint16_t type;
        uint32_t count;
        uint32_t number;
        uint32_t denominator;
        char text[32];
    };

    static constexpr int kIfdTagCount = 32;  // IFD0/IFD1 tags, GPS IFD pointer included
    static constexpr int kExifTagCount = 43; // Exif IFD tags
    static constexpr int kInteropTagCount = 5;

    struct InteropRecord {
        Value values[kInteropTagCount];
        uint32_t present;
    };
    struct ExifRecord {
        Value values[kExifTagCount];
        uint32_t present[2]; // bit i of present[i / 32] for the i-th tag of the Exif list
        InteropRecord interop;
    };
    // Presence bits follow the IFD0/IFD1 tag list (ImageWidth 0x1 ... Copyright 0x20000000, Exif IFD
    // decoded 0x40000000).
    struct IfdRecord {
        Value values[kIfdTagCount];
        uint32_t present;
        ExifRecord exif;
    };

    static constexpr uint32_t kOrientationBit = 0x00000200;
    static constexpr uint32_t kExifIfdBit = 0x40000000;

    CExifReader();
    ~CExifReader();
    CExifReader(const CExifReader&) = delete;
    CExifReader& operator=(const CExifReader&) = delete;

    // IFD0's Orientation (0..65535 as stored, 1..8 in valid files), or -1 when it was not found.
    static int32_t ReadOrientation(const char* path);

    // 1 when the Exif block of the file was decoded to its end, 0 otherwise; the records keep what
    // was decoded before a failure. A file without a thumbnail the imaging kit can read is not
    // decoded (0).
    int32_t ReadExif(const char* path);

    // Steps of ReadExif, usable on bytes in memory.
    // Offset of marker (big-endian, e.g. 0xFFE1) in a JPEG marker walk from the start, or -1.
    static int32_t FindMarker(uint16_t marker, const uint8_t* data, uint32_t length);
    // Decodes the APP1 segment at `segment`; `available` is how many bytes the file holds from there.
    int32_t ParseApp1(const uint8_t* segment, uint32_t available);
    // Decodes a TIFF header and its first two IFDs; 1 or 0.
    int32_t ParseTiff(const uint8_t* tiff, uint32_t length);

    // IFD0's Orientation as decoded so far, or -1.
    int32_t Orientation() const;
    uint16_t ByteOrder() const { return m_wByteOrder; }
    const IfdRecord& Ifd(int index) const { return m_ifd[index]; }
    // The thumbnail as a packed DIB (BITMAPINFOHEADER and 24-bit bottom-up rows); null when none.
    const uint8_t* Thumbnail() const { return m_pThumbnail; }
    size_t ThumbnailSize() const { return m_cbThumbnail; }

private:
    enum class Directory { Ifd, Exif, Interop };

    // Decodes `count` entries from position p; the position after the last entry or -1.
    int64_t ParseIfd(Directory dir, void* record, uint32_t count, const uint8_t* tiff, uint64_t p,
                     uint64_t n);
    bool ReadThumbnail(const char* path);
    uint32_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;

    uint16_t m_wByteOrder = 0;
    IfdRecord m_ifd[2];
    uint8_t* m_pFile = nullptr; // the file's bytes while ReadExif runs
    uint8_t* m_pThumbnail = nullptr;
    size_t m_cbThumbnail = 0;
};
