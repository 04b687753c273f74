// The compression profiles kept in the registry, read the way the compression dialog reads them.
#pragma once

#include "VidmorphTypes.h"

#include <string>
#include <vector>

namespace cli {

// Base key of this installation below HKEY_LOCAL_MACHINE (ends with a backslash).
extern const char kBaseKey[];
// The profile root and the SD-Video metadata key handed to the engine.
std::string ProfileRootKey();
std::string SdProfileObjectKey();

struct Level {
    std::string name; // "HIGH", "NORMAL", "LOW"
    bool usable = false;
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
};

struct Profile {
    std::string key;       // subkey name below the profile root
    std::string name;      // NAME (what a person types after --profile)
    std::string format;    // FORMAT: "SD-VIDEO", "WMV", "MPEG1"
    std::string extension; // EXTENSION, without the dot
    Level levels[3];       // HIGH, NORMAL, LOW
};

// Every profile under the root that has NAME and FORMAT, in enumeration order. Strings are UTF-8.
std::vector<Profile> ReadProfiles();

// The default profile's subkey for a source kind value name ("AVI", "SD-VIDEO", "WMV"); empty if none.
std::string DefaultProfileKey(const char* valueName);

// Imports the shipped profiles when the registry has no profile root yet. Returns false with a message
// when the import was needed and failed.
bool EnsureProfilesInstalled(std::string* message);

// False with a message naming the registry file when it exists but cannot be read (damaged or cut
// short); the registry layer then refuses every call and never writes over it.
bool RegistryReadable(std::string* message);

// The shipped profiles file (POSIX path), or empty when it cannot be found.
std::string ShippedProfilesFile();

} // namespace cli
