// Stopping and giving up the worker; also run under ThreadSanitizer.
#include "JobTestSupport.h"

#include "Vidmorph.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

// Lets a given-up worker's blocked converter return and waits until the worker has deleted it (the
// probe converter at Create counts as the first delete).
void ReleaseGivenUpWorker(Recorder& rec) {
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
    // The given-up worker only releases its own references now; let it end before the process does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

// A converter stuck past the 10 s wait is given up by Stop; it ends later by itself and nothing it
// still uses has been freed.
TEST(ConversionJobThreads, StuckWorkerIsGivenUpByStop) {
    Recorder rec;
    rec.blockRunAt = 0;
    ScopedFactory factory(&rec);
    OutputParams out("stuck.wmv");
    _CNV_InputFile inputs[1];
    SetInput(inputs[0], MakeInputFile("stuck.avi"), 0, 2000000);
    Reports reports;
    {
        CVidmorph engine;
        ASSERT_EQ(engine.Create(inputs, out.output, nullptr, 1), 0);
        engine.SetCallback(&Reports::Callback, &reports);
        ASSERT_EQ(engine.Start(), 0);
        WaitRunEntered(rec, 1);
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(engine.Stop(), 0);
        auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_GE(waited, std::chrono::milliseconds(9900));
        EXPECT_LT(waited, std::chrono::seconds(15));
        EXPECT_EQ(engine.Delete(), 0);
    }
    // The engine is gone; let the abandoned worker finish its converter.
    ReleaseGivenUpWorker(rec);
    EXPECT_TRUE(reports.Snapshot().empty() || reports.Snapshot().back().status == 0);
}

TEST(ConversionJobThreads, StuckWorkerIsGivenUpByDelete) {
    Recorder rec;
    rec.blockRunAt = 0;
    ScopedFactory factory(&rec);
    OutputParams out("stuck2.wmv");
    _CNV_InputFile inputs[1];
    SetInput(inputs[0], MakeInputFile("stuck2.avi"), 0, 2000000);
    Reports reports;
    {
        CVidmorph engine;
        ASSERT_EQ(engine.Create(inputs, out.output, nullptr, 1), 0);
        engine.SetCallback(&Reports::Callback, &reports);
        ASSERT_EQ(engine.Start(), 0);
        WaitRunEntered(rec, 1);
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(engine.Delete(), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(9900));
    }
    ReleaseGivenUpWorker(rec);
    // No report reached the host after it deleted the conversion.
    EXPECT_TRUE(reports.Snapshot().empty());
}
