// A base for our own COM classes: a thread-safe reference count and a QueryInterface answered from
// the list of implemented interfaces.
//
//     class CMySink : public com::Object<com::Implements<IWMStatusCallback, IID_IWMStatusCallback>,
//                                        com::Implements<IPersist, IID_IPersist>> {
//         ... the interface methods ...
//     };
//
// A new object carries one reference, owned by its creator. IUnknown is answered by the first listed
// interface, so every query for IUnknown gives the same pointer (COM identity). A class that must
// answer more IIDs (the base interfaces of a listed one, say) overrides FindInterface and calls the
// base class's version for the rest.
#pragma once

#include "com/unknown.h"

#include <atomic>
#include <new>
#include <utility>

namespace com {

// One implemented interface and its id.
template <class I, const IID& Iid> struct Implements : public I {
    using Interface = I;
    static const IID& Id() { return Iid; }
};

template <class First, class... Rest> class Object : public First, public Rest... {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = FindInterface(riid);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

protected:
    virtual ~Object() = default;

    // The interface pointer for riid without a reference added, or null.
    virtual void* FindInterface(REFIID riid) {
        if (riid == IID_IUnknown)
            return Identity();
        if (riid == First::Id())
            return static_cast<typename First::Interface*>(this);
        void* found = nullptr;
        ((found = (!found && riid == Rest::Id()) ? static_cast<typename Rest::Interface*>(this) : found),
         ...);
        return found;
    }
    IUnknown* Identity() { return static_cast<typename First::Interface*>(this); }

private:
    std::atomic<ULONG> m_refs{1};
};

// A creation function for com::RegisterClassFactory: makes a T (default-constructed, without
// aggregation) and queries it for iid.
template <class T> HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    T* instance = new (std::nothrow) T();
    if (!instance)
        return E_OUTOFMEMORY;
    HRESULT hr = instance->QueryInterface(iid, object);
    instance->Release();
    return hr;
}

} // namespace com
