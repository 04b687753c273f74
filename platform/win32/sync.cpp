/*
 * Implements events, waits, handle duplication and critical sections on top of standard and POSIX
 * primitives. Signal state is guarded by one process-wide lock: SetEvent and ResetEvent change it
 * through Update, which wakes every waiter, and WaitForObjectsOrCondition re-checks its objects
 * under that lock until it is satisfied or the deadline passes. Named events are also listed in a
 * table with its own lock, which does not keep them alive, so a lookup has to win a reference with
 * TryAddRef before using an entry. Critical sections are separate from all this and wrap a
 * recursive pthread mutex.
 */
#include "win32/sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace win32 {
namespace {

// The one lock and condition behind every wait. Waits are few and short-lived, so waking all
// waiters on every change (each re-checks its own objects) is simpler than per-object wait lists
// and makes wait-all atomic for free.
struct WaitState {
    std::mutex lock;
    std::condition_variable changed;
};

WaitState& Waits() {
    static WaitState* state = new WaitState; // lives until exit: threads may still signal late
    return *state;
}

class EventObject : public WaitableObject {
public:
    EventObject(bool manualReset, bool initialState)
        : WaitableObject(ObjectKind::Event), m_manual(manualReset), m_signalled(initialState) {}
    ~EventObject() override;

    bool IsSignalled() const override { return m_signalled; }
    // An auto-reset event lets one wait through and then clears itself; a manual-reset event stays
    // signalled until ResetEvent. Runs with the wait lock held, so it must not call Set, which
    // would lock it again.
    void Consume() override {
        if (!m_manual)
            m_signalled = false;
    }
    void Set(bool signalled) {
        Update([&] { m_signalled = signalled; });
    }
    std::string m_name;

private:
    bool m_manual;
    bool m_signalled;
};

// Process-wide event names. An entry lives as long as its event object.
struct EventNames {
    std::mutex lock;
    std::unordered_map<std::string, EventObject*> events;
};

EventNames& Names() {
    static EventNames* names = new EventNames;
    return *names;
}

EventObject::~EventObject() {
    if (m_name.empty())
        return;
    EventNames& n = Names();
    std::lock_guard<std::mutex> guard(n.lock);
    auto it = n.events.find(m_name);
    // The entry may already belong to a newer event: CreateEventA replaces it when this object is
    // dying but has not got here yet. Erasing without the comparison would make the new event
    // impossible to find by name.
    if (it != n.events.end() && it->second == this)
        n.events.erase(it);
}

// Asking for the Event kind is what makes the static_cast valid. The caller owes a Release.
EventObject* ReferenceEvent(HANDLE handle) {
    return static_cast<EventObject*>(ReferenceHandle(handle, ObjectKind::Event));
}

} // namespace

void WaitableObject::LockWaits() {
    Waits().lock.lock();
}
void WaitableObject::UnlockWaits() {
    Waits().lock.unlock();
}
void WaitableObject::WakeWaitersLocked() {
    Waits().changed.notify_all();
}

