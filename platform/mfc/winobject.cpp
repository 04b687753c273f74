/*
 * Holds the state and default behaviour of dialogs and their controls, without native window
 * classes. CreateDialogWindow builds the windows from a template and registers them; from then on
 * messages enter through HandleMessage, which serves automation and internal messages itself and
 * gives the rest to the attached CWnd or to DefaultProc, where a procedure for the control's kind
 * gets the first try. m_lock guards each window's state and is released before messages are sent
 * or the backend is told of a change, since both can lead back into the same window. A separate
 * lock guards the list of top-level windows.
 */
#include "mfc/winobject.h"

#include "mfc/CWnd.h"
#include "mfc/backend.h"

#include <algorithm>
#include <cstring>

namespace mfc {
namespace {

// Guards g_topLevel only. CreateDialogWindow adds a dialog to the list and HandleMessage takes it
// out on WM_DESTROY.
std::mutex g_topLock;
std::vector<HWND> g_topLevel;

// Class names compare without regard to case, as on Windows. An unknown name is not an error: the
// window becomes Other and gets just the general handling of DefaultProc.
WindowKind KindOfClass(const std::string& name) {
    auto is = [&](const char* n) { return strcasecmp(name.c_str(), n) == 0; };
    if (is("BUTTON"))
        return WindowKind::Button;
    if (is("STATIC"))
        return WindowKind::Static;
    if (is("EDIT"))
        return WindowKind::Edit;
    if (is("LISTBOX"))
        return WindowKind::ListBox;
    if (is("COMBOBOX"))
        return WindowKind::ComboBox;
    if (is("SysListView32"))
        return WindowKind::ListView;
    if (is("msctls_progress32"))
        return WindowKind::Progress;
    return WindowKind::Other;
}

// The button types are numbers in the masked bits, not separate flags, so they must be compared
// whole rather than tested bit by bit.
bool IsRadio(DWORD style) {
    DWORD t = style & BS_TYPEMASK;
    return t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON;
}

// Copies a text into a caller's buffer, cut before a character that does not fit whole.
int CopyText(const std::string& text, LPSTR buffer, size_t bufferMax) {
    if (!buffer || bufferMax == 0)
        return 0;
    size_t n = 0;
    while (n < text.size()) {
        size_t len = static_cast<size_t>(CharLength(text.c_str() + n));
        // One byte is kept for the terminator: "abc" with bufferMax 3 copies "ab" and returns 2.
        if (n + len + 1 > bufferMax)
            break;
        n += len;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// Sorted insertion and exact search both use this comparison, so they agree on which texts are
// equal.
int CompareItems(const std::string& a, const std::string& b) {
    return CString(a.c_str()).CompareNoCase(b.c_str());
}

} // namespace

// There is no default case, so a compiler that checks switches over enumerations can point out a
// new kind that has no name here.
const char* KindName(WindowKind kind) {
    switch (kind) {
    case WindowKind::Dialog:
        return "dialog";
    case WindowKind::Button:
        return "button";
    case WindowKind::Static:
        return "static";
    case WindowKind::Edit:
        return "edit";
    case WindowKind::ListBox:
        return "listbox";
    case WindowKind::ComboBox:
        return "combobox";
    case WindowKind::ListView:
        return "listview";
    case WindowKind::Progress:
        return "progress";
    case WindowKind::Other:
        break;
    }
    return "window";
}

// The kind is kept twice: m_kind is read without the lock throughout this code, while the copy in
// the state travels with snapshots.
WindowObject::WindowObject(WindowKind kind, std::string className) : m_kind(kind) {
    m_state.kind = kind;
    m_state.className = std::move(className);
}

WindowObject::~WindowObject() = default;

// The dynamic cast gives null when the handle belongs to some other class of window, so callers
// must test the result. While they hold the pointer, the object can't be freed.
std::shared_ptr<WindowObject> WindowObjectFromHandle(HWND hwnd) {
    return std::dynamic_pointer_cast<WindowObject>(win32::WindowFromHandle(hwnd));
}

// Copies all fields under one lock, so they belong together. Use it instead of several getters
// when values must agree; later changes don't show in the copy.
WindowState WindowObject::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_lock);
    WindowState s = m_state;
    s.hwnd = Handle();
    return s;
}

int WindowObject::Id() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.id;
}
HWND WindowObject::Parent() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.parent;
}
DWORD WindowObject::Style() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.style;
}
bool WindowObject::Enabled() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.enabled;
}
bool WindowObject::Visible() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.visible;
}
// Returns a copy, so callers can send messages to the children or destroy them while they loop,
// without holding the lock.
std::vector<HWND> WindowObject::Children() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.children;
}

