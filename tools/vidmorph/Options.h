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

// Parses the arguments after the command. False with a message on a usage error.
bool ParseOptions(int argc, char** argv, bool slideshow, Options* o, std::string* message);

// The whole usage text, the options' part made from the table.
std::string UsageText();

} // namespace cli
