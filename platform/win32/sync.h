// Events, waits, interlocked operations and critical sections.
//
// Every waitable object (event, thread, process) keeps its signal state under one process-wide wait
// lock, so a wait on several objects sees them all at one instant and a wait-all takes them together.
#pragma once

#include "win32/handle.h"

#include <pthread.h>

#define MAXIMUM_WAIT_OBJECTS 64
#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

namespace win32 {

// Base of kernel objects a wait can be satisfied by. State that decides IsSignalled() may only be
// changed inside Update(), which wakes every waiter afterwards.
class WaitableObject : public KernelObject {
public:
    explicit WaitableObject(ObjectKind kind) : KernelObject(kind) {}

    // Runs `change` with the wait lock held, then wakes the waiters so they re-check their objects.
    template <class F> void Update(F&& change) {
        LockWaits();
        change();
        WakeWaitersLocked();
        UnlockWaits();
    }

    // Both called with the wait lock held.
    virtual bool IsSignalled() const = 0;
    // A wait was satisfied by this object (an auto-reset event resets itself here).
    virtual void Consume() {}

    static void LockWaits();
    static void UnlockWaits();
    static void WakeWaitersLocked();
};

// Waits for the objects like WaitForMultipleObjects; in addition, when `extra` is given, it is
// evaluated with the wait lock held and a true result ends the wait with WAIT_OBJECT_0 + count.
// Whoever makes `extra` true must call WaitableObject::Update (or lock and wake) afterwards.
// `count` may be 0 when `extra` is given.
DWORD WaitForObjectsOrCondition(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                bool (*extra)(void*), void* extraContext);

} // namespace win32

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// The current process as a pseudo-handle (only DuplicateHandle understands it).
HANDLE GetCurrentProcess();
// Opens one more handle to the same object (within this process).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

// ---- Interlocked operations (sequentially consistent, as on Windows) ----
inline LONG InterlockedIncrement(LONG volatile* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// Stores `exchange` when *target equals `comparand`; returns the previous value either way.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- Critical sections: recursive locks owned by one thread ----
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