// Prefers the attached CWnd. Otherwise it makes a wrapper on first use, which this object owns and
// callers must not delete. The wrapper is not stored in m_wnd, so messages still go to
// DefaultProc. Null means that memory ran out.
CWnd* WindowObject::TemporaryWnd() {
    if (CWnd* wnd = m_wnd.load())
        return wnd;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_temporary) {
        m_temporary.reset(new (std::nothrow) CWnd);
        if (m_temporary)
            m_temporary->m_hWnd = Handle();
    }
    return m_temporary.get();
}

// Call this without holding m_lock: the backend receives the whole object, and a getter or
// Snapshot called from there would wait for the lock forever.
void WindowObject::Changed() {
    ActiveBackend().Changed(*this);
}

void WindowObject::SetEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An unchanged value returns early, so the backend hears of real changes only.
        if (m_state.enabled == enabled)
            return;
        m_state.enabled = enabled;
        // The flag and the WS_DISABLED bit state the same fact and must change together, since
        // some callers read Enabled() and others Style().
        if (enabled)
            m_state.style &= ~WS_DISABLED;
        else
            m_state.style |= WS_DISABLED;
    }
    Changed();
}

void WindowObject::SetVisible(bool visible) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state.visible == visible)
            return;
        m_state.visible = visible;
        // WS_VISIBLE follows the flag for the same reason as WS_DISABLED in SetEnabled.
        if (visible)
            m_state.style |= WS_VISIBLE;
        else
            m_state.style &= ~WS_VISIBLE;
    }
    Changed();
}

// Unlike the other setters, this one does not call Changed(), so the backend isn't told at this
// point.
void WindowObject::SetModal(bool modal) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.modal = modal;
}

void WindowObject::SetStyle(DWORD style) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state.style = style;
        // Both flags are derived again from the new bits. A style passed without WS_VISIBLE
        // therefore hides the window, so callers should start from the current Style().
        m_state.enabled = (style & WS_DISABLED) == 0;
        m_state.visible = (style & WS_VISIBLE) != 0;
    }
    Changed();
}

// Tells the parent of an event in this control. Parent and id are copied first and the lock
// released, because the parent's handler will often ask this control for its text or selection.
void WindowObject::Notify(UINT code) {
    HWND parent;
    int id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        parent = m_state.parent;
        id = m_state.id;
    }
    // The id goes into the low word and the code into the high word: id 1001 (0x3E9) with code
    // 0x300 gives 0x030003E9. Without a parent the notification is dropped.
    if (parent)
        SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(Handle()));
}

LRESULT WindowObject::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The range test relies on the action messages having consecutive values. Actions don't pass
    // through the attached CWnd themselves; the ordinary messages they send do.
    if (message >= kActionClick && message <= kActionClose)
        return AutomationAction(message, wParam, lParam);
    // Turns the message back into the API call, so that the call runs where this window's messages
    // are handled and its result returns to the sender.
    if (message == kInternalEnable)
        return ::EnableWindow(Handle(), static_cast<BOOL>(wParam));
    if (message == kInternalShow)
        return ::ShowWindow(Handle(), static_cast<int>(wParam));
    // Keep the window alive while its handlers run (a handler may destroy it).
    std::shared_ptr<win32::Window> self = win32::WindowFromHandle(Handle());
    CWnd* wnd = m_wnd.load();
    LRESULT result =
        wnd ? detail::CallWndProc(wnd, message, wParam, lParam) : DefaultProc(message, wParam, lParam);
    // The clean-up follows the handler and doesn't depend on its result, so a CWnd that handles
    // WM_DESTROY without calling its base can't prevent it.
    if (message == WM_DESTROY) {
        // Children go after their parent's WM_DESTROY, as on Windows.
        for (HWND child : Children())
            ::DestroyWindow(child);
        {
            std::lock_guard<std::mutex> guard(g_topLock);
            g_topLevel.erase(std::remove(g_topLevel.begin(), g_topLevel.end(), Handle()), g_topLevel.end());
        }
        // Comes after the loop over the children, so the backend hears of the controls' end before
        // that of their dialog.
        ActiveBackend().Destroyed(*this);
    } else if (message == WM_NCDESTROY) {
        // The exchange empties m_wnd in one step, so the CWnd is detached once and gets no further
        // messages from this window.
        if (CWnd* attached = m_wnd.exchange(nullptr))
            detail::DetachWnd(attached);
        std::lock_guard<std::mutex> guard(m_lock);
        // The wrapper loses its handle but is not deleted here: code that still has its pointer
        // finds a null m_hWnd for as long as this object lives.
        if (m_temporary)
            m_temporary->m_hWnd = nullptr;
    }
    return result;
}

