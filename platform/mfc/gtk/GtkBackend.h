// The windowed backend on GTK 3: each framework dialog and message box becomes a top-level window of
// the template's size (dialog units converted with the template font's real metrics), its controls
// toolkit widgets placed where the template puts them, drawn in the template's font (Japanese faces
// in a CJK font). The window objects keep all state: the widgets show it, and what a person does in
// them reaches the framework as the same actions the automation uses (posted to the window's queue,
// so message-map handlers run in the modal loop as they do headless).
//
// The toolkit belongs to the thread that makes the first window; windows of other threads stay
// headless.
// The modal loop waits in the toolkit's loop, which also wakes on the thread's message queue.
#pragma once

#include "mfc/backend.h"

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace mfc::gtk {

class GtkBackend : public Backend {
public:
    GtkBackend();
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    // Opens the display and sets the toolkit up on the calling thread; false when it cannot.
    bool Start();

    const char* Name() const override { return "gtk"; }
    void Created(WindowObject& window) override;
    void Changed(WindowObject& window) override;
    void Destroyed(WindowObject& window) override;
    SIZE DialogBaseUnits(const std::string& faceName, int pointSize) override;
    SIZE TextExtent(const std::string& faceName, int pointSize, const std::string& text) override;
    void WaitForInput(DWORD milliseconds) override;

    struct Item; // one shown window: its widgets (toolkit thread only)

private:
    bool OnGuiThread() const;
    void Refresh(HWND hwnd);
    void RefreshDialog(Item& item, const WindowState& s);
    void RefreshControl(Item& item, const WindowState& s);
    void CreateControl(const WindowState& s);
    static gboolean RefreshLater(gpointer data);
    PangoFontDescription* FontFor(const std::string& faceName, int pointSize) const;

    std::atomic<DWORD> m_guiThread{0}; // 0 until the first window is made
    std::map<HWND, std::unique_ptr<Item>> m_items;
    GtkCssProvider* m_css = nullptr;
    std::mutex m_measureLock; // guards m_measure: text is measured on any thread
    PangoFontMap* m_fontMap = nullptr;
    PangoContext* m_measure = nullptr;
};

// The font family list for a dialog font: Japanese faces map to the CJK font, others to the
// default sans-serif face with the CJK font behind it for Japanese text.
std::string FontFamilies(const std::string& faceNameUtf8);

} // namespace mfc::gtk
