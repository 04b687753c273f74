/*
 * Decodes the tags of a JPEG's Exif block into fixed tables with presence bits and keeps the
 * file's thumbnail as a packed DIB. ReadExif needs the thumbnail first, then loads the file, finds
 * APP1 with FindMarker and passes it through ParseApp1 to ParseTiff, which runs ParseIfd on up to
 * two directories. ParseTiff must set m_wByteOrder before U16 or U32 can read the block correctly.
 * Offsets count from the start of the TIFF block, and the first one that does not fit ends the
 * decoding.
 */
#include "pictures/CExifReader.h"

#include "imaging/dib.h"
#include "imaging/thumbnail.h"
#include "win32/files.h"

#include <cstring>
#include <new>

namespace {

// IFD0/IFD1 tags in presence-bit order (bit i for entry i); the Exif IFD pointer's bit says that the
// Exif IFD was decoded; the GPS IFD pointer is accepted and skipped.
constexpr uint16_t kIfdTags[CExifReader::kIfdTagCount] = {
    0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x010E, 0x010F, 0x0110, 0x0111, 0x0112, 0x0115,
    0x0116, 0x0117, 0x011A, 0x011B, 0x011C, 0x0128, 0x012D, 0x0131, 0x0132, 0x013B, 0x013E,
    0x013F, 0x0201, 0x0202, 0x0211, 0x0212, 0x0213, 0x0214, 0x8298, 0x8769, 0x8825,
};
constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagExifIfd = 0x8769;
constexpr uint16_t kTagGpsIfd = 0x8825;

constexpr uint16_t kExifTags[CExifReader::kExifTagCount] = {
    0x829A, 0x829D, 0x8822, 0x8824, 0x8827, 0x8828, 0x9000, 0x9003, 0x9004, 0x9101, 0x9102,
    0x9201, 0x9202, 0x9203, 0x9204, 0x9205, 0x9206, 0x9207, 0x9208, 0x9209, 0x920A, 0x927C,
    0x9286, 0x9290, 0x9291, 0x9292, 0xA000, 0xA001, 0xA002, 0xA003, 0xA004, 0xA005, 0xA20B,
    0xA20C, 0xA20E, 0xA20F, 0xA210, 0xA214, 0xA215, 0xA217, 0xA300, 0xA301, 0xA302,
};
constexpr uint16_t kTagInteropIfd = 0xA005;

constexpr uint16_t kInteropTags[CExifReader::kInteropTagCount] = {0x0001, 0x0002, 0x1000, 0x1001, 0x1002};

// JPEG markers the walk knows; any other stops it.
constexpr uint16_t kKnownMarkers[] = {0xFFC0, 0xFFC4, 0xFFD8, 0xFFD9, 0xFFDA, 0xFFDB,
                                      0xFFDD, 0xFFE0, 0xFFE1, 0xFFE2, 0xFFFE};

// The index found here is both the slot in the values array and the number of the presence bit, so
// reordering a tag list changes the meaning of both.
template <size_t N> int IndexOf(const uint16_t (&list)[N], uint32_t tag) {
    for (size_t i = 0; i < N; ++i) {
        if (list[i] == tag) {
            return int(i);
        }
    }
    return -1;
}

// Bytes per item of a TIFF field type; types outside Exif's list count as 65535 bytes.
uint64_t TypeSize(uint32_t type) {
    switch (type) {
    case 1: // BYTE
    case 2: // ASCII
    case 7: // UNDEFINED
        return 1;
    case 3: // SHORT
        return 2;
    case 4: // LONG
    case 9: // SLONG
        return 4;
    case 5:  // RATIONAL
    case 10: // SRATIONAL
        return 8;
    // With one item or more, this size reaches past any block ParseApp1 passes on, which is at
    // most 65535 bytes, so ParseIfd rejects the entry.
    default:
        return 65535;
    }
}

// JPEG markers and segment lengths are big-endian whatever byte order the TIFF block inside
// declares.
uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

} // namespace

CExifReader::CExifReader() {
    std::memset(m_ifd, 0, sizeof(m_ifd));
}

CExifReader::~CExifReader() {
    delete[] m_pFile;
    delete[] m_pThumbnail;
}

