/*
 * Lets a test act on its own windows from outside, as a user would, by running xdotool and import
 * as shell commands. Unavailable comes first in a test, because it checks the tools and selects
 * the backend. FindXWindow then gives the X id that the input, geometry and screenshot helpers
 * take. They all go through Shell, whose nullopt they turn into their own failure value or, where
 * they poll, into another attempt. Screenshot leaves a PNG file that CompareWithReference reads
 * back, and both judge pictures by MeanDifference.
 */
#include "xdisplay.h"

#include "mfc/backend.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace vmtest::window {
namespace {

// Inside single quotes a shell treats only the quote itself specially. Each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A regular expression that matches the text exactly (xdotool matches titles as expressions).
std::string ExactPattern(const std::string& text) {
    // The anchors keep a longer title that merely contains the text from matching. For example,
    // a.b (c) becomes ^a\.b \(c\)$. Bytes of non-ASCII characters match nothing in the list and
    // pass unchanged.
    std::string out = "^";
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out + "$";
}

// A missing tool makes the command fail, so Shell gives nullopt and the comparison sees "". The
// name goes into the command unquoted and must be a plain word.
bool HasTool(const char* name) {
    return Shell(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes").value_or("") == "yes\n";
}

// The caller owns the returned picture and releases it with g_object_unref; nullptr means that it
// could not be read.
GdkPixbuf* Load(const std::string& path) {
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (error)
        g_error_free(error);
    return picture;
}

// Mean absolute difference per channel of two pictures of the same size (RGB, alpha ignored).
double MeanDifference(GdkPixbuf* a, GdkPixbuf* b) {
    // The size comes from the first picture only, so callers must have checked that both are
    // equal; a smaller second one would be read past its end.
    const int width = gdk_pixbuf_get_width(a), height = gdk_pixbuf_get_height(a);
    const int na = gdk_pixbuf_get_n_channels(a), nb = gdk_pixbuf_get_n_channels(b);
    const guchar* pa = gdk_pixbuf_read_pixels(a);
    const guchar* pb = gdk_pixbuf_read_pixels(b);
    // Rows may be padded and one picture may have an alpha channel, so each uses its own row
    // stride and channel count.
    const int sa = gdk_pixbuf_get_rowstride(a), sb = gdk_pixbuf_get_rowstride(b);
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c)
                sum += std::abs(pa[y * sa + x * na + c] - pb[y * sb + x * nb + c]);
        }
    }
    // Two pixels that differ by 12 in a single channel give 12 / (3 * 2) = 2. An empty picture
    // gives 0 instead of a division by zero.
    return width && height ? sum / (3.0 * width * height) : 0.0;
}

} // namespace

std::string Unavailable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "no X display (scripts/test.sh starts Xvfb for the windowed tests)";
    for (const char* tool : {"xdotool", "import"}) {
        if (!HasTool(tool))
            return std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
    }
    // Both variables must be set before ActiveBackend is called below, as the backend reads its
    // environment when it starts.
    setenv("VIDMORPH_UI", "gtk", 1);
    setenv("NO_AT_BRIDGE", "1", 1); // no accessibility bus in tests
    if (std::string(mfc::ActiveBackend().Name()) != "gtk")
        return "the windowed backend could not start on DISPLAY=" + std::string(display);
    return {};
}

std::optional<std::string> Shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // A command that exits with an error loses its output too, so callers never see partial
    // results.
    if (pclose(pipe) != 0)
        return std::nullopt;
    return out;
}

