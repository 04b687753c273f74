#include "ProfileChoice.h"

#include "Commands.h"
#include "Messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const Profile* FindProfile(const std::vector<Profile>& profiles, const std::string& name) {
    for (const auto& p : profiles) {
        if (p.name == name)
            return &p;
    }
    for (const auto& p : profiles) {
        if (EqualNoCase(p.key, name))
            return &p;
    }
    return nullptr;
}

// The profile when none is named: the source kind's default when it writes the output's extension,
// else the first profile writing that extension (an explicit MP4S codec asks for an SD-Video one).
const Profile* DefaultProfile(const std::vector<Profile>& profiles, const Options& o) {
    std::string ext = LowerExtension(o.output);
    std::string wantFormat;
    if (!o.vcodec.empty())
        wantFormat = o.vcodec == "MP4S" ? "SD-VIDEO" : "WMV";
    auto fits = [&](const Profile* p) {
        return p && (ext.empty() || EqualNoCase(p->extension, ext)) &&
               (wantFormat.empty() || EqualNoCase(p->format, wantFormat));
    };
    for (const char* value : {"AVI", "WMV", "SD-VIDEO"}) {
        const Profile* p = ProfileByKey(profiles, DefaultProfileKey(value));
        if (fits(p))
            return p;
    }
    for (const auto& p : profiles) {
        if (fits(&p))
            return &p;
    }
    for (const auto& p : profiles) {
        if (wantFormat.empty() || EqualNoCase(p.format, wantFormat))
            return &p;
    }
    return nullptr;
}

} // namespace

const Profile* ProfileByKey(const std::vector<Profile>& profiles, const std::string& key) {
    for (const auto& p : profiles) {
        if (EqualNoCase(p.key, key))
            return &p;
    }
    return nullptr;
}

// Chooses the audio and video settings: a profile's level, then the explicit settings on top.
bool ChooseSettings(Options* o, _VIDMORPH_AUDIO_PARAMS* audio, _VIDMORPH_VIDEO_PARAMS* video,
                    std::string* message, int* exitCode) {
    std::string installMessage;
    if (!EnsureProfilesInstalled(&installMessage) && !o->explicitSettings) {
        *message = installMessage;
        *exitCode = kExitFailure;
        return false;
    }
    const auto profiles = ReadProfiles();
    const Profile* profile = nullptr;
    if (!o->profile.empty()) {
        profile = FindProfile(profiles, o->profile);
        if (!profile) {
            *message = "Unknown profile '" + o->profile + "'; 'vidmorph profiles' lists the profiles.";
            *exitCode = kExitUsage;
            return false;
        }
    } else {
        profile = DefaultProfile(profiles, *o);
    }
    if (profile) {
        const Level& level = profile->levels[o->level];
        if (!level.usable) {
            *message = "The profile '" + profile->name + "' has no complete " + level.name + " level.";
            *exitCode = kExitFailure;
            return false;
        }
        *audio = level.audio;
        *video = level.video;
        if (LowerExtension(o->output).empty() && !profile->extension.empty())
            o->output += "." + profile->extension;
    } else if (!o->explicitSettings) {
        *message = "No compression profile is installed; run 'vidmorph reg import " +
                   (ShippedProfilesFile().empty() ? std::string("profiles.reg") : ShippedProfilesFile()) +
                   "' or give the settings explicitly.";
        *exitCode = kExitFailure;
        return false;
    } else {
        // Settings without any profile: WMV2 320x240 with Windows Media Audio.
        *audio = _VIDMORPH_AUDIO_PARAMS{64000, CNV_AUDIO_WMA, 44100, 2, 16, 0, 0, 0};
        *video = _VIDMORPH_VIDEO_PARAMS{0x32564D57u, 500000, 240, 320, 15, 80, 3, 0, 0, 0};
    }
    if (!o->vcodec.empty())
        std::memcpy(&video->codec, o->vcodec.data(), 4);
    if (!o->size.empty()) {
        unsigned w = 0, h = 0;
        char tail = 0;
        if (std::sscanf(o->size.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 4096 ||
            h > 4096) {
            *message = "--size takes WIDTHxHEIGHT, for example 320x240, not '" + o->size + "'.";
            *exitCode = kExitUsage;
            return false;
        }
        video->width = w;
        video->height = h;
    }
    if (o->fps >= 0)
        video->fps = static_cast<uint32_t>(o->fps);
    if (o->vbitrate >= 0)
        video->bitrate = static_cast<uint32_t>(o->vbitrate);
    if (o->qualityValue >= 0)
        video->quality = static_cast<uint32_t>(o->qualityValue);
    if (o->keyint >= 0)
        video->secPerKey = static_cast<uint32_t>(o->keyint);
    if (o->acodec == "g726") {
        *audio = _VIDMORPH_AUDIO_PARAMS{24000, CNV_AUDIO_G726, 8000, 1, 16, 0, 0, 0};
    } else if (o->acodec == "wma" && audio->codec != CNV_AUDIO_WMA) {
        *audio = _VIDMORPH_AUDIO_PARAMS{64000, CNV_AUDIO_WMA, 44100, 2, 16, 0, 0, 0};
    }
    if (o->rate >= 0)
        audio->sampleRate = static_cast<uint32_t>(o->rate);
    if (o->channels >= 0)
        audio->channels = static_cast<uint32_t>(o->channels);
    if (o->abitrate >= 0)
        audio->bitrate = static_cast<uint32_t>(o->abitrate);
    if (video->width == 0 || video->height == 0 || video->fps == 0) {
        *message = "The picture size and frame rate must not be 0.";
        *exitCode = kExitUsage;
        return false;
    }
    return true;
}

} // namespace cli
