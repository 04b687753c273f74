// The options of `vidmorph convert` and `vidmorph slideshow`, kept in one table from which both the
// parser and the usage text are made.
#pragma once

#include "Progress.h"

#include <string>
#include <utility>
#include <vector>

namespace cli {

struct Options {
    std::string output;
    std::string profile;
    int level = 1; // HIGH 0, NORMAL 1, LOW 2
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, double>> pictures;
    std::vector<std::string> sounds;
    ProgressMode progress = ProgressMode::Lines; // set from the terminal by ParseOptions
    double start = 0, end = 0;
    // Explicit settings; empty or -1 = from the profile.
    std::string vcodec, size, acodec;
    long fps = -1, vbitrate = -1, qualityValue = -1, keyint = -1, rate = -1, channels = -1, abitrate = -1;
    bool explicitSettings = false;
};

// Parses the arguments after the command. False with a message on a usage error. "--" ends the
// options: every argument after it is an input, even one starting with "-".
bool ParseOptions(int argc, char** argv, bool slideshow, Options* o, std::string* message);

// Whether -h or --help comes before any "--" among the arguments after a command.
bool WantsHelp(int argc, char** argv);
// Whether `name` is one of the program's commands.
bool IsCommand(const std::string& name);

// The help texts and the manual page, all made from the one table of commands and options:
// the whole usage text, one command's help (empty for an unknown command) and vidmorph.1 in roff.
std::string UsageText();
std::string CommandUsage(const std::string& command);
std::string ManPage();

} // namespace cli
