// The codecs the writer really encodes, as the profile manager's codec information lists them.
#pragma once

#include "wmf/wmsdk.h"

#include <cstddef>

namespace wmf {

// One video codec: its FourCC and the libavcodec encoder behind it.
struct VideoCodecEntry {
    DWORD fourcc;
    const char* encoder; // libavcodec encoder name
    const char16_t* name;
};

// Enumeration order of IWMCodecInfo for WMMEDIATYPE_Video: WMV1, WMV2, MP4S, M4S2, MP43.
extern const VideoCodecEntry kVideoCodecs[];
extern const size_t kVideoCodecCount;
const VideoCodecEntry* FindVideoCodec(DWORD fourcc);

// One Windows Media Audio v2 format (format tag 0x0161). The block align is the one libavcodec's wmav2
// encoder produces for the nominal bit rate (bit rate x frame length / (rate x 8), frame length 512
// samples up to 16 kHz, 1024 up to 22.05 kHz, 2048 above); the average byte rate is the nominal bit rate
// / 8. Decoders derive their coding parameters from that byte rate, so the encoder runs at exactly
// average bytes x 8 bit/s. The encoder's 10 extra bytes (flags) follow cbSize.
struct WmaFormatEntry {
    DWORD sampleRate;
    WORD channels;
    DWORD nominalBitrate;
    WORD blockAlign;
    DWORD avgBytesPerSec;
};

// Enumeration order of the formats of the one audio codec: by rate, channels, then bit rate.
extern const WmaFormatEntry* const kWmaFormats;
extern const size_t kWmaFormatCount;
// Samples per block (frame length) of the wmav2 encoder at a rate.
DWORD WmaFrameLength(DWORD sampleRate);
// The extra bytes of every table format: the encoder's flags (32-bit 0, 16-bit 1) and 4 zero bytes.
constexpr WORD kWmaExtraSize = 10;
extern const BYTE kWmaExtra[kWmaExtraSize];

// The WAVEFORMATEX plus extra bytes of table entry i (28 bytes).
struct WmaWaveFormat {
    WAVEFORMATEX wfx;
    BYTE extra[kWmaExtraSize];
};
WmaWaveFormat MakeWmaWaveFormat(const WmaFormatEntry& entry);

} // namespace wmf
