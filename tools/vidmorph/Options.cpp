/*
 * Reads the command line and writes the help from two static tables, one of options and one of
 * commands. ParseOptions looks each argument up among the options its command takes, has
 * ReadArgument test and convert the value, then lets the entry's own apply function store it in
 * Options; conditions that span several options are tested once the loop is done. UsageText,
 * CommandUsage and ManPage walk the same tables, so a new table row reaches the parser and the
 * help together. Plain help goes through Pad and Wrap, the manual page through Roff.
 */
#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace cli {

namespace {

// These are bits, so one entry can belong to both commands: kBoth & kConvert is 3 & 1 = 1, which
// FindOption takes as a match. The help compares the whole mask instead, which keeps an option
// under a single heading.
enum Commands : unsigned { kConvert = 1, kSlideshow = 2, kBoth = 3 };

// How an option's argument is read before the option's own step stores it.
enum class Argument { Text, Number, Seconds };

// One row of the option table. Each option takes exactly one argument, since ParseOptions consumes
// the next word for whatever entry it finds; a switch without a value would need a change there.
struct OptionEntry {
    const char* name;
    const char* alias; // another spelling, or null
    const char* argument;
    const char* help;
    unsigned commands;
    Argument kind;
    // Both ends are included. ReadArgument looks at them for a Number alone, so Text and Seconds
    // rows carry 0, 0.
    long min, max; // the range of a Number
    // Stores the value; false with a message when the value is not one the option takes.
    bool (*apply)(Options& o, const std::string& text, double number, std::string* message);
};

// Finds text among the words and gives its position, counted from 0. The comparison is exact and
// case counts, so "High" is not "high". When nothing matches, *index keeps its old value.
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

// The upper end for numbers with no narrower limit of their own. OptionHelp recognises the pair 0
// and kMaxLong and then prints no range.
const long kMaxLong = 0x7FFFFFFF;

// The order here is the order in the help. An option given twice overwrites its earlier value,
// except --picture and --sound, which append. Rows that set explicitSettings are those whose field
// otherwise stays empty or -1, so one such option is enough to mark that the profile is not used
// as it stands.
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
         // The order of the words is the numbering of Options::level: high gives 0, normal 1, low
         // 2. Reordering them would silently select another level.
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
         // Runs parallel to the word list above, so both must be changed together. Index 0 is
         // "auto", settled here by whether standard error is a terminal: "lines" gives i = 2 and
         // thus ProgressMode::Lines.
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
         // The last colon is the one that counts, because a file name may hold colons itself.
         // "a.png:3" is a.png for 3 s, while a file really named "a.png:3" can be given as
         // "a.png:3:5".
         size_t colon = t.rfind(':');
         if (colon != std::string::npos) {
             const std::string tail = t.substr(colon + 1);
             char* end = nullptr;
             double v = std::strtod(tail.c_str(), &end);
             // Only a tail that is a number from 0 to 1e6 in full is taken as a duration.
             // Otherwise the colon belongs to the name and the 5 s stay: "a:b.png", "a.png:" and
             // "a.png:-1" are each a whole file name. A NaN fails the comparisons and ends up the
             // same way.
             if (!tail.empty() && *end == 0 && v >= 0 && v <= 1e6) {
                 // Zero passes the test above on purpose of this message: "a.png:0" is a usage
                 // error rather than a file name.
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
         // The length is counted in bytes and is the only thing tested here; the code is stored
         // with its case as typed.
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
         // Kept as the typed text; the width and height are not taken apart here.
         o.size = t;
         o.explicitSettings = true;
         return true;
     }},
    {"--fps", nullptr, "N", "frames per second", kBoth, Argument::Number, 1, 30,
     [](Options& o, const std::string&, double v, std::string*) {
         // The cast loses nothing: ReadArgument read a whole number within the row's range, and a
         // double holds integers of that size exactly.
         o.fps = static_cast<long>(v);
         o.explicitSettings = true;
         return true;
     }},
    {"--vbitrate", nullptr, "N", "video bits per second", kBoth, Argument::Number, 0, kMaxLong,
     [](Options& o, const std::string&, double v, std::string*) {
         // Zero is within the range and is stored as a given value, distinct from the -1 that
         // stands for the profile's setting.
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

// An option of the other command is not found, so "convert --picture x" ends as an unknown option:
// its mask 2 & 1 is 0. Names must match in full; there are no abbreviations and no "--fps=25"
// form.
const OptionEntry* FindOption(const std::string& arg, unsigned command) {
    for (const OptionEntry& entry : kOptions) {
        if ((entry.commands & command) && (arg == entry.name || (entry.alias && arg == entry.alias)))
            return &entry;
    }
    return nullptr;
}

// Tests the text according to the entry's kind and fills *number for the two numeric kinds. For
// Text nothing is tested and *number keeps the caller's 0. The name in the messages is arg, the
// spelling the person used, so -o is reported as -o.
bool ReadArgument(const OptionEntry& entry, const std::string& arg, const std::string& text, double* number,
                  std::string* message) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    switch (entry.kind) {
    case Argument::Text:
        return true;
    case Argument::Number: {
        long v = std::strtol(text.c_str(), &end, 10);
        // An empty text needs its own test, because strtol stops at once on the terminating null
        // and *end != 0 would not notice. For --fps, "25" passes, "25x" stops at the x, and "31"
        // is over the row's maximum of 30.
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
        // Written as !(v >= 0) rather than v < 0 so that "nan", which strtod accepts, is refused
        // too; "inf" falls to the upper limit. Fractions and exponents are fine: "1.5" and "1e3"
        // both pass.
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

// The commands, in the order the help shows them. `options` names which entries of kOptions the
// command takes; `own` holds the command's other options as "OPTION\tHELP" lines.
struct CommandEntry {
    const char* name;
    const char* synopsis; // after "vidmorph "
    const char* summary;
    unsigned options;
    const char* own;
    const char* exitStatus; // "CODE\tMEANING" lines
};

// The loops that print these lines cut each one at its tab and its newline, so a new line needs
// both, the last one included.
const char kConvertExit[] =
    "0\tthe output was written whole and is in place\n"
    "1\tthe conversion failed; the output path is as it was\n"
    "2\ta wrong command line (unknown option, bad value, forbidden output name or extension)\n"
    "128+N\tstopped by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 141 output closed)\n";

// A command with options 0 takes nothing from kOptions, and its help then shows only its own
// lines. Adding a row makes the name known to IsCommand and puts it in the help texts, but does
// not run anything.
const CommandEntry kCommands[] = {
    {"convert", "convert -o OUT [options] [--] INPUT...",
     "Joins the inputs (AVI movies, still pictures and the kinds the engine converts) into one Windows "
     "Media or SD-Video file.",
     kConvert, nullptr, kConvertExit},
    {"slideshow", "slideshow -o OUT --picture FILE[:SECONDS]... [--sound WAV]... [options]",
     "Shows each picture for its seconds over the WAV files, which repeat to the end of the pictures.",
     kSlideshow, nullptr, kConvertExit},
    {"profiles", "profiles [--names]",
     "Lists the compression profiles with their HIGH, NORMAL and LOW levels and the defaults per source "
     "kind.",
     0, "--names\tonly the profiles' names, one a line (for scripts and completion)\n",
     "0\tthe profiles were listed\n1\tno profile is installed, or the registry cannot be read\n"
     "2\ta wrong command line\n"},
    {"probe", "probe [--] FILE...",
     "Tells each file's kind, whether the engine accepts it (a conversion is created and deleted, never "
     "started) and its length, and its streams. A file that is missing, unreadable or refused by the "
     "engine also gets one line on standard error.",
     0, nullptr,
     "0\tevery file can be read and the engine accepts it (WAV files: as slideshow sound)\n"
     "1\tat least one file is missing, cannot be read or is refused by the engine\n"
     "2\ta wrong command line\n"},
    {"reg", "reg import FILE | reg export FILE [KEY]",
     "Merges a .reg file into the prefix's registry, or writes a key (default "
     "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane) to one.",
     0, nullptr,
     "0\tdone\n1\tthe file or the registry could not be read or written\n2\ta wrong command line\n"},
};

const CommandEntry* FindCommand(const std::string& name) {
    for (const CommandEntry& c : kCommands) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

// Fills up to the width with spaces so that the help column lines up. A text that already reaches
// the width gets two spaces instead, which keeps it apart from what follows. "    --progress
// auto|bar|lines|json|none" has 39 characters, so a width of 42 adds 3.
std::string Pad(std::string left, size_t width) {
    left.append(left.size() < width ? width - left.size() : 2, ' ');
    return left;
}

// Text broken into lines of at most `width` characters at spaces.
std::string Wrap(const std::string& text, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t space = text.find(' ', start);
        const std::string word =
            text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        // The 1 is the space that would join the word to the line. With width 10, "aaa bbbb cc"
        // keeps "aaa bbbb" (3 + 1 + 4 = 8) and moves "cc" down, as 8 + 1 + 2 = 11. A word longer
        // than the width is not split; it gets a line of its own.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = space == std::string::npos ? text.size() : space + 1;
    }
    // The last line is still pending when the loop ends. Since it is added with its newline in any
    // case, an empty text yields one empty line.
    return out + line + "\n";
}

std::string OptionHelp(const OptionEntry& entry) {
    std::string help = entry.help;
    // The range comes from the same fields the parser checks, so --fps shows "(1 to 30)" without
    // saying so in its help text. --quality-value shows "(0 to 100)", as only one end equals the
    // open pair.
    if (entry.kind == Argument::Number && (entry.min != 0 || entry.max != kMaxLong))
        help += " (" + std::to_string(entry.min) + " to " + std::to_string(entry.max) + ")";
    return help;
}

// Calls visit(option text, help) for each option of the table whose commands are exactly `mask`,
// then for each "OPTION\tHELP" line of `own`.
template <typename Visit> void ForEachOption(unsigned mask, const char* own, Visit visit) {
    for (const OptionEntry& entry : kOptions) {
        // Equality, not a bit test: with & the options of both commands would turn up again under
        // each command's own heading. A mask of 0 skips the table, which is how callers ask for
        // the `own` lines alone.
        if (mask != 0 && entry.commands == mask)
            visit(std::string(entry.alias ? std::string(entry.alias) + ", " : "") + entry.name + " " +
                      entry.argument,
                  OptionHelp(entry));
    }
    for (const char* line = own; line && *line;) {
        const char* tab = std::strchr(line, '\t');
        const char* end = std::strchr(line, '\n');
        // Without a tab before the newline, the tab found belongs to a later line and the cut
        // would run across two. The walk stops there, dropping the rest.
        if (!tab || !end || tab > end)
            break;
        visit(std::string(line, tab), std::string(tab + 1, end));
        line = end + 1;
    }
}

// The plain-text form of ForEachOption: four spaces of indent, the option padded to column 42,
// then its help. These lines are not wrapped.
std::string OptionLines(unsigned mask, const char* own = nullptr) {
    std::string out;
    ForEachOption(mask, own, [&](const std::string& o, const std::string& help) {
        out += Pad("    " + o, 42) + help + "\n";
    });
    return out;
}

// Text for roff: backslashes and hyphens escaped, a leading dot or quote made harmless.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // roff reads a line that starts with a dot or a single quote as a request and would swallow
    // it. \& prints nothing but takes the first place. Only the start of the text is tested, so
    // the text must be a single line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

// Turns "TAB-separated" lines into tagged paragraphs: .TP takes the next line as the tag, here in
// bold, and the line after it as the indented body. It stops at a malformed line just as
// ForEachOption does.
void RoffTable(std::string& out, const char* lines) {
    for (const char* line = lines; line && *line;) {
        const char* tab = std::strchr(line, '\t');
        const char* end = std::strchr(line, '\n');
        if (!tab || !end || tab > end)
            break;
        out += ".TP\n.B " + Roff(std::string(line, tab)) + "\n" + Roff(std::string(tab + 1, end)) + "\n";
        line = end + 1;
    }
}

} // namespace

// Stops at "--", since what follows are file names and one of them may be called -h. The words are
// looked at without regard to which option they might be a value of.
bool WantsHelp(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
            return true;
    }
    return false;
}

bool IsCommand(const std::string& name) {
    return FindCommand(name) != nullptr;
}

// The caller's Options must be fresh, because inputs, pictures and sounds are appended to. On
// failure it stays partly filled and only *message is meaningful.
bool ParseOptions(int argc, char** argv, bool slideshow, Options* o, std::string* message) {
    const unsigned command = slideshow ? kSlideshow : kConvert;
    // The default equals what "--progress auto" stores; a --progress option met in the loop
    // replaces it.
    o->progress = isatty(STDERR_FILENO) ? ProgressMode::Bar : ProgressMode::Lines;
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" the table is no longer asked, so even "-o" is then a plain argument.
        const OptionEntry* entry = optionsEnded ? nullptr : FindOption(arg, command);
        if (entry) {
            if (i + 1 >= argc) {
                *message = "option " + arg + " needs a value.";
                return false;
            }
            // The next word is the value whatever it looks like: "-o -x.wmv" writes to -x.wmv, and
            // a "--" in this place is a value and does not end the options.
            const std::string text = argv[++i];
            double number = 0;
            // The order matters: apply runs only on a value ReadArgument has accepted. Whichever
            // of the two fails has already written the message.
            if (!ReadArgument(*entry, arg, text, &number, message) ||
                !entry->apply(*o, text, number, message))
                return false;
        } else if (!optionsEnded && arg == "--") {
            // Only the first "--" is a marker; a second one is taken as a file name.
            optionsEnded = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            *message = "unknown option " + arg + " (a file whose name starts with '-' goes after '--').";
            // A lone "-" does not get here, because of the length test; it goes on to the branches
            // for plain arguments.
            return false;
        } else if (slideshow) {
            *message = "a slideshow takes its files with --picture and --sound, not '" + arg + "'.";
            return false;
        } else {
            o->inputs.push_back(arg);
        }
    }
    // These tests wait for the end of the loop because options may come in any order, and --end
    // may precede --start.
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
    // An end of 0 is the default and means none was given, so "--start 10" alone passes. With
    // --start 10, an --end of 10 is refused because nothing would be left between them.
    if (o->end > 0 && o->end <= o->start) {
        *message = "--end must lie after --start.";
        return false;
    }
    return true;
}

// The three calls of OptionLines use the three masks, which splits the table without repeating or
// losing a row.
std::string UsageText() {
    std::string out = "usage:\n";
    for (const CommandEntry& c : kCommands)
        out += std::string("  vidmorph ") + c.synopsis + "\n";
    out += "  vidmorph --version | --help | --help-man\n"
           "  vidmorph COMMAND --help    (each command's options)\n"
           "options of convert and slideshow:\n" +
           OptionLines(kBoth) + "options of convert only:\n" + OptionLines(kConvert) +
           "options of slideshow only:\n" + OptionLines(kSlideshow) +
           "exit status: 0 written, 1 failed, 2 usage error, 128 + N stopped by signal N\n";
    return out;
}

std::string CommandUsage(const std::string& command) {
    const CommandEntry* c = FindCommand(command);
    if (!c)
        return {};
    std::string out =
        std::string("usage: vidmorph ") + c->synopsis + "\n" + Wrap(c->summary, 100) + "options:\n";
    // The shared options come first, then those of this command alone. For commands with no table
    // options this must be skipped, or the kBoth rows would be listed for them as well.
    if (c->options != 0)
        out += OptionLines(kBoth) + OptionLines(c->options);
    out += OptionLines(0, c->own) + Pad("    -h, --help", 42) + "this help\n";
    // Shown where plain file arguments are taken. A slideshow gets its files through options, so
    // "--" would be of no use there.
    if (c->options == kConvert || std::strcmp(c->name, "probe") == 0)
        out += Pad("    --", 42) + "ends the options (a file named -x.avi)\n";
    out += "exit status:\n";
    for (const char* line = c->exitStatus; *line;) {
        const char* tab = std::strchr(line, '\t');
        const char* end = std::strchr(line, '\n');
        // "    128+N" has 9 characters, so a width of 10 leaves one space before the meaning.
        out += Pad("    " + std::string(line, tab), 10) + std::string(tab + 1, end) + "\n";
        line = end + 1;
    }
    return out;
}

std::string ManPage() {
    // VM_VERSION stands between string literals and is joined to them at compile time, so it must
    // be a macro that expands to a string literal. Text written out in this function carries its
    // own roff escapes; text from the tables goes through Roff.
    std::string out = ".TH VIDMORPH 1 \"\" \"vidmorph " VM_VERSION "\" \"User Commands\"\n"
                      ".SH NAME\nvidmorph \\- converts media files into Windows Media and SD\\-Video files\n"
                      ".SH SYNOPSIS\n";
    for (const CommandEntry& c : kCommands)
        out += ".B vidmorph\n" + Roff(c.synopsis) + "\n.br\n";
    out += ".B vidmorph\n\\-\\-version | \\-\\-help | \\-\\-help\\-man\n"
           ".SH DESCRIPTION\n"
           "vidmorph drives the conversion engine exactly as a media host does. File names are "
           "ordinary paths in UTF\\-8; progress goes to standard error, failures are one line on standard "
           "error naming the file at fault. The output is written into a temporary file beside it and "
           "put in place only when the conversion succeeded.\n"
           ".SH COMMANDS\n";
    for (const CommandEntry& c : kCommands)
        out += ".TP\n.B " + Roff(c.name) + "\n" + Roff(c.summary) + "\n";
    // Writes the same rows as OptionLines, with the mask and `own` used alike, but as roff
    // paragraphs appended straight to out.
    auto options = [&out](unsigned mask, const char* own) {
        ForEachOption(mask, own, [&out](const std::string& o, const std::string& help) {
            out += ".TP\n.B " + Roff(o) + "\n" + Roff(help) + "\n";
        });
    };
    out += ".SH OPTIONS\n.SS Options of convert and slideshow\n";
    options(kBoth, nullptr);
    out += ".SS Options of convert only\n";
    options(kConvert, nullptr);
    out += ".SS Options of slideshow only\n";
    options(kSlideshow, nullptr);
    for (const CommandEntry& c : kCommands) {
        // Commands without options of their own get no heading, which would otherwise stand over
        // nothing.
        if (c.own) {
            out += ".SS Options of " + Roff(c.name) + "\n";
            options(0, c.own);
        }
    }
    out += ".SS Options of every command\n"
           ".TP\n.B \\-h, \\-\\-help\nthe command's options and exit status\n"
           ".TP\n.B \\-\\-\nends the options: every argument after it is a file, even one starting "
           "with \\-\n";
    out += ".SH EXIT STATUS\n";
    for (const CommandEntry& c : kCommands) {
        out += ".SS " + Roff(c.name) + "\n";
        RoffTable(out, c.exitStatus);
    }
    out += ".SH ENVIRONMENT\n"
           ".TP\n.B VIDMORPH_PREFIX\nthe platform prefix: drives, registry (system.reg) and temporary "
           "folder; default $XDG_DATA_HOME/vidmorph, else ~/.local/share/vidmorph\n"
           ".SH FILES\n"
           ".TP\n.I share/vidmorph/profiles.reg\nthe default compression profiles, imported into a "
           "prefix whose registry has none\n";
    return out;
}

} // namespace cli
