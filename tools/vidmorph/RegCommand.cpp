// vidmorph reg: imports .reg files into the registry and exports keys from it.
#include "Commands.h"
#include "Profiles.h"
#include "Progress.h"

#include "win32/registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cli {

// Separates options from arguments, checks the form of the command, then imports or exports and
// returns the exit status. After the first loop argv[0] is the action and argv[1] the file.
int CommandReg(int argc, char** argvIn) {
    // "--" ends the options: a file named "-x.reg" goes after it. Nothing else may start with "-".
    std::vector<char*> args;
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        if (!optionsEnded && std::strcmp(argvIn[i], "--") == 0) {
            // Only the first "--" is dropped; a second one is an ordinary argument. A lone "-" is
            // accepted as an argument too.
            optionsEnded = true;
        } else if (!optionsEnded && argvIn[i][0] == '-' && argvIn[i][1] != 0) {
            Fail(std::string("unknown option ") + argvIn[i] +
                 " (a file whose name starts with '-' goes after '--').");
            return kExitUsage;
        } else {
            args.push_back(argvIn[i]);
        }
    }
    argc = static_cast<int>(args.size());
    char** argv = args.data();
    // The count is tested first because argv[0] does not exist when no arguments were left. Import
    // takes exactly a file, export a file and at most one key.
    if (argc < 2 || (std::strcmp(argv[0], "import") != 0 && std::strcmp(argv[0], "export") != 0) ||
        (std::strcmp(argv[0], "import") == 0 && argc != 2) || argc > 3) {
        Fail("usage: vidmorph reg import FILE | vidmorph reg export FILE [KEY]");
        return kExitUsage;
    }
    const std::string file = argv[1];
    std::string message;
    // Comes before both actions, so that a damaged registry is reported as such and not as a fault
    // of the named file.
    if (!RegistryReadable(&message)) {
        Fail(message);
        return kExitFailure;
    }
    if (std::strcmp(argv[0], "import") == 0) {
        LONG result = win32::RegImportFile(file);
        if (result == 2) {
            Fail(file + ": the file does not exist.");
            return kExitFailure;
        }
        // 1009 blames the file's content; other codes are reported as a failed write to the
        // registry, with their number.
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
    // The root's name is optional and matched with exact case: HKEY_LOCAL_MACHINE\SOFTWARE\Orvane
    // becomes SOFTWARE\Orvane. The messages below put it back.
    const std::string prefix = "HKEY_LOCAL_MACHINE\\";
    if (key.compare(0, prefix.size(), prefix) == 0)
        key = key.substr(prefix.size());
    LONG result = win32::RegExportFile(file, HKEY_LOCAL_MACHINE, key);
    // For an export 2 means a missing key, whereas for an import it means a missing file.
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

} // namespace cli
