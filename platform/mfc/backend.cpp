#include "mfc/backend.h"

#include "mfc/CString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mfc {
namespace {

std::mutex g_backendLock;
Backend* g_backend = nullptr;

Backend* MakeDefault() {
    const char* name = std::getenv("VIDMORPH_UI");
    if (name && *name && std::strcmp(name, "headless") != 0)
        std::fprintf(stderr, "VIDMORPH_UI=%s: no such window backend here; using headless\n", name);
    return new HeadlessBackend;
}

} // namespace

SIZE HeadlessBackend::DialogBaseUnits(const std::string&, int pointSize) {
    if (pointSize <= 0)
        pointSize = 9;
    LONG height = (pointSize * 96 + 71) / 72;
    return SIZE{height / 2, height};
}

SIZE HeadlessBackend::TextExtent(const std::string& faceName, int pointSize, const std::string& text) {
    SIZE unit = DialogBaseUnits(faceName, pointSize);
    LONG width = 0;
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

std::unique_ptr<Backend> SetBackend(std::unique_ptr<Backend> backend) {
    std::lock_guard<std::mutex> guard(g_backendLock);
    std::unique_ptr<Backend> old(g_backend);
    g_backend = backend.release();
    return old;
}

} // namespace mfc
