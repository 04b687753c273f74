/*
 * Ties C++ objects to native windows and routes messages to their handlers. CallWndProc notes the
 * current message and calls WindowProc; OnWndMsg searches the message maps from the most derived
 * class to the base, WM_COMMAND goes through OnCommand, and what nobody handles reaches
 * DefWindowProc. The link is two-sided, m_hWnd here and Attached() on the window object, and both
 * sides must change together. RunModalLoop pumps the thread's messages until EndModalLoop clears
 * m_bContinueModal.
 */
#include "mfc/CWnd.h"

#include "mfc/automation.h"
#include "mfc/CDC.h"
#include "mfc/backend.h"
#include "mfc/ddx.h"
#include "mfc/msgbox.h"
#include "mfc/winobject.h"

namespace mfc::detail {

LRESULT CallWndProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Saved and restored because a handler may send further messages to the same object; Default
    // must still see the outer message afterwards.
    CWnd::CurrentMessage saved = wnd->m_current;
    wnd->m_current = {message, wParam, lParam};
    LRESULT r = wnd->WindowProc(message, wParam, lParam);
    wnd->m_current = saved;
    return r;
}

void DetachWnd(CWnd* wnd) {
    // Cleared before PostNcDestroy, so a destructor run from there finds no window left to
    // destroy.
    wnd->m_hWnd = nullptr;
    wnd->PostNcDestroy();
}

} // namespace mfc::detail

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The root of the chain: a lone entry with a null handler ends the inner search and the null
    // base map ends the outer one.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (!m_hWnd)
        return;
    auto w = mfc::WindowObjectFromHandle(m_hWnd);
    // An object that holds the handle without being the attached one leaves the window alone.
    if (w && w->Attached() == this) {
        // A control member goes before its window: the window keeps its state, without this object.
        if (w->ThreadId() == GetCurrentThreadId() && !(w->Style() & WS_CHILD))
            ::DestroyWindow(m_hWnd);
        w->Attach(nullptr);
    }
    m_hWnd = nullptr;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    auto w = mfc::WindowObjectFromHandle(hwnd);
    return w ? w->TemporaryWnd() : nullptr;
}

BOOL CWnd::SubclassWindow(HWND hwnd) {
    auto w = mfc::WindowObjectFromHandle(hwnd);
    // Refuses an unknown handle, an object that already has a window, a window tied to another
    // object, and a window of another thread.
    if (!w || m_hWnd || (w->Attached() && w->Attached() != this) || w->ThreadId() != GetCurrentThreadId())
        return FALSE;
    w->Attach(this);
    // Set before PreSubclassWindow, so that the hook can already use the window.
    m_hWnd = hwnd;
    PreSubclassWindow();
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    if (!parent)
        return FALSE;
    HWND item = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
    return item ? SubclassWindow(item) : FALSE;
}