// 0x4949 ("II") means low byte first, and any other value is read as high byte first. The bytes 12
// 01 give 0x0112 in the first case and 0x1201 in the second.
uint32_t CExifReader::U16(const uint8_t* p) const {
    return m_wByteOrder == 0x4949 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : uint32_t(p[0]) << 8 | p[1];
}

uint32_t CExifReader::U32(const uint8_t* p) const {
    return m_wByteOrder == 0x4949 ? U16(p) | U16(p + 2) << 16 : U16(p) << 16 | U16(p + 2);
}

int32_t CExifReader::ReadOrientation(const char* path) {
    CExifReader reader;
    // The result is not looked at, so an orientation decoded before a later failure still counts.
    reader.ReadExif(path);
    return reader.Orientation();
}

int32_t CExifReader::Orientation() const {
    const IfdRecord& ifd0 = m_ifd[0];
    // Orientation is entry 9 of kIfdTags, hence 1 << 9 = 0x200. The two must stay in step.
    if (ifd0.present & kOrientationBit) {
        return int32_t(uint16_t(ifd0.values[IndexOf(kIfdTags, kTagOrientation)].number));
    }
    return -1;
}

bool CExifReader::ReadThumbnail(const char* path) {
    BITMAPHANDLE bitmap;
    if (L_ReadFileThumbnail(path, &bitmap, nullptr) < 1) {
        return false;
    }
    // Kept as a packed DIB: the header, then bottom-up 24-bit rows.
    HGLOBAL dib = L_ConvertToDIB(&bitmap);
    // Each step yields null or zero when the one before it failed, so the single test of bytes
    // further down covers a failed conversion, allocation or lock.
    const size_t size = dib != nullptr ? GlobalSize(dib) : 0;
    uint8_t* copy = size != 0 ? new (std::nothrow) uint8_t[size] : nullptr;
    const void* bytes = copy != nullptr ? GlobalLock(dib) : nullptr;
    if (bytes != nullptr) {
        std::memcpy(copy, bytes, size);
        GlobalUnlock(dib);
    }
    if (dib != nullptr) {
        GlobalFree(dib);
    }
    L_FreeBitmap(&bitmap);
    if (bytes == nullptr) {
        delete[] copy;
        return false;
    }
    // The old thumbnail is dropped only once the new copy is complete, so a failed read leaves it
    // in place.
    delete[] m_pThumbnail;
    m_pThumbnail = copy;
    m_cbThumbnail = size;
    return true;
}

int32_t CExifReader::ReadExif(const char* path) {
    if (path == nullptr || !ReadThumbnail(path)) {
        return 0;
    }

    // The whole file, read without sharing.
    HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    LARGE_INTEGER fileSize{};
    // The upper limit keeps every position in the file within the int32_t that FindMarker returns.
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart < 0 || fileSize.QuadPart > 0x7FFFFFFF) {
        CloseHandle(file);
        return 0;
    }
    const DWORD size = DWORD(fileSize.QuadPart);
    delete[] m_pFile;
    // An empty file still gets one byte; FindMarker then fails on the length of 0.
    m_pFile = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    bool ok = m_pFile != nullptr;
    for (DWORD have = 0; ok && have < size;) {
        DWORD got = 0;
        // A successful read of 0 bytes means the file ended early. Treating it as failure also
        // keeps the loop from running forever.
        ok = ReadFile(file, m_pFile + have, size - have, &got, nullptr) && got != 0;
        have += got;
    }
    CloseHandle(file);

    int32_t result = 0;
    if (ok) {
        int32_t at = FindMarker(0xFFE1, m_pFile, size);
        if (at >= 0) {
            result = ParseApp1(m_pFile + at, size - uint32_t(at));
        }
    }
    delete[] m_pFile;
    // Cleared because the destructor and the next ReadExif delete this pointer again.
    m_pFile = nullptr;
    return result;
}

