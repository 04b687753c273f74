/*
 * Keeps a process-wide registry of static resource tables and finds dialog templates and strings
 * in it by module, id and language. Registration turns a table's position into a handle,
 * ResourceTableOf turns it back, and PickLanguage then chooses among the entries with the wanted
 * id. Chain lookups first copy the module order and release the registry lock, because each module
 * lookup takes that same lock again. A library must register its table before
 * AfxInitExtensionModule accepts its handle, and the record must be initialised before a
 * CDynLinkLibrary can join the chain.
 */
#include "mfc/resources.h"

#include "mfc/CString.h"
#include "mfc/winuser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace mfc {
namespace {

// The lock guards all the vectors. Tables are only ever added, so an index, and with it a handle,
// keeps its meaning until the process ends.
struct ModuleRegistry {
    std::mutex lock;
    std::vector<const ResourceTable*> tables; // handle = (index + 1) << 16
    std::vector<HINSTANCE> chain;             // extension libraries in start-up order
    // Strings converted to the active code page, kept for LoadStringA's read-only pointers.
    std::vector<std::pair<std::pair<HINSTANCE, UINT>, std::string>> converted;
};

// Created on first use, so static initialisers may register modules in whatever order they run. It
// is never deleted, so destructors that run at exit, such as CDynLinkLibrary's, can still lock it.
ModuleRegistry& Registry() {
    static ModuleRegistry* r = new ModuleRegistry;
    return *r;
}

std::atomic<HINSTANCE> g_resourceHandle{nullptr};
std::atomic<HINSTANCE> g_instanceHandle{nullptr};

// Index 0 gives 0x10000 and index 1 gives 0x20000: adding one keeps the first handle from being
// null.
HINSTANCE HandleOfIndex(size_t index) {
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(index + 1) << 16);
}

// The low ten bits hold the primary language: 0x411 (Japanese, default sublanguage) gives 0x11.
LANGID PrimaryLanguage(LANGID lang) {
    return static_cast<LANGID>(lang & 0x3FF);
}

// Picks the best language among the entries with `id`: preferred, neutral, then the first.
template <typename T> const T* PickLanguage(const T* entries, int count, UINT id) {
    const LANGID preferred = PreferredLanguage();
    const T* neutral = nullptr;
    const T* any = nullptr;
    for (int i = 0; i < count; ++i) {
        const T& e = entries[i];
        if (e.id != id)
            continue;
        // An exact match wins wherever it stands, so the fallbacks are used only after the whole
        // table has been scanned.
        if (e.language == preferred)
            return &e;
        // Another sublanguage of the preferred language shares one slot with neutral entries;
        // whichever comes first in the table is kept.
        if (!neutral && PrimaryLanguage(e.language) == PrimaryLanguage(preferred))
            neutral = &e;
        if (!neutral && PrimaryLanguage(e.language) == LANG_NEUTRAL)
            neutral = &e;
        if (!any)
            any = &e;
    }
    return neutral ? neutral : any;
}

std::vector<HINSTANCE> LookupOrder() {
    std::vector<HINSTANCE> order;
    if (HINSTANCE first = g_resourceHandle.load())
        order.push_back(first);
    ModuleRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (HINSTANCE h : r.chain) {
        // The current resource module may also be in the chain; it is then searched once, at the
        // front.
        if (std::find(order.begin(), order.end(), h) == order.end())
            order.push_back(h);
    }
    return order;
}

} // namespace

LANGID PreferredLanguage() {
    switch (GetACP()) {
    case 932:
        return MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
    case 1252:
        return MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);
    default:
        return MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    }
}

// Tables are compared by address, not by content, so a copy of a table would count as another
// module.
HINSTANCE RegisterResourceModule(const ResourceTable* table) {
    if (!table)
        return nullptr;
    ModuleRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = std::find(r.tables.begin(), r.tables.end(), table);
    if (it != r.tables.end())
        return HandleOfIndex(static_cast<size_t>(it - r.tables.begin()));
    try {
        r.tables.push_back(table);
    } catch (...) {
        return nullptr;
    }
    return HandleOfIndex(r.tables.size() - 1);
}

const ResourceTable* ResourceTableOf(HINSTANCE module) {
    uintptr_t v = reinterpret_cast<uintptr_t>(module);
    // Real handles have a low word of zero, so other values are refused before the index is worked
    // out.
    if (v == 0 || (v & 0xFFFF) != 0)
        return nullptr;
    size_t index = (v >> 16) - 1;
    ModuleRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return index < r.tables.size() ? r.tables[index] : nullptr;
}