unsigned long FindXWindow(const std::string& title, int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const std::string command = "xdotool search --all --onlyvisible --pid " + std::to_string(getpid()) +
                                " --name " + Quoted(ExactPattern(title)) + " 2>/dev/null";
    // The search runs at least once, even with a wait of 0 milliseconds.
    do {
        // With several matches the number stops at the first line's end, so the first window
        // listed is taken.
        if (auto out = Shell(command); out && !out->empty())
            return std::strtoul(out->c_str(), nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return 0;
}

std::optional<Geometry> XGeometry(unsigned long window) {
    auto out = Shell("xdotool getwindowgeometry --shell " + std::to_string(window));
    if (!out)
        return std::nullopt;
    Geometry g;
    bool any = false;
    // Each key counts only at the start of a line. In "WINDOW=5\nX=10" the search finds the line
    // break at 8, the step past it gives 9, and the value is read from 11. A missing key fails the
    // whole call.
    for (const char* key : {"X=", "Y=", "WIDTH=", "HEIGHT="}) {
        size_t at = out->find(std::string("\n") + key);
        if (at == std::string::npos && out->rfind(key, 0) == 0)
            at = 0;
        else if (at != std::string::npos)
            ++at;
        if (at == std::string::npos)
            return std::nullopt;
        int value = std::atoi(out->c_str() + at + std::string(key).size());
        std::string k = key;
        (k == "X=" ? g.x : k == "Y=" ? g.y : k == "WIDTH=" ? g.width : g.height) = value;
        any = true;
    }
    return any ? std::optional<Geometry>(g) : std::nullopt;
}

// True means that xdotool ran without error, not that the control has reacted; callers poll the
// control's state for that.
bool ClickAt(unsigned long window, int x, int y) {
    const std::string id = std::to_string(window);
    // A synchronous move waits for the pointer to move: one already at the point (a button at the
    // same place in the previous dialog) would wait for xdotool's time-out, so leave the point first.
    return Shell("xdotool mousemove 0 0 mousemove --sync --window " + id + " " + std::to_string(x) + " " +
                 std::to_string(y) + " click 1")
        .has_value();
}

bool PressKey(unsigned long window, const std::string& key) {
    const std::string id = std::to_string(window);
    // The keys go to the focused window, so --sync waits until the focus has really moved before
    // the key is sent.
    return Shell("xdotool windowfocus --sync " + id + " key --clearmodifiers " + Quoted(key)).has_value();
}

bool TypeText(unsigned long window, const std::string& text) {
    const std::string id = std::to_string(window);
    return Shell("xdotool windowfocus --sync " + id + " type --delay 5 " + Quoted(text)).has_value();
}

bool Screenshot(unsigned long window, const std::string& pngPath) {
    // A window just mapped may not be drawn yet: wait until two pictures in a row are equal and not
    // all black.
    GdkPixbuf* previous = nullptr;
    bool drawn = false;
    // Up to 40 attempts with 100 ms before each: at least 4 seconds pass before it gives up.
    for (int attempt = 0; attempt < 40 && !drawn; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!Shell("import -window " + std::to_string(window) + " " + Quoted(pngPath) + " >/dev/null 2>&1"))
            continue;
        GdkPixbuf* shot = Load(pngPath);
        if (!shot)
            continue;
        GdkPixbuf* black = gdk_pixbuf_copy(shot);
        gdk_pixbuf_fill(black, 0x000000FF);
        // A mean below 10 still counts as blank, so a few bright pixels on black do not pass for a
        // drawn window.
        const bool blank = MeanDifference(shot, black) < 10.0;
        g_object_unref(black);
        // The sizes are compared first because MeanDifference requires equal ones. The first
        // picture has no predecessor, so success takes at least two.
        drawn = !blank && previous && gdk_pixbuf_get_width(previous) == gdk_pixbuf_get_width(shot) &&
                gdk_pixbuf_get_height(previous) == gdk_pixbuf_get_height(shot) &&
                MeanDifference(previous, shot) == 0.0;
        if (previous)
            g_object_unref(previous);
        // The reference moves to `previous`, which is released on the next round or after the
        // loop.
        previous = shot;
    }
    if (previous)
        g_object_unref(previous);
    return drawn;
}

std::string CompareWithReference(const std::string& pngPath, const std::string& name, double tolerance) {
    const std::string reference = std::string(VM_WINDOW_REFERENCE_DIR) + "/" + name;
    // In update mode nothing is compared: the screenshot overwrites the reference, and only a
    // failed copy is reported.
    if (const char* update = std::getenv("VM_UPDATE_REFERENCE_IMAGES"); update && *update == '1') {
        std::error_code ec;
        std::filesystem::copy_file(pngPath, reference, std::filesystem::copy_options::overwrite_existing, ec);
        return ec ? "cannot write " + reference : std::string();
    }
    GdkPixbuf* shot = Load(pngPath);
    GdkPixbuf* ref = Load(reference);
    std::string problem;
    if (!shot || !ref) {
        problem = std::string("cannot read ") + (!shot ? pngPath : reference);
    } else if (gdk_pixbuf_get_width(shot) != gdk_pixbuf_get_width(ref) ||
               gdk_pixbuf_get_height(shot) != gdk_pixbuf_get_height(ref)) {
        problem = "size " + std::to_string(gdk_pixbuf_get_width(shot)) + "x" +
                  std::to_string(gdk_pixbuf_get_height(shot)) + ", reference " +
                  std::to_string(gdk_pixbuf_get_width(ref)) + "x" +
                  std::to_string(gdk_pixbuf_get_height(ref));
    } else if (double d = MeanDifference(shot, ref); d > tolerance) {
        // Reached only for pictures of equal size. A difference exactly at the tolerance still
        // passes.
        problem = "mean difference " + std::to_string(d) + " per channel (at most " +
                  std::to_string(tolerance) + ")";
    }
    if (shot)
        g_object_unref(shot);
    if (ref)
        g_object_unref(ref);
    return problem;
}

} // namespace vmtest::window
