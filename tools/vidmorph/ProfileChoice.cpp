/*
 * Settles the audio and video parameters of a conversion in layers: a profile's level or a
 * built-in set first, then each setting given on its own. ChooseSettings looks the profile up by
 * name or falls back to a default, and has the output's extension checked before it copies any
 * parameters. The order matters, because later steps overwrite fields that earlier ones filled.
 * Profile pointers point into the vector read at the start and must not outlive it.
 */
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

// Tries the exact names of all profiles before any key, so a name wins over another profile's key
// that differs only in case.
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
    // An empty extension or format sets no condition. With the codec MP4S and the output a.asf, a
    // profile must have both the format SD-VIDEO and the extension asf.
    auto fits = [&](const Profile* p) {
        return p && (ext.empty() || EqualNoCase(p->extension, ext)) &&
               (wantFormat.empty() || EqualNoCase(p->format, wantFormat));
    };
    // The defaults are tried in this fixed order; the input file is not looked at here.
    for (const char* value : {"AVI", "WMV", "SD-VIDEO"}) {
        const Profile* p = DefaultProfileFor(profiles, value);
        if (fits(p))
            return p;
    }
    for (const auto& p : profiles) {
        if (fits(&p))
            return &p;
    }
    // The extension is dropped here and only the format still counts. CheckExtension then decides:
    // out.asf passes with a profile whose extension is wmv, while a name it cannot write is
    // refused with a message instead of a missing profile.
    for (const auto& p : profiles) {
        if (wantFormat.empty() || EqualNoCase(p.format, wantFormat))
            return &p;
    }
    return nullptr;
}

// The extensions a profile's files may carry: its EXTENSION, and for a Windows Media or SD-Video
// profile both names of the ASF container (.wmv and .asf), which every reader of these files takes.
std::vector<std::string> Extensions(const Profile& p) {
    std::vector<std::string> out;
    std::string ext = p.extension;
    // CheckExtension compares exactly against the output's lower-case extension, so the profile's
    // spelling must be lowered too.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "wmv" || ext == "asf")
        return {"wmv", "asf"};
    if (!ext.empty())
        out.push_back(ext);
    return out;
}

void AddUnique(std::vector<std::string>& list, const std::vector<std::string>& more) {
    for (const auto& e : more) {
        if (std::find(list.begin(), list.end(), e) == list.end())
            list.push_back(e);
    }
}

// Joins for a message: wmv, asf and mpg give ".wmv, .asf or .mpg".
std::string DottedList(const std::vector<std::string>& extensions) {
    std::string out;
    for (size_t i = 0; i < extensions.size(); ++i)
        out += (i == 0 ? "." : i + 1 == extensions.size() ? " or ." : ", .") + extensions[i];
    return out;
}

// Refuses an output extension the chosen profile does not write (a file named .mp4 holding an ASF
// file), naming the extensions that work. A profile without EXTENSION accepts any.
bool CheckExtension(const Options& o, const std::vector<Profile>& profiles, const Profile* profile,
                    std::string* message) {
    const std::string ext = LowerExtension(o.output);
    std::vector<std::string> allowed;
    if (profile) {
        if (profile->extension.empty())
            return true;
        allowed = Extensions(*profile);
    } else {
        // No profile gets this far only with explicit settings, whose built-in start is Windows
        // Media.
        allowed = {"wmv", "asf"};
    }
    if (ext.empty() || std::find(allowed.begin(), allowed.end(), ext) != allowed.end())
        return true;
    // A profile the user named is blamed itself; for one picked by default the message lists what
    // any installed profile writes, since naming another would help.
    if (profile && !o.profile.empty()) {
        *message = o.output + ": the profile '" + profile->name + "' writes " + DottedList(allowed) +
                   " files, not ." + ext + ".";
        return false;
    }
    std::vector<std::string> all;
    for (const auto& p : profiles)
        AddUnique(all, Extensions(p));
    if (all.empty())
        all = allowed;
    *message = o.output + ": no compression profile writes ." + ext + " files; name the output " +
               DottedList(all) + ".";
    return false;
}

} // namespace

// Chooses the audio and video settings: a profile's level, then the explicit settings on top.
bool ChooseSettings(Options* o, _VIDMORPH_AUDIO_PARAMS* audio, _VIDMORPH_VIDEO_PARAMS* video,
                    std::string* message, int* exitCode) {
    std::string installMessage;
    // Explicit settings can do without profiles, so a failed import ends the run only when there
    // are none.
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
    // With neither a profile nor explicit settings the check is skipped, so that the message about
    // missing profiles below is the one shown.
    if ((profile || o->explicitSettings) && !CheckExtension(*o, profiles, profile, message)) {
        *exitCode = kExitUsage;
        return false;
    }
    if (profile) {
        // The level indexes an array of three, so it must be 0 to 2 by now.
        const Level& level = profile->levels[o->level];
        if (!level.usable) {
            *message = "The profile '" + profile->name + "' has no complete " + level.name + " level.";
            *exitCode = kExitFailure;
            return false;
        }
        *audio = level.audio;
        *video = level.video;
        // Completes the name in the caller's options, so "clip" becomes "clip.wmv" for a profile
        // with the extension wmv. A name that has an extension is left alone.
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
    // Copies four characters straight into the codec field, so the option must hold a
    // four-character code such as MP4S.
    if (!o->vcodec.empty())
        std::memcpy(&video->codec, o->vcodec.data(), 4);
    if (!o->size.empty()) {
        unsigned w = 0, h = 0;
        char tail = 0;
        // The extra %c catches trailing text: "320x240" converts two items and passes, "320x240p"
        // converts three and "320x" one, and both are refused. Each side must be 1 to 4096.
        if (std::sscanf(o->size.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 4096 ||
            h > 4096) {
            *message = "--size takes WIDTHxHEIGHT, for example 320x240, not '" + o->size + "'.";
            *exitCode = kExitUsage;
            return false;
        }
        video->width = w;
        video->height = h;
    }
    // A negative number means that the option was not given and keeps the value chosen so far. 0
    // counts as given, which is why the frame rate is tested again at the end.
    if (o->fps >= 0)
        video->fps = static_cast<uint32_t>(o->fps);
    if (o->vbitrate >= 0)
        video->bitrate = static_cast<uint32_t>(o->vbitrate);
    if (o->qualityValue >= 0)
        video->quality = static_cast<uint32_t>(o->qualityValue);
    if (o->keyint >= 0)
        video->secPerKey = static_cast<uint32_t>(o->keyint);
    // Replaces the whole audio block, so it has to come before the single audio options below,
    // which would otherwise be lost. Asking for wma keeps a profile's audio that is WMA already.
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
    // Tested last, on the merged result, because a zero can come from the profile's level as well
    // as from an option.
    if (video->width == 0 || video->height == 0 || video->fps == 0) {
        *message = "The picture size and frame rate must not be 0.";
        *exitCode = kExitUsage;
        return false;
    }
    return true;
}

} // namespace cli