// Carries out a user's action sent by automation. It returns 1 when done and 0 when refused, and
// refuses what a user couldn't do either: acting on a disabled or hidden control, or on one whose
// dialog is disabled.
LRESULT WindowObject::AutomationAction(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!Enabled() || !Visible())
        return 0;
    // An action reaches a control only while its dialog takes input.
    if (HWND parent = (Style() & WS_CHILD) ? Parent() : nullptr) {
        auto p = WindowObjectFromHandle(parent);
        if (p && !p->Enabled())
            return 0;
    }
    switch (message) {
    case kActionClick:
        if (m_kind != WindowKind::Button)
            return 0;
        // Sent as a message instead of calling ButtonProc directly, so an attached CWnd sees the
        // click as it would a real one.
        SendMessageA(Handle(), BM_CLICK, 0, 0);
        return 1;
    case kActionSetText:
        if (m_kind != WindowKind::Edit && m_kind != WindowKind::ComboBox)
            return 0;
        // WM_SETTEXT alone raises no notification in DefaultProc, so the parent is told
        // separately, as if the text had been typed.
        SendMessageA(Handle(), WM_SETTEXT, 0, lParam);
        Notify(EN_CHANGE);
        return 1;
    case kActionSelect: {
        UINT set = m_kind == WindowKind::ListBox    ? LB_SETCURSEL
                   : m_kind == WindowKind::ComboBox ? CB_SETCURSEL
                                                    : 0;
        if (m_kind == WindowKind::ListView) {
            LVITEMA item{};
            // DefaultProc's list view handling uses only the selected bit; the focused bit is set
            // as well because a click on Windows sets both. No WM_COMMAND follows for a list view.
            item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            item.state = LVIS_SELECTED | LVIS_FOCUSED;
            if (!SendMessageA(Handle(), LVM_SETITEMSTATE, wParam, reinterpret_cast<LPARAM>(&item)))
                return 0;
            return 1;
        }
        if (!set)
            return 0;
        // ListProc returns LB_ERR for combo boxes too. A bad index has cleared the selection by
        // then, but the parent gets no notification.
        if (SendMessageA(Handle(), set, wParam, 0) == LB_ERR)
            return 0;
        Notify(m_kind == WindowKind::ListBox ? LBN_SELCHANGE : CBN_SELCHANGE);
        return 1;
    }
    case kActionClose:
        if (m_kind != WindowKind::Dialog)
            return 0;
        // DefaultProc turns this into an IDCANCEL command, so the dialog closes by the same route
        // as its Cancel button.
        SendMessageA(Handle(), WM_CLOSE, 0, 0);
        return 1;
    default:
        return 0;
    }
}

// Runs when no CWnd is attached, and for messages that an attached one passes down. The kind's own
// procedure goes first and reports through `handled` whether the message was its own; a result of
// 0 can't tell that, as it is also a valid answer.
LRESULT WindowObject::DefaultProc(UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled = false;
    LRESULT r = 0;
    switch (m_kind) {
    case WindowKind::Button:
        r = ButtonProc(message, wParam, lParam, handled);
        break;
    case WindowKind::ListBox:
    case WindowKind::ComboBox:
        r = ListProc(message, wParam, lParam, handled);
        break;
    case WindowKind::ListView:
        r = ListViewProc(message, wParam, lParam, handled);
        break;
    case WindowKind::Progress:
        r = ProgressProc(message, wParam, lParam, handled);
        break;
    default:
        break;
    }
    if (handled)
        return r;
    switch (message) {
    case WM_SETTEXT: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // A null pointer sets an empty text.
            m_state.text = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        }
        Changed();
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::mutex> guard(m_lock);
        return CopyText(m_state.text, reinterpret_cast<LPSTR>(lParam), static_cast<size_t>(wParam));
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> guard(m_lock);
        // Counts bytes, not characters, and leaves out the terminator, so a buffer for WM_GETTEXT
        // needs one byte more.
        return static_cast<LRESULT>(m_state.text.size());
    }
    case WM_CLOSE:
        if (m_kind == WindowKind::Dialog) {
            // As the dialog manager does: closing is Cancel.
            SendMessageA(Handle(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return 0;
        }
        return DefWindowProcA(Handle(), message, wParam, lParam);
    case WM_INITDIALOG:
        // TRUE asks the dialog manager to set the default focus, as in the Windows convention for
        // this message.
        return TRUE;
    case EM_SETREADONLY:
        if (m_kind != WindowKind::Edit)
            return 0;
        // Going through SetStyle informs the backend, which a direct change of the bits would not.
        SetStyle(wParam ? (Style() | ES_READONLY) : (Style() & ~ES_READONLY));
        return TRUE;
    default:
        return 0;
    }
}

