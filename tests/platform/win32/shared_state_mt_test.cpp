/*
 * Puts real threads in contention over the registry and file calls and checks the combined result.
 * The workers touch nothing shared but atomic counters, and the main thread does all the gtest
 * checks after joining them. One test gives each thread its own value names under a common key and
 * counts what survives; the other has all threads fight for a single file.
 */
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads of one process share the cached hive; each write still starts from the file.
TEST(SharedState, ThreadsWritingAndReadingLoseNothing) {
    constexpr int kThreads = 4, kValues = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([t, &failures] {
            HKEY key;
            if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Threads", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kValues; ++i) {
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                // Numbers differ across threads because i stays below 100: thread 2 at i = 7
                // stores 207 under "t2_7".
                DWORD v = static_cast<DWORD>(t * 100 + i), back = 0, size = sizeof(back);
                if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
                        ERROR_SUCCESS ||
                    RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back),
                                     &size) != ERROR_SUCCESS ||
                    back != v)
                    ++failures;
            }
            RegCloseKey(key);
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Threads", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // 4 * 25 = 100 distinct names. A write based on a stale hive could drop another thread's value
    // even though its own read-back succeeded, and this count would show it.
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
    RegCloseKey(key);
}

// Exclusive opens from several threads: at most one holds the file at a time.
TEST(SharedState, ExclusiveFileOpensExcludeEachOther) {
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> holders{0}, overlaps{0}, opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Share mode 0 makes opens fail while another handle is open, so a failure here is
                // expected and just costs the round.
                HANDLE h = CreateFileA("C:\\exclusive.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (h == INVALID_HANDLE_VALUE)
                    continue;
                ++opened;
                // fetch_add returns the count before the increment, so anything but 0 means
                // another thread was holding the file too.
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                // Must come before CloseHandle: once the handle is closed another thread may open
                // the file, and a count still raised would look like an overlap.
                holders.fetch_sub(1);
                CloseHandle(h);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Without this the test would also pass if every open failed.
    EXPECT_GT(opened.load(), 0);
}

} // namespace
