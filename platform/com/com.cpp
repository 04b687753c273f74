/*
 * Joins two pieces of state: one process-wide map from class id to creation function, guarded by a
 * mutex, and a per-thread initialisation count. CoCreateInstance checks the calling thread's
 * count, finds the function in the map and lets it build the object. Registering and looking up
 * classes needs no initialised thread, so static initialisers can do it. GUID text is handled in
 * char form, and the OLE string functions convert wide characters before or after that step.
 */
#include "com/com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sys/random.h>

namespace com {
namespace {

// Orders by raw bytes, which is enough for map lookup. On a little-endian machine this is not the
// order of the text forms.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ClassEntry {
    CreateInstanceFn create;
    std::string name;
};

struct ClassTable {
    std::mutex lock;
    std::map<GUID, ClassEntry, GuidLess> classes;
};

ClassTable& Table() {
    static ClassTable* table = new ClassTable; // never destroyed: unregistration may run at exit
    return *table;
}

struct ThreadCom {
    unsigned count = 0;
    // Meaningful only while count is above zero; the next first initialisation overwrites it, so a
    // thread may change mode after balancing its calls.
    DWORD mode = 0; // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED
};
thread_local ThreadCom t_com;

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads 2 * bytes hex digits at text[pos] into a value, most significant first.
bool ReadHex(std::string_view text, size_t pos, size_t digits, uint64_t* value) {
    if (pos + digits > text.size())
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexValue(text[pos + i]);
        if (d < 0)
            return false;
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 0x1F. Callers ask for
        // at most 8 digits, so v cannot overflow.
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// OLE strings hold ASCII here; anything else makes the text invalid.
bool NarrowAscii(LPCOLESTR text, std::string* out) {
    if (!text)
        return false;
    for (size_t i = 0; text[i]; ++i) {
        // The index limit stops the scan of overlong text; up to 65 characters pass, more than the
        // 38 a braced GUID needs.
        if (text[i] > 0x7F || i > 64)
            return false;
        out->push_back(static_cast<char>(text[i]));
    }
    return true;
}

} // namespace

bool RegisterClassFactory(REFCLSID clsid, CreateInstanceFn create, const char* name) {
    if (!create)
        return false;
    ClassTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.classes.emplace(clsid, ClassEntry{create, name ? name : ""}).second;
}

bool UnregisterClassFactory(REFCLSID clsid, CreateInstanceFn create) {
    ClassTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.classes.find(clsid);
    // Comparing the function keeps a caller from removing an entry that another component
    // registered under the same id.
    if (it == t.classes.end() || it->second.create != create)
        return false;
    t.classes.erase(it);
    return true;
}

bool LookupClass(REFCLSID clsid, std::string* name) {
    ClassTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.classes.find(clsid);
    if (it == t.classes.end())
        return false;
    // Copied under the lock, because the string belongs to an entry that UnregisterClassFactory
    // may erase.
    if (name)
        *name = it->second.name;
    return true;
}

ClassRegistration::ClassRegistration(REFCLSID clsid, CreateInstanceFn create, const char* name)
    : m_clsid(clsid), m_create(create), m_registered(RegisterClassFactory(clsid, create, name)) {}

ClassRegistration::~ClassRegistration() {
    // A registration that lost to an earlier one must leave the table alone: with the same id and
    // function, the comparison in UnregisterClassFactory could not tell them apart.
    if (m_registered)
        UnregisterClassFactory(m_clsid, m_create);
}

bool IsInitialized() {
    return t_com.count > 0;
}

std::string GuidToString(REFGUID g) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return buffer;
}

bool ParseGuid(std::string_view text, GUID* guid) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    // The length test comes first so that the dash positions can be indexed. Text with only one
    // brace fails here too.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    GUID g{};
    uint64_t v = 0;
    if (!ReadHex(text, 0, 8, &v))
        return false;
    g.Data1 = static_cast<uint32_t>(v);
    if (!ReadHex(text, 9, 4, &v))
        return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(text, 14, 4, &v))
        return false;
    g.Data3 = static_cast<uint16_t>(v);
    // Text offsets of the Data4 byte pairs: 19 and 21 lie before the dash at 23, the other six
    // after it.
    static const size_t bytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, bytePos[i], 2, &v))
            return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    // Written only after every field has parsed, so a failure leaves the caller's GUID unchanged;
    // null just validates the text.
    if (guid)
        *guid = g;
    return true;
}

} // namespace com

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    // Only the apartment bit counts: flags 0x2 and 0x6 both give mode 2 and so agree with each
    // other.
    DWORD mode = coInit & COINIT_APARTMENTTHREADED;
    com::ThreadCom& c = com::t_com;
    if (c.count > 0) {
        if (c.mode != mode)
            return RPC_E_CHANGED_MODE;
        ++c.count;
        return S_FALSE;
    }
    c.mode = mode;
    c.count = 1;
    return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
    // A surplus call is ignored; decrementing zero would wrap the unsigned count and make the
    // thread look initialised.
    if (com::t_com.count > 0)
        --com::t_com.count;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD clsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!com::IsInitialized())
        return CO_E_NOTINITIALIZED;
    if (outer && riid != IID_IUnknown)
        return E_INVALIDARG; // an aggregated object is only ever asked for its inner IUnknown
    // CLSCTX_LOCAL_SERVER alone is 0x4, which shares no bit with the in-process mask 0x3, so it
    // fails even for a registered class.
    if (!(clsContext & CLSCTX_INPROC))
        return REGDB_E_CLASSNOTREG;
    com::CreateInstanceFn create = nullptr;
    {
        // The lock covers only the lookup. A creation function may itself create or register
        // classes, and taking this non-recursive mutex again on the same thread would deadlock.
        com::ClassTable& t = com::Table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.classes.find(rclsid);
        if (it != t.classes.end())
            create = it->second.create;
    }
    if (!create)
        return REGDB_E_CLASSNOTREG;
    HRESULT hr = create(outer, riid, ppv);
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
    // malloc(0) may return null, which a caller would read as out of memory.
    return std::malloc(size ? size : 1);
}
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size) {
    // A size of zero could make realloc free the block; one byte keeps it allocated. Null memory
    // acts as a fresh allocation.
    return std::realloc(memory, size ? size : 1);
}
void CoTaskMemFree(LPVOID memory) {
    std::free(memory);
}

HRESULT CoCreateGuid(GUID* guid) {
    if (!guid)
        return E_INVALIDARG;
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than requested, so each pass asks for the remainder.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            return E_FAIL;
        got += static_cast<size_t>(n);
    }
    // On a little-endian machine byte 7 becomes the high byte of Data3 in the copy below: 0xAB
    // turns into 0x4B.
    bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40); // version 4 (high nibble of Data3)
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 1
    std::memcpy(&guid->Data1, bytes, 4);
    std::memcpy(&guid->Data2, bytes + 4, 2);
    std::memcpy(&guid->Data3, bytes + 6, 2);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int max) {
    if (!text || max < 39)
        return 0;
    std::string s = com::GuidToString(guid);
    for (size_t i = 0; i < s.size(); ++i)
        text[i] = static_cast<OLECHAR>(s[i]);
    text[s.size()] = 0;
    return static_cast<int>(s.size() + 1);
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid)
        return E_INVALIDARG;
    std::string narrow;
    // The length test rejects the unbraced form, which ParseGuid alone would accept. Null text
    // fails in NarrowAscii.
    if (!com::NarrowAscii(text, &narrow) || narrow.size() != 38 || !com::ParseGuid(narrow, clsid))
        return CO_E_CLASSSTRING;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
    HRESULT hr = CLSIDFromString(text, iid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
