/*
 * Describes the host's one dialog and its strings as constant tables, registers them once as a
 * resource module, and lets callers make that module current. ChangeReadResource and
 * RestoreResource form a bracket around code that finds resources through the current AFX handle;
 * the caller keeps the saved handle between the two calls. LoadStringToID needs no bracket,
 * because it asks the host module directly. All of these paths obtain the module from
 * GetHostResourceHandle, so whichever runs first triggers the registration.
 */
#include "contman/HostResources.h"

#include <new>
#include <string>

namespace {

// MAKELANGID packs the sublanguage above bit 10: LANG_JAPANESE 0x11 with SUBLANG_DEFAULT 1 gives
// 0x0411, and English gives 0x0409.
const WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
const WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
// IDC_STATIC is -1 by Windows convention, so the cast turns it into the 16-bit id 0xFFFF.
const WORD kStatic = static_cast<WORD>(IDC_STATIC); // labels nobody addresses

// The compression dialog. The thumbnail is painted into the empty area at the top left.
const mfc::DialogItemTemplate kCompressItems[] = {
    {"STATIC", "", 6012, 110, 8, 160, 10, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0},
    {"STATIC", "再生時間:", kStatic, 110, 22, 50, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "", 1015, 165, 22, 105, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "サイズ:", kStatic, 110, 36, 50, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "", 1018, 165, 36, 105, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "出力形式:", kStatic, 8, 92, 50, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"COMBOBOX", "", 1008, 60, 90, 210, 80,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0},
    {"BUTTON", "画質", kStatic, 8, 108, 262, 26, WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0},
    {"BUTTON", "高画質", 1010, 20, 119, 70, 10,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "標準", 1012, 100, 119, 70, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "長時間", 1013, 180, 119, 70, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0},
    {"STATIC", "画像サイズ:", kStatic, 8, 140, 60, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "", 1052, 70, 140, 60, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "ビットレート:", kStatic, 140, 140, 60, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "", 1050, 202, 140, 68, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "フレームレート:", kStatic, 8, 154, 60, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "", 1054, 70, 154, 60, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "予想サイズ:", kStatic, 140, 154, 60, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"STATIC", "", 1020, 202, 154, 68, 10, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"msctls_progress32", "", 1040, 8, 170, 262, 10, WS_CHILD | WS_VISIBLE | WS_BORDER, 0},
    {"STATIC", "", 1041, 8, 184, 262, 10, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0},
    {"BUTTON", "OK", IDOK, 160, 200, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {"BUTTON", "キャンセル", IDCANCEL, 220, 200, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
     0},
};

// The size is in dialog units and leaves a margin of 8 around the items: the widest end at 8 + 262
// = 270 of 278, and the buttons end at 200 + 14 = 214 of 222. An item moved past those edges needs
// a larger dialog here.
const mfc::DialogTemplate kCompressDialog = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    0,
    0,
    0,
    278,
    222,
    "データ圧縮",
    9,
    "ＭＳ Ｐゴシック",
    kCompressItems,
    static_cast<int>(sizeof(kCompressItems) / sizeof(kCompressItems[0])),
};

// The dialog exists in Japanese only, whereas the strings below have two languages.
const mfc::DialogResource kDialogs[] = {
    {6000, kJapanese, &kCompressDialog},
};

// Each id has a Japanese and an English row, and a new id needs both to keep that. The English
// time units carry their own spaces, so pieces can be joined straight to numbers, as in "Time
// left: 1 h 5 min 3 s".
const mfc::StringResource kStrings[] = {
    {2000, kJapanese, "変換を中止しています。"},
    {2000, kEnglish, "Stopping the conversion."},
    {2001, kJapanese, "変換が終了しました。登録しています。"},
    {2001, kEnglish, "The conversion has finished. Registering the result."},
    {2005, kJapanese, "変換に失敗しました。"},
    {2005, kEnglish, "The conversion failed."},
    {2006, kJapanese, "変換しています..."},
    {2006, kEnglish, "Converting..."},
    {2013, kJapanese, "ディスクの空き容量が足りません。"},
    {2013, kEnglish, "There is not enough free disk space."},
    {2017, kJapanese, "残り時間 "},
    {2017, kEnglish, "Time left: "},
    {2018, kJapanese, "時間"},
    {2018, kEnglish, " h "},
    {2019, kJapanese, "分"},
    {2019, kEnglish, " min "},
    {2020, kJapanese, "秒"},
    {2020, kEnglish, " s"},
    {2049, kJapanese, "このファイルは変換できません。"},
    {2049, kEnglish, "This file cannot be converted."},
    {12104, kJapanese, "---"},
    {12104, kEnglish, "---"},
    {18648, kJapanese, "KB"},
    {18648, kEnglish, "KB"},
    {18671, kJapanese, "kbps"},
    {18671, kEnglish, "kbps"},
    {18672, kJapanese, "fps"},
    {18672, kEnglish, "fps"},
};

// The counts are computed from the arrays, so added rows are picked up without further edits.
// Registration takes this table's address, which stays valid because the table has static storage.
const mfc::ResourceTable kHostResources = {
    "host",
    kDialogs,
    static_cast<int>(sizeof(kDialogs) / sizeof(kDialogs[0])),
    kStrings,
    static_cast<int>(sizeof(kStrings) / sizeof(kStrings[0])),
};

} // namespace

// Initialising a local static is thread-safe in C++, so simultaneous first callers still register
// the table once.
HINSTANCE GetHostResourceHandle() {
    // Registered on first use; the same table always gives the same handle.
    static HINSTANCE module = mfc::RegisterResourceModule(&kHostResources);
    return module;
}

void ChangeReadResource(HINSTANCE* pSaved, HINSTANCE* pHost) {
    // Read before the switch below; afterwards the caller's module could no longer be found out.
    HINSTANCE current = AfxGetResourceHandle();
    HINSTANCE host = GetHostResourceHandle();
    if (pSaved)
        *pSaved = current;
    if (pHost)
        *pHost = host;
    // The switch happens even when both pointers are null, but a caller that passes no pSaved has
    // nothing to restore from.
    AfxSetResourceHandle(host);
}

void RestoreResource(HINSTANCE* pSaved, HINSTANCE* /*pHost*/) {
    if (pSaved)
        AfxSetResourceHandle(*pSaved);
}

BOOL LoadStringToID(UINT id, CString* pText) {
    if (!pText)
        return FALSE;
    // The std::string and the CString may allocate; an exception becomes FALSE here instead of
    // leaving an exported function.
    try {
        std::string text;
        if (!mfc::LoadStringFromModule(GetHostResourceHandle(), id, text)) {
            pText->Empty();
            return FALSE;
        }
        *pText = text.c_str();
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}
