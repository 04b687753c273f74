// The compression profiles as the compression dialog sees them, for every program that lists or
// uses them (the dialog, the command-line program). One reader of the profile keys: everything
// here goes through CCompressRunner.
#pragma once

#include "CCompressRunner.h"

#include <string>
#include <vector>

namespace shrinkpad {

// Walks the parallel lists of EnumProfiles, skipping pairs with an empty format or name, until
// `visit` (format, name) returns false.
template <typename Visit> void WalkPairs(CStringList& formats, CStringList& names, Visit visit) {
    POSITION f = formats.GetHeadPosition();
    POSITION n = names.GetHeadPosition();
    while (f && n) {
        const CString& format = formats.GetNext(f);
        const CString& name = names.GetNext(n);
        if (format.IsEmpty() || name.IsEmpty())
            continue;
        if (!visit(format, name))
            return;
    }
}

// The level subkeys by index 0..2 and their level types.
SHRINKPAD_API const char* LevelName(int index);
SHRINKPAD_API int LevelType(int index);

// The dialog's lookup by display name: fills both records with zeros, then walks the offered
// profiles (EnumProfiles) for the first with this exact NAME and a FORMAT of "SD-VIDEO", "WMV" or
// "MPEG1" (any case) and loads level `levelIndex` (0 HIGH, 1 NORMAL, 2 LOW). Nonzero when the level
// was loaded completely.
SHRINKPAD_API BOOL LoadParameter(CCompressRunner& runner, const char* name, int levelIndex,
                                 _VIDMORPH_AUDIO_PARAMS& audio, _VIDMORPH_VIDEO_PARAMS& video);
// FORMAT of the first offered profile with this exact NAME, or -1.
SHRINKPAD_API int GetFormatType(CCompressRunner& runner, const char* name);
// The upper-case word of a format type ("MPEG1", "SD-VIDEO", "WMV"), or "" for any other.
SHRINKPAD_API const char* FormatWord(int formatType);

struct ProfileLevel {
    bool usable = false; // every AUDIO and VIDEO value could be read
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
};

struct ProfileInfo {
    std::string key;       // subkey below the profile root
    std::string name;      // NAME (active code page)
    std::string format;    // FORMAT as stored
    int formatType = -1;   // GetFormatType of the name
    std::string extension; // EXTENSION, empty when missing or not found
    ProfileLevel levels[3];
};

// The profiles offered on this machine (the dialog's format list), in enumeration order, with their
// levels loaded the way the dialog loads them. Strings are in the active code page.
SHRINKPAD_API std::vector<ProfileInfo> ListProfiles();
SHRINKPAD_API std::vector<ProfileInfo> ListProfiles(CCompressRunner& runner);

// The profile root below HKEY_LOCAL_MACHINE: the host's base key followed by "Encod\Mp4Cnv".
SHRINKPAD_API std::string ProfileRootPath();

// NAME of the default profile for a kind of source ("AVI", "SD-VIDEO", "WMV"), or empty.
SHRINKPAD_API std::string DefaultProfileName(const char* sourceKind);

} // namespace shrinkpad
