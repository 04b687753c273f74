#include "imaging/load.h"
#include "imaging/yuvtorgb.h"

#include "ffglue/ffglue.h"

#include "win32/files.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// Pictures this large are converted by slice threads (a camera picture; not a thumbnail or an icon).
constexpr int64_t kThreadedPixels = 512 * 512;

uint32_t Be16(const uint8_t* p) {
    return (uint32_t(p[0]) << 8) | p[1];
}

// Walks the JPEG segments up to the start of the scan: whether an Exif APP1 block is present and
// how the first component (luma) is sampled.
int32_t JpegFormat(const uint8_t* data, size_t size) {
    bool exif = false;
    int hLuma = 1, vLuma = 1, components = 0;
    size_t pos = 2;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) {
            break;
        }
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) { // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) {
            break;
        }
        const size_t length = Be16(data + pos + 2);
        if (length < 2 || pos + 2 + length > size) {
            break;
        }
        const uint8_t* seg = data + pos + 4;
        const size_t segLength = length - 2;
        if (marker == 0xE1 && segLength >= 6 && std::memcmp(seg, "Exif\0\0", 6) == 0) {
            exif = true;
        }
        const bool sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && segLength >= 9) {
            components = seg[5];
            hLuma = seg[7] >> 4;
            vLuma = seg[7] & 0x0F;
        }
        pos += 2 + length;
    }
    if (!exif) {
        return IMG_FORMAT_JPEG;
    }
    const bool quarterChroma = components == 3 && ((hLuma == 2 && vLuma == 2) || (hLuma == 4 && vLuma == 1));
    return quarterChroma ? IMG_FORMAT_EXIF_JPEG_420 : IMG_FORMAT_EXIF_JPEG;
}

AVCodecID CodecOf(int32_t format) {
    switch (format) {
    case IMG_FORMAT_BMP:
        return AV_CODEC_ID_BMP;
    case IMG_FORMAT_TIFF:
        return AV_CODEC_ID_TIFF;
    case IMG_FORMAT_PNG:
        return AV_CODEC_ID_PNG;
    case IMG_FORMAT_JPEG:
    case IMG_FORMAT_EXIF_JPEG:
    case IMG_FORMAT_EXIF_JPEG_420:
        return AV_CODEC_ID_MJPEG;
    default:
        return AV_CODEC_ID_NONE;
    }
}

struct DecodeState : ffglue::PictureDecoder {
    SwsContext* sws = nullptr;
    ~DecodeState() { sws_freeContext(sws); }
};

// Decodes the whole file held in `bytes` (with decoder padding behind it) into a bottom-up 24-bit
// bitmap.
L_INT Decode(AVCodecID id, uint8_t* bytes, size_t size, int32_t colorOrder, pBITMAPHANDLE pBitmap) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) {
        return IMG_ERROR_FILE_FORMAT;
    }
    DecodeState st;
    const HRESULT opened = st.Open(codec, IMG_MAX_PIXELS);
    if (opened == E_OUTOFMEMORY) {
        return IMG_ERROR_NO_MEMORY;
    }
    if (FAILED(opened)) {
        return IMG_ERROR_BAD_DATA;
    }
    st.packet->data = bytes;
    st.packet->size = int(size);
    st.packet->flags = AV_PKT_FLAG_KEY;
    int rc = avcodec_send_packet(st.ctx, st.packet);
    if (rc == AVERROR(ENOMEM)) {
        return IMG_ERROR_NO_MEMORY;
    }
    if (rc >= 0) {
        rc = avcodec_receive_frame(st.ctx, st.frame);
    }
    if (rc == AVERROR(EAGAIN)) { // a decoder that holds the frame back until drained
        avcodec_send_packet(st.ctx, nullptr);
        rc = avcodec_receive_frame(st.ctx, st.frame);
    }
    if (rc == AVERROR(ENOMEM)) {
        return IMG_ERROR_NO_MEMORY;
    }
    if (rc < 0 || st.frame->width <= 0 || st.frame->height <= 0) {
        return IMG_ERROR_BAD_DATA;
    }
    // The decoder's context (and its reference frames) is not needed any longer.
    av_packet_free(&st.packet);
    avcodec_free_context(&st.ctx);

    const int w = st.frame->width, h = st.frame->height;
    bool fullRange = st.frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = ffglue::PlainFormat(AVPixelFormat(st.frame->format), &fullRange);
    const AVPixelFormat dst = colorOrder == IMG_ORDER_RGB ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
    // Large pictures are converted by several threads: every output row is computed on its own from
    // the whole source, so the rows are the same whichever thread makes them.
    const int threads =
        int64_t(w) * h >= kThreadedPixels ? int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) : 1;
    // Every pixel is written below.
    L_INT r = imaging::AllocateBitmap(pBitmap, w, h, 24, colorOrder, IMG_VIEW_BOTTOM_UP, false);
    if (r != IMG_SUCCESS) {
        return r;
    }
    // The bitmap's rows from the top one; bottom-up: the top row is the last one in memory.
    uint8_t* const top = imaging::TopRow(*pBitmap, 0);
    const ptrdiff_t step = -ptrdiff_t(pBitmap->bytesPerLine);

    // The common camera formats go through our own copy of libswscale's arithmetic (the same bytes,
    // several times faster); every other case through libswscale itself.
    const imaging::YuvToRgbResult fast =
        imaging::YuvToRgb24(src, st.frame->data, st.frame->linesize, w, h, fullRange,
                            colorOrder == IMG_ORDER_RGB, top, step, threads);
    if (fast == imaging::YuvToRgbResult::kDone) {
        return IMG_SUCCESS;
    }
    if (fast == imaging::YuvToRgbResult::kNoMemory) {
        L_FreeBitmap(pBitmap);
        return IMG_ERROR_NO_MEMORY;
    }

    st.sws = sws_alloc_context();
    if (st.sws == nullptr) {
        L_FreeBitmap(pBitmap);
        return IMG_ERROR_NO_MEMORY;
    }
    av_opt_set_int(st.sws, "srcw", w, 0);
    av_opt_set_int(st.sws, "srch", h, 0);
    av_opt_set_int(st.sws, "src_format", src, 0);
    av_opt_set_int(st.sws, "dstw", w, 0);
    av_opt_set_int(st.sws, "dsth", h, 0);
    av_opt_set_int(st.sws, "dst_format", dst, 0);
    av_opt_set_int(st.sws, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
    av_opt_set_int(st.sws, "threads", threads, 0);
    if (sws_init_context(st.sws, nullptr, nullptr) < 0) {
        L_FreeBitmap(pBitmap);
        return IMG_ERROR_BAD_DATA;
    }
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(st.sws, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);

    // The bitmap's rows as the destination frame. The buffer reference only lends the bitmap's
    // memory to libswscale.
    AVFrame* out = av_frame_alloc();
    if (out != nullptr) {
        out->buf[0] = av_buffer_create(
            pBitmap->data, int(std::min<size_t>(pBitmap->dataSize, INT_MAX)), [](void*, uint8_t*) {}, nullptr,
            0);
    }
    if (out == nullptr || out->buf[0] == nullptr) {
        av_frame_free(&out);
        L_FreeBitmap(pBitmap);
        return IMG_ERROR_NO_MEMORY;
    }
    out->format = dst;
    out->width = w;
    out->height = h;
    out->data[0] = top;
    out->linesize[0] = int(step);
    // The decoder's frame may carry a range and colour space of its own: libswscale is told above.
    st.frame->color_range = AVCOL_RANGE_UNSPECIFIED;
    st.frame->colorspace = AVCOL_SPC_UNSPECIFIED;
    st.frame->format = src;
    const int scaled = sws_scale_frame(st.sws, out, st.frame);
    av_frame_free(&out);
    if (scaled < 0) {
        L_FreeBitmap(pBitmap);
        return scaled == AVERROR(ENOMEM) ? IMG_ERROR_NO_MEMORY : IMG_ERROR_BAD_DATA;
    }
    return IMG_SUCCESS;
}

} // namespace

