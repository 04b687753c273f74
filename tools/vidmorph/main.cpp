// vidmorph: converts media files into Windows Media and SD-Video files through the conversion engine,
// calling it exactly as a host does (Create or CreateWithAudio, SetCallback, Start, Stop, Delete).
//
//   vidmorph convert -o OUT [--profile NAME] [--quality high|normal|low] [explicit settings] INPUT...
//   vidmorph slideshow -o OUT --picture FILE[:SECONDS]... [--sound WAV]...
//   vidmorph profiles
//   vidmorph probe FILE...
//   vidmorph reg import|export FILE [KEY]
#include "Messages.h"
#include "Probe.h"
#include "Profiles.h"

#include "Vidmorph.h"
#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

volatile std::sig_atomic_t g_interrupted = 0;

// Only sets the flag; the main loop stops the conversion. A second Ctrl-C ends the program at once.
void OnSignal(int signalNumber) {
    g_interrupted = 1;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void Fail(const std::string& line) {
    std::fprintf(stderr, "vidmorph: %s\n", line.c_str());
}

const char kUsage[] =
    "usage:\n"
    "  vidmorph convert -o OUT [--profile NAME] [--quality high|normal|low] [settings] [--start S] [--end S] "
    "INPUT...\n"
    "      settings: --vcodec FOURCC --size WxH --fps N --vbitrate N --quality-value N --keyint N\n"
    "                --acodec wma|g726 --rate N --channels N --abitrate N\n"
    "  vidmorph slideshow -o OUT --picture FILE[:SECONDS]... [--sound WAV]... [--profile NAME] [--quality "
    "...]\n"
    "  vidmorph profiles\n"
    "  vidmorph probe FILE...\n"
    "  vidmorph reg import FILE | vidmorph reg export FILE [KEY]\n"
    "  common options: --progress auto|bar|lines|json|none\n";

// ---- paths ---------------------------------------------------------------------------------------

std::string Dirname(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// POSIX path (UTF-8) to the drive-mapped Windows path in the active code page, or a message.
bool ToWindowsPath(const std::string& posix, std::string* windows, std::string* message) {
    bool lossless = true;
    win32::Utf8ToAnsi(posix, &lossless);
    if (!lossless) {
        *message = posix + ": the name cannot be written in the active code page " +
                   std::to_string(GetACP()) + "; rename the file or set the code page to 65001.";
        return false;
    }
    auto converted = win32::PosixToWindowsPath(posix);
    if (!converted) {
        *message = posix + ": the name cannot be given to the converter (a backslash or a character the code "
                           "page cannot hold).";
        return false;
    }
    if (converted->size() > 259) {
        *message = posix + ": the path is longer than 259 characters in its Windows form.";
        return false;
    }
    *windows = *converted;
    return true;
}

// Can a new file be made in the folder? Checked by making one, which also holds for root and for
// read-only mounts.
bool FolderWritable(const std::string& folder, std::string* message) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *message = "The output folder " + folder + " does not exist.";
        return false;
    }
    std::string probe = folder + "/.vidmorph-write-check-XXXXXX";
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *message = "The output folder " + folder + " cannot be written to (" + std::strerror(errno) + ").";
        return false;
    }
    close(fd);
    unlink(name.data());
    return true;
}

// Free bytes for new files in a folder. VIDMORPH_CLI_FREE_SPACE (bytes) replaces the measured figure;
// it exists so that a full disk can be tested without one.
bool FreeSpace(const std::string& windowsFolder, uint64_t* bytes) {
    if (const char* forced = std::getenv("VIDMORPH_CLI_FREE_SPACE")) {
        *bytes = std::strtoull(forced, nullptr, 10);
        return true;
    }
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExA(windowsFolder.c_str(), &available, &total, &free))
        return false;
    *bytes = available.QuadPart;
    return true;
}

// ---- progress -----------------------------------------------------------------------------------

enum class ProgressMode { Bar, Lines, Json, None };

