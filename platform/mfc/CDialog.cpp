/*
 * Runs a dialog as a nested message loop: DoModal finds the template, makes the window and stays
 * in RunModalLoop until OnOK or OnCancel reaches EndDialog. EndDialog only records the result and
 * clears m_bContinueModal; DoModal then hides and destroys the window itself. Commands and
 * WM_INITDIALOG arrive through the message map and end in virtual handlers.
 */
#include "mfc/CDialog.h"

#include "mfc/winobject.h"

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
END_MESSAGE_MAP()

CDialog::CDialog() = default;

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() {
    if (m_hWnd)
        DestroyWindow();
}

BOOL CDialog::InitModalIndirect(const mfc::DialogTemplate* dialog, CWnd* parent) {
    if (!dialog)
        return FALSE;
    // Only the pointer is kept, so the template must stay alive until DoModal returns.
    m_lpDialogTemplate = dialog;
    m_pParentWnd = parent;
    return TRUE;
}

INT_PTR CDialog::DoModal() {
    if (m_hWnd || m_bInModalLoop)
        return -1;
    const mfc::DialogTemplate* dialog = m_lpDialogTemplate;
    if (!dialog) {
        HINSTANCE module = mfc::FindDialogResourceHandle(m_nIDTemplate);
        dialog = module ? mfc::FindDialogTemplate(module, m_nIDTemplate) : nullptr;
    }
    if (!dialog)
        return -1;

    HWND owner = m_hWndOwner ? m_hWndOwner : (m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr);
    if (owner && !::IsWindow(owner))
        owner = nullptr;
    // An owner that is already disabled, as under nested dialogs, is left disabled at the end.
    const bool disableOwner = owner && ::IsWindowEnabled(owner);
    if (disableOwner)
        ::EnableWindow(owner, FALSE);

    m_nModalResult = -1;
    // Set before the window exists, so an EndDialog from OnInitDialog clears it and the dialog is
    // never shown.
    m_bContinueModal = true;
    HWND hwnd = mfc::CreateDialogWindow(*dialog, owner, this, IsMessageBox(),
                                        m_lpDialogTemplate ? 0 : static_cast<int>(m_nIDTemplate));
    if (hwnd) {
        SendMessage(WM_INITDIALOG, 0, 0);
        if (ContinueModal() && m_hWnd) {
            ShowWindow(SW_SHOW);
            RunModalLoop();
        }
        if (m_hWnd) {
            ShowWindow(SW_HIDE);
            DestroyWindow();
        }
    }
    m_bContinueModal = false;
    if (disableOwner && ::IsWindow(owner))
        ::EnableWindow(owner, TRUE);
    return m_nModalResult;
}

void CDialog::EndDialog(int result) {
    EndModalLoop(result);
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
    return OnInitDialog();
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // Failed validation keeps the dialog open.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}
