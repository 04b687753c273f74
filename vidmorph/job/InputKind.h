// Which converter serves an input: decided by the file-name extension and, for the MPEG family, by
// the pack header at the start of the file.
#pragma once

#include <cstdint>

enum InputKind : uint32_t {
    kKindAviOrPicture = 0,
    kKindMpeg1 = 1,
    kKindMpeg2 = 2,
    kKindWindowsMedia = 3,
    kKindDvrMs = 4,
    kKindUnknownExtension = 5,
    kKindMpegUnreadable = 9,
    kKindMpegNoPackHeader = 10,
};

// Returns the kind of the file at `path` (ANSI). Lower-cases the extension in place (A-Z only).
uint32_t DetectInputKind(char* path);

// Reads the first five bytes of an MPEG-family file: 1 (MPEG-1 pack), 2 (MPEG-2 pack), 9 (cannot be
// opened) or 10 (no pack header).
uint32_t CheckMpegPackHeader(const char* path);
