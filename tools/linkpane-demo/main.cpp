// linkpane-demo: shows the URL dialog with two texts given on the command line.
//
//   linkpane-demo "text 1" "text 2"
//
// The texts are UTF-8 and reach the dialog in the active code page. With the headless window backend
// the dialogs are driven by the script in VIDMORPH_UI_SCRIPT (see the framework's automation); when
// none is set, the steps are read from standard input, one per line, and each window is described
// first. With VIDMORPH_UI=gtk the dialogs are real windows for a person (a script still drives them
// when one is set). Example of an unattended run:
//
//   VIDMORPH_UI_SCRIPT='window TEST; click 1; expect 7000 "text 1"; click 1' linkpane-demo "text 1" "text 2"
//
// Exit status: 0 when the dialog ended with OK, 1 when it was closed otherwise, 2 on a usage error,
// 3 when a script step failed.
#include "Linkpane.h"

#include "mfc/automation.h"
#include "mfc/backend.h"
#include "win32/codepage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: %s TEXT1 TEXT2\n", argc > 0 ? argv[0] : "linkpane-demo");
        return 2;
    }
    const char* script = std::getenv("VIDMORPH_UI_SCRIPT");
    // Headless, the steps come from standard input; real windows (VIDMORPH_UI=gtk) take a person's.
    if ((!script || !*script) && std::string(mfc::ActiveBackend().Name()) == "headless")
        mfc::automation::SetScript("-");
    const std::string text1 = win32::Utf8ToAnsi(argv[1]);
    const std::string text2 = win32::Utf8ToAnsi(argv[2]);
    const int result = DoModalURL(0, text1.c_str(), 0, text2.c_str());
    if (mfc::automation::ScriptFailed() && result != 1) {
        std::fprintf(stderr, "linkpane-demo: the dialog did not end with OK\n");
        return result == 2 ? 1 : 3;
    }
    std::printf("%s\n", result == 1 ? "OK" : result == 2 ? "closed" : "failed");
    return result == 1 ? 0 : result == 2 ? 1 : 3;
}
