/*
 * Maps a file name to the number that selects its converter. The extension alone decides for most
 * names, but those of the MPEG family make the code open the file and judge its first bytes. The
 * lists are in lower case, so the caller's buffer is lower-cased before they are searched.
 */
#include "job/InputKind.h"

#include "win32/files.h"

#include <cstring>

namespace {

bool InList(const char* ext, const char* const* list) {
    for (; *list; ++list) {
        if (std::strcmp(ext, *list) == 0)
            return true;
    }
    return false;
}

const char* const kPictureAndAvi[] = {"avi", "bmp", "jpg", "jpeg", "png", "tif", "tiff", nullptr};
const char* const kMpegFamily[] = {"mpg", "mpeg", "mod", "m2p", nullptr};
const char* const kWindowsMedia[] = {"asf", "wmv", nullptr};

} // namespace

uint32_t DetectInputKind(char* path) {
    // The extension is everything after the last dot of the whole path, folders included.
    char* dot = std::strrchr(path, '.');
    // For "a.b\clip" the extension is "b\clip", which matches no list.
    if (!dot)
        return kKindUnknownExtension;
    char* ext = dot + 1;
    for (char* p = ext; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    uint32_t kind = InList(ext, kPictureAndAvi) ? kKindAviOrPicture : kKindUnknownExtension;
    if (InList(ext, kMpegFamily))
        kind = CheckMpegPackHeader(path);
    if (InList(ext, kWindowsMedia))
        kind = kKindWindowsMedia;
    if (std::strcmp(ext, "dvr-ms") == 0)
        kind = kKindDvrMs;
    return kind;
}

uint32_t CheckMpegPackHeader(const char* path) {
    // Sharing is for reading only, so a file that another program holds open for writing gives
    // kKindMpegUnreadable.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return kKindMpegUnreadable;
    unsigned char head[5];
    DWORD got = 0;
    BOOL ok = ReadFile(file, head, sizeof head, &got, nullptr);
    CloseHandle(file);
    if (!ok || got < 5 || head[0] != 0x00 || head[1] != 0x00 || head[2] != 0x01 || head[3] != 0xBA)
        return kKindMpegNoPackHeader;
    // The top bits of the fifth byte tell the versions apart: 0x21 & 0xF0 is 0x20 for MPEG-1, 0x44
    // & 0xC0 is 0x40 for MPEG-2.
    if ((head[4] & 0xF0) == 0x20)
        return kKindMpeg1;
    if ((head[4] & 0xC0) == 0x40)
        return kKindMpeg2;
    return kKindMpegNoPackHeader;
}
