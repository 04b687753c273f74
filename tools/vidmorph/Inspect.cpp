// vidmorph profiles and vidmorph probe: what is installed and what the engine makes of a file.
#include "Commands.h"
#include "Messages.h"
#include "Paths.h"
#include "Probe.h"
#include "ProfileChoice.h"
#include "Profiles.h"
#include "Progress.h"

#include "Vidmorph.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

std::string FourCC(uint32_t codec) {
    std::string text(4, ' ');
    std::memcpy(text.data(), &codec, 4);
    for (char& c : text) {
        if (c < 0x20 || c > 0x7E)
            c = '?';
    }
    return text;
}

} // namespace

// Bad arguments end with kExitUsage before the registry is touched; an unreadable registry, a
// failed installation or an empty profile list ends with kExitFailure. Nothing goes to standard
// output until all of these checks have passed, so a script never sees half a list.
int CommandProfiles(int argc, char** argv) {
    bool namesOnly = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--names") == 0) {
            namesOnly = true;
        } else if (std::strcmp(argv[i], "--") != 0) {
            // A bare "--" is skipped and does not end the options here, so --names after it still
            // counts; CommandProbe treats "--" differently.
            Fail(std::string("profiles takes no argument '") + argv[i] + "' ('vidmorph profiles --help').");
            return kExitUsage;
        }
    }
    std::string message;
    if (!RegistryReadable(&message)) {
        Fail(message);
        return kExitFailure;
    }
    // This has to come before ReadProfiles, which would otherwise read the list as it stood before
    // the installation.
    if (!EnsureProfilesInstalled(&message)) {
        Fail(message);
        return kExitFailure;
    }
    const auto profiles = ReadProfiles();
    if (profiles.empty()) {
        Fail("No compression profiles are installed under HKEY_LOCAL_MACHINE\\" + ProfileRootKey() + ".");
        return kExitFailure;
    }
    // One bare name per line, without heading or defaults, for use by scripts. Profiles with
    // incomplete levels are listed too, since levels are not looked at here.
    if (namesOnly) {
        for (const auto& p : profiles)
            std::printf("%s\n", p.name.c_str());
        return 0;
    }
    std::printf("Profiles under HKEY_LOCAL_MACHINE\\%s\n", ProfileRootKey().c_str());
    for (const char* value : {"AVI", "SD-VIDEO", "WMV"}) {
        const Profile* p = DefaultProfileFor(profiles, value);
        // DefaultProfileFor may return null, which is shown as (none) instead of being
        // dereferenced.
        std::printf("  default for %s sources: %s\n", value, p ? p->name.c_str() : "(none)");
    }
    for (const auto& p : profiles) {
        std::printf("\n%s  [%s, .%s]\n", p.name.c_str(), p.format.c_str(), p.extension.c_str());
        for (const auto& level : p.levels) {
            // An incomplete level is still named, so the user sees that it exists, but its
            // settings are left out.
            if (!level.usable) {
                std::printf("  %-6s  (incomplete)\n", level.name.c_str());
                continue;
            }
            const auto& v = level.video;
            const auto& a = level.audio;
            // The arguments must keep the order of the format across both string pieces. A sound
            // codec other than the two known ones prints as none, and its rate, channels and bit
            // rate still follow.
            std::printf(
                "  %-6s  video %s %ux%u %u fps %u bit/s quality %u key every %u s; sound %s %u Hz %u ch "
                "%u bit/s\n",
                level.name.c_str(), FourCC(v.codec).c_str(), v.width, v.height, v.fps, v.bitrate, v.quality,
                v.secPerKey,
                a.codec == CNV_AUDIO_G726  ? "G.726"
                : a.codec == CNV_AUDIO_WMA ? "WMA"
                                           : "none",
                a.sampleRate, a.channels, a.bitrate);
        }
    }
    return 0;
}

// What kind of file the extension says it is. Whether the engine converts it is the engine's verdict,
// shown on the line after.
static std::string KindOf(const std::string& ext) {
    if (ext == "avi")
        return "AVI movie";
    if (ext == "bmp" || ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "tif" || ext == "tiff")
        return "picture";
    if (ext == "wav")
        return "WAV sound (for slideshows)";
    if (ext == "mpg" || ext == "mpeg" || ext == "m1v" || ext == "m2v" || ext == "m2p" || ext == "vob" ||
        ext == "mod")
        return "MPEG program stream";
    if (ext == "asf" || ext == "wmv")
        return "ASF/WMV file";
    if (ext == "dvr-ms")
        return "DVR-MS recording";
    return "unknown kind";
}