DWORD WaitForObjectsOrCondition(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                bool (*extra)(void*), void* extraContext) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles) || (count == 0 && !extra)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Starts as all null so that releaseAll can run after a failure partway and skip the slots not
    // yet filled.
    WaitableObject* objects[MAXIMUM_WAIT_OBJECTS] = {};
    auto releaseAll = [&] {
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i])
                objects[i]->Release();
        }
    };
    for (DWORD i = 0; i < count; ++i) {
        KernelObject* object = ReferenceHandle(handles[i]);
        objects[i] = dynamic_cast<WaitableObject*>(object);
        if (!objects[i]) {
            // The handle was good but its object cannot be waited on. It is not in objects, so
            // releaseAll would miss this reference.
            if (object)
                object->Release();
            releaseAll();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }

    using Clock = std::chrono::steady_clock;
    const bool infinite = milliseconds == INFINITE;
    // A steady clock keeps the timeout independent of changes to the system time. For INFINITE the
    // deadline is not used.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    DWORD result = WAIT_TIMEOUT;
    {
        WaitState& w = Waits();
        std::unique_lock<std::mutex> lock(w.lock);
        // State is checked before the first sleep, so a timeout of 0 is a poll: one look, then
        // WAIT_TIMEOUT. The lock is held from the check until the condition variable releases it,
        // so a signal cannot slip in between and be lost.
        for (;;) {
            bool done = false;
            if (waitAll && count > 0) {
                // Nothing is consumed until every object is signalled. Otherwise a wait that goes
                // on could swallow an auto-reset event that another thread needs.
                bool all = true;
                for (DWORD i = 0; i < count && all; ++i)
                    all = objects[i]->IsSignalled();
                if (all) {
                    for (DWORD i = 0; i < count; ++i)
                        objects[i]->Consume();
                    result = WAIT_OBJECT_0;
                    done = true;
                }
            } else {
                // The lowest signalled index wins and just that object is consumed; others stay
                // signalled for a later wait.
                for (DWORD i = 0; i < count; ++i) {
                    if (objects[i]->IsSignalled()) {
                        objects[i]->Consume();
                        result = WAIT_OBJECT_0 + i;
                        done = true;
                        break;
                    }
                }
            }
            // Asked after the objects, so a signalled handle takes precedence. With two handles a
            // true result returns WAIT_OBJECT_0 + 2. The callback runs under the wait lock and
            // must not call Update, which would deadlock.
            if (!done && extra && extra(extraContext)) {
                result = WAIT_OBJECT_0 + count;
                done = true;
            }
            if (done)
                break;
            if (infinite) {
                w.changed.wait(lock);
            } else {
                if (Clock::now() >= deadline)
                    break; // result stays WAIT_TIMEOUT
                // A timeout here does not end the wait directly: the loop checks the objects once
                // more, so a signal arriving right at the deadline still counts.
                w.changed.wait_until(lock, deadline);
            }
        }
    }
    releaseAll(); // outside the lock: the last release may run a destructor that takes other locks
    return result;
}

} // namespace win32

using namespace win32;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (!name || !*name) {
        EventObject* event = new (std::nothrow) EventObject(manualReset != FALSE, initialState != FALSE);
        if (!event) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return MakeHandle(event);
    }
    EventNames& n = Names();
    // Held from lookup to insertion, so two threads creating the same name at once end up with one
    // event.
    std::lock_guard<std::mutex> guard(n.lock);
    auto it = n.events.find(name);
    // TryAddRef fails for an object whose last reference is gone but whose destructor is still
    // waiting for this lock. Such an entry counts as absent, and a new event takes over the name.
    if (it != n.events.end() && it->second->TryAddRef()) {
        // The existing event, as it is: the requested type and initial state do not apply.
        HANDLE handle = MakeHandle(it->second);
        // Set after the handle is made, as callers tell an opened event from a created one by this
        // code alone.
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    EventObject* event = new (std::nothrow) EventObject(manualReset != FALSE, initialState != FALSE);
    if (!event) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    event->m_name = name;
    n.events[event->m_name] = event; // replaces an entry whose object is being destroyed
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(event);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    EventNames& n = Names();
    std::lock_guard<std::mutex> guard(n.lock);
    auto it = n.events.find(name);
    // A name whose event is being destroyed is reported as not found, just like an unknown one.
    if (it == n.events.end() || !it->second->TryAddRef()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return MakeHandle(it->second);
}

namespace {
// The reference taken here keeps the event alive while f runs, even if another thread closes the
// handle meanwhile.
template <class F> BOOL WithEvent(HANDLE handle, F&& f) {
    EventObject* event = ReferenceEvent(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    f(*event);
    event->Release();
    return TRUE;
}
} // namespace

BOOL SetEvent(HANDLE event) {
    return WithEvent(event, [](EventObject& e) { e.Set(true); });
}

BOOL ResetEvent(HANDLE event) {
    return WithEvent(event, [](EventObject& e) { e.Set(false); });
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForObjectsOrCondition(1, &handle, FALSE, milliseconds, nullptr, nullptr);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForObjectsOrCondition(count, handles, waitAll, milliseconds, nullptr, nullptr);
}

HANDLE GetCurrentProcess() {
    // A constant that needs no closing. DuplicateHandle compares its process arguments with it, so
    // duplicating into another process is refused.
    return INVALID_HANDLE_VALUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD, BOOL,
                     DWORD options) {
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KernelObject* object = ReferenceHandle(source);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = MakeHandle(object);
    // The new handle exists by now, so closing the source cannot destroy the object. On the error
    // returns above the source stays open.
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so the owning thread can enter again without deadlocking, and must leave as many
    // times as it entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    // Also succeeds when the calling thread already owns the section, which then needs one more
    // leave.
    return pthread_mutex_trylock(&section->mutex) == 0 ? TRUE : FALSE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_unlock(&section->mutex);
}
// The section must not be held by a thread at this point: destroying a locked pthread mutex is
// undefined.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_destroy(&section->mutex);
}