LRESULT WindowObject::ButtonProc(UINT message, WPARAM wParam, LPARAM, bool& handled) {
    // Assumed until the default case takes it back, so a new case needs no extra line.
    handled = true;
    switch (message) {
    case BM_GETCHECK: {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_state.check;
    }
    case BM_SETCHECK: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state.check = static_cast<int>(wParam);
        }
        Changed();
        return 0;
    }
    case BM_CLICK: {
        if (!Enabled())
            return 0;
        DWORD type = Style() & BS_TYPEMASK;
        // Only the automatic types change their own state. A plain BS_CHECKBOX just notifies, and
        // its owner must set the check.
        if (type == BS_AUTOCHECKBOX) {
            int check;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Whatever is not BST_CHECKED becomes checked, the indeterminate state included.
                check = m_state.check = m_state.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            }
            (void)check;
            Changed();
        } else if (type == BS_AUTORADIOBUTTON) {
            // Check this one and clear the other radio buttons of its group.
            HWND parent = Parent();
            auto p = WindowObjectFromHandle(parent);
            // Without a parent object the group consists of this button alone.
            std::vector<HWND> siblings = p ? p->Children() : std::vector<HWND>{Handle()};
            auto self = std::find(siblings.begin(), siblings.end(), Handle());
            if (self != siblings.end()) {
                auto first = self;
                // Walks back to the nearest control with WS_GROUP, which may be the clicked button
                // itself, or else to the first child. With children A (group), B, C and D (group),
                // a click on C goes back to A.
                while (first != siblings.begin()) {
                    auto w = WindowObjectFromHandle(*first);
                    if (w && (w->Style() & WS_GROUP))
                        break;
                    --first;
                }
                for (auto it = first; it != siblings.end(); ++it) {
                    auto w = WindowObjectFromHandle(*it);
                    if (!w)
                        continue;
                    // The next WS_GROUP begins another group. In the example above, A and B are
                    // cleared, C is checked, and the loop ends at D. The start is exempt, as it
                    // normally carries the style itself.
                    if (it != first && (w->Style() & WS_GROUP))
                        break;
                    // Other controls inside the group, such as a label, are passed over. The
                    // message lets each radio button update its own state and tell the backend,
                    // and no lock is held during it.
                    if (w->Kind() == WindowKind::Button && IsRadio(w->Style()))
                        SendMessageA(*it, BM_SETCHECK, *it == Handle() ? BST_CHECKED : BST_UNCHECKED, 0);
                }
            }
        }
        // Sent after the check state has changed, so the parent's handler reads the new value.
        Notify(BN_CLICKED);
        return 0;
    }
    default:
        handled = false;
        return 0;
    }
}

// Shared by list box, combo box and list view. A negative index asks for the sorted place or the
// end; a given index is used as it is, even in a sorted list. Returns the position taken, or
// LB_ERR when the index lies past the end.
int WindowObject::InsertItem(int index, const char* text) {
    std::string item = text ? text : "";
    int at;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto& items = m_state.items;
        const bool sorted = (m_kind == WindowKind::ListBox && (m_state.style & LBS_SORT)) ||
                            (m_kind == WindowKind::ComboBox && (m_state.style & CBS_SORT));
        if (index < 0 && sorted) {
            // upper_bound places a new item after its equals. Adding "banana" to "apple", "Pear"
            // gives position 1. The search relies on the items being in order, which explicit
            // insertions can upset.
            auto pos = std::upper_bound(
                items.begin(), items.end(), item,
                [](const std::string& a, const std::string& b) { return CompareItems(a, b) < 0; });
            at = static_cast<int>(pos - items.begin());
        } else if (index < 0 || index > static_cast<int>(items.size())) {
            if (index > static_cast<int>(items.size()))
                return LB_ERR;
            at = static_cast<int>(items.size());
        } else {
            at = index;
        }
        items.insert(items.begin() + at, item);
        // Keeps the selection on the same item: with item 2 selected, an insertion at 1 makes it
        // 3. No selection (-1) stays -1, because `at` is never negative.
        if (m_state.selection >= at)
            ++m_state.selection;
        // A list view needs one row of further columns for each item at the same index; the column
        // code indexes m_rows after checking only the size of items.
        if (m_kind == WindowKind::ListView)
            m_rows.insert(m_rows.begin() + at, std::vector<std::string>{});
    }
    Changed();
    return at;
}