// Prints each file's report on standard output. A file that is missing, cannot be read or that the
// engine refuses also gets one line on standard error, and makes the exit status 1.
int CommandProbe(int argc, char** argv) {
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first "--" ends the options; a second one is taken as a file name. A lone "-"
        // is a file name as well, because an option needs more than one character.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            // The whole command line is checked before the first file is probed, so a mistyped
            // option produces no partial report.
            Fail("unknown option " + arg + " (a file whose name starts with '-' goes after '--').");
            return kExitUsage;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        Fail("probe needs at least one file.");
        return kExitUsage;
    }
    // Once set to kExitFailure this is never reset: one bad file among several good ones decides
    // the exit status, while the remaining files are still reported.
    int exitCode = 0;
    char tmpl[] = "/tmp/vidmorph-probe-XXXXXX";
    // mkdtemp writes the chosen name into tmpl and returns a pointer to it, so tmpl must live as
    // long as scratch. On failure scratch is null; the converter line is then skipped, but the
    // streams are still listed.
    const char* scratch = mkdtemp(tmpl);
    for (const std::string& path : files) {
        if (!FileExists(path)) {
            Fail(path + ": the file does not exist.");
            exitCode = kExitFailure;
            continue;
        }
        std::string refusal; // the first reason the file cannot be converted
        const std::string ext = LowerExtension(path);
        std::printf("%s\n  kind: %s\n", OneLine(path).c_str(), KindOf(ext).c_str());
        // The engine's own verdict and length: a conversion is created (never started) and deleted.
        std::string windows, message;
        if (ext != "wav" && scratch && ToWindowsPath(path, &windows, &message)) {
            _CNV_InputFile in{};
            // The struct was zeroed above and the copy stops one byte short of the array, so the
            // path stays terminated whatever its length.
            std::strncpy(in.filePath, windows.c_str(), sizeof in.filePath - 1);
            in.audioChannelMode = CNV_CHANNEL_BOTH_ALT;
            // Fixed settings take the place of a profile, because nothing is ever encoded with
            // them. The output struct holds pointers to both, so they must outlive the engine
            // calls below.
            _VIDMORPH_AUDIO_PARAMS audio{64000, CNV_AUDIO_WMA, 44100, 2, 16, 0, 0, 0};
            _VIDMORPH_VIDEO_PARAMS video{0x32564D57u, 500000, 240, 320, 15, 80, 3, 0, 0, 0};
            _CNV_OutputFile out{};
            std::string outWindows;
            if (ToWindowsPath(std::string(scratch) + "/probe.wmv", &outWindows, &message)) {
                std::strncpy(out.filePath, outWindows.c_str(), sizeof out.filePath - 1);
                out.audioParams = &audio;
                out.videoParams = &video;
                CVidmorph engine;
                int32_t created = engine.Create(&in, out, nullptr, 1);
                // Delete is called whether or not Create succeeded, as CommandConvert also does
                // after a failed Create.
                engine.Delete();
                if (created == 0) {
                    // The end time was zero going in and is filled by Create, in units of 100 ns:
                    // 125000000 prints as 12.500 s.
                    std::printf("  converter: accepts it; length %.3f s\n",
                                static_cast<double>(in.endTime) / 1e7);
                } else {
                    JobNames names;
                    names.inputs.push_back(path);
                    refusal = ExplainCreateResult(static_cast<uint32_t>(created), names);
                    std::printf("  converter: %s\n", OneLine(refusal).c_str());
                }
            }
        } else if (!message.empty()) {
            // Reached when the path could not be converted. For a .wav file, or without a scratch
            // folder, the condition stops before ToWindowsPath, message stays empty and no
            // converter line is printed.
            refusal = message;
            std::printf("  converter: %s\n", OneLine(message).c_str());
        }
        std::string container, reason;
        double seconds = 0;
        std::vector<StreamInfo> streams;
        // This reading does not depend on the engine's verdict: a file the engine refused can
        // still have its streams listed, which helps to explain the refusal.
        if (ReadStreams(path, &container, &seconds, &streams, &reason)) {
            std::printf("  container: %s, %.3f s\n", container.c_str(), seconds);
            for (const auto& s : streams)
                std::printf("  %s\n", s.text.c_str());
        } else {
            std::printf("  streams: not readable (%s)\n", reason.c_str());
            // The engine's reason, if there is one, is kept; each file gets at most one error
            // line.
            if (refusal.empty())
                refusal = path + ": the file cannot be read as media (" + reason + ").";
        }
        if (!refusal.empty()) {
            // The report stays whole on standard output; the error line follows it.
            std::fflush(stdout);
            Fail(refusal);
            exitCode = kExitFailure;
        }
    }
    // rmdir removes only an empty folder, which is enough as the job that names probe.wmv is never
    // started.
    if (scratch)
        rmdir(scratch);
    return exitCode;
}

} // namespace cli