std::string Clock(double seconds) {
    long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%02ld:%02ld", s / 60, s % 60);
    return text;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

class Progress {
public:
    Progress(ProgressMode mode) : m_mode(mode), m_start(std::chrono::steady_clock::now()) {}

    void Show(double percent) {
        const double elapsed = Elapsed();
        const double remaining = percent > 0.5 ? elapsed * (100.0 - percent) / percent : -1.0;
        switch (m_mode) {
        case ProgressMode::Bar: {
            const int width = 30;
            int filled = static_cast<int>(percent * width / 100.0);
            std::string bar(static_cast<size_t>(filled), '#');
            bar.append(static_cast<size_t>(width - filled), '-');
            std::fprintf(stderr, "\r[%s] %3d%%  %s elapsed  %s left ", bar.c_str(), static_cast<int>(percent),
                         Clock(elapsed).c_str(), remaining < 0 ? "--:--" : Clock(remaining).c_str());
            std::fflush(stderr);
            m_barShown = true;
            break;
        }
        case ProgressMode::Lines:
            if (static_cast<int>(percent) >= m_nextLine) {
                std::fprintf(stderr, "vidmorph: %3d%% (%s elapsed, %s left)\n", static_cast<int>(percent),
                             Clock(elapsed).c_str(), remaining < 0 ? "--:--" : Clock(remaining).c_str());
                while (m_nextLine <= static_cast<int>(percent))
                    m_nextLine += 5;
            }
            break;
        case ProgressMode::Json:
            if (static_cast<int>(percent) != m_lastJson) {
                m_lastJson = static_cast<int>(percent);
                std::printf("{\"event\":\"progress\",\"percent\":%d,\"elapsed\":%.1f,\"remaining\":%.1f}\n",
                            m_lastJson, elapsed, remaining);
                std::fflush(stdout);
            }
            break;
        case ProgressMode::None:
            break;
        }
    }

    // Ends the bar's line so that the next message starts on its own line.
    void EndLine() {
        if (m_barShown) {
            std::fputc('\n', stderr);
            m_barShown = false;
        }
    }

    void Finished(const std::string& output) {
        EndLine();
        if (m_mode == ProgressMode::Json)
            std::printf("{\"event\":\"finished\",\"output\":%s,\"elapsed\":%.1f}\n",
                        JsonString(output).c_str(), Elapsed());
        else
            std::printf("Wrote %s in %.1f s.\n", output.c_str(), Elapsed());
        std::fflush(stdout);
    }

    void Failed(const std::string& message, uint32_t code, bool interrupted) {
        EndLine();
        if (m_mode == ProgressMode::Json) {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "0x%08X", code);
            std::printf("{\"event\":\"%s\",\"code\":\"%s\",\"message\":%s}\n",
                        interrupted ? "stopped" : "failed", hex, JsonString(message).c_str());
            std::fflush(stdout);
        }
        Fail(message);
    }

    double Elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    ProgressMode m_mode;
    std::chrono::steady_clock::time_point m_start;
    int m_nextLine = 5;
    int m_lastJson = -1;
    bool m_barShown = false;
};

// What the engine's status function reports, read by the main loop.
struct Reports {
    std::mutex lock;
    int lastValue = 0;
    size_t input = 0; // the input the progress refers to (a drop of the percentage starts the next one)
    bool done = false;
    bool failed = false;
    int32_t failStatus = 0;
    int32_t failValue = 0;
    bool writeFailed = false;

    static void Callback(_CNV_StatusInfo* info, void* user) {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (self->done)
            return;
        switch (info->status) {
        case CNV_STATUS_PROGRESS:
        case CNV_STATUS_PROGRESS_AFTER_FAILED_WRITE:
            if (info->status == CNV_STATUS_PROGRESS_AFTER_FAILED_WRITE)
                self->writeFailed = true;
            if (info->value + 50 < self->lastValue)
                ++self->input;
            self->lastValue = info->value;
            break;
        case CNV_STATUS_FINISHED:
            self->done = true;
            break;
        default:
            self->done = true;
            self->failed = true;
            self->failStatus = info->status;
            self->failValue = info->value;
            break;
        }
    }
};

