// Compiled-in resources: dialog templates and string tables held per module (library) and language.
//
// A library describes its resources in static tables (texts in UTF-8) and registers them once at
// load time, which gives it its module handle (HINSTANCE). Texts are handed out in the active code
// page. Lookups go to the current resource module first (AfxGetResourceHandle, which the host's
// resource switching changes), then to every library started as an extension library, in the order
// they started. Within a module the language of the active code page is preferred (932 → Japanese
// 1041, 1252 → English 1033), then language-neutral resources, then any language.
#pragma once

#include "mfc/CObject.h"

#include <string>

#define MAKELANGID(p, s) ((WORD)((((WORD)(s)) << 10) | (WORD)(p)))
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_JAPANESE 0x11
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00

namespace mfc {

// One control of a dialog template. Class names as in resource scripts: "BUTTON", "STATIC", "EDIT",
// "LISTBOX", "COMBOBOX", "msctls_progress32", "SysListView32".
struct DialogItemTemplate {
    const char* className;
    const char* text; // UTF-8
    WORD id;
    short x, y, cx, cy; // dialog units
    DWORD style;
    DWORD exStyle;
};

struct DialogTemplate {
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;   // dialog units
    const char* caption;  // UTF-8
    WORD pointSize;       // with DS_SETFONT
    const char* faceName; // UTF-8
    const DialogItemTemplate* items;
    int itemCount;
};

struct DialogResource {
    UINT id;
    LANGID language;
    const DialogTemplate* dialog;
};

struct StringResource {
    UINT id;
    LANGID language;
    const char* text; // UTF-8
};

struct ResourceTable {
    const char* moduleName;
    const DialogResource* dialogs;
    int dialogCount;
    const StringResource* strings;
    int stringCount;
};

// Registers a module's resources (the table must live as long as the process); the same table gives
// the same handle. Null only when memory runs out.
HINSTANCE RegisterResourceModule(const ResourceTable* table);
// The module's table, or null for an unknown handle.
const ResourceTable* ResourceTableOf(HINSTANCE module);

// The template of dialog `id` in one module, or null.
const DialogTemplate* FindDialogTemplate(HINSTANCE module, UINT id);
// The module whose template `id` loads: the resource module, then the extension libraries.
HINSTANCE FindDialogResourceHandle(UINT id);
// String `id` in the active code page from one module or from the lookup chain.
bool LoadStringFromModule(HINSTANCE module, UINT id, std::string& text);
bool LoadStringFromChain(UINT id, std::string& text);
// The language the active code page prefers.
LANGID PreferredLanguage();

} // namespace mfc

// The module whose resources load first; null until set (lookups then use the chain only).
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
// The module of the running program (registered by the program, or null).
HINSTANCE AfxGetInstanceHandle();
void AfxSetInstanceHandle(HINSTANCE module);

// Windows' string loading: copies string `id` of `module` (NUL-terminated, cut to fit) and returns its
// length in bytes, 0 when absent. With bufferMax 0, *buffer receives a read-only pointer to the
// string instead (the length is still returned).
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int bufferMax);

// Extension-library start-up: a library initialises its module record once with its module handle
// and adds itself to the lookup chain with a CDynLinkLibrary; AfxTermExtensionModule takes it out.
struct AFX_EXTENSION_MODULE {
    BOOL bInitialized;
    HMODULE hModule;
    HMODULE hResource;
};
BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE module);
void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL all = FALSE);

class AFX_EXT_CLASS CDynLinkLibrary : public CObject {
public:
    explicit CDynLinkLibrary(AFX_EXTENSION_MODULE& state);
    ~CDynLinkLibrary() override;
    CDynLinkLibrary(const CDynLinkLibrary&) = delete;
    CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;
    HMODULE m_hModule;
    HMODULE m_hResource;
};
