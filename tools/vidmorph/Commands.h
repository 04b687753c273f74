// The commands of the vidmorph program; each returns the program's exit status.
#pragma once

namespace cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A run ended by standard output going away (a closed pipe), as if SIGPIPE had ended it.
constexpr int kExitBrokenPipe = 128 + 13;

int CommandConvert(int argc, char** argv, bool slideshow);
int CommandProfiles(int argc, char** argv);
int CommandProbe(int argc, char** argv);
int CommandReg(int argc, char** argv);
int CommandVersion();

} // namespace cli
