// Events, waits, interlocked operations and critical sections, with several threads.
#include "win32/sync.h"
#include "win32/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Drives Win32 events, waits, interlocked operations and critical sections, first on one thread
// and then under contention. A wait with a zero time-out serves as the probe of an object's state,
// but on an auto-reset event a successful probe also takes the signal, so the order of the
// expectations is part of each test. Threads capture the test's locals by reference and are joined
// before the final totals are read. Times come from the steady clock, cut down to whole
// milliseconds.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Events, AutoResetReleasesOneWaitManualResetStays) {
    struct Case {
        BOOL manual;
        DWORD secondWait;
    } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
    // Both rows run the same steps and differ only in the second wait: the first one already took
    // the auto-reset signal, while the manual-reset event stays set.
    for (const Case& c : cases) {
        HANDLE e = CreateEventA(nullptr, c.manual, FALSE, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait) << "manual " << c.manual;
        // In the auto-reset row the event is already clear here, so resetting an unsignalled event
        // has to succeed as well.
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(e));
    }
    HANDLE initiallySet = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
}

TEST(Events, NamedEventIsSharedAndLivesWhileAHandleIsOpen) {
    const char* name = "_MPEGCONVERTEVENT_NAME__";
    // A leftover error value is planted so that the ERROR_SUCCESS check below proves the create
    // call itself wrote the last error.
    SetLastError(1234);
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    // The second creator gets the existing event as it is (its own type and state are ignored).
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_NE(a, b);
    // The second create asked for a set event, so this time-out shows its initial state was not
    // applied.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0); // manual reset, as created first

    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0); // still the same object
    CloseHandle(opened);

    // All handles closed: the name is gone and a new creator makes a fresh event.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, name);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // The old event was left set, so a time-out here proves that no state survived under the name.
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    CloseHandle(fresh);
}

TEST(Events, NamedCreateAndLastCloseRaceSafely) {
    // Creators keep finding the event while others close the last handle to it: a lookup must never
    // take an event that is being destroyed.
    std::atomic<int> created{0}, existing{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                // Manual reset matters here: threads often share this event and none resets it, so
                // another thread cannot take the signal between this thread's set and its wait.
                HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "racing name");
                ASSERT_NE(e, nullptr);
                (GetLastError() == ERROR_ALREADY_EXISTS ? existing : created).fetch_add(1);
                EXPECT_TRUE(SetEvent(e));
                EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
                CloseHandle(e);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 4 threads times 2000 rounds. How they split between created and existing depends on
    // scheduling, but the first create finds no event, hence at least one.
    EXPECT_EQ(created + existing, 8000);
    EXPECT_GE(created.load(), 1);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "racing name"), nullptr);
}

TEST(Waits, TimeoutsAndBadHandles) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Taken before the wait, and the result is rounded down, so a wait even slightly shorter than
    // 100 ms fails. The upper bound is loose to tolerate a busy machine.
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_TIMEOUT);
    long ms = ElapsedMs(start);
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 1000);
    CloseHandle(e);

    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED); // closed
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The infinite time-out makes the point: a bad handle has to fail at once instead of blocking.
    EXPECT_EQ(WaitForSingleObject(nullptr, INFINITE), WAIT_FAILED);
    HANDLE none[1] = {};
    EXPECT_EQ(WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Waits, WaitAnyReportsLowestSignalledIndexWaitAllTakesAllTogether) {
    HANDLE h[3];
    for (HANDLE& x : h)
        x = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Set in the order 2, 1 but reported as 1, then 2: the index decides, not the order of
    // setting. Each wait takes just the event it reports, so the third times out.
    SetEvent(h[2]);
    SetEvent(h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_TIMEOUT);

    // Wait-all consumes nothing until every object is signalled.
    SetEvent(h[0]);
    SetEvent(h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, TRUE, 50), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_OBJECT_0); // still set after the failed wait-all
    // The probe above took the signal of h[0], so it is set again; h[1] is still set, leaving only
    // h[2] for the setter thread.
    SetEvent(h[0]);

    std::thread setter([&] {
        Sleep(30);
        SetEvent(h[2]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, h, TRUE, INFINITE), WAIT_OBJECT_0);
    setter.join();
    for (HANDLE x : h) {
        EXPECT_EQ(WaitForSingleObject(x, 0), WAIT_TIMEOUT); // all three were taken
        CloseHandle(x);
    }
}

TEST(Waits, AutoResetEventReleasesExactlyOneWaiterPerSet) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The bounded wait lets the joins finish even if a wake-up is lost; the count then
            // falls short instead of the test hanging.
            if (WaitForSingleObject(e, 5000) == WAIT_OBJECT_0)
                woken.fetch_add(1);
        });
    }
    Sleep(50);
    for (int n = 1; n <= 3; ++n) {
        SetEvent(e);
        auto start = Clock::now();
        // The next set must wait until this signal is taken, because setting an already set event
        // adds nothing and one release would be lost.
        while (woken.load() < n && ElapsedMs(start) < 3000)
            Sleep(1);
        // Leaves time for a wrongly released second waiter to show up in the count.
        Sleep(20);
        EXPECT_EQ(woken.load(), n);
    }
    for (auto& t : waiters)
        t.join();
    CloseHandle(e);
}

TEST(Waits, ThreadHandleIsSignalledWhenTheThreadEnds) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[3];
    for (HANDLE& t : threads) {
        // The event handle itself travels as the thread parameter, so the routine needs no
        // captures and converts to a plain function pointer.
        t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE); }, go, 0,
            nullptr);
        ASSERT_NE(t, nullptr);
    }
    EXPECT_EQ(WaitForMultipleObjects(3, threads, FALSE, 50), WAIT_TIMEOUT);
    // One set frees all three threads because the event is manual reset.
    SetEvent(go);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 5000), WAIT_OBJECT_0);
    // A thread object stays signalled: waiting again returns at once.
    EXPECT_EQ(WaitForSingleObject(threads[0], 0), WAIT_OBJECT_0);
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(go);
}

TEST(Interlocked, CountsExactlyUnderContention) {
    LONG volatile counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Each round adds a net 1, so 4 threads times 20000 rounds give 80000; any lost update
            // changes the total.
            for (int k = 0; k < 20000; ++k) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);

    LONG volatile v = 5;
    // The new value comes before the comparand, and the old value is returned whether or not the
    // swap happens, so success is seen by comparing the result with the comparand.
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5); // no match: unchanged
    EXPECT_EQ(v, 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedExchange(&v, 1), 9);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 1);
    EXPECT_EQ(v, 4);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long plain = 0; // guarded only by the critical section
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5000; ++k) {
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs); // the owner may enter again
                ++plain;
                // Each enter needs its own leave; after the first one the section is still held.
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(plain, 20000);

    EnterCriticalSection(&cs);
    // Tried from another thread because the owner would succeed recursively. The join comes before
    // the leave, so the section is certainly held during the attempt.
    std::thread other([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); });
    other.join();
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

} // namespace