namespace imaging {

int32_t DetectFormat(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        return IMG_FORMAT_BMP;
    }
    if (size >= 4 && ((std::memcmp(data, "II*\0", 4) == 0) || (std::memcmp(data, "MM\0*", 4) == 0))) {
        return IMG_FORMAT_TIFF;
    }
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return IMG_FORMAT_PNG;
    }
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return JpegFormat(data, size);
    }
    return IMG_FORMAT_UNKNOWN;
}

} // namespace imaging

L_INT L_LoadBitmap(const char* pszFile, pBITMAPHANDLE pBitmap, int32_t bitsPerPixel, int32_t colorOrder,
                   const void* loadOptions, pFILEINFO pFileInfo) {
    if (pBitmap == nullptr) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    std::memset(pBitmap, 0, sizeof(*pBitmap));
    if (pszFile == nullptr || bitsPerPixel != 24 || loadOptions != nullptr ||
        (colorOrder != IMG_ORDER_BGR && colorOrder != IMG_ORDER_RGB)) {
        return IMG_ERROR_INVALID_PARAMETER;
    }
    HANDLE file = CreateFileA(pszFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return IMG_ERROR_FILE_OPEN;
    }
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file, &fileSize) || fileSize.QuadPart < 0 || fileSize.QuadPart > 0x7FFFFFFF - 64) {
        CloseHandle(file);
        return IMG_ERROR_FILE_READ;
    }
    const size_t size = size_t(fileSize.QuadPart);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size + AV_INPUT_BUFFER_PADDING_SIZE]);
    if (!bytes) {
        CloseHandle(file);
        return IMG_ERROR_NO_MEMORY;
    }
    size_t got = 0;
    while (got < size) {
        DWORD chunk = 0;
        const DWORD want = DWORD(std::min<size_t>(size - got, 1u << 30));
        if (!ReadFile(file, bytes.get() + got, want, &chunk, nullptr) || chunk == 0) {
            break;
        }
        got += chunk;
    }
    CloseHandle(file);
    if (got != size) {
        return IMG_ERROR_FILE_READ;
    }
    std::memset(bytes.get() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    const int32_t format = imaging::DetectFormat(bytes.get(), size);
    const AVCodecID id = CodecOf(format);
    if (id == AV_CODEC_ID_NONE) {
        return IMG_ERROR_FILE_FORMAT;
    }
    const L_INT r = Decode(id, bytes.get(), size, colorOrder, pBitmap);
    if (r != IMG_SUCCESS) {
        return r;
    }
    if (pFileInfo != nullptr) {
        pFileInfo->Format = format;
        pFileInfo->Width = pBitmap->width;
        pFileInfo->Height = pBitmap->height;
        pFileInfo->BitsPerPixel = 24;
        pFileInfo->SizeDisk = int64_t(size);
    }
    return IMG_SUCCESS;
}
