#include "dshow/classes.h"

#include "dshow/builtin.h"

#include "com/com.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace dshow {

namespace {

struct Table {
    std::mutex lock;
    std::vector<FilterClass> classes;
    bool builtinsDone = false;
};

Table& TheTable() {
    static Table table;
    return table;
}

void RegisterLocked(Table& t, const FilterClass& cls) {
    for (FilterClass& c : t.classes) {
        if (c.clsid == cls.clsid) {
            c = cls;
            return;
        }
    }
    t.classes.push_back(cls);
}

// Registers the built-in classes once, before any look-up or registration (so the table is empty
// until then). Out of memory, std::bad_alloc leaves the table untouched and the next use tries again.
Table& Ready() {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.lock);
    if (!t.builtinsDone) {
        std::vector<FilterClass> builtins = BuiltinFilterClasses();
        t.classes.swap(builtins);
        t.builtinsDone = true;
    }
    return t;
}

} // namespace

void RegisterFilterClass(const FilterClass& cls) {
    Table& t = Ready();
    std::lock_guard<std::mutex> lock(t.lock);
    RegisterLocked(t, cls);
}

HRESULT CreateFilterInstance(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    Table* table = nullptr;
    try {
        table = &Ready();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    Table& t = *table;
    FilterFactory create = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (const FilterClass& c : t.classes)
            if (c.clsid == clsid)
                create = c.create;
    }
    if (!create) // a class only the COM class table knows
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
    return create(riid, ppv);
}

std::vector<FilterClass> FilterClassesOfRole(FilterRole role) {
    Table& t = Ready();
    std::vector<FilterClass> out;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        for (const FilterClass& c : t.classes)
            if (c.role == role)
                out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FilterClass& a, const FilterClass& b) { return a.merit > b.merit; });
    return out;
}

} // namespace dshow
