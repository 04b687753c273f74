/*
 * Chooses and holds the one backend of the process. ActiveBackend creates it on first use from the
 * environment, and any failure to get the windowed one falls back to the headless one, so callers
 * receive a usable reference. SetBackend swaps the pointer under the same lock. The headless
 * metrics are plain arithmetic and need no font or display.
 */
#include "mfc/backend.h"

#include "mfc/CString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>

namespace mfc {
namespace {

std::mutex g_backendLock;
// Owned here although it is a raw pointer; SetBackend hands that ownership to its caller.
Backend* g_backend = nullptr;

// The windowed backend module's entry point: a new backend, or null when no display can be opened.
using CreateBackendFunction = Backend* (*)();
constexpr const char* kGtkModule = "libplatform_mfc_gtk.so";
// dlsym looks for exactly this name, so the module must export it without C++ name mangling.
constexpr const char* kGtkEntry = "VmMfcCreateGtkBackend";

// Loads the windowed backend from the folder of this library (build tree and installed tree alike),
// else through the loader's search path.
Backend* LoadGtkBackend() {
    if (const char* display = std::getenv("DISPLAY"); !display || !*display) {
        std::fprintf(stderr, "VIDMORPH_UI=gtk: no DISPLAY; using headless\n");
        return nullptr;
    }
    std::string path = kGtkModule;
    Dl_info self{};
    // Asks the loader which file holds this very function. If that is /opt/app/lib/libx.so, the
    // module is sought as /opt/app/lib/libplatform_mfc_gtk.so.
    if (dladdr(reinterpret_cast<void*>(&LoadGtkBackend), &self) && self.dli_fname) {
        std::string library = self.dli_fname;
        if (size_t slash = library.rfind('/'); slash != std::string::npos)
            path = library.substr(0, slash + 1) + kGtkModule;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module && path != kGtkModule)
        module = dlopen(kGtkModule, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "VIDMORPH_UI=gtk: %s; using headless\n", dlerror());
        return nullptr;
    }
    auto create = reinterpret_cast<CreateBackendFunction>(dlsym(module, kGtkEntry));
    Backend* backend = create ? create() : nullptr;
    if (!backend)
        std::fprintf(stderr, "VIDMORPH_UI=gtk: the display cannot be used; using headless\n");
    // The module stays loaded: its backend (and the toolkit) live until the process ends.
    return backend;
}

// Runs with g_backendLock held, so the module's entry point must not call ActiveBackend. An unset,
// empty or "headless" name gives the headless backend without a note.
Backend* MakeDefault() {
    const char* name = std::getenv("VIDMORPH_UI");
    if (name && std::strcmp(name, "gtk") == 0) {
        if (Backend* backend = LoadGtkBackend())
            return backend;
    } else if (name && *name && std::strcmp(name, "headless") != 0) {
        std::fprintf(stderr, "VIDMORPH_UI=%s: no such window backend here; using headless\n", name);
    }
    return new HeadlessBackend;
}

} // namespace

SIZE HeadlessBackend::DialogBaseUnits(const std::string&, int pointSize) {
    if (pointSize <= 0)
        pointSize = 9;
    // Points to pixels at 96 per inch, rounded up: 9 points give (864 + 71) / 72 = 12, and 8
    // points give 11 where the exact value is 10.67.
    LONG height = (pointSize * 96 + 71) / 72;
    return SIZE{height / 2, height};
}

SIZE HeadlessBackend::TextExtent(const std::string& faceName, int pointSize, const std::string& text) {
    SIZE unit = DialogBaseUnits(faceName, pointSize);
    LONG width = 0;
    // Steps by whole characters so that a double-byte one counts once, as two cells. At 9 points a
    // cell is 6 by 12, so two single-byte characters and one double-byte one measure 24 by 12.
    for (size_t i = 0; i < text.size();) {
        int len = CharLength(text.c_str() + i);
        width += len > 1 ? unit.cx * 2 : unit.cx;
        i += static_cast<size_t>(len);
    }
    return SIZE{width, unit.cy};
}

void HeadlessBackend::WaitForInput(DWORD milliseconds) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT);
}

Backend& ActiveBackend() {
    std::lock_guard<std::mutex> guard(g_backendLock);
    if (!g_backend)
        g_backend = MakeDefault();
    return *g_backend;
}

// The result is null if no backend existed yet. Passing null makes the next ActiveBackend call
// choose the default again. References obtained earlier belong to the returned object and die with
// it.
std::unique_ptr<Backend> SetBackend(std::unique_ptr<Backend> backend) {
    std::lock_guard<std::mutex> guard(g_backendLock);
    std::unique_ptr<Backend> old(g_backend);
    g_backend = backend.release();
    return old;
}

} // namespace mfc
