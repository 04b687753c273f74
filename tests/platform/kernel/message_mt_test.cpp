// Message queues: windows and their procedures, posting, filters, quitting, cross-thread sending,
// waits that include the queue, and timers.
#include "win32/message.h"
#include "win32/sync.h"
#include "win32/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One call of RecordingProc, stored in order of arrival.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};
// Thread-local, so calls made on the worker thread find null and never touch the test's vector,
// which has no lock. It points to a local variable of the test that sets it and must be reset
// before that variable goes.
thread_local std::vector<Seen>* t_seen = nullptr;
// Written on whichever thread runs the procedure and read from the test's thread, hence atomic.
std::atomic<DWORD> g_procThread{0};

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    g_procThread = GetCurrentThreadId();
    if (t_seen)
        t_seen->push_back({message, wParam, lParam, GetCurrentThreadId()});
    // The reply mixes the argument with the window's user data, which shows that both arrived. The
    // tests expect the second argument of CreateMessageWindow there: 4 * 2 + 100 = 108, and 21 * 2
    // + 1000 = 1042 for the worker's window.
    if (message == WM_USER + 7)
        return static_cast<LRESULT>(wParam * 2 + GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

TEST(Messages, WindowProcedureGetsPostedAndSentMessages) {
    std::vector<Seen> seen;
    // Set before the window is made, because WM_CREATE reaches the procedure before
    // CreateMessageWindow returns.
    t_seen = &seen;
    HWND w = win32::CreateMessageWindow(RecordingProc, 100);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, WM_CREATE);

    EXPECT_EQ(SendMessageA(w, WM_USER + 7, 4, 0), 108); // same thread: called at once
    ASSERT_TRUE(PostMessageA(w, WM_USER + 1, 5, 6));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1u);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)); // still there after PM_NOREMOVE
    EXPECT_EQ(msg.hwnd, w);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    // The failed peek above must have left msg untouched, since the message removed before it is
    // dispatched here.
    DispatchMessageA(&msg);
    // The three records are WM_CREATE, the sent message and the posted one. Posting and peeking
    // add none, as the procedure runs on dispatch.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].message, WM_USER + 1u);
    EXPECT_EQ(seen[2].wParam, 5u);
    EXPECT_EQ(seen[2].lParam, 6);

    // Both notifications are delivered inside this call, WM_NCDESTROY last, so they can be checked
    // without running a message loop.
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_EQ(seen.back().message, WM_NCDESTROY);
    EXPECT_EQ(seen[seen.size() - 2].message, WM_DESTROY);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessageA(w, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    t_seen = nullptr;
}

// The dialog layer builds its windows by deriving from win32::Window.
class CountingWindow : public win32::Window {
public:
    // WM_USER is answered here with the new count. WM_DESTROY is noted and still passed on, and
    // other messages go to the base class, whose WM_CLOSE handling the test depends on.
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_USER)
            return ++m_count;
        if (message == WM_DESTROY)
            m_destroyed = true;
        return Window::HandleMessage(message, wParam, lParam);
    }
    int m_count = 0;
    bool m_destroyed = false;
};

