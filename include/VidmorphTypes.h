// Records and codes that cross the conversion engine's boundary.
//
// The layouts are those of the engine's 32-bit calling interface: natural alignment, 64-bit fields on
// 8-byte boundaries (alignas(8), since i386 Linux would otherwise align them to 4). On LP64 builds the
// two pointers of _CNV_OutputFile are 8 bytes wide, which gives that record the natural LP64 layout:
// filePath 0, audioParams 264, videoParams 272, maxPacketSize 280, size 288. Every other record has
// the same layout on both ABIs.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define VIDMORPH_API __declspec(dllexport)
#else
#define VIDMORPH_API __attribute__((visibility("default")))
#endif

// Result codes of the engine's exported methods.
#define CNV_OK 0L
#define CNV_E_ALLOCATION 0x80000001u
#define CNV_E_ALREADY_CREATED 0x80000101u
#define CNV_E_NO_CONVERSION 0x80000102u

// Status kinds of _CNV_StatusInfo.
#define CNV_STATUS_PROGRESS 0
#define CNV_STATUS_PROGRESS_AFTER_FAILED_WRITE 7
#define CNV_STATUS_FINISHED 1
#define CNV_STATUS_FAILED (-1)

// Sound codecs (format tags) and the FourCC that selects SD-Video output.
#define CNV_AUDIO_G726 69u
#define CNV_AUDIO_WMA 353u
#define CNV_VIDEO_MP4S 0x5334504Du

// Channel choice of a two-channel source (audioChannelMode).
#define CNV_CHANNEL_LEFT 1u
#define CNV_CHANNEL_LEFT_ALT 8u
#define CNV_CHANNEL_RIGHT 2u
#define CNV_CHANNEL_BOTH 4u
#define CNV_CHANNEL_BOTH_ALT 16u

#pragma pack(push, 8)

struct _CNV_InputFile {
    char filePath[260];
    uint32_t gap_;                  // alignment gap; never read, not copied
    alignas(8) int64_t startTime;   // 100 ns units
    alignas(8) int64_t endTime;     // 100 ns units; 0 = up to the end of the file
    uint32_t reserved;
    uint32_t audioChannelMode;
};

struct _VIDMORPH_AUDIO_PARAMS {
    uint32_t bitrate;
    uint32_t codec;
    uint32_t sampleRate;
    uint32_t channels;      // read as a 16-bit value
    uint32_t bitsPerSample; // read as a 16-bit value
    uint32_t inputNumber;
    uint32_t reserved1;
    uint32_t reserved2;
};

struct _VIDMORPH_VIDEO_PARAMS {
    uint32_t codec; // FourCC, little-endian value of its characters
    uint32_t bitrate;
    uint32_t height;
    uint32_t width;
    uint32_t fps;
    uint32_t quality;
    uint32_t secPerKey;
    uint32_t inputNumber;
    uint32_t reserved1;
    uint32_t reserved2;
};

struct _CNV_OutputFile {
    char filePath[260];
    _VIDMORPH_AUDIO_PARAMS* audioParams;
    _VIDMORPH_VIDEO_PARAMS* videoParams;
    uint32_t maxPacketSize; // applied when 100..65536
};

// One sound file of a slideshow.
struct _CNV_InputAudioFile {
    char filePath[260];
    uint32_t gap_;                // alignment gap; not read
    alignas(8) int64_t startTime; // 100 ns units
    alignas(8) int64_t endTime;   // 100 ns units; 0 = up to the end of the file
    uint32_t reserved;
    uint32_t unused_; // not copied
};

struct _CNV_StatusInfo {
    int32_t status;
    int32_t value;
};

#pragma pack(pop)

typedef void (*CNV_StatusCallback)(_CNV_StatusInfo* info, void* user);

static_assert(sizeof(_CNV_InputFile) == 288);
static_assert(offsetof(_CNV_InputFile, filePath) == 0);
static_assert(offsetof(_CNV_InputFile, startTime) == 264);
static_assert(offsetof(_CNV_InputFile, endTime) == 272);
static_assert(offsetof(_CNV_InputFile, reserved) == 280);
static_assert(offsetof(_CNV_InputFile, audioChannelMode) == 284);

static_assert(sizeof(_CNV_InputAudioFile) == 288);
static_assert(offsetof(_CNV_InputAudioFile, startTime) == 264);
static_assert(offsetof(_CNV_InputAudioFile, endTime) == 272);
static_assert(offsetof(_CNV_InputAudioFile, reserved) == 280);

static_assert(sizeof(_VIDMORPH_AUDIO_PARAMS) == 32);
static_assert(offsetof(_VIDMORPH_AUDIO_PARAMS, codec) == 4);
static_assert(offsetof(_VIDMORPH_AUDIO_PARAMS, sampleRate) == 8);
static_assert(offsetof(_VIDMORPH_AUDIO_PARAMS, channels) == 12);
static_assert(offsetof(_VIDMORPH_AUDIO_PARAMS, bitsPerSample) == 16);
static_assert(offsetof(_VIDMORPH_AUDIO_PARAMS, inputNumber) == 20);

static_assert(sizeof(_VIDMORPH_VIDEO_PARAMS) == 40);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, bitrate) == 4);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, height) == 8);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, width) == 12);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, fps) == 16);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, quality) == 20);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, secPerKey) == 24);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, inputNumber) == 28);

static_assert(sizeof(_CNV_StatusInfo) == 8);
static_assert(offsetof(_CNV_StatusInfo, value) == 4);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(_CNV_OutputFile) == 272);
static_assert(offsetof(_CNV_OutputFile, audioParams) == 260);
static_assert(offsetof(_CNV_OutputFile, videoParams) == 264);
static_assert(offsetof(_CNV_OutputFile, maxPacketSize) == 268);
#else
static_assert(sizeof(_CNV_OutputFile) == 288);
static_assert(offsetof(_CNV_OutputFile, audioParams) == 264);
static_assert(offsetof(_CNV_OutputFile, videoParams) == 272);
static_assert(offsetof(_CNV_OutputFile, maxPacketSize) == 280);
#endif
