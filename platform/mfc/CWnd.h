// CCmdTarget and CWnd: a framework object attached to a window handle, with message-map dispatch,
// the window operations the dialogs use, and the modal loop.
#pragma once

#include "mfc/CString.h"
#include "mfc/msgmap.h"

class CDataExchange;
class CDC;
class CWnd;

namespace mfc {
class WindowObject;
namespace detail {
LRESULT CallWndProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam);
void DetachWnd(CWnd* wnd);
} // namespace detail
} // namespace mfc

class AFX_EXT_CLASS CCmdTarget : public CObject {
public:
    CCmdTarget() = default;
    // The wait cursor over the framework's windows (a backend that has a pointer shows it).
    void BeginWaitCursor() { ++m_nWaitCursor; }
    void EndWaitCursor() {
        if (m_nWaitCursor > 0)
            --m_nWaitCursor;
    }
    int m_nWaitCursor = 0;

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

class AFX_EXT_CLASS CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }
    // The object attached to a framework window, else a stand-in that lives with the window; null for
    // a handle that is not a framework window.
    static CWnd* FromHandle(HWND hwnd);
    // Attaches this object to an existing window so that its messages reach this object's map.
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();
    BOOL Attach(HWND hwnd) { return SubclassWindow(hwnd); }
    HWND Detach() { return UnsubclassWindow(); }
    virtual BOOL DestroyWindow();

    void SetWindowText(LPCSTR text);
    void GetWindowText(CString& text) const;
    int GetWindowText(LPSTR buffer, int bufferMax) const;
    int GetWindowTextLength() const;
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const;
    void SetDlgItemText(int id, LPCSTR text);
    int GetDlgItemText(int id, CString& text) const;
    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;
    void CheckRadioButton(int firstId, int lastId, int checkId);
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    CWnd* GetParent() const;
    DWORD GetStyle() const;
    void GetWindowRect(LPRECT rect) const;
    void GetClientRect(LPRECT rect) const;
    void Invalidate(BOOL erase = TRUE);
    // A device context for the window (measuring text in its font); give it back with ReleaseDC.
    CDC* GetDC();
    int ReleaseDC(CDC* dc);
    void UpdateWindow();
    // The owner a modal loop keeps disabled; without one the parent is used.
    void SetOwner(CWnd* owner) { m_hWndOwner = owner ? owner->m_hWnd : nullptr; }
    CWnd* GetOwner() const { return FromHandle(m_hWndOwner); }

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
    BOOL KillTimer(UINT_PTR id);

    // Data exchange between the controls and the members (DoDataExchange); FALSE when a value
    // failed validation.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);

    // Runs the modal loop until EndModalLoop: dispatches every message of the thread, lets an
    // automation script act when the queue is empty, and waits through the backend.
    int RunModalLoop(DWORD flags = 0);
    virtual BOOL ContinueModal();
    virtual void EndModalLoop(int result);

protected:
    friend LRESULT mfc::detail::CallWndProc(CWnd*, UINT, WPARAM, LPARAM);
    friend void mfc::detail::DetachWnd(CWnd*);
    friend class mfc::WindowObject;

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The default handling of the message being handled.
    LRESULT Default();
    virtual void DoDataExchange(CDataExchange*) {}
    virtual void PreSubclassWindow() {}
    virtual void PostNcDestroy() {}
    // Keyboard handling of dialogs: Return presses OK (IDOK), Escape Cancel (IDCANCEL).
    virtual BOOL PreTranslateMessage(MSG* msg);

    int OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
    void OnDestroy() { Default(); }
    void OnClose() { Default(); }
    void OnPaint() { Default(); }
    void OnTimer(UINT_PTR) { Default(); }

    HWND m_hWndOwner = nullptr;
    int m_nModalResult = -1;
    bool m_bContinueModal = false;
    bool m_bInModalLoop = false;

    DECLARE_MESSAGE_MAP()

private:
    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    CurrentMessage m_current{0, 0, 0};
};
