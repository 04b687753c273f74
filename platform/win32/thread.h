// Threads: creation, exit codes, ids, sleeping, and the safe "forced end".
//
// A thread handle is a waitable object, signalled when the thread's routine has returned. The thread
// object is freed once the thread has ended and every handle to it is closed.
//
// Forced end. POSIX has no safe way to kill a thread, so TerminateThread (and AbandonThread) give a
// thread up instead of killing it:
//   - the thread is marked abandoned and keeps running until its next check of ThreadAbandoned(),
//     where it is expected to return at once (or until its routine returns by itself);
//   - the caller releases only its own references (its handle, the objects it owns) and must not
//     wait for the thread any more;
//   - so a worker must own references (shared_ptr, AddRef, its own copies) to everything it may still
//     touch after its owner gave up on it; borrowed pointers into the owner are forbidden there.
//   - when the routine returns, the thread's exit code is the one given to the forced end.
// Nothing is freed under the worker's feet: the worker's own thread object stays alive until the
// routine has returned.
#pragma once

#include "win32/sync.h"

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// Starts `start(parameter)` on a new thread. stackSize 0 takes the default. With CREATE_SUSPENDED
// the thread starts only at ResumeThread. The thread id goes to *threadId when given.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// Starts a thread created suspended; returns the previous suspend count (0 when it was running),
// or (DWORD)-1 on a bad handle.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the thread runs, then its exit code.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);
// Process-unique, never reused, non-zero; also for threads not made by CreateThread.
DWORD GetCurrentThreadId();
// Sleep(0) gives the rest of the time slice to other threads.
void Sleep(DWORD milliseconds);
BOOL SwitchToThread();
// The forced end: abandons the thread as described at the top of this header.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);

namespace win32 {

// Gives up on the thread (the forced end); TerminateThread calls this.
bool AbandonThread(HANDLE thread, DWORD exitCode);
// True in a thread made by CreateThread once its owner has abandoned it; the thread should return.
bool ThreadAbandoned();

} // namespace win32
