/*
 * Gives a thread a message queue on first use and delivers window messages through it. Posting
 * appends to the owning thread's queue; GetMessageA and PeekMessageA take from it, and
 * DispatchMessageA calls the window. A message sent from another thread is parked in the target's
 * queue until that thread pumps, while the sender sleeps for the result. Queue contents are
 * guarded by the wait lock, the queue and window registries by a mutex each. Window procedures are
 * called with none of these locks held, and no registry mutex is taken under the wait lock.
 */
#include "win32/message.h"

#include "win32/sync.h"
#include "win32/thread.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the low 32 bits of the milliseconds, so the value wraps after 2^32 ms, about 49.7 days;
// compare ticks by their unsigned difference.
DWORD TickNow() {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// A message sent from another thread, waiting for its result.
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false; // guarded by the wait lock
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT interval;
    TIMERPROC proc;
    Clock::time_point due;
};

// Everything in a queue is guarded by the wait lock (WaitableObject::LockWaits), so waits on kernel
// objects and on the queue are one wait.
struct MessageQueue {
    explicit MessageQueue(DWORD id) : threadId(id) {}
    DWORD threadId;
    // Cleared when the owning thread closes the queue. Other threads may still hold it by shared
    // pointer then, and must test this under the wait lock before adding anything, or the message
    // would never be read.
    bool alive = true;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    // A flag and not an entry in posted, so matching posted messages come out before WM_QUIT, and
    // several quit requests merge into one with the last exit code.
    bool quitPosted = false;
    int quitCode = 0;
};

class WaitLock {
public:
    WaitLock() { WaitableObject::LockWaits(); }
    ~WaitLock() { WaitableObject::UnlockWaits(); }
    WaitLock(const WaitLock&) = delete;
    WaitLock& operator=(const WaitLock&) = delete;
};

struct QueueRegistry {
    std::mutex lock;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
};

QueueRegistry& Queues() {
    static QueueRegistry* registry = new QueueRegistry;
    return *registry;
}

// Owns the calling thread's queue; its end (thread exit) closes the queue.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    ~QueueHolder() { Close(); }
    void Close();
};
// Destroyed at thread exit, which runs Close even when the thread hasn't called CloseThreadQueue.
thread_local QueueHolder t_queue;

// The calling thread's queue, made on first use; null only when memory runs out.
MessageQueue* OwnQueue() {
    if (!t_queue.queue) {
        auto q = std::shared_ptr<MessageQueue>(new (std::nothrow) MessageQueue(GetCurrentThreadId()));
        if (!q)
            return nullptr;
        QueueRegistry& r = Queues();
        std::lock_guard<std::mutex> guard(r.lock);
        r.queues[q->threadId] = q;
        t_queue.queue = q;
    }
    return t_queue.queue.get();
}

// Null for a thread that hasn't used its queue yet or has closed it. The shared pointer keeps the
// queue's memory valid while the caller posts, even if the thread ends meanwhile.
std::shared_ptr<MessageQueue> QueueOf(DWORD threadId) {
    QueueRegistry& r = Queues();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.queues.find(threadId);
    return it == r.queues.end() ? nullptr : it->second;
}

struct WindowRegistry {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    // Handles only count up in steps of 4, from 0x10010 to 0x10014 and so on, so a destroyed
    // window's handle isn't given to a later one.
    uintptr_t next = 0x10010;
};

WindowRegistry& Windows() {
    static WindowRegistry* registry = new WindowRegistry;
    return *registry;
}

// As a filter, this value selects messages that carry no window, such as those from
// PostThreadMessageA.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(intptr_t(-1));

struct Filter {
    HWND hwnd;
    UINT min, max;

    // WM_QUIT skips the range test, so a loop that asks only for WM_TIMER can still end. For other
    // messages, 0 and 0 mean no range, while min 0x100 with max 0 matches nothing.
    bool Matches(const MSG& m) const {
        if (m.message == WM_QUIT)
            return hwnd == nullptr || hwnd == kThreadMessagesOnly || m.hwnd == hwnd;
        if (hwnd == kThreadMessagesOnly ? m.hwnd != nullptr : (hwnd && m.hwnd != hwnd))
            return false;
        return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
    }
};