LRESULT WindowObject::ListProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = true;
    const bool combo = m_kind == WindowKind::ComboBox;
    // Map the combo box's messages onto the list box's.
    UINT m = message;
    // The switch below then needs only one set of cases for both kinds of control.
    if (combo) {
        switch (message) {
        case CB_ADDSTRING:
            m = LB_ADDSTRING;
            break;
        case CB_INSERTSTRING:
            m = LB_INSERTSTRING;
            break;
        case CB_DELETESTRING:
            m = LB_DELETESTRING;
            break;
        case CB_RESETCONTENT:
            m = LB_RESETCONTENT;
            break;
        case CB_SETCURSEL:
            m = LB_SETCURSEL;
            break;
        case CB_GETCURSEL:
            m = LB_GETCURSEL;
            break;
        case CB_GETLBTEXT:
            m = LB_GETTEXT;
            break;
        case CB_GETLBTEXTLEN:
            m = LB_GETTEXTLEN;
            break;
        case CB_GETCOUNT:
            m = LB_GETCOUNT;
            break;
        case CB_FINDSTRINGEXACT:
            m = LB_FINDSTRINGEXACT;
            break;
        // The two controls use different message numbers, so a list box message sent to a combo
        // box must not work by accident. As 0 it falls through to the unhandled case.
        case LB_ADDSTRING:
        case LB_INSERTSTRING:
        case LB_DELETESTRING:
        case LB_RESETCONTENT:
        case LB_SETCURSEL:
        case LB_GETCURSEL:
        case LB_GETTEXT:
        case LB_GETTEXTLEN:
        case LB_GETCOUNT:
        case LB_FINDSTRINGEXACT:
            m = 0; // not a combo box message
            break;
        default:
            break;
        }
    }
    switch (m) {
    case LB_ADDSTRING:
        return InsertItem(-1, reinterpret_cast<LPCSTR>(lParam));
    case LB_INSERTSTRING: {
        int index = static_cast<int>(static_cast<INT_PTR>(wParam));
        // Here -1 means the end, even in a sorted list, so it is replaced by the count; passed on
        // as it is, it would make InsertItem look for the sorted place.
        if (index == -1) {
            std::lock_guard<std::mutex> guard(m_lock);
            index = static_cast<int>(m_state.items.size());
        }
        return index < 0 ? LB_ERR : InsertItem(index, reinterpret_cast<LPCSTR>(lParam));
    }
    case LB_DELETESTRING: {
        int count;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The index stays unsigned, so a caller's -1 becomes a huge number and fails the range
            // test.
            size_t index = wParam;
            if (index >= m_state.items.size())
                return LB_ERR;
            m_state.items.erase(m_state.items.begin() + static_cast<long>(index));
            // Deleting the selected item leaves none selected; deleting an earlier one moves the
            // selection up, from 3 to 2 for instance.
            if (m_state.selection == static_cast<int>(index))
                m_state.selection = -1;
            else if (m_state.selection > static_cast<int>(index))
                --m_state.selection;
            count = static_cast<int>(m_state.items.size());
        }
        Changed();
        return count;
    }
    case LB_RESETCONTENT: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state.items.clear();
            m_state.selection = -1;
            // A combo box also shows a text of its own, which must not outlive the items it came
            // from.
            if (combo)
                m_state.text.clear();
        }
        Changed();
        return 0;
    }
    case LB_SETCURSEL: {
        int index = static_cast<int>(static_cast<INT_PTR>(wParam));
        LRESULT r;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // An index of -1 is the usual way to clear the selection and also returns LB_ERR, as
            // on Windows, so that result doesn't always mean a mistake.
            if (index < 0 || index >= static_cast<int>(m_state.items.size())) {
                m_state.selection = -1;
                r = LB_ERR;
                if (combo)
                    m_state.text.clear();
            } else {
                m_state.selection = index;
                r = index;
                // The combo box's text follows the selection, so WM_GETTEXT returns the chosen
                // item.
                if (combo)
                    m_state.text = m_state.items[static_cast<size_t>(index)];
            }
        }
        Changed();
        return r;
    }
    case LB_GETCURSEL: {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_state.selection;
    }
    case LB_GETTEXT:
    case LB_GETTEXTLEN: {
        std::lock_guard<std::mutex> guard(m_lock);
        if (wParam >= m_state.items.size())
            return LB_ERR;
        const std::string& item = m_state.items[wParam];
        if (m == LB_GETTEXTLEN)
            return static_cast<LRESULT>(item.size());
        if (!lParam)
            return LB_ERR;
        // The caller's buffer must hold the item (LB_GETTEXTLEN + 1), as on Windows.
        std::memcpy(reinterpret_cast<LPSTR>(lParam), item.c_str(), item.size() + 1);
        return static_cast<LRESULT>(item.size());
    }
    case LB_GETCOUNT: {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<LRESULT>(m_state.items.size());
    }
    case LB_FINDSTRINGEXACT: {
        std::lock_guard<std::mutex> guard(m_lock);
        const char* text = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        const int count = static_cast<int>(m_state.items.size());
        const int start = static_cast<int>(static_cast<INT_PTR>(wParam));
        for (int k = 1; k <= count; ++k) {
            // Searches from the item after `start`, wraps round and tests `start` last: with 3
            // items and start 1 the order is 2, 0, 1. A negative start begins at item 0. An empty
            // list never enters the loop, so there is no division by zero.
            int i = ((start < 0 ? -1 : start) + k) % count;
            if (CompareItems(m_state.items[static_cast<size_t>(i)], text) == 0)
                return i;
        }
        return LB_ERR;
    }
    default:
        handled = false;
        return 0;
    }
}