int32_t CExifReader::FindMarker(uint16_t marker, const uint8_t* data, uint32_t length) {
    if (data == nullptr) {
        return -1;
    }
    // 64 bits wide, so adding a segment length cannot wrap around.
    uint64_t pos = 0;
    for (;;) {
        if (pos + 2 >= length) {
            return -1;
        }
        const uint32_t word = Be16(data + pos);
        bool known = false;
        for (uint16_t m : kKnownMarkers) {
            known = known || m == word;
        }
        if (!known) {
            return -1;
        }
        if (word == marker) {
            return int32_t(pos);
        }
        pos += 2;
        if (pos + 2 >= length) {
            return -1;
        }
        // FFD8 stands alone, while the other markers are followed by a length that counts its own
        // two bytes. In FF D8 FF E0 00 10, FFE0 is at 2 and its length at 4, so the next marker is
        // expected at 4 + 16 = 20.
        if (word == 0xFFD8) {
            continue;
        }
        // A length of 0 cannot trap the walk: the length bytes are then read as a marker, and
        // 0x0000 is not a known one.
        pos += Be16(data + pos);
        if (pos >= length) {
            return -1;
        }
    }
}

int32_t CExifReader::ParseApp1(const uint8_t* segment, uint32_t available) {
    if (segment == nullptr || available < 8 || Be16(segment) != 0xFFE1) {
        return 0;
    }
    if (std::memcmp(segment + 4, "Exif", 4) != 0) {
        return 0;
    }
    // The TIFF block: what the segment length says, never more than the file holds.
    uint32_t n = uint16_t(Be16(segment + 2) - 10);
    // With 8 or 9 bytes available the subtraction would wrap, so the block counts as empty and
    // ParseTiff refuses it.
    uint32_t inFile = available >= 10 ? available - 10 : 0;
    if (n > inFile) {
        n = inFile;
    }
    return ParseTiff(segment + 10, n);
}

int32_t CExifReader::ParseTiff(const uint8_t* t, uint32_t length) {
    const uint64_t n = length;
    if (t == nullptr || n <= 8) {
        return 0;
    }
    // Both bytes of a valid mark are equal, so it can be put together before the byte order is
    // known.
    m_wByteOrder = uint16_t(t[0] | t[1] << 8);
    if (m_wByteOrder != 0x4949 && m_wByteOrder != 0x4D4D) {
        return 0;
    }
    if (U16(t + 2) == 0x2A00) { // 42 stored in the other byte order
        return 0;
    }
    uint64_t o = U32(t + 4);
    // The TIFF header fills the first 8 bytes, so no directory can start inside it.
    if (o < 8) {
        return 0;
    }
    // At most two directories are read, so a chain of offsets that points back to itself cannot
    // loop. An offset of 0 after the first one ends the block successfully.
    for (int index = 0; index < 2; ++index) {
        if (o + 2 >= n) {
            return 0;
        }
        const uint32_t count = U16(t + o);
        // Two entries at o = 8 occupy bytes 10 to 33, so the block must be longer than 34 bytes.
        if (o + 2 + 12 * uint64_t(count) >= n) {
            return 0;
        }
        std::memset(&m_ifd[index], 0, sizeof(m_ifd[index]));
        const int64_t p = ParseIfd(Directory::Ifd, &m_ifd[index], count, t, o + 2, n);
        if (p < 0) {
            return 0;
        }
        // The next IFD's offset must lie whole inside the block.
        if (uint64_t(p) + 4 > n) {
            return 0;
        }
        o = U32(t + p);
        if (o == 0) {
            return 1;
        }
    }
    return 1;
}

