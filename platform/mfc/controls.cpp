/*
 * Wraps list, edit, button and progress controls as thin senders of window messages. A call packs
 * its arguments into the two message parameters, sends them synchronously to the attached window
 * and narrows the reply to the return type. The contents therefore live in the control and not in
 * these objects; the exception is the column headings of CListCtrl, which are kept in a member.
 * Methods that fetch text must also size a buffer, either by asking for the length first or by
 * growing it until the text fits.
 */
#include "mfc/controls.h"

namespace {
// The object must already be attached to a window, as the handle is passed on unchecked. The A
// form is named explicitly, so texts travel in the ANSI code page.
LRESULT Send(const CWnd* w, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessageA(w->m_hWnd, message, wParam, lParam);
}
// Null becomes an empty text. The pointer has to stay valid only until Send returns.
LPARAM Text(LPCSTR text) {
    return reinterpret_cast<LPARAM>(text ? text : "");
}
} // namespace

int CButton::GetCheck() const {
    return static_cast<int>(Send(this, BM_GETCHECK));
}
void CButton::SetCheck(int check) {
    Send(this, BM_SETCHECK, static_cast<WPARAM>(check));
}

// The end goes out as a signed LPARAM, so -1 arrives as -1.
void CEdit::SetSel(int start, int end) {
    Send(this, EM_SETSEL, static_cast<WPARAM>(start), end);
}
void CEdit::LimitText(int maxChars) {
    Send(this, EM_LIMITTEXT, static_cast<WPARAM>(maxChars));
}
BOOL CEdit::SetReadOnly(BOOL readOnly) {
    return static_cast<BOOL>(Send(this, EM_SETREADONLY, static_cast<WPARAM>(readOnly)));
}

