// Dialog data exchange: DoDataExchange moves member values into the controls or, when saving,
// reads and checks them. A value that fails its check shows a message box and marks the exchange as
// failed; the remaining exchanges of that pass are skipped and UpdateData returns FALSE.
#pragma once

#include "mfc/CWnd.h"

class AFX_EXT_CLASS CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    bool m_bFailed = false;
    // The control's window; a missing control fails the exchange.
    HWND PrepareCtrl(int id);
    HWND PrepareEditCtrl(int id) { return PrepareCtrl(id); }
    void Fail() { m_bFailed = true; }
};

void DDX_Text(CDataExchange* pDX, int id, CString& value);
void DDX_Text(CDataExchange* pDX, int id, int& value);
void DDX_Text(CDataExchange* pDX, int id, UINT& value);
// Attaches `control` to the dialog's control on the first exchange.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
// The index of the checked radio button in the group that starts with control `id` (-1: none).
void DDX_Radio(CDataExchange* pDX, int id, int& value);
void DDX_Check(CDataExchange* pDX, int id, int& value);
void DDX_LBIndex(CDataExchange* pDX, int id, int& index);
void DDX_CBIndex(CDataExchange* pDX, int id, int& index);
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int maxChars);
void DDV_MinMaxInt(CDataExchange* pDX, int value, int minValue, int maxValue);
