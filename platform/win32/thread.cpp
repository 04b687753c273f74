/*
 * Runs Win32-style threads on detached POSIX threads. A ThreadObject is reference counted: its
 * handle keeps it alive, and a started thread holds a reference of its own until its routine is
 * done. CreateThread makes the object, then the handle, and then starts the thread or leaves that
 * to ResumeThread. Main runs the routine and publishes the exit code, which signals the object. A
 * forced end only marks a running thread, whose routine has to poll ThreadAbandoned.
 */
#include "win32/thread.h"

#include "win32/message.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace win32 {
namespace {

// Ids run 4, 8, 12 and so on, which leaves 0 free to mean "none yet" in t_threadId. Relaxed order
// is enough, since only uniqueness matters.
std::atomic<DWORD> g_nextThreadId{4};

DWORD NewThreadId() {
    return g_nextThreadId.fetch_add(4, std::memory_order_relaxed);
}

class ThreadObject;
thread_local ThreadObject* t_self = nullptr;
thread_local DWORD t_threadId = 0;

class ThreadObject : public WaitableObject {
public:
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter, SIZE_T stackSize)
        : WaitableObject(ObjectKind::Thread), m_start(start), m_parameter(parameter), m_stackSize(stackSize),
          m_id(NewThreadId()) {}

    bool IsSignalled() const override { return m_ended; }

    DWORD Id() const { return m_id; }
    bool Abandoned() const { return m_abandoned.load(std::memory_order_acquire); }

    // Starts the POSIX thread, which takes its own reference. False when it cannot be started.
    bool Launch() {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0)
            return false;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (m_stackSize > 0) {
            const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
            // pthread_attr_setstacksize rejects sizes below the minimum, so a small request is
            // raised to it.
            size_t size = m_stackSize < minimum ? minimum : m_stackSize;
            pthread_attr_setstacksize(&attr, size);
        }
        // The reference must be taken before pthread_create: the new thread can finish and release
        // it before that call returns. If the start fails, it is given back below.
        AddRef();
        pthread_t thread;
        int rc = pthread_create(&thread, &attr, &ThreadObject::Main, this);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            Release();
            return false;
        }
        return true;
    }

    DWORD Resume() {
        DWORD previous = 0;
        bool launch = false;
        LockWaits();
        previous = m_suspendCount;
        // Only the call that takes the count from 1 to 0 launches. Deciding this under the lock
        // keeps two concurrent calls from starting the routine twice; a later call returns 0 and
        // does nothing.
        if (m_suspendCount > 0 && --m_suspendCount == 0 && !m_ended)
            launch = true;
        UnlockWaits();
        if (launch && !Launch())
            Finish(DWORD(-1)); // the thread could not start: it counts as ended
        return previous;
    }

    void SetSuspended() { m_suspendCount = 1; }

    DWORD ExitCode() {
        LockWaits();
        DWORD code = m_ended ? m_exitCode : STILL_ACTIVE;
        UnlockWaits();
        return code;
    }

    // Three cases. An ended thread keeps its exit code. A running one gets the forced code and the
    // flag, and ends when its routine returns. A suspended one has no routine to return, so its
    // count is cleared, which stops a later Resume from launching it, and it is finished here.
    void Abandon(DWORD exitCode) {
        bool neverStarted = false;
        Update([&] {
            if (m_ended)
                return;
            m_forcedExitCode = exitCode;
            m_abandoned.store(true, std::memory_order_release);
            if (m_suspendCount > 0) { // never started: it ends here
                m_suspendCount = 0;
                neverStarted = true;
            }
        });
        if (neverStarted)
            Finish(exitCode);
    }

private:
    void Finish(DWORD routineResult) {
        Update([&] {
            // After Abandon(7), a routine that returns 0 still yields 7. The code is stored in the
            // same update that sets m_ended, so a reader that sees the end also sees the code.
            m_exitCode = m_abandoned.load(std::memory_order_relaxed) ? m_forcedExitCode : routineResult;
            m_ended = true;
        });
    }

    static void* Main(void* arg) {
        ThreadObject* self = static_cast<ThreadObject*>(arg); // carries the thread's own reference
        t_self = self;
        t_threadId = self->m_id;
        DWORD result = self->m_start(self->m_parameter);
        // The queue is closed before Finish, so it is gone once waiters see the thread end. t_self
        // is cleared before Release, which may free the object.
        CloseThreadQueue();
        self->Finish(result);
        t_self = nullptr;
        self->Release();
        return nullptr;
    }

    LPTHREAD_START_ROUTINE m_start;
    LPVOID m_parameter;
    SIZE_T m_stackSize;
    DWORD m_id;
    std::atomic<bool> m_abandoned{false};
    // Guarded by the wait lock:
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    DWORD m_forcedExitCode = 0;
    DWORD m_suspendCount = 0;
};

ThreadObject* ReferenceThread(HANDLE handle) {
    return static_cast<ThreadObject*>(ReferenceHandle(handle, ObjectKind::Thread));
}

} // namespace

bool AbandonThread(HANDLE thread, DWORD exitCode) {
    ThreadObject* t = ReferenceThread(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    t->Abandon(exitCode);
    t->Release();
    return true;
}

bool ThreadAbandoned() {
    return t_self && t_self->Abandoned();
}

} // namespace win32

using namespace win32;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadObject* t = new (std::nothrow) ThreadObject(start, parameter, stackSize);
    if (!t) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The handle first: a thread must not run once the caller was told it could not be made.
    HANDLE handle = MakeHandle(t);
    if (!handle) {
        t->Release();
        return nullptr;
    }
    if (creationFlags & CREATE_SUSPENDED) {
        t->SetSuspended();
    } else if (!t->Launch()) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The new thread may already be running when this is written, so its routine should call
    // GetCurrentThreadId rather than read the caller's variable.
    if (threadId)
        *threadId = t->Id();
    return handle;
}

DWORD ResumeThread(HANDLE thread) {
    ThreadObject* t = ReferenceThread(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    DWORD previous = t->Resume();
    t->Release();
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    ThreadObject* t = ReferenceThread(thread);
    if (!t || !exitCode) {
        if (t)
            t->Release();
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = t->ExitCode();
    t->Release();
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    ThreadObject* t = ReferenceThread(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    DWORD id = t->Id();
    t->Release();
    return id;
}

DWORD GetCurrentThreadId() {
    if (t_threadId == 0)
        t_threadId = NewThreadId();
    return t_threadId;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into ts, so a
    // signal does not lengthen the sleep.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

BOOL SwitchToThread() {
    return sched_yield() == 0 ? TRUE : FALSE;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    return AbandonThread(thread, exitCode) ? TRUE : FALSE;
}
