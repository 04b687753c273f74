/*
 * Wraps the FFmpeg calls for turning pictures into BGR24 rows and for setting up a still-picture
 * decoder. Convert keeps a scaling context and a scratch buffer between calls, rebuilds the
 * context when the picture's description changes, scales into the scratch buffer and copies the
 * finished rows out. PictureDecoder owns its three FFmpeg objects from Open until its destructor.
 */
#include "ffglue/ffglue.h"

#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace ffglue {

void QuietLog() {
    // The level is process-wide, so it is tested and set once; a level the host chooses after the
    // first call is not overwritten by later ones.
    static std::once_flag once;
    std::call_once(once, [] {
        // FFmpeg starts at AV_LOG_INFO; any other level was the host's choice.
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_QUIET);
    });
}

AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        *fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        *fullRange = true;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        *fullRange = true;
        return AV_PIX_FMT_YUV411P;
    // The flag stays untouched here, which lets Convert preset it with the caller's own value.
    default:
        return format;
    }
}

HRESULT FromAvError(int error, HRESULT fallback) {
    return error == AVERROR(ENOMEM) ? E_OUTOFMEMORY : fallback;
}

Bgr24Converter::~Bgr24Converter() {
    sws_freeContext(m_sws);
}

bool Bgr24Converter::Convert(const uint8_t* const planes[4], const int strides[4], int w, int h,
                             AVPixelFormat format, int outW, int outH, uint8_t* dst, ptrdiff_t dstStride,
                             bool fullRange) {
    if (w <= 0 || h <= 0 || outW <= 0 || outH <= 0)
        return false;
    // The key holds the format as passed in, not its plain form, so YUVJ420P and YUV420P do not
    // share a context although both map to the same plain format.
    if (!m_sws || m_w != w || m_h != h || m_outW != outW || m_outH != outH || m_format != format ||
        m_fullRange != fullRange) {
        sws_freeContext(m_sws);
        // Cleared at once because the returns below can leave before a new context exists; the
        // next call then sees null and rebuilds, and the destructor does not free the old one
        // twice.
        m_sws = nullptr;
        bool full = fullRange;
        const AVPixelFormat plain = PlainFormat(format, &full);
        if (!sws_isSupportedInput(plain))
            return false; // libswscale asserts on formats it does not know
        m_sws = sws_getContext(w, h, plain, outW, outH, AV_PIX_FMT_BGR24,
                               (w == outW && h == outH) || !m_options.scalingFlags ? m_options.swsFlags
                                                                                   : m_options.scalingFlags,
                               nullptr, nullptr, nullptr);
        if (!m_sws)
            return false;
        m_w = w;
        m_h = h;
        m_outW = outW;
        m_outH = outH;
        m_format = format;
        m_fullRange = fullRange;
        // Taken for a full-range format or a caller's flag; otherwise libswscale's default colour
        // details stay. The two 1 << 16 values are contrast and saturation of 1.0 in 16.16 fixed
        // point.
        if (full) {
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            sws_setColorspaceDetails(m_sws, coefficients, 1, coefficients, m_options.fullRangeOut ? 1 : 0, 0,
                                     1 << 16, 1 << 16);
        }
    }
    const size_t rowBytes = size_t(outW) * 3;
    // Rounds up to 64 bytes and adds 64 more, so every row has slack for writes past its end: 100
    // pixels are 300 bytes, rounded to 320, giving a stride of 384.
    const size_t scratchStride = (rowBytes + 63) / 64 * 64 + 64;
    // libswscale takes strides as int, so a larger one would not survive the cast below.
    if (scratchStride > size_t(INT32_MAX))
        return false;
    // Only ever grows; leftover bytes of an earlier picture do no harm, as the scaler overwrites
    // the rows that are copied.
    if (m_scratch.size() < scratchStride * size_t(outH)) {
        try {
            m_scratch.assign(scratchStride * size_t(outH), 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    uint8_t* scratch[4] = {m_scratch.data(), nullptr, nullptr, nullptr};
    const int scratchStrides[4] = {int(scratchStride), 0, 0, 0};
    if (sws_scale(m_sws, planes, strides, 0, h, scratch, scratchStrides) != outH)
        return false;
    // The signed row offset lets a negative dstStride walk upwards from dst.
    for (int y = 0; y < outH; ++y)
        std::memcpy(dst + ptrdiff_t(y) * dstStride, m_scratch.data() + size_t(y) * scratchStride, rowBytes);
    return true;
}

PictureDecoder::~PictureDecoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

HRESULT PictureDecoder::Open(const AVCodec* codec, int64_t maxPixels) {
    QuietLog();
    // Whichever of the three allocations succeeded is left in its member on failure, for the
    // destructor to free.
    ctx = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!ctx || !packet || !frame)
        return E_OUTOFMEMORY;
    ctx->thread_count = 1;
    // Has to be set before the decoder is opened and fed, so that the limit already holds for the
    // first picture.
    if (maxPixels > 0)
        ctx->max_pixels = maxPixels;
    return avcodec_open2(ctx, codec, nullptr) < 0 ? E_FAIL : S_OK;
}

} // namespace ffglue
