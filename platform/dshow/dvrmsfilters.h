// The filters a DVR-MS conversion graph is built from, besides the file source and decoders:
//
//   "OrvaMpeg2VDec"  MPEG-2 video (pin "In") -> RGB24 pictures (pin "Out"), over the MPEG decoder core;
//                    lives in the media libraries, which hold that core
//   "SinSound"       16-bit PCM "Input" -> "Output", the same format, one channel chosen or both kept
//   ACM wrapper      16-bit PCM "Input" -> "Output" in the PCM format the downstream pin asks for
//   "ASFWriter"      RGB24 "Video" and PCM or G.726 "Audio" -> a Windows Media writer given to it, inside
//                    a time range, at a time offset
#pragma once

#include "dshow/dshow.h"

#include <cstdint>

struct IWMWriter;
struct IWMWriterAdvanced;

VM_DEFINE_GUID(CLSID_OrvaMpeg2VDec, 0x657332DC, 0x7F31, 0x4DE2, 0xA1, 0x52, 0x16, 0xF7, 0x94, 0x90, 0x88,
               0x9A);
VM_DEFINE_GUID(CLSID_SinSound, 0x5BA4A661, 0x39A2, 0x11D5, 0xB4, 0xF8, 0x00, 0x90, 0x27, 0x51, 0xCA, 0xBA);
VM_DEFINE_GUID(CLSID_AsfWriterFilter, 0x4DD16218, 0xEC87, 0x4F28, 0xBC, 0x9C, 0xFA, 0xB1, 0x4D, 0x85, 0xD8,
               0xB3);
VM_DEFINE_GUID(IID_ISinSound, 0x5BA4A660, 0x39A2, 0x11D5, 0xB4, 0xF8, 0x00, 0x90, 0x27, 0x51, 0xCA, 0xBA);
VM_DEFINE_GUID(IID_IAsfWriterFilter, 0x23CC567F, 0x5D9E, 0x4A3B, 0xB8, 0xC2, 0x56, 0x73, 0x3C, 0x7F, 0x0B,
               0x46);

// Channel modes of "SinSound".
#define SINSOUND_BOTH 0
#define SINSOUND_LEFT 3
#define SINSOUND_RIGHT 4

struct ISinSound : IUnknown {
    // Method 1: the current channel mode.
    virtual HRESULT GetChannelMode(int* mode) = 0;
    // Method 2: 3 puts the left channel on every channel, 4 the right one, 0 keeps them
    // (E_INVALIDARG for other values).
    virtual HRESULT SetChannelMode(int mode) = 0;
};

// The sound and picture parameters the writer filter encodes with (the leading fields of the
// engine's sound and picture records).
struct AsfWriterAudioFormat {
    uint32_t bitrate, codec, sampleRate, channels;
};
struct AsfWriterVideoFormat {
    uint32_t codec, bitrate, height, width, fps, quality, secPerKey;
};

struct IAsfWriterFilter : IUnknown {
    // Method 1: the formats (copied).
    virtual HRESULT SetFormats(const AsfWriterAudioFormat* audio, const AsfWriterVideoFormat* video) = 0;
    // Method 2: the formats set.
    virtual HRESULT GetFormats(AsfWriterAudioFormat* audio, AsfWriterVideoFormat* video) = 0;
    // Method 3: g726 = 1: the sound arrives G.726-encoded and goes to stream 1 as it is; 0: PCM for the
    // writer's sound input. The second value is reserved (0).
    virtual HRESULT SetSoundMode(int g726, int reserved) = 0;
    // Method 4: the sound mode set.
    virtual HRESULT GetSoundMode(int* g726) = 0;
    // Method 5: the media time (100 ns, the source's clock) up to which the writer has written.
    virtual HRESULT GetPosition(int64_t* position) = 0;
    // Method 6: what lies in [start, end) of the source's clock is written (end 0: no end).
    virtual HRESULT SetTimeRange(int64_t start, int64_t end) = 0;
    // Method 7: the writer (held until the filter ends or another target is set) and the offset added
    // to every written time (start maps to offset).
    virtual HRESULT SetTarget(IWMWriter* writer, IWMWriterAdvanced* advanced, int64_t offset) = 0;
};

VM_DEFINE_GUID(IID_IPictureSizeHint, 0x6b1c7f70, 0x3d2a, 0x4e59, 0x9a, 0x11, 0x52, 0x0c, 0x8e, 0x44, 0x73,
               0x01);

// Offered by a picture decoder that can deliver its pictures at the size its consumer writes them,
// which spares a conversion at full size (and lets an MPEG decoder decode at half size). A consumer
// asks while the graph starts (consumers start before their suppliers).
struct IPictureSizeHint : IUnknown {
    // S_OK: until the filter stops, the samples carry width x height 24-bit bottom-up rows instead of
    // the connection's size.
    virtual HRESULT DeliverAtSize(int width, int height) = 0;
};

namespace dshow {
// The MPEG-2 decoder filter's library; returns 1 once its class is registered.
int OrvaMpeg2VDecLinked();
} // namespace dshow
