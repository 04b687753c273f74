// CDialog: a dialog made from a template of the resource modules (or one given in memory), run
// modally by DoModal.
#pragma once

#include "mfc/CWnd.h"
#include "mfc/resources.h"

class AFX_EXT_CLASS CDialog : public CWnd {
public:
    CDialog();
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Uses a template held in memory instead of a resource.
    BOOL InitModalIndirect(const mfc::DialogTemplate* dialog, CWnd* parent = nullptr);
    // Makes the window, sends WM_INITDIALOG, shows it and runs the modal loop until EndDialog; the
    // owner (SetOwner, else the parent) is disabled meanwhile. The EndDialog value, or -1 when the
    // template is missing or the window cannot be made.
    virtual INT_PTR DoModal();
    void EndDialog(int result);
    virtual BOOL OnInitDialog();
    void SetHelpID(UINT id) { m_nIDHelp = id; }
    UINT GetTemplateId() const { return m_nIDTemplate; }

    UINT m_nIDHelp = 0;

protected:
    virtual void OnOK();
    virtual void OnCancel();
    LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);
    // True for the framework's message boxes (the automation lists them as such).
    virtual bool IsMessageBox() const { return false; }

    UINT m_nIDTemplate = 0;
    CWnd* m_pParentWnd = nullptr;
    const mfc::DialogTemplate* m_lpDialogTemplate = nullptr;

    DECLARE_MESSAGE_MAP()
};
