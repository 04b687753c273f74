// COM run time: GUID text forms, per-thread initialisation, the class table and the object base.
#include "com/com.h"
#include "com/object.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <memory>
#include <string>
#include <thread>

namespace {

VM_DEFINE_GUID(IID_ICounter, 0x1C8E0F6A, 0x02B4, 0x4E51, 0x8D, 0x3E, 0x5F, 0x0A, 0x71, 0x6B, 0x21, 0x90);
VM_DEFINE_GUID(IID_INamed, 0x1C8E0F6B, 0x02B4, 0x4E51, 0x8D, 0x3E, 0x5F, 0x0A, 0x71, 0x6B, 0x21, 0x90);
VM_DEFINE_GUID(CLSID_Counter, 0x1C8E0F6C, 0x02B4, 0x4E51, 0x8D, 0x3E, 0x5F, 0x0A, 0x71, 0x6B, 0x21, 0x90);
VM_DEFINE_GUID(IID_IResettable, 0x1C8E0F6D, 0x02B4, 0x4E51, 0x8D, 0x3E, 0x5F, 0x0A, 0x71, 0x6B, 0x21, 0x90);
VM_DEFINE_GUID(IID_IEnumCounters, 0x1C8E0F6E, 0x02B4, 0x4E51, 0x8D, 0x3E, 0x5F, 0x0A, 0x71, 0x6B, 0x21, 0x90);
// Has to be the same id as in the shared library, since the two sides share nothing but its value.
VM_DEFINE_GUID(CLSID_ModuleThing, 0x5A0C61E2, 0x1B7F, 0x4C3D, 0x9A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77);

struct ICounter : IUnknown {
    virtual int Next() = 0;
};
struct INamed : IUnknown {
    virtual const char* Name() = 0;
};

// Extends ICounter: a query for either id finds it.
struct IResettable : ICounter {
    virtual void Reset() = 0;
};
// Next and Skip return S_OK only if the full count was available, and S_FALSE if the items ran out
// first.
struct IEnumCounters : IUnknown {
    virtual HRESULT Next(ULONG count, ICounter** out, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumCounters** out) = 0;
};

// A plain int without locking, so counters must be created and destroyed on one thread. A value of
// 0 at the end of a test shows that each object was deleted, and a negative one that an object was
// deleted twice.
int g_liveCounters = 0;

// ICounter and INamed both derive from IUnknown, so the object can be reached through several
// pointers, yet it has one reference count and one IUnknown identity.
class Counter
    : public com::Object<com::Implements<ICounter, IID_ICounter>, com::Implements<INamed, IID_INamed>> {
public:
    Counter() { ++g_liveCounters; }
    ~Counter() override { --g_liveCounters; }
    int Next() override { return ++m_n; }
    const char* Name() override { return "counter"; }

protected:
    int m_n = 0;
};

// A counter with one more interface on the same count; its destructor passes a reference around
// the way a streaming thread reporting to its owner does.
class ResettableCounter final : public com::Extends<Counter, com::Implements<IResettable, IID_IResettable>> {
public:
    // The count has already fallen to zero when this runs, so the pair takes it up and back down
    // to zero. The object base must not start a second deletion then.
    ~ResettableCounter() override {
        AddRef();
        Release();
    }
    // ICounter is inherited twice, through Counter and through IResettable. This override serves
    // both, so either interface advances the same m_n.
    int Next() override { return Counter::Next(); }
    void Reset() override { m_n = 0; }
};

// Registered the way platform components do it: from a static initialiser.
com::ClassRegistration s_counterClass(CLSID_Counter, &com::CreateInstance<Counter>, "Counter");

TEST(Guid, FormatsAndParsesTextForms) {
    const GUID g = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
    // The first three fields print as numbers, while Data4 prints byte by byte and is split: two
    // bytes form the fourth group, B31D, and six the last.
    EXPECT_EQ(com::GuidToString(g), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");

    // Braces must be a pair or absent, and letters may have either case. The last case has a plus
    // sign, which a general number parser would accept as part of the first group.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},  {"{6b29fc40-ca47-1067-b31d-00dd010662da}", true},
        {"6B29FC40-CA47-1067-B31D-00DD010662DA", true},    {"{6B29FC40-CA47-1067-B31D-00DD010662D}", false},
        {"{6B29FC40-CA47-1067-B31D00-DD010662DA}", false}, {"{6B29FC40-CA47-1067-B31D-00DD010662DG}", false},
        {"{6B29FC40-CA47-1067-B31D-00DD010662DA", false},  {"", false},
        {"{+B29FC40-CA47-1067-B31D-00DD010662DA}", false},
    };
    for (const Case& c : cases) {
        GUID parsed{};
        EXPECT_EQ(com::ParseGuid(c.text, &parsed), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(parsed, g) << c.text;
        }
    }

    // The braced text has 38 characters and the ending zero is the 39th. The returned count
    // includes that zero, and a buffer one element shorter gives 0.
    OLECHAR wide[39];
    EXPECT_EQ(StringFromGUID2(g, wide, 38), 0);
    ASSERT_EQ(StringFromGUID2(g, wide, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(wide, &back), S_OK);
    EXPECT_EQ(back, g);
    // Stricter than ParseGuid, which accepts the same text without braces.
    const OLECHAR unbraced[] = u"6B29FC40-CA47-1067-B31D-00DD010662DA";
    EXPECT_EQ(CLSIDFromString(unbraced, &back), CO_E_CLASSSTRING);

    GUID r1{}, r2{};
    ASSERT_EQ(CoCreateGuid(&r1), S_OK);
    ASSERT_EQ(CoCreateGuid(&r2), S_OK);
    EXPECT_NE(r1, r2);
    // The version number is the top four bits of Data3; 0x4E51, for example, gives 4.
    EXPECT_EQ(r1.Data3 >> 12, 4); // version 4
}

TEST(ComInit, CountedPerThreadWithModeCheck) {
    EXPECT_FALSE(com::IsInitialized());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE means already initialised but still counts, so this thread now owes two calls of
    // CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE); // not counted
    std::thread other([] {
        EXPECT_FALSE(com::IsInitialized()); // initialisation is per thread
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    other.join();
    CoUninitialize();
    EXPECT_TRUE(com::IsInitialized()); // one initialisation left
    CoUninitialize();
    EXPECT_FALSE(com::IsInitialized());
    CoUninitialize();                                               // one too many is harmless
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); // a fresh start may pick the other mode
    CoUninitialize();
}

TEST(ClassTable, CreatesRegisteredClassesOnly) {
    // Starts as a non-null value to show that a failed creation clears the pointer.
    ICounter* counter = reinterpret_cast<ICounter*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                               reinterpret_cast<void**>(&counter)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(counter, nullptr);

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Counter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    EXPECT_EQ(counter->Next(), 1);
    counter->Release();
    EXPECT_EQ(g_liveCounters, 0);

    void* p = nullptr;
    // The failing rows cover, in order, an id that is no interface of the class, a context other
    // than in-process, an id that is no registered class, and a non-null outer object, since
    // aggregation is not offered.
    struct Case {
        const CLSID* clsid;
        DWORD context;
        const IID* iid;
        IUnknown* outer;
        HRESULT expected;
    } cases[] = {
        {&CLSID_Counter, CLSCTX_ALL, &IID_INamed, nullptr, S_OK},
        {&CLSID_Counter, CLSCTX_INPROC_SERVER, &IID_IUnknown, nullptr, S_OK},
        {&CLSID_Counter, CLSCTX_INPROC_SERVER, &CLSID_Counter, nullptr, E_NOINTERFACE},
        {&CLSID_Counter, CLSCTX_LOCAL_SERVER, &IID_ICounter, nullptr, REGDB_E_CLASSNOTREG},
        {&IID_INamed, CLSCTX_INPROC_SERVER, &IID_IUnknown, nullptr, REGDB_E_CLASSNOTREG},
        {&CLSID_Counter, CLSCTX_INPROC_SERVER, &IID_IUnknown, reinterpret_cast<IUnknown*>(counter),
         CLASS_E_NOAGGREGATION},
    };
    for (const Case& c : cases) {
        HRESULT hr = CoCreateInstance(*c.clsid, c.outer, c.context, *c.iid, &p);
        EXPECT_EQ(hr, c.expected) << com::GuidToString(*c.iid);
        // Each interface derives from IUnknown alone, so whichever one was asked for can be
        // released through an IUnknown pointer.
        if (SUCCEEDED(hr))
            static_cast<IUnknown*>(p)->Release();
        else
            EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(g_liveCounters, 0);

    std::string name;
    EXPECT_TRUE(com::LookupClass(CLSID_Counter, &name));
    EXPECT_EQ(name, "Counter");
    EXPECT_FALSE(com::RegisterClassFactory(CLSID_Counter, &com::CreateInstance<Counter>)); // taken
    CoUninitialize();
}

TEST(ClassTable, SharedLibraryRegistersFromStaticInitialiser) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IUnknown* thing = nullptr;
    // Shows that the class is unknown before the library is loaded, so the later success must come
    // from its static initialiser, which runs inside dlopen.
    EXPECT_EQ(CoCreateInstance(CLSID_ModuleThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&thing)),
              REGDB_E_CLASSNOTREG);
    // RTLD_LOCAL keeps the library's symbols out of later lookups, so the test reaches the class
    // through the class table only.
    void* module = dlopen(COM_CLASS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    ASSERT_EQ(CoCreateInstance(CLSID_ModuleThing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&thing)),
              S_OK);
    thing->Release();
    CoUninitialize();
    // Not unloaded: the module's inline GUID constants are unique symbols, which keep it resident.
    (void)module;
}

TEST(ClassTable, RegistrationEndsWithItsObject) {
    // These are the bytes of IID_IResettable, but no class is registered under them, so the id is
    // free here.
    const CLSID scoped = {0x1C8E0F6D, 0x02B4, 0x4E51, {0x8D, 0x3E, 0x5F, 0x0A, 0x71, 0x6B, 0x21, 0x90}};
    {
        com::ClassRegistration reg(scoped, &com::CreateInstance<Counter>);
        EXPECT_TRUE(reg.Registered());
        com::ClassRegistration again(scoped, &com::CreateInstance<Counter>);
        EXPECT_FALSE(again.Registered()); // the first one keeps the class
    }
    // At the end of the block again is destroyed before reg. The class is gone once reg, which
    // held the registration, has ended.
    EXPECT_FALSE(com::LookupClass(scoped, nullptr));
}

TEST(ComObject, CountsReferencesAndKeepsIdentity) {
    Counter* c = new Counter;
    ICounter* counter = c;
    INamed* named = nullptr;
    ASSERT_EQ(counter->QueryInterface(IID_INamed, reinterpret_cast<void**>(&named)), S_OK);
    EXPECT_STREQ(named->Name(), "counter");
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
    named->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
    // COM identity: a query for IID_IUnknown gives the same pointer whichever interface it starts
    // from, so comparing these pointers tells whether two interfaces belong to one object.
    EXPECT_EQ(u1, u2);
    EXPECT_EQ(counter->QueryInterface(IID_ICounter, nullptr), E_POINTER);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(counter->QueryInterface(CLSID_Counter, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // The object starts with one reference and named, u1 and u2 add three, so the first release
    // leaves 3. The next two leave only the creator's reference.
    EXPECT_EQ(u1->Release(), 3u);
    u2->Release();
    named->Release();
    EXPECT_EQ(g_liveCounters, 1);
    {
        ComPtr<ICounter> held(counter); // adds its own reference
        // Gives up the creator's reference. The one in held is the last, so the object is deleted
        // at the end of this block.
        EXPECT_EQ(counter->Release(), 1u);
        EXPECT_EQ(held->Next(), 1);
    }
    EXPECT_EQ(g_liveCounters, 0);
}

TEST(ComObject, ExtendedClassSharesCountAndIdentityAndAnswersBaseIds) {
    ComPtr<IResettable> resettable;
    ASSERT_EQ(com::CreateInstance<ResettableCounter>(nullptr, IID_IResettable,
                                                     reinterpret_cast<void**>(&resettable)),
              S_OK);
    EXPECT_EQ(resettable->Next(), 1);
    resettable->Reset();
    ComPtr<INamed> named;
    ComPtr<IUnknown> u1, u2;
    // std::addressof passes the smart pointer object itself, whatever its own & operator returns.
    ASSERT_EQ(resettable.As(IID_INamed, std::addressof(named)), S_OK);
    ASSERT_EQ(resettable.As(IID_IUnknown, std::addressof(u1)), S_OK);
    ASSERT_EQ(named.As(IID_IUnknown, std::addressof(u2)), S_OK);
    EXPECT_EQ(u1.Get(), u2.Get());
    ComPtr<ICounter> counter;
    ASSERT_EQ(resettable.As(IID_ICounter, std::addressof(counter)), S_OK);
    // Gives 1 again because Reset went through another interface of the same object and cleared
    // the number they share.
    EXPECT_EQ(counter->Next(), 1);
    // Five smart pointers hold the object at this point, so one more reference makes 6.
    EXPECT_EQ(resettable->AddRef(), 6u); // one count for every interface
    resettable->Release();
    resettable.Reset();
    named.Reset();
    u1.Reset();
    u2.Reset();
    counter.Reset();
    EXPECT_EQ(g_liveCounters, 0); // deleted once, whatever its destructor did
}

TEST(ComObject, EnumeratorHoldsItsItemsAndClonesItsPosition) {
    ComPtr<ICounter> a, b;
    ASSERT_EQ(com::CreateInstance<Counter>(nullptr, IID_ICounter, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(com::CreateInstance<Counter>(nullptr, IID_ICounter, reinterpret_cast<void**>(&b)), S_OK);
    using Enum = com::Enumerator<IEnumCounters, IID_IEnumCounters, ICounter>;
    IEnumCounters* e = Enum::Create({a.Get(), b.Get()});
    ASSERT_NE(e, nullptr);
    // From here on only the enumerator holds the two counters.
    a.Reset();
    b.Reset();
    EXPECT_EQ(g_liveCounters, 2); // the snapshot keeps them
    ICounter* got[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    IEnumCounters* clone = nullptr;
    // Taken after one item was read, so the clone starts at the second item. From then on the two
    // positions move independently.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // Three items are asked for and one is left, so the call delivers that one and returns
    // S_FALSE.
    EXPECT_EQ(clone->Next(3, got + 1, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u); // the clone went on from the second item
    EXPECT_NE(got[0], got[1]);
    // The clone's reading did not move e, which still has one item left, so it cannot skip two.
    EXPECT_EQ(e->Skip(2), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    // Items handed out by Next carry a reference of their own, which the caller must release.
    got[0]->Release();
    got[1]->Release();
    // The clone and e each hold the items, so the counters are deleted only when both are gone.
    clone->Release();
    e->Release();
    EXPECT_EQ(g_liveCounters, 0);
}

} // namespace
