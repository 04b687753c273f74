// Control classes: thin CWnd wrappers that talk to the framework's controls through their messages.
#pragma once

#include "mfc/CWnd.h"

class AFX_EXT_CLASS CStatic : public CWnd {};

class AFX_EXT_CLASS CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
    // The button type is a number in the low style bits, not a set of flags, so compare the result
    // with whole BS_ values. BS_AUTOCHECKBOX is 3, for example, and a test for the bit of
    // BS_DEFPUSHBUTTON (1) would match it too.
    UINT GetButtonStyle() const { return GetStyle() & BS_TYPEMASK; }
};

class AFX_EXT_CLASS CEdit : public CWnd {
public:
    void SetSel(int start, int end);
    void LimitText(int maxChars);
    BOOL SetReadOnly(BOOL readOnly = TRUE);
};

class AFX_EXT_CLASS CListBox : public CWnd {
public:
    int AddString(LPCSTR text);
    int InsertString(int index, LPCSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    // No buffer size is passed, so the caller must provide room for GetTextLen(index) characters
    // plus the terminator.
    int GetText(int index, LPSTR buffer) const;
    // Takes a CString, so the caller has no buffer to size.
    void GetText(int index, CString& text) const;
    int GetTextLen(int index) const;
    int FindStringExact(int startAfter, LPCSTR text) const;
};

class AFX_EXT_CLASS CComboBox : public CWnd {
public:
    int AddString(LPCSTR text);
    int InsertString(int index, LPCSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    void GetLBText(int index, CString& text) const;
    int GetLBTextLen(int index) const;
    int FindStringExact(int startAfter, LPCSTR text) const;
};

// A list control in report form: rows of texts, one selected row.
class AFX_EXT_CLASS CListCtrl : public CWnd {
public:
    int InsertColumn(int column, LPCSTR heading, int format = 0, int width = -1, int subItem = -1);
    int InsertItem(int index, LPCSTR text);
    BOOL SetItemText(int index, int subItem, LPCSTR text);
    CString GetItemText(int index, int subItem) const;
    int GetItemCount() const;
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetNextItem(int start, int flags) const;
    BOOL SetItemState(int index, UINT state, UINT mask);
    // The search begins after the start row, so -1 lets row 0 be found. With several rows selected
    // this gives the first one, and -1 when there is none.
    int GetSelectionMark() const { return GetNextItem(-1, LVNI_SELECTED); }

private:
    std::vector<CString> m_columns;
};

class AFX_EXT_CLASS CProgressCtrl : public CWnd {
public:
    void SetRange(short lower, short upper);
    // Takes full int limits. A range such as 0 to 100000 does not fit the short parameters of
    // SetRange, which end at 32767.
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);
    int GetPos() const;
    int OffsetPos(int pos);
    int SetStep(int step);
    int StepIt();
};
