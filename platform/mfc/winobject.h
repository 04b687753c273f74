// The framework's windows: a dialog, its controls and message boxes are win32::Window objects with
// their state (text, check, items, selection, range, position, enabled, visible) and the built-in
// behaviour of their class. A CWnd attached to a window receives its messages first (message map),
// and its default handling comes back here. State changes are reported to the active backend, which
// may show them; the headless backend shows nothing.
//
// Messages are handled on the window's owner thread; the state can be read from any thread.
#pragma once

#include "mfc/resources.h"
#include "mfc/winuser.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CWnd;

namespace mfc {

enum class WindowKind { Dialog, Button, Static, Edit, ListBox, ComboBox, ListView, Progress, Other };

// A copy of a window's state; texts in the active code page.
struct WindowState {
    HWND hwnd = nullptr;
    HWND parent = nullptr;
    WindowKind kind = WindowKind::Other;
    std::string className;
    int id = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::string text;
    bool enabled = true;
    bool visible = false;
    int check = 0;                  // buttons
    std::vector<std::string> items; // list box, combo box, list view (first column)
    int selection = -1;
    int rangeLow = 0, rangeHigh = 100, position = 0, step = 10; // progress bar
    RECT unitsRect{0, 0, 0, 0}; // dialog units (dialog: its size; control: position in the dialog)
    RECT pixelRect{0, 0, 0, 0}; // the same in pixels of the dialog's font
    std::string faceName;       // dialog font
    int pointSize = 0;
    bool messageBox = false; // a dialog made by MessageBoxA
    bool modal = false;      // a dialog whose modal loop runs
    int templateId = 0;      // dialog template number, 0 for message boxes
    std::vector<HWND> children;
};

const char* KindName(WindowKind kind);

class WindowObject : public win32::Window {
public:
    WindowObject(WindowKind kind, std::string className);
    ~WindowObject() override;

    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The class's own handling, used when no CWnd handles a message.
    LRESULT DefaultProc(UINT message, WPARAM wParam, LPARAM lParam);

    WindowState Snapshot() const;
    WindowKind Kind() const { return m_kind; }
    int Id() const;
    HWND Parent() const;
    DWORD Style() const;
    bool Enabled() const;
    bool Visible() const;
    std::vector<HWND> Children() const;

    // Owner thread only.
    CWnd* Attached() const { return m_wnd.load(); }
    void Attach(CWnd* wnd) { m_wnd.store(wnd); }
    // A CWnd that stands for the window when none is attached (CWnd::FromHandle); lives with it.
    CWnd* TemporaryWnd();

    void SetEnabled(bool enabled);
    void SetVisible(bool visible);
    void SetModal(bool modal);
    void SetStyle(DWORD style);

private:
    friend HWND CreateDialogWindow(const DialogTemplate&, HWND, CWnd*, bool, int);
    LRESULT ButtonProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT ListProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT ListViewProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT ProgressProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT AutomationAction(UINT message, WPARAM wParam, LPARAM lParam);
    void Notify(UINT code);
    void Changed();
    int InsertItem(int index, const char* text);

    const WindowKind m_kind;
    mutable std::mutex m_lock;
    WindowState m_state;
    std::vector<std::vector<std::string>> m_rows; // list view columns beyond the first
    std::atomic<CWnd*> m_wnd{nullptr};
    std::unique_ptr<CWnd> m_temporary; // guarded by m_lock
};

std::shared_ptr<WindowObject> WindowObjectFromHandle(HWND hwnd);

// Makes a dialog window from a template (texts converted to the active code page) with its
// controls; WM_CREATE reaches `wnd` (attached before). WM_INITDIALOG is the caller's. Null when the
// window cannot be made or WM_CREATE refuses.
HWND CreateDialogWindow(const DialogTemplate& dialog, HWND parent, CWnd* wnd, bool messageBox,
                        int templateId);

// Framework top-level windows (dialogs, message boxes) of every thread, oldest first.
std::vector<HWND> TopLevelWindows();

// Internal requests that carry out a user's action on the owner thread (automation): a click, a
// new text typed into an edit control, a selection made in a list.
constexpr UINT kActionClick = 0xC0F0;
constexpr UINT kActionSetText = 0xC0F1; // lParam: const char* in the active code page
constexpr UINT kActionSelect = 0xC0F2;  // wParam: item index
constexpr UINT kActionClose = 0xC0F3;
// EnableWindow and ShowWindow called from another thread, carried out on the owner thread.
constexpr UINT kInternalEnable = 0xC0F4;
constexpr UINT kInternalShow = 0xC0F5;

} // namespace mfc
