// Backends show the framework's windows. The window objects keep all state; a backend is told when a
// window is made, changed, shown or destroyed (always on the window's owner thread), measures text
// for dialog units, and does the modal loop's waiting so that it can run its own event handling in
// between. The headless backend (the default) shows nothing; a windowed backend draws real windows.
//
// The backend is chosen once per process from VIDMORPH_UI, or set by a program first: "headless" (the
// default) is built in; "gtk" loads the windowed backend module (libplatform_mfc_gtk.so, looked for
// next to this library) and needs a display (DISPLAY). When the module is missing, the display
// cannot be opened or the name is unknown, the headless backend is used with a note on standard error.
#pragma once

#include "mfc/winobject.h"

namespace mfc {

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;
    virtual void Created(WindowObject& window) = 0;
    virtual void Changed(WindowObject& window) = 0;
    virtual void Destroyed(WindowObject& window) = 0;
    // Pixel size of the average character (width) and of a line (height) of a dialog font: four
    // horizontal and eight vertical dialog units.
    virtual SIZE DialogBaseUnits(const std::string& faceName, int pointSize) = 0;
    // Text extent in pixels of a text in the active code page.
    virtual SIZE TextExtent(const std::string& faceName, int pointSize, const std::string& text) = 0;
    // Waits until the calling thread's queue has input or `milliseconds` pass.
    virtual void WaitForInput(DWORD milliseconds) = 0;
};

// The headless backend: fixed font metrics (a character cell of half the line height, double width
// for double-byte characters), no drawing.
class HeadlessBackend : public Backend {
public:
    const char* Name() const override { return "headless"; }
    void Created(WindowObject&) override {}
    void Changed(WindowObject&) override {}
    void Destroyed(WindowObject&) override {}
    SIZE DialogBaseUnits(const std::string& faceName, int pointSize) override;
    SIZE TextExtent(const std::string& faceName, int pointSize, const std::string& text) override;
    void WaitForInput(DWORD milliseconds) override;
};

Backend& ActiveBackend();
// Replaces the backend; only before the first window is made. The old one is returned to the caller.
std::unique_ptr<Backend> SetBackend(std::unique_ptr<Backend> backend);

} // namespace mfc