// Breaks both sides of the link but keeps the window alive; the caller gets its handle back.
HWND CWnd::UnsubclassWindow() {
    HWND h = m_hWnd;
    if (auto w = mfc::WindowObjectFromHandle(h); w && w->Attached() == this)
        w->Attach(nullptr);
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::DestroyWindow() {
    return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE;
}

void CWnd::SetWindowText(LPCSTR text) {
    ::SetWindowTextA(m_hWnd, text);
}

void CWnd::GetWindowText(CString& text) const {
    // The buffer has room for n bytes and the NUL, hence n + 1 below. ReleaseBuffer then cuts at
    // the real end, as the reported length may be larger than the text.
    int n = GetWindowTextLength();
    ::GetWindowTextA(m_hWnd, text.GetBuffer(n), n + 1);
    text.ReleaseBuffer();
}

int CWnd::GetWindowText(LPSTR buffer, int bufferMax) const {
    return ::GetWindowTextA(m_hWnd, buffer, bufferMax);
}

int CWnd::GetWindowTextLength() const {
    return ::GetWindowTextLengthA(m_hWnd);
}

CWnd* CWnd::GetDlgItem(int id) const {
    return FromHandle(::GetDlgItem(m_hWnd, id));
}

int CWnd::GetDlgCtrlID() const {
    return ::GetDlgCtrlID(m_hWnd);
}

void CWnd::SetDlgItemText(int id, LPCSTR text) {
    ::SetDlgItemTextA(m_hWnd, id, text);
}

int CWnd::GetDlgItemText(int id, CString& text) const {
    // Emptied first, so a missing item gives an empty text and 0.
    text.Empty();
    if (CWnd* item = GetDlgItem(id))
        item->GetWindowText(text);
    return text.GetLength();
}

void CWnd::CheckDlgButton(int id, UINT check) {
    ::CheckDlgButton(m_hWnd, id, check);
}

UINT CWnd::IsDlgButtonChecked(int id) const {
    return ::IsDlgButtonChecked(m_hWnd, id);
}

void CWnd::CheckRadioButton(int firstId, int lastId, int checkId) {
    ::CheckRadioButton(m_hWnd, firstId, lastId, checkId);
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return ::EnableWindow(m_hWnd, enable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

BOOL CWnd::ShowWindow(int command) {
    return ::ShowWindow(m_hWnd, command);
}

BOOL CWnd::IsWindowVisible() const {
    return ::IsWindowVisible(m_hWnd);
}

CWnd* CWnd::GetParent() const {
    return FromHandle(::GetParent(m_hWnd));
}

DWORD CWnd::GetStyle() const {
    return static_cast<DWORD>(::GetWindowLongA(m_hWnd, GWL_STYLE));
}

void CWnd::GetWindowRect(LPRECT rect) const {
    ::GetWindowRect(m_hWnd, rect);
}

void CWnd::GetClientRect(LPRECT rect) const {
    ::GetClientRect(m_hWnd, rect);
}

void CWnd::Invalidate(BOOL erase) {
    ::InvalidateRect(m_hWnd, nullptr, erase);
}

CDC* CWnd::GetDC() {
    if (!m_hWnd)
        return nullptr;
    // Allocated on the heap; the caller must hand it to ReleaseDC, which deletes it. Null when
    // there is no memory.
    return new (std::nothrow) CClientDC(this);
}

int CWnd::ReleaseDC(CDC* dc) {
    if (!dc)
        return 0;
    // Accepts only an object made with new, as GetDC does, never one on the stack.
    delete dc;
    return 1;
}

void CWnd::UpdateWindow() {
    ::UpdateWindow(m_hWnd);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
    return ::SetTimer(m_hWnd, id, elapse, proc);
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    return ::KillTimer(m_hWnd, id);
}

// TRUE moves control contents into members and validates them, FALSE fills the controls. The
// result is FALSE without a window or when the exchange marks itself as failed.
BOOL CWnd::UpdateData(BOOL saveAndValidate) {
    if (!m_hWnd)
        return FALSE;
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return dx.m_bFailed ? FALSE : TRUE;
}

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
    return ::MessageBoxA(m_hWnd, text, caption ? caption : mfc::AppName(), type);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (message == WM_COMMAND) {
        if (OnCommand(wParam, lParam)) {
            if (result)
                *result = 1;
            return TRUE;
        }
        return FALSE;
    }
    // The first match wins, so an entry of a derived class hides one for the same message in its
    // bases.
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            if (e->nMessage == message && message != WM_COMMAND) {
                LRESULT r = e->pfn(this, wParam, lParam, 0);
                if (result)
                    *result = r;
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e) {
            // Ranges include both ends. A click on OK arrives with IDOK (1) in the low word and
            // BN_CLICKED (0) in the high word, giving id 1 and code 0.
            if (e->nMessage == WM_COMMAND && e->nCode == code && id >= e->nID && id <= e->nLastID) {
                e->pfn(this, wParam, lParam, id);
                return TRUE;
            }
        }
    }
    return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = mfc::WindowObjectFromHandle(m_hWnd);
    return w ? w->DefaultProc(message, wParam, lParam) : 0;
}

LRESULT CWnd::Default() {
    // Repeats the message recorded by CallWndProc, so changes a handler made to its own parameters
    // have no effect here.
    return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam);
}

BOOL CWnd::PreTranslateMessage(MSG* msg) {
    if (!msg || msg->message != WM_KEYDOWN || !m_hWnd)
        return FALSE;
    // Takes keys aimed at this window or its direct children; deeper descendants keep theirs.
    if (msg->hwnd != m_hWnd && ::GetParent(msg->hwnd) != m_hWnd)
        return FALSE;
    int id = msg->wParam == VK_RETURN ? IDOK : msg->wParam == VK_ESCAPE ? IDCANCEL : 0;
    if (!id)
        return FALSE;
    // With no such button the command is still sent, so Escape closes a dialog that has no Cancel
    // button.
    HWND button = ::GetDlgItem(m_hWnd, id);
    if (button && !::IsWindowEnabled(button))
        return TRUE; // a disabled OK or Cancel ignores the key
    ::SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return TRUE;
}

BOOL CWnd::ContinueModal() {
    return m_bContinueModal ? TRUE : FALSE;
}

void CWnd::EndModalLoop(int result) {
    // The loop does not stop here: it sees the cleared flag at its next ContinueModal test and
    // returns this result.
    m_nModalResult = result;
    m_bContinueModal = false;
    if (m_hWnd)
        ::PostMessageA(m_hWnd, WM_NULL, 0, 0); // wakes the loop's wait
}

// The caller must set m_bContinueModal first, as DoModal does; otherwise the loop ends at once and
// returns the stored result.
int CWnd::RunModalLoop(DWORD) {
    HWND self = m_hWnd;
    auto w = mfc::WindowObjectFromHandle(self);
    if (!w)
        return -1;
    m_bInModalLoop = true;
    w->SetModal(true);
    mfc::Backend& backend = mfc::ActiveBackend();
    while (ContinueModal()) {
        MSG msg;
        // The null window filter takes messages for all windows of the thread, so the others keep
        // painting. Testing ContinueModal before each one leaves the remaining messages to the
        // outer loop once the dialog has ended.
        while (ContinueModal() && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The program is ending: leave the loop and keep WM_QUIT for the outer loop.
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                EndModalLoop(-1);
                break;
            }
            if (PreTranslateMessage(&msg))
                continue;
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
        // A handler may have destroyed the window without EndModalLoop; the flag would then stay
        // set and the wait might never end.
        if (!ContinueModal() || !::IsWindow(self))
            break;
        // After a script step the queue is drained again before any waiting, since the step may
        // have posted messages.
        if (mfc::automation::RunScriptStep(self))
            continue;
        backend.WaitForInput(INFINITE);
    }
    if (::IsWindow(self))
        w->SetModal(false);
    // DoModal refuses to start while this is set, so it must be cleared before the object can be
    // run again.
    m_bInModalLoop = false;
    return m_nModalResult;
}