int CListBox::AddString(LPCSTR text) {
    return static_cast<int>(Send(this, LB_ADDSTRING, 0, Text(text)));
}
int CListBox::InsertString(int index, LPCSTR text) {
    return static_cast<int>(Send(this, LB_INSERTSTRING, static_cast<WPARAM>(index), Text(text)));
}
// Items after the deleted one move up, so a loop that deletes several should run from the highest
// index down.
int CListBox::DeleteString(UINT index) {
    return static_cast<int>(Send(this, LB_DELETESTRING, index));
}
void CListBox::ResetContent() {
    Send(this, LB_RESETCONTENT);
}
int CListBox::GetCount() const {
    return static_cast<int>(Send(this, LB_GETCOUNT));
}
int CListBox::GetCurSel() const {
    return static_cast<int>(Send(this, LB_GETCURSEL));
}
int CListBox::SetCurSel(int index) {
    return static_cast<int>(Send(this, LB_SETCURSEL, static_cast<WPARAM>(index)));
}
// The buffer's size is not passed along, so the caller must provide GetTextLen(index) + 1 bytes.
int CListBox::GetText(int index, LPSTR buffer) const {
    return static_cast<int>(
        Send(this, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
}
void CListBox::GetText(int index, CString& text) const {
    int n = GetTextLen(index);
    // A negative length is the control's error reply, as for an index out of range; the caller
    // then gets an empty string, not its old contents.
    if (n < 0) {
        text.Empty();
        return;
    }
    // GetBuffer(n) leaves room for n characters and the terminator: "OK" has n = 2 and takes 3
    // bytes. ReleaseBuffer(n) then fixes the length without searching for the terminator.
    GetText(index, text.GetBuffer(n));
    text.ReleaseBuffer(n);
}
int CListBox::GetTextLen(int index) const {
    return static_cast<int>(Send(this, LB_GETTEXTLEN, static_cast<WPARAM>(index)));
}
int CListBox::FindStringExact(int startAfter, LPCSTR text) const {
    return static_cast<int>(Send(this, LB_FINDSTRINGEXACT, static_cast<WPARAM>(startAfter), Text(text)));
}

int CComboBox::AddString(LPCSTR text) {
    return static_cast<int>(Send(this, CB_ADDSTRING, 0, Text(text)));
}
int CComboBox::InsertString(int index, LPCSTR text) {
    return static_cast<int>(Send(this, CB_INSERTSTRING, static_cast<WPARAM>(index), Text(text)));
}
int CComboBox::DeleteString(UINT index) {
    return static_cast<int>(Send(this, CB_DELETESTRING, index));
}
void CComboBox::ResetContent() {
    Send(this, CB_RESETCONTENT);
}
int CComboBox::GetCount() const {
    return static_cast<int>(Send(this, CB_GETCOUNT));
}
int CComboBox::GetCurSel() const {
    return static_cast<int>(Send(this, CB_GETCURSEL));
}
int CComboBox::SetCurSel(int index) {
    return static_cast<int>(Send(this, CB_SETCURSEL, static_cast<WPARAM>(index)));
}
void CComboBox::GetLBText(int index, CString& text) const {
    int n = GetLBTextLen(index);
    // Same order as in CListBox::GetText: the length is checked before it is used as a buffer
    // size.
    if (n < 0) {
        text.Empty();
        return;
    }
    Send(this, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.GetBuffer(n)));
    text.ReleaseBuffer(n);
}
int CComboBox::GetLBTextLen(int index) const {
    return static_cast<int>(Send(this, CB_GETLBTEXTLEN, static_cast<WPARAM>(index)));
}
int CComboBox::FindStringExact(int startAfter, LPCSTR text) const {
    return static_cast<int>(Send(this, CB_FINDSTRINGEXACT, static_cast<WPARAM>(startAfter), Text(text)));
}

// Sends no message: only the heading is stored, and the three unnamed arguments are ignored. A
// position past the end is cut back to append, so column 5 in a list of two is inserted at 2, and
// that is the value returned.
int CListCtrl::InsertColumn(int column, LPCSTR heading, int, int, int) {
    if (column < 0)
        return -1;
    // The cast to size_t is sound only because negative values have already returned.
    if (static_cast<size_t>(column) > m_columns.size())
        column = static_cast<int>(m_columns.size());
    m_columns.insert(m_columns.begin() + column, CString(heading));
    return column;
}
int CListCtrl::InsertItem(int index, LPCSTR text) {
    LVITEMA item{};
    item.iItem = index;
    // LVITEMA has a single non-const text pointer for reading and writing alike, hence the cast;
    // inserting only reads through it.
    item.pszText = const_cast<LPSTR>(text ? text : "");
    return static_cast<int>(Send(this, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}
// The row travels in the message parameter and the column in the structure, as in GetItemText.
BOOL CListCtrl::SetItemText(int index, int subItem, LPCSTR text) {
    LVITEMA item{};
    item.iSubItem = subItem;
    item.pszText = const_cast<LPSTR>(text ? text : "");
    return static_cast<BOOL>(
        Send(this, LVM_SETITEMTEXTA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
}
CString CListCtrl::GetItemText(int index, int subItem) const {
    CString text;
    LVITEMA item{};
    item.iSubItem = subItem;
    // The reply is the number of characters copied, which does not say whether the text was cut. A
    // nearly full buffer is therefore taken as too small and doubled. With 300 characters the
    // first pass reaches the 248 limit and retries; the second, with 512, sees 300 < 504 and
    // returns.
    for (int size = 256;; size *= 2) {
        // Fetched again on every pass, because growing the string may move its buffer.
        item.pszText = text.GetBuffer(size);
        item.cchTextMax = size + 1;
        int n = static_cast<int>(
            Send(this, LVM_GETITEMTEXTA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
        text.ReleaseBuffer(n);
        // The size limit ends the doubling even if the control keeps filling the buffer; the text
        // is then returned as it is.
        if (n < size - 8 || size > (1 << 24))
            return text;
    }
}
int CListCtrl::GetItemCount() const {
    return static_cast<int>(Send(this, LVM_GETITEMCOUNT));
}
BOOL CListCtrl::DeleteItem(int index) {
    return static_cast<BOOL>(Send(this, LVM_DELETEITEM, static_cast<WPARAM>(index)));
}
BOOL CListCtrl::DeleteAllItems() {
    return static_cast<BOOL>(Send(this, LVM_DELETEALLITEMS));
}
int CListCtrl::GetNextItem(int start, int flags) const {
    return static_cast<int>(Send(this, LVM_GETNEXTITEM, static_cast<WPARAM>(start), flags));
}
// The mask names the state bits to change; bits outside it keep their value.
BOOL CListCtrl::SetItemState(int index, UINT state, UINT mask) {
    LVITEMA item{};
    item.state = state;
    item.stateMask = mask;
    return static_cast<BOOL>(
        Send(this, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
}

// Both limits share one parameter with 16 bits each: 0 and 100 are sent as 100 * 65536 = 6553600.
// Wider ranges need SetRange32.
void CProgressCtrl::SetRange(short lower, short upper) {
    Send(this, PBM_SETRANGE, 0, MAKELPARAM(lower, upper));
}
void CProgressCtrl::SetRange32(int lower, int upper) {
    Send(this, PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
}
void CProgressCtrl::GetRange(int& lower, int& upper) const {
    // One message serves both limits, and its first parameter selects which one is returned: TRUE
    // the lower, FALSE the upper.
    lower = static_cast<int>(Send(this, PBM_GETRANGE, TRUE));
    upper = static_cast<int>(Send(this, PBM_GETRANGE, FALSE));
}
int CProgressCtrl::SetPos(int pos) {
    return static_cast<int>(Send(this, PBM_SETPOS, static_cast<WPARAM>(pos)));
}
int CProgressCtrl::GetPos() const {
    return static_cast<int>(Send(this, PBM_GETPOS));
}
// A negative offset survives the cast to WPARAM as a bit pattern, which the control has to read
// back as a signed int.
int CProgressCtrl::OffsetPos(int pos) {
    return static_cast<int>(Send(this, PBM_DELTAPOS, static_cast<WPARAM>(pos)));
}
int CProgressCtrl::SetStep(int step) {
    return static_cast<int>(Send(this, PBM_SETSTEP, static_cast<WPARAM>(step)));
}
// Advances by the step that the control holds, which SetStep changes.
int CProgressCtrl::StepIt() {
    return static_cast<int>(Send(this, PBM_STEPIT));
}