// The record must be of the type that dir names, since it is cast without a check. Recursion goes
// from Ifd to Exif to Interop and no deeper. One unknown tag fails the whole directory, but values
// stored before it remain.
int64_t CExifReader::ParseIfd(Directory dir, void* record, uint32_t count, const uint8_t* t, uint64_t p,
                              uint64_t n) {
    for (uint32_t entry = 0; entry < count; ++entry) {
        if (p + 12 > n) {
            return -1;
        }
        const uint32_t tag = U16(t + p);
        const uint32_t type = U16(t + p + 2);
        const uint32_t items = U32(t + p + 4);
        // The product is formed in 64 bits because a 32-bit item count times the item size could
        // overflow 32.
        const uint64_t size = uint64_t(items) * TypeSize(type);
        // Values of up to 4 bytes sit in the entry itself, longer ones at the offset it holds. One
        // SHORT (2 bytes) is read at p + 8, one RATIONAL (8 bytes) elsewhere in the block.
        const uint64_t at = size <= 4 ? p + 8 : U32(t + p + 8);
        if (at + size >= n) {
            return -1;
        }
        // Bytes readable at the value position: the value itself, or the 4 bytes of the entry.
        const uint64_t readable = size <= 4 ? 4 : size;
        p += 12;

        int index;
        Value* values;
        uint32_t* present;
        if (dir == Directory::Ifd) {
            IfdRecord* r = static_cast<IfdRecord*>(record);
            index = IndexOf(kIfdTags, tag);
            if (index < 0) {
                return -1;
            }
            if (tag == kTagGpsIfd) {
                // Skipped before the presence bit is set, so the GPS bit stays clear even when the
                // tag exists.
                continue;
            }
            if (tag == kTagExifIfd) {
                const uint64_t sub = U32(t + at);
                if (sub + 2 > n) {
                    return -1;
                }
                const uint32_t subCount = U16(t + sub);
                if (sub + 2 + 12 * uint64_t(subCount) > n) {
                    return -1;
                }
                std::memset(&r->exif, 0, sizeof(r->exif));
                if (ParseIfd(Directory::Exif, &r->exif, subCount, t, sub + 2, n) < 0) {
                    return -1;
                }
                // Set only after the whole sub-directory decoded; on failure r->exif may hold
                // values while this bit is clear.
                r->present |= kExifIfdBit;
                continue;
            }
            values = r->values;
            present = &r->present;
        } else if (dir == Directory::Exif) {
            ExifRecord* r = static_cast<ExifRecord*>(record);
            index = IndexOf(kExifTags, tag);
            if (index < 0) {
                return -1;
            }
            // Unlike the Exif pointer above, this one goes on to be stored as an ordinary value
            // with its own presence bit.
            if (tag == kTagInteropIfd) {
                const uint64_t sub = U32(t + at);
                if (sub + 2 > n) {
                    return -1;
                }
                const uint32_t subCount = U16(t + sub);
                if (sub + 2 + 12 * uint64_t(subCount) > n) {
                    return -1;
                }
                std::memset(&r->interop, 0, sizeof(r->interop));
                if (ParseIfd(Directory::Interop, &r->interop, subCount, t, sub + 2, n) < 0) {
                    return -1;
                }
            }
            values = r->values;
            // The 43 tags need two words: 0xA20C has index 33 and sets bit 1 of present[1].
            present = &r->present[index / 32];
        } else {
            InteropRecord* r = static_cast<InteropRecord*>(record);
            index = IndexOf(kInteropTags, tag);
            if (index < 0) {
                return -1;
            }
            values = r->values;
            present = &r->present;
        }

        Value& v = values[index];
        // A tag that occurs twice keeps its last value, with nothing left over from the first.
        std::memset(&v, 0, sizeof(v));
        v.type = uint16_t(type);
        v.count = items;
        const uint8_t* value = t + at;
        // Orientation is read as two bytes whatever type the entry states, which keeps it within
        // 0..65535.
        if (dir == Directory::Ifd && tag == kTagOrientation) {
            v.number = U16(value);
        } else if (type == 3) {
            v.number = U16(value);
        } else if (type == 4 || type == 9) {
            v.number = U32(value);
        } else if (type == 5 || type == 10) {
            v.number = U32(value);
            // A rational with an item count of 0 has only the 4 bytes of the entry, so its
            // denominator stays 0.
            if (readable >= 8) {
                v.denominator = U32(value + 4);
            }
        } else if (type == 1 || type == 2 || type == 7) {
            v.number = value[0];
            // At most 31 bytes are copied, so the last byte of text keeps the zero from the memset
            // and ends the string.
            const uint64_t copy = size < sizeof(v.text) - 1 ? size : sizeof(v.text) - 1;
            for (uint64_t i = 0; i < copy && value[i] != 0; ++i) {
                v.text[i] = char(value[i]);
            }
        }
        *present |= 1u << (index % 32);
    }
    // This is where the offset of the next directory lies, which ParseTiff reads; for a
    // sub-directory only the sign is used.
    return int64_t(p);
}
