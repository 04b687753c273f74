/*
 * Finds the JPEG preview inside a JPEG file's Exif block and decodes it to a 24-bit bitmap,
 * reading only as much of the file's start as the search asks for. L_ReadFileThumbnail alternates
 * between FindExifThumbnail, which parses the bytes at hand without any file access, and
 * LeadingBytes, which reads up to the count that search requested. A result of 0 means "more bytes
 * needed", so the loop ends on any other value. The range found is then passed to DecodeJpeg,
 * straight from the buffer already read.
 */
#include "imaging/thumbnail.h"

#include "ffglue/ffglue.h"

#include "win32/files.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace imaging {
namespace {

uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

// 16- and 32-bit values of a TIFF block in its byte order.
struct TiffBlock {
    const uint8_t* t;
    uint64_t n;
    bool little;

    // Neither reader checks against n: the caller must first have shown that at + 2 (or at + 4 for
    // U32) does not exceed n.
    uint32_t U16(uint64_t at) const {
        return little ? uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 : uint32_t(t[at]) << 8 | t[at + 1];
    }
    // Bytes 08 00 00 00 give 8 in little order and 0x08000000 in big order, since the half that
    // comes first is the low or the high one.
    uint32_t U32(uint64_t at) const {
        return little ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
    }
};

// Offset and length of the JPEG thumbnail that IFD1 of a TIFF block points to, within the block.
bool ThumbnailInTiff(const uint8_t* t, uint64_t n, uint64_t* offset, uint64_t* length) {
    if (n < 8 || !((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M'))) {
        return false;
    }
    TiffBlock b{t, n, t[0] == 'I'};
    if (b.U16(2) != 42) {
        return false;
    }
    // The header takes 8 bytes, so no directory can start before offset 8. Offsets are held in 64
    // bits so that the sums below cannot wrap.
    uint64_t ifd0 = b.U32(4);
    if (ifd0 < 8 || ifd0 + 2 > n) {
        return false;
    }
    // A directory is a 2-byte count, 12 bytes per entry, then the 4-byte offset of the next
    // directory. With ifd0 = 8 and 10 entries, that link is at 8 + 2 + 120 = 130.
    uint64_t next = ifd0 + 2 + 12 * uint64_t(b.U16(ifd0));
    if (next + 4 > n) {
        return false;
    }
    // A link of 0 marks the last directory; the test for less than 8 turns it into "no thumbnail".
    uint64_t ifd1 = b.U32(next);
    if (ifd1 < 8 || ifd1 + 2 > n) {
        return false;
    }
    uint64_t count = b.U16(ifd1);
    bool haveOffset = false, haveLength = false;
    uint64_t thumbOffset = 0, thumbLength = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t e = ifd1 + 2 + 12 * i;
        // In a cut-off directory the entries that fit still count; the result then depends on
        // whether both tags were among them.
        if (e + 12 > n) {
            break;
        }
        uint32_t tag = b.U16(e);
        uint32_t type = b.U16(e + 2);
        uint32_t value;
        // A SHORT fills only the first two bytes of the 4-byte value field, so reading it with U32
        // would give a wrong number in big-endian blocks.
        if (type == 3) { // SHORT
            value = b.U16(e + 8);
        } else if (type == 4) { // LONG
            value = b.U32(e + 8);
        } else {
            continue;
        }
        if (tag == 0x0201) {
            thumbOffset = value;
            haveOffset = true;
        } else if (tag == 0x0202) {
            thumbLength = value;
            haveLength = true;
        }
    }
    // thumbOffset > n is tested first so that n - thumbOffset cannot wrap below zero.
    if (!haveOffset || !haveLength || thumbLength == 0 || thumbOffset > n || thumbLength > n - thumbOffset) {
        return false;
    }
    *offset = thumbOffset;
    *length = thumbLength;
    return true;
}

} // namespace

L_INT FindExifThumbnail(const uint8_t* data, size_t size, size_t fileSize, size_t* offset, size_t* length,
                        size_t* needed) {
    *needed = 0;
    // The file's size is tested before the bytes at hand, here and in the loop, so that *needed
    // never asks for more than the file holds. Each request also exceeds `size`, which lets the
    // caller's loop make progress.
    if (fileSize < 2) {
        return IMG_ERROR_FILE_FORMAT;
    }
    if (size < 2) {
        *needed = 2;
        return 0;
    }
    if (data[0] != 0xFF || data[1] != 0xD8) {
        return IMG_ERROR_FILE_FORMAT;
    }
    uint64_t pos = 2;
    for (;;) {
        if (pos + 4 > fileSize) {
            return IMG_ERROR_NO_THUMBNAIL;
        }
        if (pos + 4 > size) {
            *needed = size_t(pos + 4);
            return 0;
        }
        if (data[pos] != 0xFF) {
            return IMG_ERROR_NO_THUMBNAIL; // the marker sequence is broken
        }
        uint8_t marker = data[pos + 1];
        // Stepping one byte lets the next 0xFF open the marker: for FF FF E1 the second pass reads
        // marker E1.
        if (marker == 0xFF) { // fill byte
            pos += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) { // image data or end: no Exif block before it
            return IMG_ERROR_NO_THUMBNAIL;
        }
        // The length counts its own two bytes but not the marker, so less than 2 is invalid. At
        // pos = 2 a length of 16 ends the segment at 20.
        uint32_t segment = Be16(data + pos + 2);
        if (segment < 2) {
            return IMG_ERROR_NO_THUMBNAIL;
        }
        uint64_t end = pos + 2 + segment;
        if (marker == 0xE1) {
            if (end > fileSize) {
                end = fileSize; // a cut-off segment: look at what there is
            }
            if (end > size) {
                *needed = size_t(end);
                return 0;
            }
            // The 10 bytes are marker (2), length (2) and signature (6). An APP1 segment with
            // another signature is skipped like any other segment, while the first Exif block
            // settles the answer.
            if (end >= pos + 10 && std::memcmp(data + pos + 4, "Exif\0\0", 6) == 0) {
                uint64_t tiffOffset, tiffLength;
                // Offsets in the TIFF block count from its own first byte, so pos + 10 is added
                // back to get a position in `data`.
                if (!ThumbnailInTiff(data + pos + 10, end - (pos + 10), &tiffOffset, &tiffLength)) {
                    return IMG_ERROR_NO_THUMBNAIL;
                }
                *offset = size_t(pos + 10 + tiffOffset);
                *length = size_t(tiffLength);
                return IMG_SUCCESS;
            }
        }
        pos = end;
    }
}

L_INT DecodeJpeg(const uint8_t* data, size_t size, pBITMAPHANDLE pBitmap) {
    // The upper limit keeps the cast to int for av_new_packet in range.
    if (pBitmap == nullptr || data == nullptr || size == 0 || size > 0x7FFFFFFF) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    std::memset(pBitmap, 0, sizeof(*pBitmap));
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) {
        return IMG_ERROR_BAD_DATA;
    }
    ffglue::PictureDecoder s;
    const HRESULT opened = s.Open(codec, IMG_MAX_PIXELS);
    if (opened == E_OUTOFMEMORY) {
        return IMG_ERROR_NO_MEMORY;
    }
    if (FAILED(opened)) {
        return IMG_ERROR_BAD_DATA;
    }
    if (av_new_packet(s.packet, int(size)) < 0) {
        return IMG_ERROR_NO_MEMORY;
    }
    std::memcpy(s.packet->data, data, size);
    if (avcodec_send_packet(s.ctx, s.packet) < 0) {
        return IMG_ERROR_BAD_DATA;
    }
    // The null packet signals the end of input, so a decoder that holds frames back releases this
    // one.
    avcodec_send_packet(s.ctx, nullptr);
    if (avcodec_receive_frame(s.ctx, s.frame) < 0) {
        return IMG_ERROR_BAD_DATA;
    }
    const int w = s.frame->width, h = s.frame->height;
    if (w <= 0 || h <= 0) {
        return IMG_ERROR_BAD_DATA;
    }
    L_INT r = AllocateBitmap(pBitmap, w, h, 24, IMG_ORDER_BGR, IMG_VIEW_TOP_DOWN);
    if (r != IMG_SUCCESS) {
        return r;
    }
    ffglue::Bgr24Converter bgr({SWS_BICUBIC, 0, true});
    // Source and target sizes are equal, so only the pixel format changes here.
    if (!bgr.Convert(s.frame->data, s.frame->linesize, w, h, AVPixelFormat(s.frame->format), w, h,
                     pBitmap->data, pBitmap->bytesPerLine)) {
        L_FreeBitmap(pBitmap);
        return IMG_ERROR_BAD_DATA;
    }
    return IMG_SUCCESS;
}

} // namespace imaging