// ---- options ------------------------------------------------------------------------------------

struct Options {
    std::string output;
    std::string profile;
    int level = 1; // HIGH 0, NORMAL 1, LOW 2
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, double>> pictures;
    std::vector<std::string> sounds;
    ProgressMode progress = isatty(STDERR_FILENO) ? ProgressMode::Bar : ProgressMode::Lines;
    double start = 0, end = 0;
    // Explicit settings; empty = from the profile.
    std::string vcodec, size, acodec;
    long fps = -1, vbitrate = -1, qualityValue = -1, keyint = -1, rate = -1, channels = -1, abitrate = -1;
    bool explicitSettings = false;
};

bool ParseNumber(const std::string& text, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || v < 0 || v > 0x7FFFFFFF)
        return false;
    *out = v;
    return true;
}

bool ParseSeconds(const std::string& text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || !(v >= 0) || v > 1e6)
        return false;
    *out = v;
    return true;
}

// Parses the options of convert and slideshow. False with a message on a usage error.
bool ParseOptions(int argc, char** argv, bool slideshow, Options* o, std::string* message) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *message = "option " + arg + " needs a value.";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        auto number = [&](long* out) {
            std::string text;
            if (!value(&text))
                return false;
            if (!ParseNumber(text, out)) {
                *message = "option " + arg + " needs a whole number, not '" + text + "'.";
                return false;
            }
            o->explicitSettings = true;
            return true;
        };
        std::string text;
        if (arg == "-o" || arg == "--output") {
            if (!value(&o->output))
                return false;
        } else if (arg == "--profile") {
            if (!value(&o->profile))
                return false;
        } else if (arg == "--quality") {
            if (!value(&text))
                return false;
            if (text == "high")
                o->level = 0;
            else if (text == "normal")
                o->level = 1;
            else if (text == "low")
                o->level = 2;
            else {
                *message = "--quality takes high, normal or low, not '" + text + "'.";
                return false;
            }
        } else if (arg == "--progress") {
            if (!value(&text))
                return false;
            if (text == "json")
                o->progress = ProgressMode::Json;
            else if (text == "bar")
                o->progress = ProgressMode::Bar;
            else if (text == "lines")
                o->progress = ProgressMode::Lines;
            else if (text == "none")
                o->progress = ProgressMode::None;
            else if (text != "auto") {
                *message = "--progress takes auto, bar, lines, json or none.";
                return false;
            }
        } else if (arg == "--vcodec") {
            if (!value(&o->vcodec))
                return false;
            if (o->vcodec.size() != 4) {
                *message = "--vcodec takes a four-character code such as WMV2 or MP4S.";
                return false;
            }
            o->explicitSettings = true;
        } else if (arg == "--size") {
            if (!value(&o->size))
                return false;
            o->explicitSettings = true;
        } else if (arg == "--acodec") {
            if (!value(&o->acodec))
                return false;
            if (o->acodec != "wma" && o->acodec != "g726") {
                *message = "--acodec takes wma or g726.";
                return false;
            }
            o->explicitSettings = true;
        } else if (arg == "--fps") {
            if (!number(&o->fps))
                return false;
        } else if (arg == "--vbitrate") {
            if (!number(&o->vbitrate))
                return false;
        } else if (arg == "--quality-value") {
            if (!number(&o->qualityValue))
                return false;
        } else if (arg == "--keyint") {
            if (!number(&o->keyint))
                return false;
        } else if (arg == "--rate") {
            if (!number(&o->rate))
                return false;
        } else if (arg == "--channels") {
            if (!number(&o->channels))
                return false;
        } else if (arg == "--abitrate") {
            if (!number(&o->abitrate))
                return false;
        } else if (!slideshow && (arg == "--start" || arg == "--end")) {
            if (!value(&text))
                return false;
            if (!ParseSeconds(text, arg == "--start" ? &o->start : &o->end)) {
                *message = arg + " takes seconds, not '" + text + "'.";
                return false;
            }
        } else if (slideshow && arg == "--picture") {
            if (!value(&text))
                return false;
            double seconds = 5.0;
            size_t colon = text.rfind(':');
            if (colon != std::string::npos && ParseSeconds(text.substr(colon + 1), &seconds)) {
                text = text.substr(0, colon);
                if (seconds <= 0) {
                    *message = "a picture must be shown for more than 0 seconds.";
                    return false;
                }
            } else {
                seconds = 5.0;
            }
            o->pictures.emplace_back(text, seconds);
        } else if (slideshow && arg == "--sound") {
            if (!value(&text))
                return false;
            o->sounds.push_back(text);
        } else if (arg.size() > 1 && arg[0] == '-') {
            *message = "unknown option " + arg + ".";
            return false;
        } else if (slideshow) {
            *message = "a slideshow takes its files with --picture and --sound, not '" + arg + "'.";
            return false;
        } else {
            o->inputs.push_back(arg);
        }
    }
    if (o->output.empty()) {
        *message = "the output file is missing (-o OUT).";
        return false;
    }
    if (!slideshow && o->inputs.empty()) {
        *message = "no input files.";
        return false;
    }
    if (slideshow && o->pictures.empty()) {
        *message = "A slideshow needs at least one picture (--picture FILE[:SECONDS]).";
        return false;
    }
    if (o->end > 0 && o->end <= o->start) {
        *message = "--end must lie after --start.";
        return false;
    }
    return true;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const cli::Profile* FindProfile(const std::vector<cli::Profile>& profiles, const std::string& name) {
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

const cli::Profile* ProfileByKey(const std::vector<cli::Profile>& profiles, const std::string& key) {
    for (const auto& p : profiles) {
        if (EqualNoCase(p.key, key))
            return &p;
    }
    return nullptr;
}

// The profile when none is named: the source kind's default when it writes the output's extension,
// else the first profile writing that extension (an explicit MP4S codec asks for an SD-Video one).
const cli::Profile* DefaultProfile(const std::vector<cli::Profile>& profiles, const Options& o) {
    std::string ext = cli::LowerExtension(o.output);
    std::string wantFormat;
    if (!o.vcodec.empty())
        wantFormat = o.vcodec == "MP4S" ? "SD-VIDEO" : "WMV";
    auto fits = [&](const cli::Profile* p) {
        return p && (ext.empty() || EqualNoCase(p->extension, ext)) &&
               (wantFormat.empty() || EqualNoCase(p->format, wantFormat));
    };
    for (const char* value : {"AVI", "WMV", "SD-VIDEO"}) {
        const cli::Profile* p = ProfileByKey(profiles, cli::DefaultProfileKey(value));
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

// Chooses the audio and video settings: a profile's level, then the explicit settings on top.
bool ChooseSettings(Options* o, _VIDMORPH_AUDIO_PARAMS* audio, _VIDMORPH_VIDEO_PARAMS* video,
                    std::string* message, int* exitCode) {
    std::string installMessage;
    if (!cli::EnsureProfilesInstalled(&installMessage) && !o->explicitSettings) {
        *message = installMessage;
        *exitCode = kExitFailure;
        return false;
    }
    const auto profiles = cli::ReadProfiles();
    const cli::Profile* profile = nullptr;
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
        const cli::Level& level = profile->levels[o->level];
        if (!level.usable) {
            *message = "The profile '" + profile->name + "' has no complete " + level.name + " level.";
            *exitCode = kExitFailure;
            return false;
        }
        *audio = level.audio;
        *video = level.video;
        if (cli::LowerExtension(o->output).empty() && !profile->extension.empty())
            o->output += "." + profile->extension;
    } else if (!o->explicitSettings) {
        *message =
            "No compression profile is installed; run 'vidmorph reg import " +
            (cli::ShippedProfilesFile().empty() ? std::string("profiles.reg") : cli::ShippedProfilesFile()) +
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

// ---- the conversion run -------------------------------------------------------------------------

// Runs a created conversion to its end; removes the output unless it succeeded. Returns the exit code.
int RunConversion(CVidmorph& engine, const cli::JobNames& names, const std::string& outputPosix,
                  const std::vector<double>& weights, ProgressMode mode) {
    Reports reports;
    Progress progress(mode);
    engine.SetCallback(&Reports::Callback, &reports);
    if (engine.Start() != 0) {
        engine.Delete();
        unlink(outputPosix.c_str());
        progress.Failed("The conversion thread for " + names.output + " could not be started.", 0xFFFFFFFFu,
                        false);
        return kExitFailure;
    }
    double total = 0;
    for (double w : weights)
        total += w;
    double shown = -1;
    for (;;) {
        bool done, failed;
        int32_t failStatus, failValue;
        double percent;
        {
            std::lock_guard<std::mutex> guard(reports.lock);
            done = reports.done;
            failed = reports.failed;
            failStatus = reports.failStatus;
            failValue = reports.failValue;
            double before = 0;
            for (size_t i = 0; i < reports.input && i < weights.size(); ++i)
                before += weights[i];
            double current = reports.input < weights.size() ? weights[reports.input] : 0;
            percent = total > 0 ? (before + current * reports.lastValue / 100.0) * 100.0 / total
                                : reports.lastValue;
        }
        if (done && !failed) {
            engine.Delete();
            progress.Show(100);
            progress.Finished(names.output);
            return 0;
        }
        if (done) {
            engine.Delete();
            unlink(outputPosix.c_str());
            std::string message = cli::ExplainReportedFailure(failStatus, failValue, names);
            // A write failure on a folder with no room left is a full disk, whatever code came back.
            uint64_t free = 0;
            std::string windowsFolder;
            std::string ignored;
            if (ToWindowsPath(Dirname(outputPosix), &windowsFolder, &ignored) &&
                FreeSpace(windowsFolder, &free) && free < 1024 * 1024)
                message = names.output + ": the disk is full.";
            progress.Failed(message, static_cast<uint32_t>(failValue), false);
            return kExitFailure;
        }
        if (g_interrupted) {
            engine.Stop();
            engine.Delete();
            unlink(outputPosix.c_str());
            progress.Failed("Stopped; the partial file " + names.output + " was removed.", 0, true);
            return kExitInterrupted;
        }
        percent = std::min(99.0, std::max(0.0, percent));
        if (percent != shown) {
            progress.Show(percent);
            shown = percent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Checks the output before anything is written: folder writable, name expressible, enough room.
bool CheckOutput(const std::string& outputPosix, std::string* windows, std::string* message) {
    if (!ToWindowsPath(outputPosix, windows, message))
        return false;
    return FolderWritable(Dirname(outputPosix), message);
}

bool CheckSpace(const std::string& outputPosix, double seconds, const _VIDMORPH_AUDIO_PARAMS& audio,
                const _VIDMORPH_VIDEO_PARAMS& video, std::string* message) {
    std::string windowsFolder;
    if (!ToWindowsPath(Dirname(outputPosix), &windowsFolder, message))
        return false;
    uint64_t free = 0;
    if (!FreeSpace(windowsFolder, &free))
        return true; // unknown: let the conversion find out
    // Streams at their nominal rates plus a margin for the ASF framing and the index.
    const double bytes =
        (static_cast<double>(audio.bitrate) + video.bitrate) / 8.0 * seconds * 1.1 + 256 * 1024;
    if (static_cast<double>(free) < bytes) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "Not enough free disk space for %s: about %.1f MB needed, %.1f MB free.",
                      outputPosix.c_str(), bytes / 1048576.0, static_cast<double>(free) / 1048576.0);
        *message = text;
        return false;
    }
    return true;
}

void CopyPath(char (&target)[260], const std::string& windows) {
    std::memset(target, 0, sizeof(target));
    std::memcpy(target, windows.data(), std::min<size_t>(windows.size(), 259));
}

int CommandConvert(int argc, char** argv, bool slideshow) {
    Options o;
    std::string message;
    if (!ParseOptions(argc, argv, slideshow, &o, &message)) {
        Fail(message);
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Failures before the run: one line on standard error, and an event for programs reading JSON.
    auto fail = [&o](const std::string& line) {
        if (o.progress == ProgressMode::Json) {
            std::printf("{\"event\":\"failed\",\"message\":%s}\n", JsonString(line).c_str());
            std::fflush(stdout);
        }
        Fail(line);
    };
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    int exitCode = kExitFailure;
    if (!ChooseSettings(&o, &audio, &video, &message, &exitCode)) {
        fail(message);
        return exitCode;
    }

    cli::JobNames names;
    names.output = o.output;
    names.slideshow = slideshow;
    std::vector<std::string> inputPaths;
    if (slideshow) {
        for (const auto& [path, seconds] : o.pictures)
            inputPaths.push_back(path);
        names.sounds = o.sounds;
    } else {
        inputPaths = o.inputs;
    }
    names.inputs = inputPaths;

    // Inputs: they must exist and have names the converter can be given.
    std::vector<_CNV_InputFile> inputs(inputPaths.size());
    for (size_t i = 0; i < inputPaths.size(); ++i) {
        if (!FileExists(inputPaths[i])) {
            fail(inputPaths[i] + ": the file does not exist.");
            return kExitFailure;
        }
        std::string windows;
        if (!ToWindowsPath(inputPaths[i], &windows, &message)) {
            fail(message);
            return kExitFailure;
        }
        CopyPath(inputs[i].filePath, windows);
        inputs[i].audioChannelMode = CNV_CHANNEL_BOTH_ALT;
        if (slideshow) {
            inputs[i].startTime = 0;
            inputs[i].endTime = static_cast<int64_t>(o.pictures[i].second * 10000000.0);
        } else {
            inputs[i].startTime = static_cast<int64_t>(o.start * 10000000.0);
            inputs[i].endTime = static_cast<int64_t>(o.end * 10000000.0);
        }
    }
    std::vector<_CNV_InputAudioFile> sounds(o.sounds.size());
    for (size_t j = 0; j < o.sounds.size(); ++j) {
        if (!FileExists(o.sounds[j])) {
            fail(o.sounds[j] + ": the file does not exist.");
            return kExitFailure;
        }
        std::string windows;
        if (!ToWindowsPath(o.sounds[j], &windows, &message)) {
            fail(message);
            return kExitFailure;
        }
        CopyPath(sounds[j].filePath, windows);
    }

    std::string outputWindows;
    if (!CheckOutput(o.output, &outputWindows, &message)) {
        fail(message);
        return kExitFailure;
    }
    for (const auto& in : inputPaths) {
        std::error_code ec;
        if (in == o.output || std::filesystem::equivalent(in, o.output, ec)) {
            fail(o.output + ": the output would overwrite an input.");
            return kExitFailure;
        }
    }

    _CNV_OutputFile output{};
    CopyPath(output.filePath, outputWindows);
    output.audioParams = &audio;
    output.videoParams = &video;
    output.maxPacketSize = 0;
    std::string regKey = win32::Utf8ToAnsi(cli::SdProfileObjectKey());
    std::vector<char> regKeyBuffer(regKey.begin(), regKey.end());
    regKeyBuffer.push_back(0);

    CVidmorph engine;
    int32_t created =
        slideshow
            ? engine.CreateWithAudio(inputs.data(), static_cast<unsigned long>(inputs.size()),
                                     sounds.empty() ? nullptr : sounds.data(),
                                     static_cast<unsigned long>(sounds.size()), output, regKeyBuffer.data())
            : engine.Create(inputs.data(), output, regKeyBuffer.data(),
                            static_cast<unsigned long>(inputs.size()));
    if (created != 0) {
        engine.Delete();
        fail(cli::ExplainCreateResult(static_cast<uint32_t>(created), names));
        return kExitFailure;
    }

    // Lengths after Create (it fills open ends) weigh the inputs' progress and size the output.
    std::vector<double> weights;
    double seconds = 0;
    if (slideshow) {
        for (const auto& picture : o.pictures)
            seconds += picture.second;
        weights.push_back(seconds);
    } else {
        for (const auto& in : inputs) {
            double length = static_cast<double>(in.endTime - in.startTime) / 1e7;
            weights.push_back(std::max(0.001, length));
            seconds += std::max(0.0, length);
        }
    }
    if (!CheckSpace(o.output, seconds, audio, video, &message)) {
        engine.Delete();
        fail(message);
        return kExitFailure;
    }
    return RunConversion(engine, names, o.output, weights, o.progress);
}

// ---- profiles, probe, reg -----------------------------------------------------------------------

std::string FourCC(uint32_t codec) {
    std::string text(4, ' ');
    std::memcpy(text.data(), &codec, 4);
    for (char& c : text) {
        if (c < 0x20 || c > 0x7E)
            c = '?';
    }
    return text;
}

int CommandProfiles() {
    std::string message;
    if (!cli::EnsureProfilesInstalled(&message)) {
        Fail(message);
        return kExitFailure;
    }
    const auto profiles = cli::ReadProfiles();
    if (profiles.empty()) {
        Fail("No compression profiles are installed under HKEY_LOCAL_MACHINE\\" + cli::ProfileRootKey() +
             ".");
        return kExitFailure;
    }
    std::printf("Profiles under HKEY_LOCAL_MACHINE\\%s\n", cli::ProfileRootKey().c_str());
    for (const char* value : {"AVI", "SD-VIDEO", "WMV"}) {
        const cli::Profile* p = ProfileByKey(profiles, cli::DefaultProfileKey(value));
        std::printf("  default for %s sources: %s\n", value, p ? p->name.c_str() : "(none)");
    }
    for (const auto& p : profiles) {
        std::printf("\n%s  [%s, .%s]\n", p.name.c_str(), p.format.c_str(), p.extension.c_str());
        for (const auto& level : p.levels) {
            if (!level.usable) {
                std::printf("  %-6s  (incomplete)\n", level.name.c_str());
                continue;
            }
            const auto& v = level.video;
            const auto& a = level.audio;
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

std::string KindOf(const std::string& ext) {
    if (ext == "avi")
        return "AVI movie";
    if (ext == "bmp" || ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "tif" || ext == "tiff")
        return "picture";
    if (ext == "wav")
        return "WAV sound (for slideshows)";
    if (ext == "mpg" || ext == "mpeg" || ext == "m1v" || ext == "m2v" || ext == "m2p" || ext == "vob" ||
        ext == "mod")
        return "MPEG program stream (not converted by this version yet)";
    if (ext == "asf" || ext == "wmv")
        return "ASF/WMV file (not converted by this version yet)";
    if (ext == "dvr-ms")
        return "DVR-MS recording (not converted by this version yet)";
    return "unknown kind";
}

int CommandProbe(int argc, char** argv) {
    if (argc == 0) {
        Fail("probe needs at least one file.");
        return kExitUsage;
    }
    int exitCode = 0;
    char tmpl[] = "/tmp/vidmorph-probe-XXXXXX";
    const char* scratch = mkdtemp(tmpl);
    for (int i = 0; i < argc; ++i) {
        const std::string path = argv[i];
        if (!FileExists(path)) {
            Fail(path + ": the file does not exist.");
            exitCode = kExitFailure;
            continue;
        }
        const std::string ext = cli::LowerExtension(path);
        std::printf("%s\n  kind: %s\n", path.c_str(), KindOf(ext).c_str());
        // The engine's own verdict and length: a conversion is created (never started) and deleted.
        std::string windows, message;
        if (ext != "wav" && scratch && ToWindowsPath(path, &windows, &message)) {
            _CNV_InputFile in{};
            CopyPath(in.filePath, windows);
            in.audioChannelMode = CNV_CHANNEL_BOTH_ALT;
            _VIDMORPH_AUDIO_PARAMS audio{64000, CNV_AUDIO_WMA, 44100, 2, 16, 0, 0, 0};
            _VIDMORPH_VIDEO_PARAMS video{0x32564D57u, 500000, 240, 320, 15, 80, 3, 0, 0, 0};
            _CNV_OutputFile out{};
            std::string outWindows;
            if (ToWindowsPath(std::string(scratch) + "/probe.wmv", &outWindows, &message)) {
                CopyPath(out.filePath, outWindows);
                out.audioParams = &audio;
                out.videoParams = &video;
                CVidmorph engine;
                int32_t created = engine.Create(&in, out, nullptr, 1);
                engine.Delete();
                if (created == 0) {
                    std::printf("  converter: accepts it; length %.3f s\n",
                                static_cast<double>(in.endTime) / 1e7);
                } else {
                    cli::JobNames names;
                    names.inputs.push_back(path);
                    std::printf("  converter: %s\n",
                                cli::ExplainCreateResult(static_cast<uint32_t>(created), names).c_str());
                }
            }
        } else if (!message.empty()) {
            std::printf("  converter: %s\n", message.c_str());
        }
        std::string container, reason;
        double seconds = 0;
        std::vector<cli::StreamInfo> streams;
        if (cli::ReadStreams(path, &container, &seconds, &streams, &reason)) {
            std::printf("  container: %s, %.3f s\n", container.c_str(), seconds);
            for (const auto& s : streams)
                std::printf("  %s\n", s.text.c_str());
        } else {
            std::printf("  streams: not readable (%s)\n", reason.c_str());
            exitCode = kExitFailure;
        }
    }
    if (scratch)
        rmdir(scratch);
    return exitCode;
}

int CommandReg(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[0], "import") != 0 && std::strcmp(argv[0], "export") != 0) ||
        (std::strcmp(argv[0], "import") == 0 && argc != 2) || argc > 3) {
        Fail("usage: vidmorph reg import FILE | vidmorph reg export FILE [KEY]");
        return kExitUsage;
    }
    const std::string file = argv[1];
    if (std::strcmp(argv[0], "import") == 0) {
        LONG result = win32::RegImportFile(file);
        if (result == 2) {
            Fail(file + ": the file does not exist.");
            return kExitFailure;
        }
        if (result != 0) {
            Fail(file +
                 (result == 1009
                      ? ": the file is not a registry file in a form that can be read; nothing "
                        "was changed."
                      : ": the registry could not be written (error " + std::to_string(result) + ")."));
            return kExitFailure;
        }
        std::printf("Imported %s into %s.\n", file.c_str(), win32::RegistryFilePath().c_str());
        return 0;
    }
    // export: a key below HKEY_LOCAL_MACHINE, by default this installation's settings.
    std::string key = argc == 3 ? argv[2] : "SOFTWARE\\Orvane";
    const std::string prefix = "HKEY_LOCAL_MACHINE\\";
    if (key.compare(0, prefix.size(), prefix) == 0)
        key = key.substr(prefix.size());
    LONG result = win32::RegExportFile(file, HKEY_LOCAL_MACHINE, key);
    if (result == 2) {
        Fail("HKEY_LOCAL_MACHINE\\" + key + ": no such registry key.");
        return kExitFailure;
    }
    if (result != 0) {
        Fail(file + ": the file could not be written.");
        return kExitFailure;
    }
    std::printf("Exported HKEY_LOCAL_MACHINE\\%s to %s.\n", key.c_str(), file.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : 0;
    }
    InstallSignalHandlers();
    const std::string command = argv[1];
    if (command == "convert")
        return CommandConvert(argc - 2, argv + 2, false);
    if (command == "slideshow")
        return CommandConvert(argc - 2, argv + 2, true);
    if (command == "profiles")
        return CommandProfiles();
    if (command == "probe")
        return CommandProbe(argc - 2, argv + 2);
    if (command == "reg")
        return CommandReg(argc - 2, argv + 2);
    Fail("unknown command '" + command + "'.");
    std::fputs(kUsage, stderr);
    return kExitUsage;
}
