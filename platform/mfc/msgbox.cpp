/*
 * Runs message boxes as modal dialogs whose template is built in memory from the text and the
 * button type. Both AfxMessageBox overloads end up in MessageBoxA, which constructs the dialog,
 * sets its owner and runs it. The constructor computes the layout, OnInitDialog fills in the
 * texts, and OnCommand or OnCancel ends the dialog with a button's id, which becomes the return
 * value. The button list chosen from the type drives the layout, the ids that may end the box and
 * what closing it does.
 */
#include "mfc/msgbox.h"

#include "mfc/CDialog.h"
#include "mfc/backend.h"
#include "mfc/winobject.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace mfc {

// glibc sets this to the part of argv[0] after the last slash; AfxMessageBox shows it as the
// caption.
const char* AppName() {
    return program_invocation_short_name;
}

namespace {

struct ButtonEntry {
    int id;
    const char* text;
};

// The order here is the left-to-right order on screen, and the first entry becomes the default
// button. An unlisted type gets a lone OK.
std::vector<ButtonEntry> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
    case MB_YESNOCANCEL:
        return {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO:
        return {{IDYES, "Yes"}, {IDNO, "No"}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
    default:
        return {{IDOK, "OK"}};
    }
}

// A message box: a dialog made in memory around the text and the buttons of its type.
class CMessageBoxDialog : public CDialog {
public:
    // Null pointers are replaced first because a std::string cannot be built from one.
    CMessageBoxDialog(LPCSTR text, LPCSTR caption, UINT type)
        : m_text(text ? text : ""), m_caption(caption ? caption : "Error"), m_buttons(ButtonsOf(type)) {
        const int buttonWidth = 50, gap = 6;
        // Size from the text: about one dialog unit line per 60 characters of a line.
        int lines = 1, width = 0, column = 0;
        // Counts bytes, not characters: "ab\ncde" gives 2 lines and a width of 3.
        for (char c : m_text) {
            if (c == '\n') {
                ++lines;
                column = 0;
            } else {
                width = std::max(width, ++column);
            }
        }
        // At 4 units per byte, 75 bytes fill the widest line. A single line of 100 bytes wants 400
        // units, so it is clamped to 300 wide and gets (400 + 299) / 300 = 2 lines, 16 units high.
        const int textWidth = std::clamp(width * 4, 60, 300);
        const int textHeight = 8 * std::max(lines, (width * 4 + 299) / 300);
        // There is one gap fewer than there are buttons: three take 3 * 56 - 6 = 162 units.
        const int buttonsWidth = static_cast<int>(m_buttons.size()) * (buttonWidth + gap) - gap;
        const int cx = std::max(textWidth, buttonsWidth) + 24;
        // Top margin 12, text, gap 14, button 14, bottom margin 7; the buttons' top at cy - 21
        // depends on the last two.
        const int cy = textHeight + 14 + 14 + 12 + 7;
        // SS_NOPREFIX shows an ampersand in the text literally instead of underlining the next
        // character.
        m_items.push_back({"STATIC", "", IDC_MESSAGEBOX_TEXT, 12, 12, static_cast<short>(textWidth),
                           static_cast<short>(textHeight), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0});
        int x = (cx - buttonsWidth) / 2;
        for (size_t i = 0; i < m_buttons.size(); ++i) {
            DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == 0 ? BS_DEFPUSHBUTTON | WS_GROUP : 0);
            m_items.push_back({"BUTTON", m_buttons[i].text, static_cast<WORD>(m_buttons[i].id),
                               static_cast<short>(x), static_cast<short>(cy - 21), buttonWidth, 14, style,
                               0});
            x += buttonWidth + gap;
        }
        // The template points into m_items, so it is filled in only after the last push_back; a
        // later one could reallocate the vector and leave the pointer dangling.
        m_template = DialogTemplate{WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
                                    0,
                                    0,
                                    0,
                                    static_cast<short>(cx),
                                    static_cast<short>(cy),
                                    "",
                                    9,
                                    "",
                                    m_items.data(),
                                    static_cast<int>(m_items.size())};
        InitModalIndirect(&m_template);
    }

protected:
    bool IsMessageBox() const override { return true; }

    BOOL OnInitDialog() override {
        // The texts are already in the active code page; they go in after the template's.
        SetWindowText(m_caption.c_str());
        SetDlgItemText(IDC_MESSAGEBOX_TEXT, m_text.c_str());
        return TRUE;
    }

    BOOL OnCommand(WPARAM wParam, LPARAM) override {
        const int id = LOWORD(wParam);
        if (HIWORD(wParam) != BN_CLICKED)
            return FALSE;
        // Cancel goes through OnCancel even when the box has no such button, so that the closing
        // rules are applied in one place.
        if (id == IDCANCEL) {
            OnCancel();
            return TRUE;
        }
        // An id that is not among the buttons is consumed without ending the box.
        if (std::any_of(m_buttons.begin(), m_buttons.end(), [&](const ButtonEntry& b) { return b.id == id; }))
            EndDialog(id);
        return TRUE;
    }

    // Abort/Retry/Ignore boxes stay open too, since neither branch matches and the base class is
    // not called.
    void OnCancel() override {
        // Closing is Cancel when there is one; a lone OK box closes with OK; Yes/No boxes stay.
        auto has = [&](int id) {
            return std::any_of(m_buttons.begin(), m_buttons.end(),
                               [&](const ButtonEntry& b) { return b.id == id; });
        };
        if (has(IDCANCEL))
            EndDialog(IDCANCEL);
        else if (m_buttons.size() == 1)
            EndDialog(m_buttons[0].id);
    }

private:
    std::string m_text, m_caption;
    std::vector<ButtonEntry> m_buttons;
    std::vector<DialogItemTemplate> m_items;
    DialogTemplate m_template{};
};

// The innermost modal dialog of the calling thread, as the default owner of a message box.
HWND ActiveModalWindow() {
    // Searches from the back of the list and skips other threads' windows; a null result leaves
    // the box without an owner.
    std::vector<HWND> top = TopLevelWindows();
    for (auto it = top.rbegin(); it != top.rend(); ++it) {
        auto w = WindowObjectFromHandle(*it);
        if (w && w->ThreadId() == GetCurrentThreadId() && w->Snapshot().modal)
            return *it;
    }
    return nullptr;
}

} // namespace
} // namespace mfc

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    try {
        mfc::CMessageBoxDialog box(text, caption, type);
        if (owner) {
            if (CWnd* wnd = CWnd::FromHandle(owner))
                box.SetOwner(wnd);
        }
        INT_PTR r = box.DoModal();
        // A negative DoModal result becomes 0, the failure value of MessageBoxA, so it cannot be
        // mistaken for a button id.
        return r < 0 ? 0 : static_cast<int>(r);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    return MessageBoxA(mfc::ActiveModalWindow(), text, mfc::AppName(), type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT) {
    CString text;
    text.LoadString(promptId);
    // The CString converts to LPCSTR, which selects the text overload rather than calling this one
    // again.
    return AfxMessageBox(text, type, 0);
}
