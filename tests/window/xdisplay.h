// Helpers of the windowed tests: the X display, real input through xdotool, screenshots through
// ImageMagick's import and a tolerant comparison of pictures.
#pragma once

#include "mfc/winobject.h"

#include <optional>
#include <string>

namespace vmtest::window {

// How long a test waits for a window to show (the sanitizer builds on a loaded machine are slow).
constexpr int kWait = 15000;

// Why the windowed tests cannot run here (no display, a tool missing), or "" when they can. Also
// selects the windowed backend for this process (before its first window).
std::string Unavailable();

// Runs a shell command; its standard output, or nullopt when it fails.
std::optional<std::string> Shell(const std::string& command);

// The X window of this process with the title (waits up to `milliseconds`); 0 when none shows.
unsigned long FindXWindow(const std::string& title, int milliseconds = kWait);

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> XGeometry(unsigned long window);

// Real input: a left click at a point of the window, a key (xdotool's key names) to the window.
bool ClickAt(unsigned long window, int x, int y);
bool PressKey(unsigned long window, const std::string& key);
// Types a text into the focused widget of the window.
bool TypeText(unsigned long window, const std::string& text);

// Saves a picture of the window as PNG, once it has been drawn.
bool Screenshot(unsigned long window, const std::string& pngPath);

// Compares a screenshot with a reference picture of the repository (data/<name>): same size and a
// mean difference per colour channel of at most `tolerance` (0..255): small shifts of glyph edges
// (font hinting) pass, a missing line of text (about 0.7 in a dialog) does not. With
// VM_UPDATE_REFERENCE_IMAGES=1 the screenshot becomes the reference. "" when they match, else what differs.
std::string CompareWithReference(const std::string& pngPath, const std::string& name, double tolerance = 0.5);

// The centre of a control in the dialog's client area, in pixels.
inline std::pair<int, int> Centre(const mfc::WindowState& control) {
    return {(control.pixelRect.left + control.pixelRect.right) / 2,
            (control.pixelRect.top + control.pixelRect.bottom) / 2};
}

} // namespace vmtest::window