LRESULT WindowObject::ListViewProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = true;
    // Cast before the message is known. LVM_GETNEXTITEM carries flags in lParam, so use the
    // pointer only in cases whose message passes an item.
    auto* item = reinterpret_cast<LVITEMA*>(lParam);
    switch (message) {
    case LVM_GETITEMCOUNT: {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<LRESULT>(m_state.items.size());
    }
    case LVM_INSERTITEMA:
        if (!item)
            return -1;
        {
            int count;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                count = static_cast<int>(m_state.items.size());
            }
            // An index out of range means the end. InsertItem therefore gets neither a negative
            // index nor, with the count unchanged, one it would refuse.
            int index = item->iItem < 0 || item->iItem > count ? count : item->iItem;
            return InsertItem(index, item->pszText);
        }
    case LVM_SETITEMTEXTA: {
        if (!item || item->iSubItem < 0)
            return FALSE;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (wParam >= m_state.items.size())
                return FALSE;
            std::string text = item->pszText ? item->pszText : "";
            // Column 0 is the item's own text, and column n is kept at row[n - 1].
            if (item->iSubItem == 0) {
                m_state.items[wParam] = text;
            } else {
                auto& row = m_rows[wParam];
                if (row.size() < static_cast<size_t>(item->iSubItem))
                    row.resize(static_cast<size_t>(item->iSubItem));
                row[static_cast<size_t>(item->iSubItem) - 1] = text;
            }
        }
        Changed();
        return TRUE;
    }
    case LVM_GETITEMTEXTA: {
        if (!item || item->iSubItem < 0)
            return 0;
        std::lock_guard<std::mutex> guard(m_lock);
        if (wParam >= m_state.items.size())
            return 0;
        std::string text;
        if (item->iSubItem == 0)
            text = m_state.items[wParam];
        else if (m_rows[wParam].size() >= static_cast<size_t>(item->iSubItem))
            text = m_rows[wParam][static_cast<size_t>(item->iSubItem) - 1];
        return CopyText(text, item->pszText,
                        item->cchTextMax < 0 ? 0 : static_cast<size_t>(item->cchTextMax));
    }
    case LVM_DELETEITEM: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (wParam >= m_state.items.size())
                return FALSE;
            m_state.items.erase(m_state.items.begin() + static_cast<long>(wParam));
            // Items and rows must be erased together, or every later item would show its
            // neighbour's columns.
            m_rows.erase(m_rows.begin() + static_cast<long>(wParam));
            if (m_state.selection == static_cast<int>(wParam))
                m_state.selection = -1;
            else if (m_state.selection > static_cast<int>(wParam))
                --m_state.selection;
        }
        Changed();
        return TRUE;
    }
    case LVM_DELETEALLITEMS: {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_state.items.clear();
            m_rows.clear();
            m_state.selection = -1;
        }
        Changed();
        return TRUE;
    }
    case LVM_SETITEMSTATE: {
        if (!item)
            return FALSE;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            int index = static_cast<int>(static_cast<INT_PTR>(wParam));
            if (index < -1 || index >= static_cast<int>(m_state.items.size()))
                return FALSE;
            // Only the selected bit is stored, and for one item at a time: selecting an item
            // replaces the previous one. Deselecting an item that isn't selected changes nothing,
            // while index -1 clears the selection whichever item has it.
            if (item->stateMask & LVIS_SELECTED) {
                if (item->state & LVIS_SELECTED)
                    m_state.selection = index;
                else if (index == -1 || m_state.selection == index)
                    m_state.selection = -1;
            }
        }
        Changed();
        return TRUE;
    }
    case LVM_GETNEXTITEM: {
        std::lock_guard<std::mutex> guard(m_lock);
        int start = static_cast<int>(static_cast<INT_PTR>(wParam));
        if ((lParam & LVNI_SELECTED) == 0) {
            // A start of -1 gives the first item, so a loop that feeds each result back in visits
            // all items and ends at -1.
            int next = start + 1;
            return next < static_cast<int>(m_state.items.size()) ? next : -1;
        }
        // With a single selection there is a match only if it lies after `start`; the second call
        // of such a loop therefore returns -1.
        return m_state.selection > start ? m_state.selection : -1;
    }
    default:
        handled = false;
        return 0;
    }
}

