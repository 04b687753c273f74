// vidmorph: converts media files into Windows Media and SD-Video files through the conversion engine,
// calling it exactly as a host does (Create or CreateWithAudio, SetCallback, Start, Stop, Delete).
//
//   vidmorph convert -o OUT [options] INPUT...
//   vidmorph slideshow -o OUT --picture FILE[:SECONDS]... [--sound WAV]... [options]
//   vidmorph profiles [--names]
//   vidmorph probe [--] FILE...
//   vidmorph reg import|export FILE [KEY]
//   vidmorph --version | --help | --help-man (the manual page) | COMMAND --help
//
// The files: Options (the option table, parser and usage), ProfileChoice (which settings a run uses),
// Convert (the run loop), Paths (names, output checks, the temporary output), Progress (what is shown),
// Signals, Inspect (profiles, probe), RegCommand, Version, Messages (the engine's codes in words).
#include "Commands.h"
#include "Options.h"
#include "Progress.h"
#include "Signals.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(cli::UsageText().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? cli::kExitUsage : 0;
    }
    const std::string command = argv[1];
    if (command == "--version")
        return cli::CommandVersion();
    if (command == "--help-man") {
        std::fputs(cli::ManPage().c_str(), stdout);
        return 0;
    }
    if (!cli::IsCommand(command)) {
        cli::Fail("unknown command '" + command + "' ('vidmorph --help' lists the commands).");
        return cli::kExitUsage;
    }
    if (cli::WantsHelp(argc - 2, argv + 2)) {
        std::fputs(cli::CommandUsage(command).c_str(), stdout);
        return 0;
    }
    cli::InstallSignalHandlers();
    if (command == "convert")
        return cli::CommandConvert(argc - 2, argv + 2, false);
    if (command == "slideshow")
        return cli::CommandConvert(argc - 2, argv + 2, true);
    if (command == "profiles")
        return cli::CommandProfiles(argc - 2, argv + 2);
    if (command == "probe")
        return cli::CommandProbe(argc - 2, argv + 2);
    return cli::CommandReg(argc - 2, argv + 2);
}
