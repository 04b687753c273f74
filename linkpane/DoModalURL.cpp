#include "Linkpane.h"

#include "CURLDialog.h"

extern "C" int DoModalURL(uintptr_t owner, const char* text1, uintptr_t, const char* text2) {
    try {
        MessageBoxA(nullptr, "Go", "TEST", MB_OK);

        CURLDialog dialog(nullptr);
        dialog.m_strText1 = text1;
        dialog.m_strText2 = text2;
        // The caller's window owns the dialog (kept disabled while it is open); no help topic.
        dialog.SetOwner(CWnd::FromHandle(reinterpret_cast<HWND>(owner)));
        dialog.SetHelpID(0);
        return static_cast<int>(dialog.DoModal());
    } catch (...) {
        return -1;
    }
}
