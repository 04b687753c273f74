// What every component that decodes or encodes with FFmpeg needs the same way:
//
//   QuietLog        FFmpeg's log stays silent unless the host chose a level itself
//   PlainFormat     a decoder's full-range YUV format named the way libswscale wants it
//   Bgr24Converter  a decoded picture to 24-bit BGR rows (a DIB's pixels), scaled if asked
//   FromAvError     an FFmpeg error code as an HRESULT
//   PictureDecoder  a decoder for one still picture, freed whatever way the decode ends
#pragma once

#include "win32/types.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace ffglue {

// Silences FFmpeg's log (decoder, encoder and demuxer messages, swscale's warnings) for the whole
// process, once, so that nothing reaches the user's terminal. A host that set a level of its own
// before our first use keeps it. Cheap to call again.
void QuietLog();

// Decoder formats with full-range luma that libswscale wants named by their plain form; sets
// *fullRange for those and leaves it alone for any other format.
AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange);

// An FFmpeg error as an HRESULT: E_OUTOFMEMORY when memory ran out, `fallback` for any other error.
HRESULT FromAvError(int error, HRESULT fallback);

// Converts decoded pictures to 24-bit BGR rows, keeping its libswscale context
// while the source format and sizes stay the same.
class Bgr24Converter {
public:
    struct Options {
        int swsFlags;              // libswscale's SWS_* flags for a picture kept at its size
        int scalingFlags = 0;      // the flags for a picture that is resized (0: swsFlags)
        bool fullRangeOut = false; // the destination range libswscale is told for full-range input
    };

    explicit Bgr24Converter(Options options) : m_options(options) {}
    ~Bgr24Converter();
    Bgr24Converter(const Bgr24Converter&) = delete;
    Bgr24Converter& operator=(const Bgr24Converter&) = delete;

    // Converts the w×h picture (`planes`, `strides` in `format`) to outW×outH rows: row y starts at
    // dst + y·dstStride (a negative stride writes bottom-up). Exactly outW·3 bytes are written a row;
    // libswscale works in a padded buffer of its own, since its vector code writes past row ends.
    // `fullRange` marks a plain YUV source with full-range luma (the full-range formats are known
    // without it). False when libswscale refuses the format or memory runs out.
    bool Convert(const uint8_t* const planes[4], const int strides[4], int w, int h, AVPixelFormat format,
                 int outW, int outH, uint8_t* dst, ptrdiff_t dstStride, bool fullRange = false);

private:
    Options m_options;
    SwsContext* m_sws = nullptr;
    int m_w = 0, m_h = 0, m_outW = 0, m_outH = 0;
    AVPixelFormat m_format = AV_PIX_FMT_NONE;
    bool m_fullRange = false;
    std::vector<uint8_t> m_scratch;
};

// libswscale's RGB -> YUV constants for an RGB source with its default colour details (ITU-601,
// limited range), 15-bit fixed point: what its input conversion multiplies red, green and blue by.
struct RgbToYuvCoefficients {
    int32_t ry, gy, by, ru, gu, bu, rv, gv, bv;
};
constexpr int32_t SwsInputCoefficient(double factor, double range) {
    return int32_t(factor * range / 255 * (1 << 15) + 0.5);
}
inline constexpr RgbToYuvCoefficients kSwsRgbToYuv = {
    SwsInputCoefficient(0.299, 219),  SwsInputCoefficient(0.587, 219),  SwsInputCoefficient(0.114, 219),
    -SwsInputCoefficient(0.169, 224), -SwsInputCoefficient(0.331, 224), SwsInputCoefficient(0.500, 224),
    SwsInputCoefficient(0.500, 224),  -SwsInputCoefficient(0.419, 224), -SwsInputCoefficient(0.081, 224)};

// Whether the processor runs AVX2 and SSSE3 instructions (asked once).
bool CpuHasAvx2();
bool CpuHasSsse3();

// Whether the libswscale this was built with and the one running are release 6.7, on x86-64 with the
// CPU features in `cpuFlags` (AV_CPU_FLAG_...): the build our exact copies of its arithmetic were
// checked against.
bool SwscaleIsTheCheckedBuild(int cpuFlags);

// Bottom-up or top-down BGR24 rows (srcStride may be negative) to YUV 4:2:0 planes of the same size,
// with exactly the bytes libswscale gives for this conversion without scaling (its default colour
// details, accurate rounding off): the same library build only, on x86-64. False, with nothing
// written, when that cannot be promised (another build, an odd width, a size it would not take);
// the caller then uses libswscale itself.
bool Bgr24ToYuv420(const uint8_t* src, ptrdiff_t srcStride, int width, int height, uint8_t* const planes[3],
                   const int strides[3]);

// A decoder for one still picture (one thread), with its packet and frame; all are freed with it.
struct PictureDecoder {
    PictureDecoder() = default;
    PictureDecoder(const PictureDecoder&) = delete;
    PictureDecoder& operator=(const PictureDecoder&) = delete;
    ~PictureDecoder();

    // Opens `codec` (the log quiet first): S_OK, E_OUTOFMEMORY, or E_FAIL when the decoder refuses.
    // A positive `maxPixels` makes the decoder refuse larger pictures before allocating them.
    HRESULT Open(const AVCodec* codec, int64_t maxPixels = 0);

    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

} // namespace ffglue
