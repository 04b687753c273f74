// COM run time: per-thread initialisation, the class table behind CoCreateInstance, task memory and
// GUID text forms.
//
// Class table. Platform components make their classes creatable by registering a creation function
// under the class id, typically from a static initialiser in their shared library:
//
//     static com::ClassRegistration s_reg(CLSID_MyFilter, &com::CreateInstance<CMyFilter>, "My filter");
//
// The table lives in libplatform_com.so and is built on first use, so registrations from static
// initialisers of any library work whatever the load order. A ClassRegistration removes its entry
// again when its library is unloaded.
#pragma once

#include "com/unknown.h"

#include <string>
#include <string_view>

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CLSID* LPCLSID;
typedef IID* LPIID;

// Initialisation flags: COINIT_APARTMENTTHREADED picks a single-threaded apartment; without it the
// thread joins the multi-threaded apartment. The other flags are accepted and ignored.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#ifndef CO_E_CLASSSTRING
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#endif

// Counted per thread: S_OK for the first call, S_FALSE for each further one in the same apartment
// mode (each needs its CoUninitialize), RPC_E_CHANGED_MODE (not counted) for the other mode.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved); // single-threaded apartment
void CoUninitialize();

// Creates an object of a registered class. CO_E_NOTINITIALIZED when this thread has not initialised
// COM, REGDB_E_CLASSNOTREG for an unknown class or a context without CLSCTX_INPROC_SERVER/HANDLER,
// E_NOINTERFACE when the object lacks riid; otherwise what the class's creation function returns.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD clsContext, REFIID riid, LPVOID* ppv);

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size);
void CoTaskMemFree(LPVOID memory);

// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex, 38 characters plus NUL). Returns the
// characters written including the NUL, or 0 when `max` is below 39.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int max);
// Parse the braced form (hex digits in either case); CO_E_CLASSSTRING when it is malformed.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);

namespace com {

// Creates an object of the class and queries it for `iid` into *object. `outer` is the aggregating
// object or null; a class that cannot be aggregated returns CLASS_E_NOAGGREGATION for a non-null
// outer.
typedef HRESULT (*CreateInstanceFn)(IUnknown* outer, REFIID iid, void** object);

// Adds a class to the table. False (and the table unchanged) when the class id is already taken or
// `create` is null.
bool RegisterClassFactory(REFCLSID clsid, CreateInstanceFn create, const char* name = nullptr);
// Removes the class if it is registered with exactly this function.
bool UnregisterClassFactory(REFCLSID clsid, CreateInstanceFn create);
// The registered name of a class ("" when it has none), or false when it is not registered.
bool LookupClass(REFCLSID clsid, std::string* name);

// Registers a class for the lifetime of the object (for static initialisers).
class ClassRegistration {
public:
    ClassRegistration(REFCLSID clsid, CreateInstanceFn create, const char* name = nullptr);
    ~ClassRegistration();
    ClassRegistration(const ClassRegistration&) = delete;
    ClassRegistration& operator=(const ClassRegistration&) = delete;
    bool Registered() const { return m_registered; }

private:
    CLSID m_clsid;
    CreateInstanceFn m_create;
    bool m_registered;
};

// True when the calling thread has initialised COM (and not uninitialised it as often).
bool IsInitialized();

// Text forms in ASCII: GuidToString gives the braced upper-case form; ParseGuid accepts it with or
// without braces and hex digits in either case.
std::string GuidToString(REFGUID guid);
bool ParseGuid(std::string_view text, GUID* guid);

} // namespace com