LRESULT WindowObject::ProgressProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) {
    handled = true;
    LRESULT r = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        WindowState& s = m_state;
        // The limits may be given in reverse order, and std::clamp requires the lower one first.
        // The lambda reads the state, so it may run only while the lock is held.
        auto clamp = [&](int v) {
            return std::clamp(v, std::min(s.rangeLow, s.rangeHigh), std::max(s.rangeLow, s.rangeHigh));
        };
        switch (message) {
        case PBM_SETRANGE:
            r = MAKELONG(s.rangeLow, s.rangeHigh);
            // The cast to short keeps the sign of a 16-bit limit: 0xFFF6 becomes -10, not 65526.
            s.rangeLow = static_cast<short>(LOWORD(lParam));
            s.rangeHigh = static_cast<short>(HIWORD(lParam));
            // A new range can leave the old position outside, so it is pulled to the nearest
            // limit.
            s.position = clamp(s.position);
            break;
        case PBM_SETRANGE32:
            r = MAKELONG(s.rangeLow, s.rangeHigh);
            s.rangeLow = static_cast<int>(static_cast<INT_PTR>(wParam));
            s.rangeHigh = static_cast<int>(lParam);
            s.position = clamp(s.position);
            break;
        case PBM_GETRANGE:
            return static_cast<BOOL>(wParam) ? s.rangeLow : s.rangeHigh;
        case PBM_SETPOS:
            r = s.position;
            s.position = clamp(static_cast<int>(static_cast<INT_PTR>(wParam)));
            break;
        case PBM_DELTAPOS:
            r = s.position;
            s.position = clamp(s.position + static_cast<int>(static_cast<INT_PTR>(wParam)));
            break;
        case PBM_SETSTEP:
            r = s.step;
            s.step = static_cast<int>(static_cast<INT_PTR>(wParam));
            // Returns before Changed(), since a new step alters nothing on display until
            // PBM_STEPIT uses it.
            return r;
        case PBM_STEPIT:
            r = s.position;
            s.position += s.step;
            // The remainder is not carried over: in a range of 0 to 100, position 95 with step 10
            // goes to 0, not to 5.
            if (s.position > std::max(s.rangeLow, s.rangeHigh))
                s.position = std::min(s.rangeLow, s.rangeHigh); // wraps as the control does
            break;
        case PBM_GETPOS:
            return s.position;
        default:
            handled = false;
            return 0;
        }
    }
    Changed();
    return r;
}

