// CCompressRunner: the compression dialog's reader of the compression profiles in the registry.
#pragma once

#include "VidmorphTypes.h"
#include "mfc/CStringList.h"
#include "win32/types.h"

#define SHRINKPAD_API __attribute__((visibility("default")))

// Format kinds of a profile.
enum FORMATTYPE : int {
    FORMAT_MPEG1 = 0,
    FORMAT_SDVIDEO = 1,
    FORMAT_WMV = 2,
};

// Level types of the three quality levels (index 0, 1, 2).
enum {
    LEVEL_HIGH = 1,
    LEVEL_NORMAL = 4,
    LEVEL_LOW = 7,
};

class SHRINKPAD_API CCompressRunner {
public:
    // Queries the installed Windows Media Format version once.
    CCompressRunner();
    virtual ~CCompressRunner();
    CCompressRunner(const CCompressRunner&) = delete;
    CCompressRunner& operator=(const CCompressRunner&) = delete;

    // Lists the profiles offered on this machine: parallel lists of FORMAT and NAME, in
    // enumeration order. Returns the number listed (0 when the profile root cannot be opened).
    int EnumProfiles(CStringList* formats, CStringList* names);
    // Whether a profile with this WMFVERSION text ("a.b.c.d", parts may be "*") may be offered.
    // The text is used as scratch space.
    BOOL CheckWMFVersion(char* version);
    // The key path (at most 256 bytes with its NUL) of the profile with this NAME and FORMAT (both
    // compared exactly), followed by the level subkey of `levelType` (1, 4, 7; other: none).
    BOOL FindProfileKey(const char* name, const char* format, int levelType, char* keyPath);
    // NAME of the default profile for sources of this data format type (128-byte buffer).
    BOOL GetDefaultProfileName(int dataFormatType, char* name);
    // All six AUDIO, respectively eight VIDEO values of a level key; fields read before a missing
    // value keep their values.
    BOOL LoadAudioParam(const char* levelKey, _VIDMORPH_AUDIO_PARAMS* audio);
    BOOL LoadVideoParam(const char* levelKey, _VIDMORPH_VIDEO_PARAMS* video);
    // EXTENSION (at most three characters) of the profile with this NAME and FORMAT into a 4-byte
    // buffer; FALSE (and an empty text) when it is missing or longer.
    BOOL GetExtension(const char* name, const char* format, char* extension);

    // The installed version this runner compares against: major, minor, build, revision.
    const WORD* GetInstalledVersion() const { return m_wWMFVersion; }
    // Replaces the installed version (a host that probes the runtime itself).
    void SetInstalledVersion(WORD major, WORD minor, WORD build, WORD revision);

protected:
    WORD m_wWMFVersion[4];
};
