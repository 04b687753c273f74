/*
 * Carries out Win32-style window calls on the framework's WindowObject instances. A handle is
 * resolved anew for a call, and the shared pointer kept in the function holds the object alive
 * until it returns. Text and check marks travel as messages through SendMessageA, so an attached
 * CWnd can answer them, while ids, rectangles, styles and flags are read from the object directly.
 * Enabling and showing must run on the window's owner thread, so a call from another thread is
 * sent there and waits for the answer.
 */
#include "mfc/winuser.h"

#include "mfc/winobject.h"

#include <algorithm>

using mfc::WindowObject;
using mfc::WindowObjectFromHandle;

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // A null text goes out as an empty string, so the receiver of WM_SETTEXT gets a readable
    // pointer from here.
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int bufferMax) {
    if (!buffer || bufferMax <= 0)
        return 0;
    // Terminated before the message goes out, so the caller reads an empty string even when
    // nothing gets written to the buffer.
    buffer[0] = '\0';
    return static_cast<int>(
        SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(bufferMax), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) {
    return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

HWND GetDlgItem(HWND dialog, int id) {
    auto d = WindowObjectFromHandle(dialog);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Looks through the dialog's direct children in order and the first match wins, so among
    // controls sharing an id only the first can be reached. A child may be gone by the time its
    // handle is resolved, hence the null test.
    for (HWND child : d->Children()) {
        auto c = WindowObjectFromHandle(child);
        if (c && c->Id() == id)
            return child;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
    auto w = WindowObjectFromHandle(hwnd);
    return w ? w->Id() : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SetWindowTextA(item, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int bufferMax) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) {
        // A missing control still leaves an empty string in a usable buffer, so the caller need
        // not test the result before reading it.
        if (buffer && bufferMax > 0)
            buffer[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(item, buffer, bufferMax));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND item = GetDlgItem(dialog, id);
    if (!item)
        return FALSE;
    SendMessageA(item, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND item = GetDlgItem(dialog, id);
    // A missing control yields 0, the same value as BST_UNCHECKED; call GetDlgItem first where the
    // difference matters.
    return item ? static_cast<UINT>(SendMessageA(item, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId) {
    auto d = WindowObjectFromHandle(dialog);
    if (!d)
        return FALSE;
    for (HWND child : d->Children()) {
        auto c = WindowObjectFromHandle(child);
        // Both ends of the range count. With 10, 12 and 11 as arguments, controls 10 and 12 are
        // cleared and 11 is checked; other ids are left alone. A checkId outside the range clears
        // the whole group.
        if (c && c->Id() >= firstId && c->Id() <= lastId)
            SendMessageA(child, BM_SETCHECK, c->Id() == checkId ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    return TRUE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    auto w = WindowObjectFromHandle(hwnd);
    if (!w)
        return FALSE;
    if (w->ThreadId() != GetCurrentThreadId()) // the owner thread changes its windows
        return static_cast<BOOL>(SendMessageA(hwnd, mfc::kInternalEnable, static_cast<WPARAM>(enable), 0));
    const bool wasDisabled = !w->Enabled();
    // Already in the requested state: no WM_ENABLE is sent. The result tells whether the window
    // was disabled before, not whether the call succeeded, so enabling an enabled window gives
    // FALSE.
    if (wasDisabled == !enable)
        return wasDisabled ? TRUE : FALSE;
    // Stored before WM_ENABLE is sent, so a handler that asks for the state sees the new one.
    w->SetEnabled(enable != FALSE);
    SendMessageA(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
    auto w = WindowObjectFromHandle(hwnd);
    return w && w->Enabled() ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command) {
    auto w = WindowObjectFromHandle(hwnd);
    if (!w)
        return FALSE;
    if (w->ThreadId() != GetCurrentThreadId())
        return static_cast<BOOL>(SendMessageA(hwnd, mfc::kInternalShow, static_cast<WPARAM>(command), 0));
    const bool was = w->Visible();
    // Commands other than SW_HIDE all count as showing; only a real change of visibility sends
    // WM_SHOWWINDOW.
    const bool show = command != SW_HIDE;
    if (was != show) {
        w->SetVisible(show);
        SendMessageA(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    }
    return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
    auto w = WindowObjectFromHandle(hwnd);
    return w && w->Visible() ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
    auto w = WindowObjectFromHandle(hwnd);
    return w ? w->Parent() : nullptr;
}

LONG GetWindowLongA(HWND hwnd, int index) {
    auto w = WindowObjectFromHandle(hwnd);
    if (!w)
        return 0;
    mfc::WindowState s = w->Snapshot();
    switch (index) {
    case GWL_STYLE:
        return static_cast<LONG>(s.style);
    case GWL_EXSTYLE:
        return static_cast<LONG>(s.exStyle);
    case GWL_ID:
        return s.id;
    default:
        // Other indices are passed on and the result is narrowed to LONG, so fetch pointer-sized
        // values with GetWindowLongPtrA itself.
        return static_cast<LONG>(GetWindowLongPtrA(hwnd, index));
    }
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    auto w = WindowObjectFromHandle(hwnd);
    if (!w || !rect)
        return FALSE;
    mfc::WindowState s = w->Snapshot();
    *rect = s.pixelRect;
    // A child's rectangle is relative to its parent, so the parent's corner is added: {10, 20, 60,
    // 34} in a parent at (100, 50) becomes {110, 70, 160, 84}. A window without WS_CHILD keeps its
    // own coordinates even if it has a parent.
    if (auto p = WindowObjectFromHandle(s.parent); p && (s.style & WS_CHILD)) {
        RECT pr = p->Snapshot().pixelRect;
        rect->left += pr.left;
        rect->right += pr.left;
        rect->top += pr.top;
        rect->bottom += pr.top;
    }
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    auto w = WindowObjectFromHandle(hwnd);
    if (!w || !rect)
        return FALSE;
    RECT r = w->Snapshot().pixelRect;
    *rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

BOOL MapDialogRect(HWND dialog, LPRECT rect) {
    auto w = WindowObjectFromHandle(dialog);
    if (!w || !rect)
        return FALSE;
    mfc::WindowState s = w->Snapshot();
    const LONG ux = s.unitsRect.right - s.unitsRect.left, uy = s.unitsRect.bottom - s.unitsRect.top;
    const LONG px = s.pixelRect.right - s.pixelRect.left, py = s.pixelRect.bottom - s.pixelRect.top;
    // The scale is the dialog's pixel size over its size in units, so an empty unit size must stop
    // here before the divisions.
    if (ux <= 0 || uy <= 0)
        return FALSE;
    // Multiplying first keeps the precision that integer division would drop: with 200 units shown
    // as 350 pixels, 40 becomes 40 * 350 / 200 = 70, whereas 350 / 200 alone would round to 1.
    rect->left = rect->left * px / ux;
    rect->right = rect->right * px / ux;
    rect->top = rect->top * py / uy;
    rect->bottom = rect->bottom * py / uy;
    return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
    // The rectangle and the erase flag have no effect; the result only says whether the handle is
    // a window.
    return IsWindow(hwnd);
}

BOOL UpdateWindow(HWND hwnd) {
    return IsWindow(hwnd);
}