namespace {

// The leading bytes of an open file, read as far as asked.
class LeadingBytes {
public:
    explicit LeadingBytes(HANDLE file) : m_file(file) {}
    // False on a read error or when memory runs out.
    bool Fill(size_t upTo) {
        if (upTo <= m_bytes.size()) {
            return true;
        }
        size_t have = m_bytes.size();
        try {
            m_bytes.resize(upTo);
        } catch (const std::bad_alloc&) {
            m_bytes.resize(have);
            m_noMemory = true;
            return false;
        }
        // ReadFile may return less than asked, so reading goes on until upTo is reached. Getting
        // no bytes at all means the file ended early and counts as a failure; the buffer is then
        // cut back to what was really read.
        while (have < upTo) {
            DWORD want = DWORD(std::min<size_t>(upTo - have, 1u << 20));
            DWORD got = 0;
            if (!ReadFile(m_file, m_bytes.data() + have, want, &got, nullptr) || got == 0) {
                m_bytes.resize(have);
                return false;
            }
            have += got;
        }
        return true;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    bool NoMemory() const { return m_noMemory; }

private:
    HANDLE m_file;
    std::vector<uint8_t> m_bytes;
    bool m_noMemory = false;
};

} // namespace

L_INT L_ReadFileThumbnail(const char* pszFile, pBITMAPHANDLE pBitmap, const void* loadOptions) {
    if (pBitmap == nullptr) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    std::memset(pBitmap, 0, sizeof(*pBitmap));
    if (pszFile == nullptr || loadOptions != nullptr) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    HANDLE file = CreateFileA(pszFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return IMG_ERROR_FILE_OPEN;
    }
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart < 0) {
        CloseHandle(file);
        return IMG_ERROR_FILE_READ;
    }
    LeadingBytes bytes(file);
    size_t offset = 0, length = 0, needed = 0;
    L_INT r;
    for (;;) {
        const std::vector<uint8_t>& b = bytes.Bytes();
        // Each round parses again from the first marker, and data() is fetched anew because Fill
        // may have moved the buffer.
        r = imaging::FindExifThumbnail(b.data(), b.size(), size_t(fileSize.QuadPart), &offset, &length,
                                       &needed);
        if (r != 0) {
            break;
        }
        if (!bytes.Fill(needed)) {
            r = bytes.NoMemory() ? IMG_ERROR_NO_MEMORY : IMG_ERROR_FILE_READ;
            break;
        }
    }
    CloseHandle(file);
    if (r != IMG_SUCCESS) {
        return r;
    }
    return imaging::DecodeJpeg(bytes.Bytes().data() + offset, length, pBitmap);
}
