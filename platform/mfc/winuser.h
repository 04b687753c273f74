// Window functions, styles and control messages of the framework's windows (dialogs, controls and
// message boxes). The windows stand on platform/win32's window handles and message queues.
#pragma once

#include "mfc/CObject.h"

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
// Defined only if an earlier header has not done so, which avoids a conflicting second definition.
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
// The last error GetDlgItem leaves when the dialog exists but has no child with the id; a bad
// dialog handle gives ERROR_INVALID_WINDOW_HANDLE instead.
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#endif

// Window messages
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
// wParam is the buffer size including the terminator, lParam the buffer.
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_SHOWWINDOW 0x0018u
#define WM_SETFONT 0x0030u
#define WM_NOTIFY 0x004Eu
#define WM_INITDIALOG 0x0110u
#define WM_SYSCOMMAND 0x0112u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u

// Window styles
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
// Also decides how GetWindowRect reads the stored rectangle: with this bit it is taken as relative
// to the parent.
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_EX_CLIENTEDGE 0x00000200u
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_CENTER 0x0800u

// Buttons
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
// The button type is a number in the low four bits, not a set of flags, so mask and compare. A
// style of 0x50010009 gives 9, BS_AUTORADIOBUTTON; testing the bit of BS_DEFPUSHBUTTON would match
// it too.
#define BS_TYPEMASK 0xFu
#define BST_UNCHECKED 0u
#define BST_CHECKED 1u
#define BST_INDETERMINATE 2u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u
// Zero is a real notification code here, so it cannot serve as a mark for "no notification".
#define BN_CLICKED 0u

// Static text
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_NOPREFIX 0x80u

// Edit
#define ES_LEFT 0x0u
#define ES_MULTILINE 0x4u
#define ES_AUTOHSCROLL 0x80u
#define ES_READONLY 0x800u
#define EM_SETSEL 0x00B1u
#define EM_SETREADONLY 0x00CFu
#define EM_LIMITTEXT 0x00C5u
#define EN_CHANGE 0x0300u

// List box
#define LBS_NOTIFY 0x1u
#define LBS_SORT 0x2u
#define LB_ADDSTRING 0x0180u
#define LB_INSERTSTRING 0x0181u
#define LB_DELETESTRING 0x0182u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_FINDSTRINGEXACT 0x01A2u
// Index 0 is a valid item, so compare results with LB_ERR rather than testing them for zero.
// WindowState::selection starts at the same -1.
#define LB_ERR (-1)
#define LBN_SELCHANGE 1u

// Combo box
#define CBS_DROPDOWNLIST 0x3u
#define CBS_SORT 0x100u
// Combo boxes have their own numbers for the operations list boxes also offer; the LB_ and CB_
// messages are not interchangeable.
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_SETCURSEL 0x014Eu
#define CB_FINDSTRINGEXACT 0x0158u
#define CB_ERR (-1)
#define CBN_SELCHANGE 1u

// Progress bar
#define PBM_SETRANGE 0x0401u
#define PBM_SETPOS 0x0402u
#define PBM_DELTAPOS 0x0403u
#define PBM_SETSTEP 0x0404u
#define PBM_STEPIT 0x0405u
// Takes the low limit in wParam and the high one in lParam, so a range such as 0 to 100000, too
// large for 16-bit words, needs this message.
#define PBM_SETRANGE32 0x0406u
#define PBM_GETRANGE 0x0407u
#define PBM_GETPOS 0x0408u

// List view (report rows of texts)
#define LVM_GETITEMCOUNT 0x1004u
#define LVM_DELETEITEM 0x1008u
#define LVM_DELETEALLITEMS 0x1009u
#define LVM_GETNEXTITEM 0x100Cu
#define LVM_SETITEMSTATE 0x102Bu
#define LVM_INSERTITEMA 0x1007u
#define LVM_SETITEMTEXTA 0x102Eu
#define LVM_GETITEMTEXTA 0x102Du
#define LVM_INSERTCOLUMNA 0x101Bu
#define LVNI_ALL 0x0u
#define LVNI_SELECTED 0x2u
#define LVIS_FOCUSED 0x1u
// Has the same value as LVNI_SELECTED but another role: this is an item's state bit, the other a
// search condition for LVM_GETNEXTITEM.
#define LVIS_SELECTED 0x2u

// Dialog results and message box types
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
// Shared by labels that are never looked up. GetDlgItem would return the first of them, so a label
// whose text changes needs its own id.
#define IDC_STATIC (-1)
#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_ABORTRETRYIGNORE 0x2u
#define MB_YESNOCANCEL 0x3u
#define MB_YESNO 0x4u
#define MB_RETRYCANCEL 0x5u
// The button set is a number too: MB_YESNO | MB_ICONQUESTION is 0x24, and the mask gives back 4.
// MB_YESNOCANCEL is 3, which contains the bits of both 1 and 2, so single-bit tests mislead.
#define MB_TYPEMASK 0xFu
#define MB_ICONHAND 0x10u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x20u
// Equals MB_ICONHAND and MB_ICONQUESTION combined, so icons must be compared as whole values.
#define MB_ICONEXCLAMATION 0x30u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION 0x40u
#define MB_DEFBUTTON2 0x100u
#define MB_APPLMODAL 0x0u
#define MB_SYSTEMMODAL 0x1000u
#define MB_TASKMODAL 0x2000u

#define SW_HIDE_WINDOW 0
// The step through DWORD stops sign extension where WPARAM has 64 bits: a low word of 5 and a high
// word of 0x8000 give 0x80000005, with the upper half zero.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))

struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HANDLE hMenu;
    HWND hwndParent;
    // Height comes before width and y before x, so a positional initializer must follow that
    // order.
    int cy, cx, y, x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
typedef CREATESTRUCTA* LPCREATESTRUCT;

struct LVITEMA {
    UINT mask;
    int iItem;
    // 0 means the item's own text in the first column; further columns count from 1.
    int iSubItem;
    UINT state;
    // Selects which bits of state apply: with both LVIS_ bits here and only LVIS_SELECTED in
    // state, the item is selected and loses the focus mark.
    UINT stateMask;
    // Text to read when inserting or setting; when getting, the caller's buffer, with its size in
    // cchTextMax.
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};

BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
int GetWindowTextA(HWND hwnd, LPSTR buffer, int bufferMax);
int GetWindowTextLengthA(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int bufferMax);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int firstId, int lastId, int checkId);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int command);
BOOL IsWindowVisible(HWND hwnd);
HWND GetParent(HWND hwnd);
LONG GetWindowLongA(HWND hwnd, int index);
// Window and client rectangles in pixels of the framework's dialog units (see winobject.h).
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL GetClientRect(HWND hwnd, LPRECT rect);
// Converts the rectangle in place, from dialog units to pixels; on FALSE it is unchanged.
BOOL MapDialogRect(HWND dialog, LPRECT rect);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);
// A modal message box without or with an owner; the number of the button that closed it (0 on
// failure). Runs a modal loop on the calling thread.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// These indices are negative because Win32 uses values from zero up as byte offsets into a
// window's extra memory.
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_ID (-12)
