// Media types of the compressed streams the file source offers: one output pin per sound or picture
// stream, typed MEDIATYPE_Video/MEDIATYPE_Audio with a subtype per codec and a FORMAT_FFmpegStream
// format block (FFSTREAMFORMAT followed by the codec's extra data). MPEG-2 video streams carry the
// subtype MEDIASUBTYPE_MPEG2_VIDEO. Sample times are 100 ns units from the start of the file.
#pragma once

#include "dshow/dshow.h"

#include <cstdint>

VM_DEFINE_GUID(FORMAT_FFmpegStream, 0x6b1c7f70, 0x3d2a, 0x4e59, 0x9a, 0x11, 0x52, 0x0c, 0x8e, 0x44, 0x72,
               0x00);

struct FFSTREAMFORMAT {
    int32_t codecId;   // AVCodecID
    int32_t codecType; // AVMediaType
    uint32_t codecTag;
    int32_t format; // AVPixelFormat or AVSampleFormat
    int32_t width, height;
    int32_t sampleAspectNum, sampleAspectDen;
    int32_t frameRateNum, frameRateDen;
    int32_t sampleRate, channels;
    int32_t bitsPerCodedSample, blockAlign;
    int64_t bitRate;
    uint32_t extradataSize; // bytes following the record
    uint32_t reserved;
};

namespace dshow {

// The subtype of a codec's compressed stream.
GUID FFmpegSubtype(int codecId);

} // namespace dshow
