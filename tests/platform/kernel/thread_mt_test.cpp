// Threads: start, ids, exit codes, suspension, and the forced end that abandons a blocked worker.
#include "win32/sync.h"
#include "win32/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Started {
    HANDLE release = nullptr;
    std::atomic<DWORD> seenId{0};
};

DWORD WINAPI WaitThenReturn(LPVOID p) {
    Started* s = static_cast<Started*>(p);
    s->seenId = GetCurrentThreadId();
    WaitForSingleObject(s->release, INFINITE);
    return 42;
}

TEST(Threads, RunsRoutineAndReportsExitCodeAndId) {
    Started s;
    s.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, WaitThenReturn, &s, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(t), id);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);

    SetEvent(s.release);
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(s.seenId.load(), id);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_FALSE(GetExitCodeThread(t, &code));
    CloseHandle(s.release);
}

TEST(Threads, SuspendedThreadStartsAtResume) {
    std::atomic<int> ran{0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            static_cast<std::atomic<int>*>(p)->fetch_add(1);
            return 7;
        },
        &ran, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(ResumeThread(t), 1u);
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(ResumeThread(t), 0u);
    CloseHandle(t);
}

TEST(Threads, ThreadIdsAreDistinctAndStable) {
    DWORD here = GetCurrentThreadId();
    EXPECT_EQ(here, GetCurrentThreadId());
    DWORD ids[2] = {};
    HANDLE t[2];
    for (int i = 0; i < 2; ++i) {
        t[i] = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                *static_cast<DWORD*>(p) = GetCurrentThreadId();
                return 0;
            },
            &ids[i], 0, nullptr);
    }
    WaitForMultipleObjects(2, t, TRUE, INFINITE);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], here);
    CloseHandle(t[0]);
    CloseHandle(t[1]);
}

TEST(Threads, SleepWaitsAtLeastTheTime) {
    auto start = Clock::now();
    Sleep(60);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 60);
    Sleep(0); // yields, returns at once
}

// The worker of the forced-end test: it owns everything it uses through shared pointers.
struct WorkerState {
    std::shared_ptr<std::atomic<int>> outcome; // shared with the test, written at the worker's end
    std::shared_ptr<std::vector<int>> ownData; // only the worker keeps this once abandoned
};

DWORD WINAPI BlockedWorker(LPVOID p) {
    std::unique_ptr<WorkerState> state(static_cast<WorkerState*>(p)); // the worker owns its state
    Sleep(2100); // blocked in something it cannot leave: 2 s past the owner's 100 ms time-out
    if (win32::ThreadAbandoned()) {
        (*state->ownData)[0] += 1; // touches only what it owns
        state->outcome->store(1);
        return 5;
    }
    state->outcome->store(2);
    return 0;
}

TEST(Threads, AbandonedWorkerEndsByItselfAndFreesEverything) {
    auto outcome = std::make_shared<std::atomic<int>>(0);
    auto data = std::make_shared<std::vector<int>>(1, 0);
    std::weak_ptr<std::vector<int>> watchData = data;
    auto* state = new WorkerState{outcome, data};
    data.reset(); // from now on the worker alone owns the data

    HANDLE worker = CreateThread(nullptr, 0, BlockedWorker, state, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    HANDLE observer = nullptr; // a second handle, only to watch the end in this test
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), worker, GetCurrentProcess(), &observer, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));

    EXPECT_EQ(WaitForSingleObject(worker, 100), WAIT_TIMEOUT);
    auto gaveUp = Clock::now();
    EXPECT_TRUE(TerminateThread(worker, DWORD(-1)));
    EXPECT_TRUE(CloseHandle(worker)); // the caller's side releases only its own reference

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(observer, &code));
    EXPECT_EQ(code, STILL_ACTIVE); // not killed: still blocked
    EXPECT_FALSE(watchData.expired());

    ASSERT_EQ(WaitForSingleObject(observer, 10000), WAIT_OBJECT_0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gaveUp).count(), 1500);
    EXPECT_EQ(outcome->load(), 1); // it saw the abandon flag at its check
    ASSERT_TRUE(GetExitCodeThread(observer, &code));
    EXPECT_EQ(code, DWORD(-1)); // the forced end's exit code
    CloseHandle(observer);

    // The worker released its own data on the way out (ASan/LSan check the thread object).
    auto start = Clock::now();
    while (!watchData.expired() && Clock::now() - start < std::chrono::seconds(5))
        Sleep(5);
    EXPECT_TRUE(watchData.expired());
}

TEST(Threads, AbandoningASuspendedThreadEndsItWithoutRunning) {
    std::atomic<int> ran{0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            static_cast<std::atomic<int>*>(p)->store(1);
            return 0;
        },
        &ran, CREATE_SUSPENDED, nullptr);
    EXPECT_TRUE(TerminateThread(t, 9));
    EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 9u);
    ResumeThread(t);
    Sleep(20);
    EXPECT_EQ(ran.load(), 0);
    CloseHandle(t);
}

TEST(Threads, ManyShortThreadsWithHandlesClosedEarly) {
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                static_cast<std::atomic<int>*>(p)->fetch_add(1);
                return 0;
            },
            &done, 0, nullptr);
        ASSERT_NE(t, nullptr);
        CloseHandle(t); // closed while the thread may still run: the thread keeps its object
    }
    auto start = Clock::now();
    while (done.load() < 50 && Clock::now() - start < std::chrono::seconds(5))
        Sleep(1);
    EXPECT_EQ(done.load(), 50);
}

} // namespace