const DialogTemplate* FindDialogTemplate(HINSTANCE module, UINT id) {
    const ResourceTable* t = ResourceTableOf(module);
    if (!t || !t->dialogs)
        return nullptr;
    const DialogResource* d = PickLanguage(t->dialogs, t->dialogCount, id);
    return d ? d->dialog : nullptr;
}

HINSTANCE FindDialogResourceHandle(UINT id) {
    for (HINSTANCE h : LookupOrder()) {
        if (FindDialogTemplate(h, id))
            return h;
    }
    return nullptr;
}

bool LoadStringFromModule(HINSTANCE module, UINT id, std::string& text) {
    const ResourceTable* t = ResourceTableOf(module);
    if (!t || !t->strings)
        return false;
    const StringResource* s = PickLanguage(t->strings, t->stringCount, id);
    if (!s || !s->text)
        return false;
    // The conversion runs on each call, so the result follows the code page active at that time.
    // On failure the caller's text stays as it was.
    text = win32::Utf8ToAnsi(s->text);
    return true;
}

bool LoadStringFromChain(UINT id, std::string& text) {
    for (HINSTANCE h : LookupOrder()) {
        if (LoadStringFromModule(h, id, text))
            return true;
    }
    return false;
}

} // namespace mfc

HINSTANCE AfxGetResourceHandle() {
    return mfc::g_resourceHandle.load();
}

// The handle is not checked. An unknown one finds nothing, and lookups go on to the chain.
void AfxSetResourceHandle(HINSTANCE module) {
    mfc::g_resourceHandle.store(module);
}

HINSTANCE AfxGetInstanceHandle() {
    return mfc::g_instanceHandle.load();
}

void AfxSetInstanceHandle(HINSTANCE module) {
    mfc::g_instanceHandle.store(module);
}

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int bufferMax) {
    std::string text;
    if (!buffer || bufferMax < 0 || !mfc::LoadStringFromModule(module, id, text)) {
        // With bufferMax 0 the buffer is the address of a pointer, not of characters, so nothing
        // is written on failure.
        if (buffer && bufferMax > 0)
            buffer[0] = '\0';
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    if (bufferMax == 0) {
        mfc::ModuleRegistry& r = mfc::Registry();
        std::lock_guard<std::mutex> guard(r.lock);
        const std::pair<HINSTANCE, UINT> key{module, id};
        for (auto& [k, v] : r.converted) {
            if (k == key && v == text) {
                *reinterpret_cast<LPCSTR*>(buffer) = v.c_str();
                return static_cast<int>(v.size());
            }
        }
        try {
            r.converted.emplace_back(key, text);
        } catch (...) {
            return 0;
        }
        *reinterpret_cast<LPCSTR*>(buffer) = r.converted.back().second.c_str();
        return static_cast<int>(text.size());
    }
    // Cut before a character that does not fit whole.
    size_t n = 0;
    while (n < text.size()) {
        size_t len = static_cast<size_t>(mfc::CharLength(text.c_str() + n));
        // The 1 reserves room for the terminator. With bufferMax 4 and two double-byte characters,
        // the first fits (0+2+1=3), the second doesn't (2+2+1=5), and 2 is returned.
        if (n + len + 1 > static_cast<size_t>(bufferMax))
            break;
        n += len;
    }
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE module) {
    if (!mfc::ResourceTableOf(module))
        return FALSE;
    state.hModule = module;
    state.hResource = module;
    state.bInitialized = TRUE;
    return TRUE;
}

// Clearing bInitialized makes a second call do nothing.
void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL) {
    if (!state.bInitialized)
        return;
    mfc::ModuleRegistry& r = mfc::Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.chain.erase(std::remove(r.chain.begin(), r.chain.end(), state.hResource), r.chain.end());
    state.bInitialized = FALSE;
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state)
    : m_hModule(state.hModule), m_hResource(state.hResource) {
    if (!state.bInitialized || !m_hResource)
        return;
    mfc::ModuleRegistry& r = mfc::Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // A module appears in the chain once, however many objects are built for it. If memory runs
    // out, it stays out of the chain without an error.
    if (std::find(r.chain.begin(), r.chain.end(), m_hResource) == r.chain.end()) {
        try {
            r.chain.push_back(m_hResource);
        } catch (...) {
        }
    }
}

CDynLinkLibrary::~CDynLinkLibrary() {
    mfc::ModuleRegistry& r = mfc::Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.chain.erase(std::remove(r.chain.begin(), r.chain.end(), m_hResource), r.chain.end());
}