TEST(Messages, DerivedWindowsHandleTheirOwnMessages) {
    // The test keeps its own reference, so m_destroyed can still be read after the handle has
    // died.
    auto window = std::make_shared<CountingWindow>();
    HWND hwnd = win32::RegisterWindow(window);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(window->Handle(), hwnd);
    EXPECT_EQ(win32::WindowFromHandle(hwnd), window);
    EXPECT_EQ(win32::RegisterWindow(window), nullptr); // one handle per window
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());

    PostMessageA(hwnd, WM_USER, 0, 0);
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, hwnd, 0, 0, PM_REMOVE));
    // Dispatching returns the handler's result, the first count. The direct send below then gives
    // 2.
    EXPECT_EQ(DispatchMessageA(&msg), 1);
    EXPECT_EQ(SendMessageA(hwnd, WM_USER, 0, 0), 2);
    SendMessageA(hwnd, WM_CLOSE, 0, 0); // the default handling destroys the window
    EXPECT_TRUE(window->m_destroyed);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST(Messages, FiltersTakeMatchingMessagesInOrder) {
    HWND a = win32::CreateMessageWindow(RecordingProc);
    HWND b = win32::CreateMessageWindow(RecordingProc);
    // The wParam values 1 to 5 number the messages in posting order, and the table below names
    // them by these numbers.
    PostMessageA(a, WM_USER + 1, 1, 0);
    PostMessageA(b, WM_USER + 5, 2, 0);
    PostMessageA(nullptr, WM_USER + 6, 3, 0); // thread message
    PostMessageA(a, WM_APP, 4, 0);
    PostMessageA(b, WM_USER + 2, 5, 0);

    // Rows remove what they find, so their order matters. The first takes 2, which was posted
    // before 5 although its message number is higher. The next two take 1 and 3. In the fourth,
    // window a has only WM_APP left, above the range, so nothing matches. Then 4 and 5 go, and the
    // queue is empty. A range of 0 to 0 means no range filter.
    struct Case {
        HWND hwnd;
        UINT min, max;
        WPARAM expected; // 0: none
    } cases[] = {
        {nullptr, WM_USER + 2, WM_USER + 10, 2},         // range, first in order
        {a, 0, 0, 1},                                    // one window's messages
        {reinterpret_cast<HWND>(intptr_t(-1)), 0, 0, 3}, // thread messages only
        {a, WM_USER, WM_USER + 10, 0},
        {nullptr, WM_APP, WM_APP, 4},
        {nullptr, 0, 0, 5},
        {nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) {
        MSG msg{};
        BOOL got = PeekMessageA(&msg, c.hwnd, c.min, c.max, PM_REMOVE);
        EXPECT_EQ(got != FALSE, c.expected != 0) << c.expected;
        if (got) {
            EXPECT_EQ(msg.wParam, c.expected);
        }
    }
    MSG msg{};
    EXPECT_FALSE(PeekMessageA(&msg, reinterpret_cast<HWND>(0x4), 0, 0, PM_REMOVE)); // not a window
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(Messages, QuitComesAfterPostedMessagesAndEndsGetMessage) {
    // The quit request is made first but must be delivered after the posted message, so it cannot
    // simply be queued in posting order.
    PostQuitMessage(3);
    PostMessageA(nullptr, WM_USER, 1, 0);
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER);
    // WM_QUIT passes any range filter.
    EXPECT_EQ(GetMessageA(&msg, nullptr, WM_USER + 100, WM_USER + 200), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    // Taking WM_QUIT uses up the request, so it is not reported again.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    // An invalid window gives -1, which is true in a plain condition. Message loops therefore have
    // to test for > 0.
    EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x4), 0, 0), -1);
}

// Shared by a test and its loop thread. It must outlive that thread, so the test waits for the
// thread to end before this leaves scope. The event is manual-reset and stays set once signalled.
struct Worker {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> received{0};
    std::atomic<HWND> window{nullptr};
    ~Worker() { CloseHandle(ready); }
};

// A thread with a queue and a window that runs a message loop until WM_QUIT.
DWORD WINAPI MessageLoop(LPVOID p) {
    Worker* w = static_cast<Worker*>(p);
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // makes the queue
    w->window = win32::CreateMessageWindow(RecordingProc, 1000);
    // Signalled only after the queue exists and the window is stored, so whoever waited can post
    // and send at once.
    SetEvent(w->ready);
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // Messages without a window are posted to the thread itself and reach no procedure, so
        // their wParam is added up here.
        if (!msg.hwnd)
            w->received.fetch_add(static_cast<int>(msg.wParam));
        DispatchMessageA(&msg);
    }
    DestroyWindow(w->window);
    // The loop normally ends on WM_QUIT, whose wParam becomes the thread's exit code.
    return static_cast<DWORD>(msg.wParam);
}

