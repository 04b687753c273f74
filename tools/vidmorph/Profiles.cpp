#include "Profiles.h"

#include "win32/codepage.h"
#include "win32/registry.h"

#include <cstring>
#include <unistd.h>

namespace cli {

const char kBaseKey[] = "SOFTWARE\\Orvane\\Lumacore\\";

std::string ProfileRootKey() {
    return std::string(kBaseKey) + "Encod\\Mp4Cnv";
}

std::string SdProfileObjectKey() {
    return std::string(kBaseKey) + "SDProfileObject";
}

namespace {

class Key {
public:
    explicit Key(const std::string& path) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &m_key) != 0)
            m_key = nullptr;
    }
    ~Key() {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

bool ReadString(const std::string& path, const char* value, size_t limit, std::string* out) {
    Key key(path);
    if (!key.get())
        return false;
    char buffer[260] = {};
    DWORD size = static_cast<DWORD>(limit < sizeof(buffer) ? limit : sizeof(buffer));
    if (RegQueryValueExA(key.get(), value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != 0)
        return false;
    buffer[sizeof(buffer) - 1] = 0;
    *out = buffer;
    return true;
}

bool ReadNumber(HKEY key, const char* value, uint32_t* out) {
    BYTE buffer[8] = {};
    DWORD size = sizeof(buffer);
    if (RegQueryValueExA(key, value, nullptr, nullptr, buffer, &size) != 0 || size < 4)
        return false;
    std::memcpy(out, buffer, 4);
    return true;
}

bool LoadAudio(const std::string& level, _VIDMORPH_AUDIO_PARAMS* a) {
    Key key(level + "\\AUDIO");
    if (!key.get())
        return false;
    uint32_t option = 0;
    return ReadNumber(key.get(), "CODEC", &a->codec) && ReadNumber(key.get(), "BITRATE", &a->bitrate) &&
           ReadNumber(key.get(), "BITNUM", &a->bitsPerSample) &&
           ReadNumber(key.get(), "CHANNEL", &a->channels) &&
           ReadNumber(key.get(), "SAMPLERATE", &a->sampleRate) && ReadNumber(key.get(), "OPTION", &option) &&
           ((a->inputNumber = option), true);
}

bool LoadVideo(const std::string& level, _VIDMORPH_VIDEO_PARAMS* v) {
    Key key(level + "\\VIDEO");
    if (!key.get())
        return false;
    char codec[100] = {};
    DWORD size = sizeof(codec) - 1;
    if (RegQueryValueExA(key.get(), "CODEC", nullptr, nullptr, reinterpret_cast<BYTE*>(codec), &size) != 0)
        return false;
    // Exactly four characters give the FourCC as a little-endian number; anything else gives 0.
    v->codec = 0;
    if (std::strlen(codec) == 4)
        std::memcpy(&v->codec, codec, 4);
    uint32_t option = 0;
    return ReadNumber(key.get(), "BITRATE", &v->bitrate) && ReadNumber(key.get(), "FPS", &v->fps) &&
           ReadNumber(key.get(), "HEIGHT", &v->height) && ReadNumber(key.get(), "WIDTH", &v->width) &&
           ReadNumber(key.get(), "QUALITY", &v->quality) &&
           ReadNumber(key.get(), "SECPERKEY", &v->secPerKey) && ReadNumber(key.get(), "OPTION", &option) &&
           ((v->inputNumber = option), true);
}

} // namespace

std::vector<Profile> ReadProfiles() {
    std::vector<Profile> profiles;
    const std::string root = ProfileRootKey();
    Key rootKey(root);
    if (!rootKey.get())
        return profiles;
    static const char* const kLevels[3] = {"HIGH", "NORMAL", "LOW"};
    for (DWORD index = 0;; ++index) {
        char name[256] = {};
        DWORD length = sizeof(name);
        if (RegEnumKeyExA(rootKey.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        Profile p;
        const std::string path = root + "\\" + name;
        p.key = win32::AnsiToUtf8(name);
        std::string format, display, extension;
        if (!ReadString(path, "FORMAT", 128, &format) || !ReadString(path, "NAME", 128, &display))
            continue;
        ReadString(path, "EXTENSION", 10, &extension);
        p.format = win32::AnsiToUtf8(format);
        p.name = win32::AnsiToUtf8(display);
        p.extension = win32::AnsiToUtf8(extension);
        for (int l = 0; l < 3; ++l) {
            Level& level = p.levels[l];
            level.name = kLevels[l];
            const std::string levelPath = path + "\\" + kLevels[l];
            level.usable = LoadAudio(levelPath, &level.audio) && LoadVideo(levelPath, &level.video);
        }
        profiles.push_back(std::move(p));
    }
    return profiles;
}

std::string DefaultProfileKey(const char* valueName) {
    std::string subkey;
    if (!ReadString(ProfileRootKey(), valueName, 128, &subkey))
        return {};
    return win32::AnsiToUtf8(subkey);
}

std::string ShippedProfilesFile() {
    // Installed: beside the program's own folder (bin/../share/vidmorph); in a build tree: the source's.
    std::string candidates[2];
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string exe(self, static_cast<size_t>(length));
        candidates[0] = exe.substr(0, exe.rfind('/') + 1) + VM_PROFILES_REG_INSTALLED;
    }
    candidates[1] = VM_PROFILES_REG_SOURCE;
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return {};
}

bool EnsureProfilesInstalled(std::string* message) {
    {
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
    if (opened != ERROR_REGISTRY_CORRUPT)
        return true;
    *message = "the registry file " + win32::RegistryFilePath() + " cannot be read; fix or remove it.";
    return false;
}

} // namespace cli
