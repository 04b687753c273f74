// The output profile built from the caller's sound and picture parameters, its stream operations, and
// the configuration of the writer's inputs once the writer has the profile.
//
// Stream layout of every profile: 1 sound ("Audio Stream" / "Audio"), 2 .. n+1 pictures ("Video Stream"
// / "Video"), n+2 script ("Script Stream" / "Script", optional). The profile is a version 7.0 profile
// named "Orvane Lumacore".
#pragma once

#include "VidmorphTypes.h"
#include "wmf/wmsdk.h"

// The first four fields of _VIDMORPH_AUDIO_PARAMS.
struct AudioDescriptor {
    DWORD bitrate;
    DWORD codec; // format tag: 69 G.726, 353 Windows Media Audio, anything else: no sound stream
    DWORD sampleRate;
    DWORD channels;
};

// The first seven fields of _VIDMORPH_VIDEO_PARAMS, in their order.
struct VideoDescriptor {
    DWORD codec; // FourCC
    DWORD bitrate;
    DWORD height;
    DWORD width;
    DWORD fps;
    DWORD quality;
    DWORD secPerKey;
};

#define VIDMORPH_MAX_VIDEO_STREAMS 12

// Builds the profile: sound stream, videoCount picture streams (grouped under a bit-rate mutual
// exclusion when more than one) and, when scriptBitrate is not null, a script stream. On success the
// caller owns one reference in *profile. E_INVALIDARG for a null audio descriptor or result location,
// more than 12 picture streams or a null array with videoCount > 0.
HRESULT BuildProfile(const AudioDescriptor* audio, const DWORD* scriptBitrate, WORD videoCount,
                     const VideoDescriptor* videos, IWMProfile** profile);

// Sound stream 1 by codec tag: 69 G.726 (bits per sample = bitrate / 8000, block align 1), 353 the
// Windows Media Audio format of the codec information matching rate, channels and bit rate (within
// ±249 bit/s; smallest block align when a picture stream exists, else the largest). Other tags add
// nothing and succeed.
HRESULT AddAudioStream(DWORD codecTag, DWORD bitrate, DWORD sampleRate, DWORD channels, BOOL hasVideo,
                       IWMProfile* profile, IWMProfileManager* manager);

// A picture stream from the first installed codec format whose bitmap compression is the FourCC
// (NS_E_VIDEO_CODEC_NOT_INSTALLED when none).
HRESULT AddVideoStream(IWMProfile* profile, IWMProfileManager* manager, WORD streamNumber, DWORD fourcc,
                       DWORD bitrate, DWORD width, DWORD height, DWORD fps, DWORD quality, DWORD secPerKey);

// Puts picture streams 2 .. count+1 under one bit-rate mutual exclusion.
HRESULT GroupVideoStreams(IWMProfile* profile, WORD count);

// A script stream of type "two strings".
HRESULT AddScriptStream(IWMProfile* profile, WORD streamNumber, DWORD bitrate);

// Number, names and bit rate of a stream configuration, then its media type; stops at the first failure.
HRESULT ConfigureStream(IWMStreamConfig* config, WORD streamNumber, const WCHAR* streamName,
                        const WCHAR* connectionName, DWORD bitrate, WM_MEDIA_TYPE* mediaType);

// After the writer has the profile: finds the picture and sound inputs (their numbers in *videoInput and
// *audioInput, 0 when absent) and, when both exist, gives the sound input no properties (G.726, 69) or a
// PCM format (353), and the picture input RGB24 in the form of videoHeader. The result is that of the
// enumeration, else of the picture input's configuration; sound input failures are not reported.
HRESULT ConfigureWriterInputs(IWMWriter* writer, const _VIDMORPH_AUDIO_PARAMS* audio,
                              const _VIDMORPH_VIDEO_PARAMS* video, const BITMAPINFOHEADER* videoHeader,
                              DWORD* videoInput, DWORD* audioInput);
