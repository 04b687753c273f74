#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace cli {

namespace {

enum Commands : unsigned { kConvert = 1, kSlideshow = 2, kBoth = 3 };

// How an option's argument is read before the option's own step stores it.
enum class Argument { Text, Number, Seconds };

struct OptionEntry {
    const char* name;
    const char* alias; // another spelling, or null
    const char* argument;
    const char* help;
    unsigned commands;
    Argument kind;
    long min, max; // the range of a Number
    // Stores the value; false with a message when the value is not one the option takes.
    bool (*apply)(Options& o, const std::string& text, double number, std::string* message);
};

bool Choice(const std::string& text, std::initializer_list<const char*> words, int* index) {
    int i = 0;
    for (const char* w : words) {
        if (text == w) {
            *index = i;
            return true;
        }
        ++i;
    }
    return false;
}

const long kMaxLong = 0x7FFFFFFF;

const OptionEntry kOptions[] = {
    {"--output", "-o", "OUT", "the file to write (its extension chooses the profile's format)", kBoth,
     Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string*) {
         o.output = t;
         return true;
     }},
    {"--profile", nullptr, "NAME", "a compression profile ('vidmorph profiles' lists them)", kBoth,
     Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string*) {
         o.profile = t;
         return true;
     }},
    {"--quality", nullptr, "high|normal|low", "the profile's level (default normal)", kBoth, Argument::Text,
     0, 0,
     [](Options& o, const std::string& t, double, std::string* m) {
         if (Choice(t, {"high", "normal", "low"}, &o.level))
             return true;
         *m = "--quality takes high, normal or low, not '" + t + "'.";
         return false;
     }},
    {"--progress", nullptr, "auto|bar|lines|json|none", "how progress is shown (default auto)", kBoth,
     Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string* m) {
         int i = 0;
         if (!Choice(t, {"auto", "bar", "lines", "json", "none"}, &i)) {
             *m = "--progress takes auto, bar, lines, json or none.";
             return false;
         }
         const ProgressMode modes[] = {isatty(STDERR_FILENO) ? ProgressMode::Bar : ProgressMode::Lines,
                                       ProgressMode::Bar, ProgressMode::Lines, ProgressMode::Json,
                                       ProgressMode::None};
         o.progress = modes[i];
         return true;
     }},
    {"--start", nullptr, "S", "where each input begins, in seconds", kConvert, Argument::Seconds, 0, 0,
     [](Options& o, const std::string&, double v, std::string*) {
         o.start = v;
         return true;
     }},
    {"--end", nullptr, "S", "where each input ends, in seconds (a picture lasts 5 s without it)", kConvert,
     Argument::Seconds, 0, 0,
     [](Options& o, const std::string&, double v, std::string*) {
         o.end = v;
         return true;
     }},
    {"--picture", nullptr, "FILE[:SECONDS]", "a picture of the slideshow, shown 5 s unless given", kSlideshow,
     Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string* m) {
         std::string file = t;
         double seconds = 5.0;
         size_t colon = t.rfind(':');
         if (colon != std::string::npos) {
             const std::string tail = t.substr(colon + 1);
             char* end = nullptr;
             double v = std::strtod(tail.c_str(), &end);
             if (!tail.empty() && *end == 0 && v >= 0 && v <= 1e6) {
                 if (v <= 0) {
                     *m = "a picture must be shown for more than 0 seconds.";
                     return false;
                 }
                 seconds = v;
                 file = t.substr(0, colon);
             }
         }
         o.pictures.emplace_back(file, seconds);
         return true;
     }},
    {"--sound", nullptr, "WAV", "a sound track of the slideshow", kSlideshow, Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string*) {
         o.sounds.push_back(t);
         return true;
     }},
    {"--vcodec", nullptr, "FOURCC", "video codec: WMV1, WMV2, MP4S, M4S2 or MP43", kBoth, Argument::Text, 0,
     0,
     [](Options& o, const std::string& t, double, std::string* m) {
         if (t.size() != 4) {
             *m = "--vcodec takes a four-character code such as WMV2 or MP4S.";
             return false;
         }
         o.vcodec = t;
         o.explicitSettings = true;
         return true;
     }},
    {"--size", nullptr, "WxH", "picture size, for example 320x240", kBoth, Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string*) {
         o.size = t;
         o.explicitSettings = true;
         return true;
     }},
    {"--fps", nullptr, "N", "frames per second", kBoth, Argument::Number, 1, 30,
     [](Options& o, const std::string&, double v, std::string*) {
         o.fps = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--vbitrate", nullptr, "N", "video bits per second", kBoth, Argument::Number, 0, kMaxLong,
     [](Options& o, const std::string&, double v, std::string*) {
         o.vbitrate = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--quality-value", nullptr, "N", "the video codec's quality value", kBoth, Argument::Number, 0, 100,
     [](Options& o, const std::string&, double v, std::string*) {
         o.qualityValue = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--keyint", nullptr, "N", "seconds between key frames", kBoth, Argument::Number, 0, kMaxLong,
     [](Options& o, const std::string&, double v, std::string*) {
         o.keyint = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--acodec", nullptr, "wma|g726", "sound codec", kBoth, Argument::Text, 0, 0,
     [](Options& o, const std::string& t, double, std::string* m) {
         if (t != "wma" && t != "g726") {
             *m = "--acodec takes wma or g726.";
             return false;
         }
         o.acodec = t;
         o.explicitSettings = true;
         return true;
     }},
    {"--rate", nullptr, "N", "sound samples per second", kBoth, Argument::Number, 8000, 48000,
     [](Options& o, const std::string&, double v, std::string*) {
         o.rate = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--channels", nullptr, "N", "sound channels", kBoth, Argument::Number, 1, 2,
     [](Options& o, const std::string&, double v, std::string*) {
         o.channels = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--abitrate", nullptr, "N", "sound bits per second", kBoth, Argument::Number, 0, kMaxLong,
     [](Options& o, const std::string&, double v, std::string*) {
         o.abitrate = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
};

const OptionEntry* FindOption(const std::string& arg, unsigned command) {
    for (const OptionEntry& entry : kOptions) {
        if ((entry.commands & command) && (arg == entry.name || (entry.alias && arg == entry.alias)))
            return &entry;
    }
    return nullptr;
}

bool ReadArgument(const OptionEntry& entry, const std::string& arg, const std::string& text, double* number,
                  std::string* message) {
    char* end = nullptr;
    errno = 0;
    switch (entry.kind) {
    case Argument::Text:
        return true;
    case Argument::Number: {
        long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || errno != 0 || v < entry.min || v > entry.max) {
            *message = "option " + arg + " needs a whole number from " + std::to_string(entry.min) + " to " +
                       std::to_string(entry.max) + ", not '" + text + "'.";
            return false;
        }
        *number = static_cast<double>(v);
        return true;
    }
    case Argument::Seconds: {
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != 0 || !(v >= 0) || v > 1e6) {
            *message = arg + " takes seconds, not '" + text + "'.";
            return false;
        }
        *number = v;
        return true;
    }
    }
    return false;
}

std::string OptionLines(unsigned command) {
    std::string out;
    for (const OptionEntry& entry : kOptions) {
        if (entry.commands != command)
            continue;
        std::string left = std::string("    ") + (entry.alias ? std::string(entry.alias) + ", " : "") +
                           entry.name + " " + entry.argument;
        left.append(left.size() < 42 ? 42 - left.size() : 2, ' ');
        std::string help = entry.help;
        if (entry.kind == Argument::Number && (entry.min != 0 || entry.max != kMaxLong))
            help += " (" + std::to_string(entry.min) + " to " + std::to_string(entry.max) + ")";
        out += left + help + "\n";
    }
    return out;
}

} // namespace

bool ParseOptions(int argc, char** argv, bool slideshow, Options* o, std::string* message) {
    const unsigned command = slideshow ? kSlideshow : kConvert;
    o->progress = isatty(STDERR_FILENO) ? ProgressMode::Bar : ProgressMode::Lines;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (const OptionEntry* entry = FindOption(arg, command)) {
            if (i + 1 >= argc) {
                *message = "option " + arg + " needs a value.";
                return false;
            }
            const std::string text = argv[++i];
            double number = 0;
            if (!ReadArgument(*entry, arg, text, &number, message) ||
                !entry->apply(*o, text, number, message))
                return false;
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

std::string UsageText() {
    return "usage:\n"
           "  vidmorph convert -o OUT [options] INPUT...\n"
           "  vidmorph slideshow -o OUT --picture FILE[:SECONDS]... [--sound WAV]... [options]\n"
           "  vidmorph profiles\n"
           "  vidmorph probe FILE...\n"
           "  vidmorph reg import FILE | vidmorph reg export FILE [KEY]\n"
           "options of convert and slideshow:\n" +
           OptionLines(kBoth) + "options of convert only:\n" + OptionLines(kConvert) +
           "options of slideshow only:\n" + OptionLines(kSlideshow) +
           "exit status: 0 written, 1 failed, 2 usage error, 128 + N stopped by signal N\n";
}

} // namespace cli
