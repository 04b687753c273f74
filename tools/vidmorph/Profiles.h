// The compression profiles kept in the registry, read through the compression dialog's library.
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

// The profiles the compression dialog offers on this machine (the shared reader of the profile keys),
// in enumeration order. Strings are UTF-8.
std::vector<Profile> ReadProfiles();

// The default profile for a source kind ("AVI", "SD-VIDEO", "WMV") among `profiles`, or null.
const Profile* DefaultProfileFor(const std::vector<Profile>& profiles, const char* sourceKind);

// Imports the shipped profiles when the registry has no profile root yet. Returns false with a message
// when the import was needed and failed.
bool EnsureProfilesInstalled(std::string* message);

// False with a message naming the registry file when it exists but cannot be read (damaged or cut
// short); the registry layer then refuses every call and never writes over it.
bool RegistryReadable(std::string* message);

// The shipped profiles file (POSIX path), or empty when it cannot be found.
std::string ShippedProfilesFile();

} // namespace cli
