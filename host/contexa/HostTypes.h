// Records and values shared by the host's libraries and the add-ons it loads.
#pragma once

#include "win32/types.h"

#include <cstddef>
#include <cstdint>

// A play time. Callers read the hours, minutes and seconds; the host also keeps the whole length.
struct tPLAYTIME {
    alignas(8) uint64_t totalMs; // whole length in milliseconds
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};
static_assert(sizeof(tPLAYTIME) == 16);
static_assert(offsetof(tPLAYTIME, hour) == 8);
static_assert(offsetof(tPLAYTIME, minute) == 10);
static_assert(offsetof(tPLAYTIME, second) == 12);

// The kind of a content's file.
enum DataFormatType : int32_t {
    DFT_UNKNOWN = 0,
    DFT_AVI = 1,        // AVI movie
    DFT_AVI_DV = 2,     // AVI movie with DV pictures
    DFT_MPEG1 = 5,      // MPEG-1 program stream
    DFT_MPEG2 = 6,      // MPEG-2 program stream
    DFT_PICTURE = 9,    // still picture (JPEG, BMP, PNG, TIFF)
    DFT_SOUND = 10,     // WAV sound
    DFT_ASF = 20,       // ASF file
    DFT_DVRMS = 21,     // recorded-TV file (ASF container)
    DFT_SDVIDEO = 33,   // SD-Video ASF file
    DFT_WMV = 34,       // Windows Media Video file
    DFT_MPEG2_CAM = 35, // MPEG-2 camera clip
    DFT_MPEG2_TS = 40,
    DFT_MPEG2_REF = 41, // MPEG-2 whose conversions go to the reference folder
};

// The device a content lives on.
enum MediaType : uint32_t {
    MEDIA_HDD = 0x10000,
    MEDIA_DVDRAM = 0x40000,
};

// One conversion choice the host offers for a source kind.
struct _UserConvParam {
    int32_t dataFormatType; // DataFormatType
    int32_t formatIndex;
};
static_assert(sizeof(_UserConvParam) == 8);

// Converts milliseconds into the host's play-time record.
inline tPLAYTIME MakePlayTime(uint64_t ms) {
    tPLAYTIME t{};
    t.totalMs = ms;
    uint64_t s = ms / 1000;
    t.millisecond = static_cast<uint16_t>(ms % 1000);
    t.second = static_cast<uint16_t>(s % 60);
    t.minute = static_cast<uint16_t>((s / 60) % 60);
    uint64_t h = s / 3600;
    t.hour = static_cast<uint16_t>(h > 0xFFFF ? 0xFFFF : h);
    return t;
}
