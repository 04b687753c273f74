// The URL dialog: two texts in the static controls of template 7000 and an OK button.
#pragma once

#include "mfc/afxwin.h"

class CURLDialog : public CDialog {
public:
    explicit CURLDialog(CWnd* parent = nullptr);

    CString m_strText1; // control 7000
    CString m_strText2; // control 7001

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    int OnCreate(LPCREATESTRUCT createStruct);

    DECLARE_MESSAGE_MAP()
};
