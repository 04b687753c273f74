// The library's resources (template 7000, Japanese) and its start-up as an extension library: the
// resources join the lookup chain when the library is loaded and leave it when it is unloaded.
#include "mfc/afxwin.h"
#include "resource.h"

namespace {

const mfc::DialogItemTemplate kUrlDialogItems[] = {
    {"BUTTON", "OK", IDOK, 109, 131, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {"STATIC", "", IDC_URL_TEXT1, 14, 19, 241, 39, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0},
    {"STATIC", "", IDC_URL_TEXT2, 17, 88, 234, 17, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 0},
};

const mfc::DialogTemplate kUrlDialog = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, // 0x80C800C0
    0,
    0,
    0,
    269,
    152,
    "ﾀﾞｲｱﾛｸﾞ",
    9,
    "ＭＳ Ｐゴシック",
    kUrlDialogItems,
    static_cast<int>(sizeof(kUrlDialogItems) / sizeof(kUrlDialogItems[0])),
};
static_assert((WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT) == 0x80C800C0u);

const mfc::DialogResource kDialogs[] = {
    {IDD_URL_DIALOG, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), &kUrlDialog},
};

const mfc::ResourceTable kResources = {"linkpane", kDialogs, 1, nullptr, 0};

AFX_EXTENSION_MODULE g_linkpaneModule = {FALSE, nullptr, nullptr};

// Start-up and end of the library, as an extension library's entry point does on load and unload.
struct LibraryStartup {
    CDynLinkLibrary* library = nullptr;
    LibraryStartup() {
        HINSTANCE module = mfc::RegisterResourceModule(&kResources);
        if (module && AfxInitExtensionModule(g_linkpaneModule, module))
            library = new (std::nothrow) CDynLinkLibrary(g_linkpaneModule);
    }
    ~LibraryStartup() {
        delete library;
        AfxTermExtensionModule(g_linkpaneModule);
    }
} g_startup;

} // namespace
