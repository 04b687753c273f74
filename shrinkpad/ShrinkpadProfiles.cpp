/*
 * Turns the stored compression profiles into the lists and records that the dialog and other
 * programs use. Each lookup asks the runner for parallel lists of formats and names, walks them in
 * step and stops at the first match. ListProfiles builds on the single lookups, so its entries
 * agree with what a lookup by name would return. Exceptions are caught inside the lookups and
 * become FALSE, -1 or a shorter list.
 */
#include "ShrinkpadProfiles.h"

#include "mfc/CString.h"

#include <cstring>
#include <strings.h>

namespace shrinkpad {
namespace {

// Shares its index with kLevelTypes: entry 0 of both is the HIGH level. Reorder them together.
const char* const kLevelNames[3] = {"HIGH", "NORMAL", "LOW"};
const int kLevelTypes[3] = {LEVEL_HIGH, LEVEL_NORMAL, LEVEL_LOW};

// Case is ignored, so "wmv" and "WMV" give the same type. LoadParameter relies on the -1 to pass
// over formats it doesn't know.
int FormatTypeOf(const char* format) {
    if (strcasecmp(format, "SD-VIDEO") == 0)
        return FORMAT_SDVIDEO;
    if (strcasecmp(format, "WMV") == 0)
        return FORMAT_WMV;
    if (strcasecmp(format, "MPEG1") == 0)
        return FORMAT_MPEG1;
    return -1;
}

// Stops at the first step that fails, so the audio record can already be filled when the video
// values can't be read. Callers must go by the result, not by the records.
BOOL LoadLevel(CCompressRunner& runner, const char* name, const char* format, int levelIndex,
               _VIDMORPH_AUDIO_PARAMS& audio, _VIDMORPH_VIDEO_PARAMS& video) {
    char key[256] = {};
    return runner.FindProfileKey(name, format, kLevelTypes[levelIndex], key) &&
           runner.LoadAudioParam(key, &audio) && runner.LoadVideoParam(key, &video);
}

} // namespace

const char* LevelName(int index) {
    return index >= 0 && index < 3 ? kLevelNames[index] : "";
}
int LevelType(int index) {
    return index >= 0 && index < 3 ? kLevelTypes[index] : -1;
}

const char* FormatWord(int formatType) {
    switch (formatType) {
    case FORMAT_MPEG1:
        return "MPEG1";
    case FORMAT_SDVIDEO:
        return "SD-VIDEO";
    case FORMAT_WMV:
        return "WMV";
    default:
        return "";
    }
}

BOOL LoadParameter(CCompressRunner& runner, const char* name, int levelIndex, _VIDMORPH_AUDIO_PARAMS& audio,
                   _VIDMORPH_VIDEO_PARAMS& video) {
    // Cleared before the arguments are checked, so even a call with a bad name or level leaves no
    // stale values behind.
    std::memset(&audio, 0, sizeof(audio));
    std::memset(&video, 0, sizeof(video));
    if (!name || levelIndex < 0 || levelIndex > 2)
        return FALSE;
    try {
        CStringList formats, names;
        runner.EnumProfiles(&formats, &names);
        BOOL loaded = FALSE;
        WalkPairs(formats, names, [&](const CString& format, const CString& profileName) {
            if (profileName.Compare(name) != 0 || FormatTypeOf(format) < 0)
                return true;
            // The walk ends here even if loading failed; a later profile with the same name is not
            // tried.
            loaded = LoadLevel(runner, name, format, levelIndex, audio, video);
            return false;
        });
        return loaded;
    } catch (...) {
        return FALSE;
    }
}

int GetFormatType(CCompressRunner& runner, const char* name) {
    if (!name)
        return -1;
    try {
        CStringList formats, names;
        runner.EnumProfiles(&formats, &names);
        int type = -1;
        WalkPairs(formats, names, [&](const CString& format, const CString& profileName) {
            if (profileName.Compare(name) != 0)
                return true;
            // Unlike LoadParameter, this stops at the first equal name even when its format is
            // unknown, and then returns -1.
            type = FormatTypeOf(format);
            return false;
        });
        return type;
    } catch (...) {
        return -1;
    }
}

std::vector<ProfileInfo> ListProfiles() {
    CCompressRunner runner;
    return ListProfiles(runner);
}

std::vector<ProfileInfo> ListProfiles(CCompressRunner& runner) {
    std::vector<ProfileInfo> out;
    try {
        CStringList formats, names;
        runner.EnumProfiles(&formats, &names);
        WalkPairs(formats, names, [&](const CString& format, const CString& name) {
            ProfileInfo p;
            p.name = name.Str();
            p.format = format.Str();
            // Looked up by name, not taken from this pair: a second profile with the same name
            // gets the first one's type. This call and the three level loads each enumerate the
            // profiles again.
            p.formatType = GetFormatType(runner, name);
            char key[256] = {};
            if (runner.FindProfileKey(name, format, -1, key)) {
                // The trailing backslash must go first, or the search would find it and leave an
                // empty key: "root\sub\" becomes "root\sub", then "sub".
                std::string path = key; // root\subkey\ .
                path.pop_back();
                p.key = path.substr(path.find_last_of('\\') + 1);
            }
            char ext[4] = {};
            if (runner.GetExtension(name, FormatWord(p.formatType), ext))
                p.extension = ext;
            for (int i = 0; i < 3; ++i) {
                ProfileLevel& level = p.levels[i];
                level.usable = LoadParameter(runner, name, i, level.audio, level.video) != FALSE;
            }
            out.push_back(std::move(p));
            return true;
        });
    } catch (...) {
        // Out of memory: what was listed so far.
    }
    return out;
}

std::string DefaultProfileName(const char* sourceKind) {
    // A null or unknown kind keeps -1 and is still passed to the runner, which decides whether
    // there is a default for it.
    int type = -1;
    if (sourceKind && std::strcmp(sourceKind, "AVI") == 0)
        type = 1;
    else if (sourceKind && std::strcmp(sourceKind, "SD-VIDEO") == 0)
        type = 20;
    else if (sourceKind && std::strcmp(sourceKind, "WMV") == 0)
        type = 34;
    CCompressRunner runner;
    char name[128] = {};
    return runner.GetDefaultProfileName(type, name) ? std::string(name) : std::string();
}

} // namespace shrinkpad