DWORD QueueStateBits(UINT message) {
    if (message >= WM_KEYDOWN && message <= WM_KEYLAST)
        return QS_KEY;
    if (message == WM_MOUSEMOVE)
        return QS_MOUSEMOVE;
    if (message > WM_MOUSEMOVE && message <= WM_MOUSELAST)
        return QS_MOUSEBUTTON;
    return QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

// What the queue holds, as QS_* bits (wait lock held).
DWORD QueueStatusLocked(const MessageQueue& q, Clock::time_point now) {
    DWORD bits = 0;
    if (!q.sent.empty())
        bits |= QS_SENDMESSAGE;
    for (const MSG& m : q.posted)
        bits |= QueueStateBits(m.message);
    if (q.quitPosted)
        bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    for (const Timer& t : q.timers) {
        if (t.due <= now)
            bits |= QS_TIMER;
    }
    return bits;
}

// Handles the messages other threads sent to this one.
void HandleSentMessages(MessageQueue& q) {
    for (;;) {
        std::shared_ptr<SentMessage> s;
        {
            WaitLock lock;
            if (q.sent.empty())
                return;
            // Taken out one at a time and handled with the lock released, because the handler may
            // itself send, post or wait. A nested call of this function then goes on with the rest
            // of the queue.
            s = q.sent.front();
            q.sent.pop_front();
        }
        LRESULT result = 0;
        // The window may have been destroyed since the send; the sender then gets 0.
        if (std::shared_ptr<Window> w = WindowFromHandle(s->hwnd))
            result = w->HandleMessage(s->message, s->wParam, s->lParam);
        WaitLock lock;
        s->result = result;
        s->done = true;
        WaitableObject::WakeWaitersLocked();
    }
}

// Takes (or copies) the first retrievable message matching the filter (wait lock held).
bool RetrieveLocked(MessageQueue& q, const Filter& f, bool remove, MSG* out) {
    // Order of precedence: posted messages oldest first, then a pending quit, then due timers. A
    // message the filter passes over keeps its place in the queue.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (f.Matches(*it)) {
            *out = *it;
            if (remove)
                q.posted.erase(it);
            return true;
        }
    }
    if (q.quitPosted) {
        MSG quit{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, TickNow(), {0, 0}};
        if (f.Matches(quit)) {
            *out = quit;
            if (remove)
                q.quitPosted = false;
            return true;
        }
    }
    Clock::time_point now = Clock::now();
    for (Timer& t : q.timers) {
        MSG m{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), TickNow(), {0, 0}};
        if (t.due <= now && f.Matches(m)) {
            *out = m;
            // The next due time counts from now and not from the missed one. A 10 ms timer fetched
            // 35 ms late gives one message and is due again 10 ms later, without a burst to catch
            // up.
            if (remove)
                t.due = now + std::chrono::milliseconds(t.interval);
            return true;
        }
    }
    return false;
}

struct PendingContext {
    MessageQueue* queue;
    const Filter* filter; // null: any input of `mask`
    DWORD mask;
};

bool HasInputLocked(void* context) {
    auto* c = static_cast<PendingContext*>(context);
    MessageQueue& q = *c->queue;
    if (!q.sent.empty())
        return true; // always handled at once
    if (c->filter) {
        MSG ignored;
        // The same search GetMessageA makes, but without removal, so the wait ends when a
        // retrieval would succeed.
        return RetrieveLocked(q, *c->filter, false, &ignored);
    }
    return (QueueStatusLocked(q, Clock::now()) & c->mask) != 0;
}

// Waits for the handles or for queue input, waking up when a timer comes due in between.
DWORD WaitWithQueue(MessageQueue& q, DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                    PendingContext* context) {
    const bool infinite = milliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point wakeAt = infinite ? Clock::time_point::max() : deadline;
        {
            // Timers already due are seen by the input check; only future ones need a wake-up.
            WaitLock lock;
            for (const Timer& t : q.timers) {
                // Counting a due timer here would give a slice of 0 again and again when the
                // filter doesn't want its message, and the loop would spin.
                if (t.due > now)
                    wakeAt = std::min(wakeAt, t.due);
            }
        }
        DWORD slice = INFINITE;
        if (wakeAt != Clock::time_point::max()) {
            // Rounded up, so the wait isn't cut short just before the timer is due: 12.3 ms left
            // gives 13. The cap at INFINITE - 1 keeps a long finite wait from turning into an
            // endless one.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            slice = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
        }
        DWORD r = WaitForObjectsOrCondition(count, handles, waitAll, slice, &HasInputLocked, context);
        if (r != WAIT_TIMEOUT)
            return r;
        // A timeout may be only the end of a slice for a timer; the loop then looks again and
        // reports it to the caller only past the caller's own deadline.
        if (!infinite && Clock::now() >= deadline)
            return WAIT_TIMEOUT;
    }
}

