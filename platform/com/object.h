// The one base of our own COM classes: a thread-safe reference count and a QueryInterface answered
// from the table of implemented interfaces.
//
//     class CMySink : public com::Object<com::Implements<IWMStatusCallback, IID_IWMStatusCallback>,
//                                        com::Implements<IPersist, IID_IPersist>> {
//         ... the interface methods ...
//     };
//
// An interface that extends others lists their ids after its own, so that a query for a base
// interface finds it: com::Implements<IWMInputMediaProps, IID_IWMInputMediaProps, IID_IWMMediaProps>.
//
// A class that adds interfaces to a class already built on Object (a filter on the filter base, say)
// derives from com::Extends<Base, Implements...>: one count, one identity, the base's table after
// its own. A class whose answer depends on its state overrides FindInterface and calls the base's.
//
// A new object carries one reference, owned by its creator. IUnknown is answered by the first listed
// interface, so every query for IUnknown gives the same pointer (COM identity). References taken and
// dropped while the destructor runs (a streaming thread reporting to its owner, say) do not delete
// the object a second time.
#pragma once

#include "com/unknown.h"

#include <atomic>
#include <new>
#include <utility>
#include <vector>

namespace com {

// One implemented interface, its id and the ids of the interfaces it extends.
template <class I, const IID& Iid, const IID&... Extended> struct Implements : public I {
    using Interface = I;
    static const IID& Id() { return Iid; }
    static bool Answers(REFIID riid) { return riid == Iid || ((riid == Extended) || ...); }
};

namespace detail {
// The first of the listed interfaces of `self` that answers riid, or null.
template <class... List, class Self> void* Find(Self* self, REFIID riid) {
    void* found = nullptr;
    ((found = (!found && List::Answers(riid))
                  ? static_cast<typename List::Interface*>(static_cast<List*>(self))
                  : found),
     ...);
    return found;
}
} // namespace detail

template <class First, class... Rest> class Object : public First, public Rest... {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            m_refs.store(1u << 30, std::memory_order_relaxed);
            delete this;
        }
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
        return detail::Find<First, Rest...>(this, riid);
    }
    IUnknown* Identity() { return static_cast<typename First::Interface*>(static_cast<First*>(this)); }

private:
    std::atomic<ULONG> m_refs{1};
};

// Base (a class built on Object) with further interfaces; the constructors are the base's.
template <class Base, class... More> class Extends : public Base, public More... {
public:
    using Base::Base;

    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return Base::QueryInterface(riid, ppv); }

protected:
    void* FindInterface(REFIID riid) override {
        void* found = detail::Find<More...>(this, riid);
        return found ? found : Base::FindInterface(riid);
    }
};

// An enumerator (IEnumPins, IEnumFilters, ...) over a snapshot of items, each holding one reference
// while it is listed. IEnum is the enumeration interface with the usual Next/Skip/Reset/Clone.
template <class IEnum, const IID& Iid, class Item>
class Enumerator final : public Object<Implements<IEnum, Iid>> {
public:
    // A new enumerator (one reference) over `items` (referenced here), or null when memory runs out.
    static Enumerator* Create(const std::vector<Item*>& items, ULONG position = 0) {
        Enumerator* e = new (std::nothrow) Enumerator(position);
        if (!e)
            return nullptr;
        try {
            e->m_items.reserve(items.size());
        } catch (const std::bad_alloc&) {
            e->Release();
            return nullptr;
        }
        for (Item* item : items) {
            item->AddRef();
            e->m_items.push_back(item);
        }
        return e;
    }

    HRESULT Next(ULONG count, Item** out, ULONG* fetched) override {
        if (!out)
            return E_POINTER;
        ULONG n = 0;
        while (n < count && m_position < m_items.size()) {
            out[n] = m_items[m_position++];
            out[n]->AddRef();
            ++n;
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        m_position += count;
        return m_position <= m_items.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        m_position = 0;
        return S_OK;
    }
    HRESULT Clone(IEnum** out) override {
        if (!out)
            return E_POINTER;
        *out = Create(m_items, m_position);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    explicit Enumerator(ULONG position) : m_position(position) {}
    ~Enumerator() override {
        for (Item* item : m_items)
            item->Release();
    }

    std::vector<Item*> m_items;
    size_t m_position;
};

// A creation function for com::RegisterClassFactory (and the one way our libraries make their
// objects): makes a T (default-constructed, without aggregation) and queries it for iid.
template <class T> HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    T* instance = nullptr;
    try {
        instance = new T();
    } catch (...) { // the constructor's own allocations included
        return E_OUTOFMEMORY;
    }
    HRESULT hr = instance->QueryInterface(iid, object);
    instance->Release();
    return hr;
}

} // namespace com
