// The name the catalogue programs show for a content's data format type.
#pragma once

#include "contexa/HostTypes.h"

// Maps a format type to a fixed label in a single switch: four MPEG-2 cases share one label, as do
// two ASF cases, and a type without a case gives "other", so the result is never null.
inline const char* KindName(DataFormatType type) {
    switch (type) {
    case DFT_AVI:
        return "AVI";
    case DFT_AVI_DV:
        return "AVI-DV";
    case DFT_MPEG1:
        return "MPEG-1";
    case DFT_MPEG2:
    case DFT_MPEG2_CAM:
    case DFT_MPEG2_TS:
    case DFT_MPEG2_REF:
        return "MPEG-2";
    case DFT_PICTURE:
        return "picture";
    case DFT_SOUND:
        return "sound";
    case DFT_ASF:
    case DFT_SDVIDEO:
        return "ASF";
    case DFT_DVRMS:
        return "DVR-MS";
    case DFT_WMV:
        return "WMV";
    default:
        return "other";
    }
}