// Builds a dialog and its controls from a template and returns its handle, or null when something
// fails. The dialog stays hidden even if the template says visible, and WM_INITDIALOG is not sent
// here; both are left to the caller.
HWND CreateDialogWindow(const DialogTemplate& dialog, HWND parent, CWnd* wnd, bool messageBox,
                        int templateId) {
    Backend& backend = ActiveBackend();
    std::shared_ptr<WindowObject> w(new (std::nothrow) WindowObject(WindowKind::Dialog, "#32770"));
    if (!w)
        return nullptr;
    const std::string face = dialog.faceName ? win32::Utf8ToAnsi(dialog.faceName) : std::string();
    const int points = (dialog.style & DS_SETFONT) ? dialog.pointSize : 9;
    const SIZE base = backend.DialogBaseUnits(face, points);
    // Horizontal dialog units are quarters of the base width and vertical ones eighths of the base
    // height. Right and bottom edges are converted from the sum, so neighbours meet: with a base
    // width of 6, x 7 and cx 51 span 10 to 87, and a control at x 58 also starts at 87.
    auto toPixels = [&](short x, short y, short cx, short cy) {
        return RECT{x * base.cx / 4, y * base.cy / 8, (x + cx) * base.cx / 4, (y + cy) * base.cy / 8};
    };
    {
        // Written without the lock because the window isn't registered yet and nobody else can
        // reach it.
        WindowState& s = w->m_state;
        s.parent = parent;
        // The bit is removed to agree with `visible`; otherwise SetVisible(true) would start from
        // a state that contradicts itself.
        s.style = dialog.style & ~WS_VISIBLE;
        s.exStyle = dialog.exStyle;
        s.enabled = (dialog.style & WS_DISABLED) == 0;
        s.visible = false;
        s.text = dialog.caption ? win32::Utf8ToAnsi(dialog.caption) : std::string();
        s.faceName = face;
        s.pointSize = points;
        s.unitsRect = RECT{dialog.x, dialog.y, dialog.x + dialog.cx, dialog.y + dialog.cy};
        s.pixelRect = toPixels(dialog.x, dialog.y, dialog.cx, dialog.cy);
        s.messageBox = messageBox;
        s.templateId = templateId;
    }
    // Attached before registration, so that WM_CREATE already reaches the CWnd. If registration
    // fails, the link is undone.
    w->Attach(wnd);
    HWND hwnd = win32::RegisterWindow(w);
    if (!hwnd) {
        w->Attach(nullptr);
        return nullptr;
    }
    // Set before WM_CREATE is sent, so that OnCreate can use the window's handle.
    if (wnd)
        wnd->m_hWnd = hwnd;
    {
        std::lock_guard<std::mutex> guard(g_topLock);
        g_topLevel.push_back(hwnd);
    }
    backend.Created(*w);

    CREATESTRUCTA cs{};
    cs.hwndParent = parent;
    // The structure passes on the template's own values: the style still has WS_VISIBLE if it was
    // given, and the position and size are in dialog units, not pixels.
    cs.style = static_cast<LONG>(dialog.style);
    cs.dwExStyle = dialog.exStyle;
    cs.x = dialog.x;
    cs.y = dialog.y;
    cs.cx = dialog.cx;
    cs.cy = dialog.cy;
    // A named copy keeps the characters behind lpszName alive until WM_CREATE returns.
    const std::string caption = w->Snapshot().text;
    cs.lpszName = caption.c_str();
    cs.lpszClass = "#32770";
    // A result of -1 from OnCreate cancels the dialog.
    if (SendMessageA(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        ::DestroyWindow(hwnd);
        return nullptr;
    }
    // The controls come after WM_CREATE, so OnCreate can't find them yet. They are added in
    // template order, which the radio button groups in ButtonProc depend on.
    for (int i = 0; i < dialog.itemCount; ++i) {
        const DialogItemTemplate& item = dialog.items[i];
        const std::string cls = item.className ? item.className : "";
        std::shared_ptr<WindowObject> c(new (std::nothrow) WindowObject(KindOfClass(cls), cls));
        // Destroying the dialog also destroys the controls made so far, as they are already in its
        // list of children.
        if (!c) {
            ::DestroyWindow(hwnd);
            return nullptr;
        }
        // Needs no lock before registration, as with the dialog itself.
        WindowState& s = c->m_state;
        s.parent = hwnd;
        s.id = item.id;
        s.style = item.style;
        s.exStyle = item.exStyle;
        s.enabled = (item.style & WS_DISABLED) == 0;
        s.visible = (item.style & WS_VISIBLE) != 0;
        s.text = item.text ? win32::Utf8ToAnsi(item.text) : std::string();
        s.unitsRect = RECT{item.x, item.y, item.x + item.cx, item.y + item.cy};
        s.pixelRect = toPixels(item.x, item.y, item.cx, item.cy);
        s.faceName = face;
        s.pointSize = points;
        HWND child = win32::RegisterWindow(c);
        if (!child) {
            ::DestroyWindow(hwnd);
            return nullptr;
        }
        {
            // The dialog is registered by now, so its state must be locked, unlike that of the new
            // control.
            std::lock_guard<std::mutex> guard(w->m_lock);
            w->m_state.children.push_back(child);
        }
        backend.Created(*c);
    }
    return hwnd;
}

// Returns a copy in order of creation, so callers may create or destroy dialogs while going
// through it; a handle in it can therefore be out of date.
std::vector<HWND> TopLevelWindows() {
    std::lock_guard<std::mutex> guard(g_topLock);
    return g_topLevel;
}

} // namespace mfc
