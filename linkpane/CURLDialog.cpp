/*
 * Backs the URL dialog: the caller fills the two strings, and the dialog's initialisation copies
 * them into its controls through DoDataExchange.
 */
#include "CURLDialog.h"

#include "resource.h"

CURLDialog::CURLDialog(CWnd* parent) : CDialog(IDD_URL_DIALOG, parent) {}

void CURLDialog::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_URL_TEXT1, m_strText1);
    DDX_Text(pDX, IDC_URL_TEXT2, m_strText2);
}

BEGIN_MESSAGE_MAP(CURLDialog, CDialog)
ON_WM_CREATE()
END_MESSAGE_MAP()

int CURLDialog::OnCreate(LPCREATESTRUCT createStruct) {
    if (CDialog::OnCreate(createStruct) == -1)
        return -1;
    return 0;
}
