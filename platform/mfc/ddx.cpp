/*
 * Moves values between a dialog's controls and the caller's variables, one call per value, in the
 * direction given by m_bSaveAndValidate. The DDX functions find the control through PrepareCtrl
 * and then read or write it with window messages and text calls. The DDV functions test a variable
 * that has already been filled, so they must come after the DDX call for the same value. A failure
 * sets m_bFailed in the shared CDataExchange, and the later calls test that flag and return
 * without doing anything.
 */
#include "mfc/ddx.h"

#include "mfc/msgbox.h"
#include "mfc/winobject.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

HWND CDataExchange::PrepareCtrl(int id) {
    // A null dialog is treated like a missing control: the result is null and the exchange is
    // marked as failed, so callers just return.
    HWND item = m_pDlgWnd ? ::GetDlgItem(m_pDlgWnd->m_hWnd, id) : nullptr;
    if (!item)
        Fail();
    return item;
}

namespace {

// Writes `out` only on success, so a caller's value survives a text that is not a number. The
// limits are long long so that the full ranges of both int and UINT fit.
bool ParseInt(const CString& text, long long minValue, long long maxValue, long long& out) {
    CString t = text;
    t.TrimLeft();
    t.TrimRight();
    // Without this test an empty text would pass as 0, because strtoll reports no error for it and
    // leaves `end` at the terminator.
    if (t.IsEmpty())
        return false;
    // strtoll sets errno on overflow but does not clear it, so an old error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t, &end, 10);
    // The parse must reach the terminator: "12a" stops at the 'a' and is rejected. "3000000000"
    // parses, then fails the int limits but passes those of UINT.
    if (errno != 0 || !end || *end != '\0' || v < minValue || v > maxValue)
        return false;
    out = v;
    return true;
}

// Returns normally, since Fail only sets a flag and throws nothing. Callers must return by
// themselves before they use the value.
void FailWithMessage(CDataExchange* pDX, HWND item, LPCSTR message) {
    AfxMessageBox(message, MB_OK | MB_ICONEXCLAMATION);
    (void)item;
    pDX->Fail();
}

} // namespace

void DDX_Text(CDataExchange* pDX, int id, CString& value) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate) {
        // The length leaves out the terminator, hence n + 1 as the size for the copy.
        int n = ::GetWindowTextLengthA(item);
        ::GetWindowTextA(item, value.GetBuffer(n), n + 1);
        value.ReleaseBuffer();
    } else {
        ::SetWindowTextA(item, value);
    }
}

void DDX_Text(CDataExchange* pDX, int id, int& value) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate) {
        CString text;
        int n = ::GetWindowTextLengthA(item);
        ::GetWindowTextA(item, text.GetBuffer(n), n + 1);
        text.ReleaseBuffer();
        long long v;
        if (!ParseInt(text, INT_MIN, INT_MAX, v))
            return FailWithMessage(pDX, item, "Enter an integer.");
        value = static_cast<int>(v);
    } else {
        CString text;
        text.Format("%d", value);
        ::SetWindowTextA(item, text);
    }
}

void DDX_Text(CDataExchange* pDX, int id, UINT& value) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate) {
        CString text;
        int n = ::GetWindowTextLengthA(item);
        ::GetWindowTextA(item, text.GetBuffer(n), n + 1);
        text.ReleaseBuffer();
        long long v;
        // A text such as "-1" parses but falls below the lower limit, so it is rejected and does
        // not wrap to a large unsigned value.
        if (!ParseInt(text, 0, UINT_MAX, v))
            return FailWithMessage(pDX, item, "Enter a positive integer.");
        value = static_cast<UINT>(v);
    } else {
        CString text;
        text.Format("%u", value);
        ::SetWindowTextA(item, text);
    }
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    // A control object that already has a window is left alone, so repeated passes in either
    // direction do not subclass it twice.
    if (!pDX || pDX->m_bFailed || control.m_hWnd)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (item && !control.SubclassWindow(item))
        pDX->Fail();
}

void DDX_Radio(CDataExchange* pDX, int id, int& value) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND first = pDX->PrepareCtrl(id);
    if (!first)
        return;
    auto dialog = mfc::WindowObjectFromHandle(pDX->m_pDlgWnd->m_hWnd);
    std::vector<HWND> children = dialog ? dialog->Children() : std::vector<HWND>{};
    auto it = std::find(children.begin(), children.end(), first);
    // Starting at -1 gives the result for a group with nothing checked, and lets the `value < 0`
    // test below keep the first checked button.
    if (pDX->m_bSaveAndValidate)
        value = -1;
    int index = 0;
    for (auto at = it; at != children.end(); ++at) {
        auto w = mfc::WindowObjectFromHandle(*at);
        if (!w)
            continue;
        // The first button may carry WS_GROUP itself, so only a later control with that style ends
        // the group.
        if (at != it && (w->Style() & WS_GROUP))
            break;
        DWORD type = w->Style() & BS_TYPEMASK;
        // Other controls inside the group are passed over without using up an index: with radio,
        // label, radio the second radio button has index 1. When loading, a value of -1 matches no
        // index and clears the whole group.
        if (w->Kind() != mfc::WindowKind::Button || (type != BS_RADIOBUTTON && type != BS_AUTORADIOBUTTON))
            continue;
        if (pDX->m_bSaveAndValidate) {
            if (::SendMessageA(*at, BM_GETCHECK, 0, 0) == BST_CHECKED && value < 0)
                value = index;
        } else {
            ::SendMessageA(*at, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
        }
        ++index;
    }
}

void DDX_Check(CDataExchange* pDX, int id, int& value) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (!item)
        return;
    // The value is the check state and not just on or off, so BST_INDETERMINATE (2) of a
    // three-state box passes both ways.
    if (pDX->m_bSaveAndValidate)
        value = static_cast<int>(::SendMessageA(item, BM_GETCHECK, 0, 0));
    else
        ::SendMessageA(item, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_LBIndex(CDataExchange* pDX, int id, int& index) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate)
        index = static_cast<int>(::SendMessageA(item, LB_GETCURSEL, 0, 0));
    else
        ::SendMessageA(item, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDX_CBIndex(CDataExchange* pDX, int id, int& index) {
    if (!pDX || pDX->m_bFailed)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate)
        index = static_cast<int>(::SendMessageA(item, CB_GETCURSEL, 0, 0));
    else
        ::SendMessageA(item, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars) {
    // Acts only when saving, so a value loaded from the program is shown even if it is too long.
    if (pDX && !pDX->m_bFailed && pDX->m_bSaveAndValidate && value.GetLength() > maxChars) {
        CString message;
        message.Format("Enter no more than %d characters.", maxChars);
        FailWithMessage(pDX, nullptr, message);
    }
}

void DDV_MinMaxInt(CDataExchange* pDX, int value, int minValue, int maxValue) {
    // Both limits are allowed values: with 1 and 10, the value 10 passes and 11 fails.
    if (pDX && !pDX->m_bFailed && pDX->m_bSaveAndValidate && (value < minValue || value > maxValue)) {
        CString message;
        message.Format("Enter an integer between %d and %d.", minValue, maxValue);
        FailWithMessage(pDX, nullptr, message);
    }
}