TEST(Messages, OtherThreadsPostAndSendToAQueue) {
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));

    Worker w;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, MessageLoop, &w, 0, &id);
    ASSERT_EQ(WaitForSingleObject(w.ready, 5000), WAIT_OBJECT_0);

    // Three threads post 100 messages of value 1 each, 300 in total. They are joined before
    // WM_QUIT is posted, so no post can land behind it.
    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i) {
        posters.emplace_back([&] {
            for (int k = 0; k < 100; ++k)
                EXPECT_TRUE(PostThreadMessageA(id, WM_USER, 1, 0));
        });
    }
    for (auto& p : posters)
        p.join();
    // A sent message is handled on the window's thread, and its result comes back.
    EXPECT_EQ(SendMessageA(w.window, WM_USER + 7, 21, 0), 1042);
    EXPECT_EQ(g_procThread.load(), id);

    EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 9, 0));
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    // Read after the thread has ended, so the sum is final.
    EXPECT_EQ(w.received.load(), 300); // every message before the quit arrived
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 9u);
    CloseHandle(t);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)); // the queue went with its thread
}

TEST(Messages, MsgWaitEndsForObjectsOrInput) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    MSG msg;
    // The queue must exist before the other thread posts to it.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    DWORD self = GetCurrentThreadId();

    auto start = Clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 60, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));

    std::thread poster([&] {
        Sleep(30);
        PostThreadMessageA(self, WM_USER, 0, 0);
    });
    // One handle is passed, so index 0 stands for the event and index 1, the handle count, for
    // input.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();
    // Input of a kind outside the mask does not end the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 30, QS_KEY), WAIT_TIMEOUT);
    // The message has to go before the last wait, or it would end that wait in place of the event.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));

    std::thread setter([&] {
        Sleep(30);
        SetEvent(e);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(e);
}

std::atomic<int> g_timerCalls{0};
// Calls with another message are not counted, so the total also proves that WM_TIMER was passed.
void CountingTimer(HWND, UINT message, UINT_PTR, DWORD) {
    if (message == WM_TIMER)
        g_timerCalls.fetch_add(1);
}

TEST(Messages, TimersArriveAsWmTimer) {
    g_timerCalls = 0;
    // Without a window the requested id is ignored and a new one returned, which both WM_TIMER and
    // KillTimer then use.
    UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
    ASSERT_NE(id, 0u);
    MSG msg{};
    auto start = Clock::now();
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    // The limit is 15 ms for a 20 ms timer, so a slightly early tick still passes.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(KillTimer(nullptr, id));
    // 60 ms is three periods of the stopped timer, and no tick may end the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 60, QS_ALLINPUT), WAIT_TIMEOUT);

    HWND w = win32::CreateMessageWindow(RecordingProc);
    // With a window the call returns 1 for success, while the caller's own id 77 arrives in
    // wParam.
    ASSERT_EQ(SetTimer(w, 77, 10, CountingTimer), 1u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(GetMessageA(&msg, w, WM_TIMER, WM_TIMER), TRUE);
        EXPECT_EQ(msg.wParam, 77u);
        DispatchMessageA(&msg); // the timer procedure, not the window
    }
    EXPECT_EQ(g_timerCalls.load(), 2);
    DestroyWindow(w); // takes its timers along
    EXPECT_FALSE(KillTimer(w, 77));
}

TEST(Messages, TranslateMessagePostsCharacters) {
    // The key code is the capital letter, but with Shift not held the character posted is 'a'. The
    // message has no window, so WM_CHAR goes to the calling thread's queue.
    MSG key{nullptr, WM_KEYDOWN, 'A', 0, 0, {0, 0}};
    EXPECT_TRUE(TranslateMessage(&key));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_CHAR);
    EXPECT_EQ(msg.wParam, WPARAM('a'));
    MSG other{nullptr, WM_USER, 0, 0, 0, {0, 0}};
    EXPECT_FALSE(TranslateMessage(&other));
}

} // namespace
