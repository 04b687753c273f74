// Shared by the kit's decoders: naming a decoder's pixel format the way libswscale wants it.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace imaging {

// Decoder formats with full-range luma that libswscale wants named by their plain form; sets
// *fullRange for those and leaves it alone for any other format.
inline AVPixelFormat PlainFormat(AVPixelFormat f, bool* fullRange) {
    switch (f) {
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
    default:
        return f;
    }
}

} // namespace imaging
