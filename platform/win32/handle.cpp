#include "win32/handle.h"

#include <mutex>
#include <unordered_map>

namespace win32 {
namespace {

// Handle values are multiples of 4 from a counter that never repeats, so a stale handle can never
// name a newer object.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, KernelObject*> objects;
    uintptr_t next = 4;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable; // lives until exit; objects may close late
    return *table;
}

} // namespace

void KernelObject::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool KernelObject::TryAddRef() {
    long n = m_refs.load(std::memory_order_relaxed);
    while (n > 0) {
        if (m_refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    }
    return false;
}

HANDLE MakeHandle(KernelObject* object) {
    if (!object)
        return nullptr;
    // No memory for the table (made on first use) or the entry: no handle (the caller keeps its
    // reference).
    try {
        HandleTable& t = Table();
        std::lock_guard<std::mutex> guard(t.lock);
        uintptr_t value = t.next;
        t.objects.emplace(value, object);
        t.next += 4;
        return reinterpret_cast<HANDLE>(value);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

KernelObject* ReferenceHandle(HANDLE handle) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

KernelObject* ReferenceHandle(HANDLE handle, ObjectKind kind) {
    KernelObject* object = ReferenceHandle(handle);
    if (object && object->Kind() != kind) {
        object->Release();
        return nullptr;
    }
    return object;
}

} // namespace win32

BOOL CloseHandle(HANDLE handle) {
    win32::KernelObject* object = nullptr;
    {
        win32::HandleTable& t = win32::Table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it != t.objects.end()) {
            object = it->second;
            t.objects.erase(it);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->Release();
    return TRUE;
}
