// Message boxes of the framework: MessageBoxA (winuser.h) and AfxMessageBox.
#pragma once

#include "mfc/winuser.h"

// The message box's control that holds the text.
#define IDC_MESSAGEBOX_TEXT 0xFFFF

namespace mfc {
// The caption of AfxMessageBox: the program's name.
const char* AppName();
} // namespace mfc

int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
// The text is string `promptId` of the resources (empty when missing).
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = (UINT)-1);