bool PostTo(MessageQueue& q, const MSG& m) {
    WaitLock lock;
    if (!q.alive)
        return false;
    q.posted.push_back(m);
    WaitableObject::WakeWaitersLocked();
    return true;
}

} // namespace

LRESULT Window::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = Proc();
    if (proc)
        return proc(m_hwnd, message, wParam, lParam);
    return DefWindowProcA(m_hwnd, message, wParam, lParam);
}

void QueueHolder::Close() {
    if (!queue)
        return;
    {
        // The registry entry goes first, so no new lookup finds the queue; threads that already
        // hold it are turned away by alive further down.
        QueueRegistry& r = Queues();
        std::lock_guard<std::mutex> guard(r.lock);
        r.queues.erase(queue->threadId);
    }
    std::vector<std::shared_ptr<Window>> ended; // released outside the registry lock
    {
        // The thread's windows end with it (without messages: the thread no longer runs them).
        WindowRegistry& r = Windows();
        std::lock_guard<std::mutex> guard(r.lock);
        for (auto it = r.windows.begin(); it != r.windows.end();) {
            if (it->second->ThreadId() == queue->threadId) {
                ended.push_back(std::move(it->second));
                it = r.windows.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        WaitLock lock;
        queue->alive = false;
        // SendMessageA waits without a time limit, so an unanswered message must be marked done
        // here or its sender would sleep forever.
        for (auto& s : queue->sent)
            s->done = true; // senders get 0
        queue->sent.clear();
        queue->posted.clear();
        WaitableObject::WakeWaitersLocked();
    }
    queue.reset();
}

void CloseThreadQueue() {
    t_queue.Close();
}

HWND RegisterWindow(std::shared_ptr<Window> window) {
    // The queue has to exist before the window does: messages to the window are routed by its
    // thread's id, and closing that queue is what removes the window at thread end. A window that
    // already has a handle is refused, since a second registration would overwrite it.
    if (!window || window->m_hwnd || !OwnQueue())
        return nullptr;
    WindowRegistry& r = Windows();
    std::lock_guard<std::mutex> guard(r.lock);
    uintptr_t value = r.next;
    r.next += 4;
    window->m_hwnd = reinterpret_cast<HWND>(value);
    window->m_threadId = GetCurrentThreadId();
    r.windows.emplace(value, window);
    return window->m_hwnd;
}

std::shared_ptr<Window> WindowFromHandle(HWND hwnd) {
    WindowRegistry& r = Windows();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == r.windows.end() ? nullptr : it->second;
}

HWND CreateMessageWindow(WNDPROC proc, LONG_PTR userData) {
    std::shared_ptr<Window> w(new (std::nothrow) Window(proc, userData));
    if (!w) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HWND hwnd = RegisterWindow(w);
    if (!hwnd) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Sent after registration, so the handler can already use its handle. A result of -1 means the
    // window refuses to be made; it is then taken down through DestroyWindow, which still delivers
    // WM_DESTROY and WM_NCDESTROY.
    if (w->HandleMessage(WM_CREATE, 0, 0) == -1) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return hwnd;
}

bool HasPendingMessages() {
    // A thread without a queue has nothing pending, and asking doesn't create one.
    if (!t_queue.queue)
        return false;
    WaitLock lock;
    return QueueStatusLocked(*t_queue.queue, Clock::now()) != 0;
}

} // namespace win32

using namespace win32;

BOOL DestroyWindow(HWND hwnd) {
    std::shared_ptr<Window> w = WindowFromHandle(hwnd);
    if (!w || w->ThreadId() != GetCurrentThreadId()) {
        SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Both messages go out before this function removes the window, so WM_DESTROY handling can
    // still look up hwnd. They run on the window's own thread, which the check above ensures.
    w->HandleMessage(WM_DESTROY, 0, 0);
    w->HandleMessage(WM_NCDESTROY, 0, 0);
    {
        WindowRegistry& r = Windows();
        std::lock_guard<std::mutex> guard(r.lock);
        if (r.windows.erase(reinterpret_cast<uintptr_t>(hwnd)) == 0)
            return TRUE; // destroyed meanwhile by its own WM_DESTROY handling
    }
    if (MessageQueue* q = OwnQueue()) {
        WaitLock lock;
        // Left in place, the window's timers would go on producing WM_TIMER for a dead handle.
        // Messages already posted for it stay queued, and DispatchMessageA drops them.
        q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                       [&](const Timer& t) { return t.hwnd == hwnd; }),
                        q->timers.end());
    }
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    return WindowFromHandle(hwnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    std::shared_ptr<Window> w = WindowFromHandle(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (processId)
        *processId = static_cast<DWORD>(getpid());
    return w->ThreadId();
}

// 0 is returned on failure but may also be the stored value, so the result alone doesn't tell them
// apart.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
    std::shared_ptr<Window> w = WindowFromHandle(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWLP_USERDATA)
        return w->UserData();
    if (index == GWLP_WNDPROC)
        return reinterpret_cast<LONG_PTR>(w->Proc());
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    std::shared_ptr<Window> w = WindowFromHandle(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index == GWLP_USERDATA)
        return w->SetUserData(value);
    if (index == GWLP_WNDPROC)
        return reinterpret_cast<LONG_PTR>(w->SetProc(reinterpret_cast<WNDPROC>(value)));
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM, LPARAM) {
    // Closing ends in destruction by default; a procedure that wants its window to stay has to
    // handle WM_CLOSE itself. The 0 for other messages also lets WM_CREATE succeed.
    if (message == WM_CLOSE)
        DestroyWindow(hwnd);
    return 0;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG m{hwnd, message, wParam, lParam, TickNow(), {0, 0}};
    if (!hwnd) {
        MessageQueue* q = OwnQueue();
        if (!q || !PostTo(*q, m)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        return TRUE;
    }
    std::shared_ptr<Window> w = WindowFromHandle(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> q = QueueOf(w->ThreadId());
    if (!q || !PostTo(*q, m)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE); // its thread has ended
        return FALSE;
    }
    return TRUE;
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<Window> w = WindowFromHandle(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A send within the thread is a plain call and overtakes anything already queued.
    if (w->ThreadId() == GetCurrentThreadId())
        return w->HandleMessage(message, wParam, lParam);

    std::shared_ptr<MessageQueue> target = QueueOf(w->ThreadId());
    MessageQueue* own = OwnQueue();
    auto sent = std::shared_ptr<SentMessage>(new (std::nothrow) SentMessage{hwnd, message, wParam, lParam});
    if (!target || !own || !sent) {
        SetLastError(target ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    {
        WaitLock lock;
        if (!target->alive) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target->sent.push_back(sent);
        WaitableObject::WakeWaitersLocked();
    }
    struct Context {
        SentMessage* sent;
        MessageQueue* own;
    } context{sent.get(), own};
    // If thread A sends to B while B sends to A, each wakes for the other's message, answers it
    // and goes on waiting for its own result. Waiting for done alone would lock up both.
    auto ready = [](void* p) {
        auto* c = static_cast<Context*>(p);
        return c->sent->done || !c->own->sent.empty();
    };
    for (;;) {
        WaitForObjectsOrCondition(0, nullptr, FALSE, INFINITE, ready, &context);
        HandleSentMessages(*own); // a thread waiting for an answer still answers others
        WaitLock lock;
        if (sent->done)
            return sent->result;
    }
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // Fails for a thread that has no queue yet, so a new thread should make one, for instance by
    // calling PeekMessageA, before others post to its id.
    std::shared_ptr<MessageQueue> q = QueueOf(threadId);
    if (!q || !PostTo(*q, MSG{nullptr, message, wParam, lParam, TickNow(), {0, 0}})) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    MessageQueue* q = OwnQueue();
    if (!q)
        return;
    WaitLock lock;
    q->quitPosted = true;
    q->quitCode = exitCode;
    WaitableObject::WakeWaitersLocked();
}

namespace {
bool ValidFilterWindow(HWND hwnd) {
    return !hwnd || hwnd == kThreadMessagesOnly || IsWindow(hwnd);
}
} // namespace

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    MessageQueue* q = OwnQueue();
    if (!q || !msg || !ValidFilterWindow(hwnd)) {
        SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Sent messages are answered even when the peek then retrieves nothing. This comes before the
    // wait lock is taken, because HandleSentMessages takes it itself.
    HandleSentMessages(*q);
    Filter f{hwnd, filterMin, filterMax};
    WaitLock lock;
    return RetrieveLocked(*q, f, (removeMsg & PM_REMOVE) != 0, msg) ? TRUE : FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    MessageQueue* q = OwnQueue();
    if (!q || !msg || !ValidFilterWindow(hwnd)) {
        SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        // -1 is nonzero, so a loop that only tests for zero would carry on; callers must check for
        // it.
        return -1;
    }
    Filter f{hwnd, filterMin, filterMax};
    PendingContext context{q, &f, 0};
    for (;;) {
        HandleSentMessages(*q);
        {
            WaitLock lock;
            if (RetrieveLocked(*q, f, true, msg))
                return msg->message == WM_QUIT ? FALSE : TRUE;
        }
        // The result doesn't matter: whatever ended the wait, the loop looks at the queue again.
        WaitWithQueue(*q, 0, nullptr, FALSE, INFINITE, &context);
    }
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return FALSE;
    WPARAM key = msg->wParam;
    WPARAM ch = 0;
    // Key 'A', 0x41, gives 'a', 0x61; digits and the listed control keys have the same value as
    // key and as character.
    if (key >= 'A' && key <= 'Z')
        ch = key - 'A' + 'a';
    else if ((key >= '0' && key <= '9') || key == VK_SPACE || key == VK_RETURN || key == VK_BACK ||
             key == VK_TAB || key == VK_ESCAPE)
        ch = key;
    if (ch) {
        UINT charMessage = msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
        if (MessageQueue* q = OwnQueue())
            PostTo(*q, MSG{msg->hwnd, charMessage, ch, msg->lParam, TickNow(), {0, 0}});
    }
    return TRUE;
}

LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg)
        return 0;
    // RetrieveLocked puts the timer's callback in lParam, so a nonzero value is called directly
    // and the window isn't involved. With 0 the message goes to the window like any other, and is
    // dropped for a timer without a window.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, TickNow());
        return 0;
    }
    std::shared_ptr<Window> w = WindowFromHandle(msg->hwnd);
    if (!w)
        return 0;
    return w->HandleMessage(msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
    MessageQueue* q = OwnQueue();
    if (!q) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    // With no filter the mask decides, and input that was already queued counts as well as new
    // input. Sent messages count whatever the mask, but aren't answered here: the caller has to
    // pump, or their senders keep waiting.
    PendingContext context{q, nullptr, wakeMask | QS_SENDMESSAGE};
    return WaitWithQueue(*q, count, handles, waitAll, milliseconds, &context);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerProc) {
    if (hwnd) {
        std::shared_ptr<Window> w = WindowFromHandle(hwnd);
        if (!w || w->ThreadId() != GetCurrentThreadId()) {
            SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    MessageQueue* q = OwnQueue();
    if (!q) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Requests below 10 ms, 0 included, are raised to 10.
    elapse = std::max<UINT>(elapse, 10);
    WaitLock lock;
    if (!hwnd) {
        // A new id unless the caller names one of its own window-less timers to reset.
        bool known = std::any_of(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return !t.hwnd && t.id == idEvent; });
        if (!known) {
            // Guarded by the wait lock and shared by the threads. The first id given out is
            // 0x7FF1; ids still in use by this thread's window-less timers are skipped.
            static UINT_PTR nextId = 0x7FF0;
            do {
                idEvent = ++nextId;
            } while (std::any_of(q->timers.begin(), q->timers.end(),
                                 [&](const Timer& t) { return !t.hwnd && t.id == idEvent; }));
        }
    }
    Timer timer{hwnd, idEvent, elapse, timerProc, Clock::now() + std::chrono::milliseconds(elapse)};
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == idEvent; });
    if (it != q->timers.end())
        *it = timer;
    else
        q->timers.push_back(timer);
    // The id of a window's timer may be 0, so 1 is returned to mean success.
    return hwnd ? 1 : idEvent;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
    if (!t_queue.queue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MessageQueue& q = *t_queue.queue;
    WaitLock lock;
    auto it = std::find_if(q.timers.begin(), q.timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == idEvent; });
    if (it == q.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The queue makes WM_TIMER only at retrieval and doesn't store it, so the erase leaves no
    // message of this timer behind to turn up later.
    q.timers.erase(it);
    return TRUE;
}
