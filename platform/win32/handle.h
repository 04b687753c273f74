// Kernel objects behind HANDLE values: reference counted, closed with CloseHandle.
#pragma once

#include "win32/types.h"

#include <atomic>

namespace win32 {

enum class ObjectKind { File, Event, Thread, Process, Mapping, Other };

// Base of every object a HANDLE can stand for. A handle holds one reference; other holders (a
// worker thread that still uses its own thread object, a view that keeps its mapping) take more.
class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) : m_kind(kind) {}
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject() = default;

    ObjectKind Kind() const { return m_kind; }
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // Adds a reference unless the object is already being destroyed (for objects that are also
    // reachable through a name table, where a lookup may race with the last Release()).
    bool TryAddRef();
    // Drops one reference; deletes the object when it was the last.
    void Release();

private:
    ObjectKind m_kind;
    std::atomic<long> m_refs{1};
};

// Registers a new object (which carries its first reference) and returns its handle.
HANDLE MakeHandle(KernelObject* object);
// The live object behind a handle with one added reference (release it with Release()), or null
// when the handle is not open. Never dereferences a closed handle.
KernelObject* ReferenceHandle(HANDLE handle);
// As ReferenceHandle, but null unless the object is of the given kind.
KernelObject* ReferenceHandle(HANDLE handle, ObjectKind kind);

} // namespace win32

BOOL CloseHandle(HANDLE handle);
