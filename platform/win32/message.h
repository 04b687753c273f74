// Window handles and per-thread message queues.
//
// A thread gets its queue when it first uses one (PeekMessageA, GetMessageA, MsgWaitForMultipleObjects,
// SetTimer, PostQuitMessage or by creating a window); PostThreadMessageA to a thread without a queue
// fails with ERROR_INVALID_THREAD_ID, as on Windows (the usual start-up handshake: the thread calls
// PeekMessageA once, then signals an event). The queue goes when its thread ends.
//
// A window (HWND) is a win32::Window object owned by the thread that registered it: posted and sent
// messages for it are handled on that thread. The dialog layer derives its own windows from
// win32::Window; CreateMessageWindow makes a plain one around a window procedure.
//
// Retrieval order, as on Windows: messages sent from other threads are handled first (inside
// GetMessageA/PeekMessageA), then posted messages in order, then WM_QUIT once the posted messages are
// gone, then due timers as WM_TIMER.
#pragma once

#include "win32/handle.h"
#include "win32/mmtypes.h"

#include <atomic>
#include <memory>

#ifndef CALLBACK
#define CALLBACK
#endif

typedef struct HWND__* HWND;
typedef LRESULT (*WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
typedef void (*TIMERPROC)(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_NCDESTROY 0x0082u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCHAR 0x0106u
#define WM_KEYLAST 0x0109u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_MOUSEMOVE 0x0200u
#define WM_MOUSELAST 0x020Eu
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define VK_BACK 0x08u
#define VK_TAB 0x09u
#define VK_RETURN 0x0Du
#define VK_ESCAPE 0x1Bu
#define VK_SPACE 0x20u

namespace win32 {

// A window: a procedure, user data and its owner thread. Derived classes (the dialog layer's windows)
// override HandleMessage; the default calls the window procedure, or DefWindowProcA without one.
class Window {
public:
    explicit Window(WNDPROC proc = nullptr, LONG_PTR userData = 0) : m_proc(proc), m_userData(userData) {}
    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    HWND Handle() const { return m_hwnd; }
    DWORD ThreadId() const { return m_threadId; }
    WNDPROC Proc() const { return m_proc.load(); }
    WNDPROC SetProc(WNDPROC proc) { return m_proc.exchange(proc); }
    LONG_PTR UserData() const { return m_userData.load(); }
    LONG_PTR SetUserData(LONG_PTR data) { return m_userData.exchange(data); }

private:
    friend HWND RegisterWindow(std::shared_ptr<Window> window);
    std::atomic<WNDPROC> m_proc;
    std::atomic<LONG_PTR> m_userData;
    HWND m_hwnd = nullptr;
    DWORD m_threadId = 0;
};

// Gives the window a handle, owned by the calling thread (whose queue is made if needed). The
// registry keeps the object until DestroyWindow. Null on allocation failure.
HWND RegisterWindow(std::shared_ptr<Window> window);
// The live window behind a handle, or null.
std::shared_ptr<Window> WindowFromHandle(HWND hwnd);
// A window that only receives messages, handled by `proc`; WM_CREATE is sent to it first.
HWND CreateMessageWindow(WNDPROC proc, LONG_PTR userData = 0);

// True when the calling thread has a message queue with anything retrievable (for modal loops).
bool HasPendingMessages();

// Ends the calling thread's queue and windows now; threads made by CreateThread call it when their
// routine returns, so a thread handle is signalled only after its queue has gone.
void CloseThreadQueue();

} // namespace win32

// Sends WM_DESTROY and WM_NCDESTROY, then forgets the handle and its timers. Only the owner thread
// may destroy a window.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
// WM_CLOSE destroys the window; everything else returns 0.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// hwnd null posts a thread message to the calling thread.
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Same thread: calls the window at once. Another thread: queues the call there and waits for its
// result, handling messages sent to this thread meanwhile; 0 when the window or its thread goes.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Filters: hwnd null takes the thread's messages and those of all its windows, (HWND)-1 only thread
// messages, a window only its own; min and max 0 take every message, else the range (WM_QUIT passes
// any filter).
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
// Waits for a message. 0 for WM_QUIT, -1 for an invalid window filter, else non-zero.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Posts WM_CHAR for a WM_KEYDOWN of a key with a character (letters give lower case, digits, space,
// return, backspace, tab, escape). TRUE for any key-down message.
BOOL TranslateMessage(const MSG* msg);
// Calls the message's window (or the timer procedure of a WM_TIMER with one); 0 for thread messages.
LRESULT DispatchMessageA(const MSG* msg);

// As WaitForMultipleObjects, and WAIT_OBJECT_0 + count when the queue holds input of a kind in
// wakeMask. Unlike Windows, input already in the queue counts too (not only input that arrived after
// the last look), so a loop cannot sleep over a message it left behind. With waitAll, the wait ends
// when all objects are signalled or when input arrives.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

// Timers of the calling thread, delivered as WM_TIMER (wParam the id, lParam the procedure). With a
// window the id is the caller's; without one a new id is returned. Intervals below 10 ms become 10.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc);
BOOL KillTimer(HWND hwnd, UINT_PTR idEvent);
