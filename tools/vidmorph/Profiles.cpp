/*
 * Reads compression profiles through the shrinkpad library into UTF-8 structures, and sees to it
 * that the registry has a profile root to read. EnsureProfilesInstalled belongs before
 * ReadProfiles: it imports the shipped file when the root cannot be opened. DefaultProfileFor then
 * searches the list that ReadProfiles made and returns a pointer into it.
 */
#include "Profiles.h"

#include "ShrinkpadProfiles.h"
#include "win32/codepage.h"
#include "win32/registry.h"

#include <unistd.h>

namespace cli {

// The extern declaration in Profiles.h gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char kBaseKey[] = "SOFTWARE\\Orvane\\Lumacore\\";

std::string ProfileRootKey() {
    return shrinkpad::ProfileRootPath();
}

std::string SdProfileObjectKey() {
    return std::string(kBaseKey) + "SDProfileObject";
}

namespace {

// A key below HKEY_LOCAL_MACHINE, open for reading while the object lives.
class Key {
public:
    // Any failure to open leaves a null handle, which callers test with get().
    explicit Key(const std::string& path) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &m_key) != 0)
            m_key = nullptr;
    }
    ~Key() {
        if (m_key)
            RegCloseKey(m_key);
    }
    // A copy would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

} // namespace

// The compression dialog's own reader lists the profiles: the same ones, in the same order, with the
// same levels the dialog offers on this machine.
std::vector<Profile> ReadProfiles() {
    std::vector<Profile> profiles;
    for (const shrinkpad::ProfileInfo& info : shrinkpad::ListProfiles()) {
        Profile p;
        p.key = win32::AnsiToUtf8(info.key);
        p.name = win32::AnsiToUtf8(info.name);
        p.format = win32::AnsiToUtf8(info.format);
        p.extension = win32::AnsiToUtf8(info.extension);
        for (int l = 0; l < 3; ++l) {
            Level& level = p.levels[l];
            level.name = shrinkpad::LevelName(l);
            level.usable = info.levels[l].usable;
            level.audio = info.levels[l].audio;
            level.video = info.levels[l].video;
        }
        profiles.push_back(std::move(p));
    }
    return profiles;
}

// The library's name is converted to UTF-8 like the profile names, so the two can be compared
// exactly. An empty default matches nothing, not even a profile without a name.
const Profile* DefaultProfileFor(const std::vector<Profile>& profiles, const char* sourceKind) {
    const std::string name = win32::AnsiToUtf8(shrinkpad::DefaultProfileName(sourceKind));
    for (const auto& p : profiles) {
        if (!name.empty() && p.name == name)
            return &p;
    }
    return nullptr;
}

std::string ShippedProfilesFile() {
    // Installed: beside the program's own folder (bin/../share/vidmorph); in a build tree: the source's.
    std::string candidates[2];
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. For
    // /usr/bin/vidmorph the part up to the last slash, /usr/bin/, is kept and the installed
    // location is appended.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string exe(self, static_cast<size_t>(length));
        candidates[0] = exe.substr(0, exe.rfind('/') + 1) + VM_PROFILES_REG_INSTALLED;
    }
    candidates[1] = VM_PROFILES_REG_SOURCE;
    // The installed file wins over the source tree's; an unreadable one is passed over.
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return {};
}

bool EnsureProfilesInstalled(std::string* message) {
    {
        // A root that opens counts as installed even if it holds no profiles, so existing keys are
        // not imported over. The inner block closes the key before the import starts.
        Key root(ProfileRootKey());
        if (root.get())
            return true;
    }
    const std::string file = ShippedProfilesFile();
    if (file.empty()) {
        *message = "The default profiles file profiles.reg was not found; import profiles with "
                   "'vidmorph reg import FILE'.";
        return false;
    }
    LONG result = win32::RegImportFile(file);
    if (result != 0) {
        *message = "The default profiles in " + file + " could not be imported into the registry (error " +
                   std::to_string(result) + ").";
        return false;
    }
    return true;
}

bool RegistryReadable(std::string* message) {
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key);
    if (opened == ERROR_SUCCESS)
        RegCloseKey(key);
    // Only a corrupt registry counts as unreadable. A missing SOFTWARE key passes, as on a machine
    // where nothing has been imported yet.
    if (opened != ERROR_REGISTRY_CORRUPT)
        return true;
    *message = "the registry file " + win32::RegistryFilePath() + " cannot be read; fix or remove it.";
    return false;
}

} // namespace cli
