// Stopping and giving up the worker; also run under ThreadSanitizer.
#include "JobTestSupport.h"

#include "Vidmorph.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace jobtest;

namespace {

void SetInput(_CNV_InputFile& in, const std::string& path, int64_t start, int64_t end) {
    std::memset(&in, 0, sizeof in);
    std::strncpy(in.filePath, path.c_str(), sizeof in.filePath - 1);
    in.startTime = start;
    in.endTime = end;
}

void WaitRunEntered(Recorder& rec, int runs) {
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> guard(rec.lock);
            if (rec.runs >= runs)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Threads of this process now.
size_t ThreadCount() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Waits until the process is back to at most `threads` threads (the given-up worker and whatever it
// started have ended); false after 10 s.
bool WaitForThreadsToEnd(size_t threads) {
#if defined(__SANITIZE_THREAD__)
    ++threads; // ThreadSanitizer starts a background thread of its own on first need
#endif
    for (int i = 0; i < 1000; ++i) {
        if (ThreadCount() <= threads)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Lets a given-up worker's blocked converter return and waits until the worker has deleted it (the
// probe converter at Create counts as the first delete) and its thread has ended.
void ReleaseGivenUpWorker(Recorder& rec, size_t threadsBefore) {
    rec.release = true;
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> guard(rec.lock);
            if (rec.deletes == 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> guard(rec.lock);
        EXPECT_EQ(rec.deletes, 2); // the probe converter at Create and the run's converter
    }
    // The given-up worker only releases its own references now; its thread ends before the test does.
    EXPECT_TRUE(WaitForThreadsToEnd(threadsBefore));
}

} // namespace

TEST(ConversionJobThreads, StopDuringTheSecondInputEndsWithoutFinalReport) {
    Recorder rec;
    rec.stopAwareBlockAt = 1;
    ScopedFactory factory(&rec);
    OutputParams out("stopped.wmv");
    _CNV_InputFile inputs[3];
    for (int i = 0; i < 3; ++i)
        SetInput(inputs[i], MakeInputFile("s" + std::to_string(i) + ".avi"), 0, 2000000);
    Reports reports;
    CVidmorph engine;
    ASSERT_EQ(engine.Create(inputs, out.output, nullptr, 3), 0);
    engine.SetCallback(&Reports::Callback, &reports);
    ASSERT_EQ(engine.Start(), 0);
    WaitRunEntered(rec, 2);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(engine.Delete(), 0);
    EXPECT_EQ(rec.stops, 1);
    EXPECT_EQ(rec.runs, 2); // the third input never started
    for (const auto& r : reports.Snapshot())
        EXPECT_EQ(r.status, 0);
    // Writing was ended: the part written is a readable file.
    std::string probe = vmtest::Ffprobe(out.posixPath, "stream=codec_name");
    EXPECT_NE(probe.find("wmv2"), std::string::npos) << probe;
}

// A converter stuck past the 10 s wait is given up by Stop or by Delete; it ends later by itself and
// nothing it still uses has been freed. No report reaches the host after it deleted the conversion.
TEST(ConversionJobThreads, StuckWorkerIsGivenUp) {
    struct Case {
        const char* name;
        bool stopFirst;
    };
    for (const Case& c : {Case{"Stop", true}, Case{"Delete", false}}) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        rec.blockRunAt = 0;
        ScopedFactory factory(&rec);
        OutputParams out(std::string("stuck-") + c.name + ".wmv");
        _CNV_InputFile inputs[1];
        SetInput(inputs[0], MakeInputFile(std::string("stuck-") + c.name + ".avi"), 0, 2000000);
        Reports reports;
        const size_t threadsBefore = ThreadCount();
        {
            CVidmorph engine;
            ASSERT_EQ(engine.Create(inputs, out.output, nullptr, 1), 0);
            engine.SetCallback(&Reports::Callback, &reports);
            ASSERT_EQ(engine.Start(), 0);
            WaitRunEntered(rec, 1);
            auto before = std::chrono::steady_clock::now();
            EXPECT_EQ(c.stopFirst ? engine.Stop() : engine.Delete(), 0);
            auto waited = std::chrono::steady_clock::now() - before;
            EXPECT_GE(waited, std::chrono::milliseconds(9900));
            EXPECT_LT(waited, std::chrono::seconds(15));
            if (c.stopFirst) {
                EXPECT_EQ(engine.Delete(), 0);
            }
        }
        ReleaseGivenUpWorker(rec, threadsBefore);
        for (const auto& r : reports.Snapshot())
            EXPECT_EQ(r.status, 0);
    }
}

// The host's status function may replace itself while it runs: the job goes on and the new function
// receives the rest of the reports.
struct SwitchingReports {
    CVidmorph* engine = nullptr;
    Reports* next = nullptr;
    std::atomic<int> calls{0};
    static void Callback(_CNV_StatusInfo*, void* self) {
        auto* me = static_cast<SwitchingReports*>(self);
        ++me->calls;
        me->engine->SetCallback(&Reports::Callback, me->next);
    }
};

TEST(ConversionJobThreads, StatusFunctionMaySetTheCallback) {
    Recorder rec;
    ScopedFactory factory(&rec);
    OutputParams out("switch.wmv");
    _CNV_InputFile inputs[1];
    SetInput(inputs[0], MakeInputFile("switch.avi"), 0, 10000000);
    Reports reports;
    CVidmorph engine;
    SwitchingReports first;
    first.engine = &engine;
    first.next = &reports;
    ASSERT_EQ(engine.Create(inputs, out.output, nullptr, 1), 0);
    engine.SetCallback(&SwitchingReports::Callback, &first);
    ASSERT_EQ(engine.Start(), 0);
    EXPECT_TRUE(reports.WaitFinal(20000));
    EXPECT_EQ(engine.Delete(), 0);
    EXPECT_EQ(first.calls.load(), 1);
    ASSERT_FALSE(reports.Snapshot().empty());
    EXPECT_EQ(reports.Snapshot().back().status, 1);
}
