// Streaming threads against control calls from other threads: stopping mid-stream, polling positions
// while playing, graphs running side by side.
#include "com/com.h"
#include "dshow/dshow.h"

#include "support/fixtures.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays a two-second clip with picture and sound while its graph is stopped early, polled, run
// beside others or released in mid-play. Player holds one graph and the interfaces queried from
// it, which may be used once Open has succeeded. COM is initialised per thread, by the fixture for
// the test's own thread and by each worker for itself. A Player must be gone before its thread
// calls CoUninitialize, and the scopes see to that.
std::string Clip() {
    return vmtest::FfmpegFixture("dshow_mt_clip.avi",
                                 "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 "
                                 "-f lavfi -i sine=duration=2:sample_rate=22050 -shortest "
                                 "-c:v mjpeg -c:a pcm_s16le");
}

// Members are destroyed in reverse order, so the queried interfaces go before the graph pointer.
// Nothing here calls Stop, so dropping a Player that is still playing leaves the stopping to the
// graph's release.
struct Player {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;

    // Ends at the first failure, so control may be set even when this returns false. Only S_OK
    // passes from RenderFile: a partial success such as VFW_S_PARTIAL_RENDER would mean that a
    // stream is missing.
    bool Open(const std::string& path) {
        if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                    reinterpret_cast<void**>(&graph))))
            return false;
        return graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)) == S_OK &&
               graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)) == S_OK &&
               graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)) == S_OK &&
               graph->RenderFile(vmtest::WidePath(path).c_str(), nullptr) == S_OK;
    }
};

class GraphThreads : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(GraphThreads, StopInTheMiddleOfStreamingThenPlayToTheEnd) {
    Player p;
    ASSERT_TRUE(p.Open(Clip()));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(p.control->Run(), S_OK);
        // Waits of 0, 3, 6, 9 and 12 ms put the stop at different points of starting up and early
        // streaming.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
        ASSERT_EQ(p.control->Stop(), S_OK);
    }
    ASSERT_EQ(p.control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(p.events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    p.control->Stop();
}

TEST_F(GraphThreads, PositionPolledWhilePlayingOnlyGrows) {
    Player p;
    ASSERT_TRUE(p.Open(Clip()));
    ASSERT_EQ(p.control->Run(), S_OK);
    LONGLONG last = 0;
    bool monotonic = true;
    LONG code = 0;
    HRESULT hr;
    // E_ABORT means the 1 ms wait ran out, so the wait doubles as the polling interval. Completion
    // or an error ends the loop.
    while ((hr = p.events->WaitForCompletion(1, &code)) == E_ABORT) {
        LONGLONG pos = 0;
        ASSERT_EQ(p.seeking->GetCurrentPosition(&pos), S_OK);
        // Equal positions pass, since two polls may come closer together than the position
        // advances.
        monotonic = monotonic && pos >= last;
        last = pos;
    }
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(monotonic);
    LONGLONG pos = 0, duration = 0;
    p.seeking->GetCurrentPosition(&pos);
    p.seeking->GetDuration(&duration);
    // Compared without tolerance: after completion the position must be exactly the duration.
    EXPECT_EQ(pos, duration);
    p.control->Stop();
}

TEST_F(GraphThreads, GraphsOnSeveralThreadsPlayIndependently) {
    // Made once before the threads start, so they do not all generate the file at the same time.
    const std::string clip = Clip();
    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
                return;
            {
                // The enclosing block releases the Player before this thread's CoUninitialize.
                Player p;
                LONG code = 0;
                if (p.Open(clip) && p.control->Run() == S_OK &&
                    p.events->WaitForCompletion(30000, &code) == S_OK && code == EC_COMPLETE)
                    ++completed;
                if (p.control)
                    p.control->Stop();
            }
            CoUninitialize();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(completed.load(), 3);
}

// Threads of this process, from /proc.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind from position 0 tests for a prefix. The label's 8 characters are then cut off, and
        // stoi skips the white space before the number.
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    }
    return -1;
}

// A graph released while its streams still run stops them first: no streaming thread outlives it.
TEST_F(GraphThreads, ReleasingARunningGraphStopsIt) {
    const std::string clip = Clip();
    // Taken once the clip exists and before the first graph does, so that making the clip does not
    // affect the comparison.
    const int before = ThreadCount();
    for (int i = 0; i < 3; ++i) {
        Player p;
        ASSERT_TRUE(p.Open(clip));
        // The Player goes out of scope here while its graph is running, with no call to Stop.
        ASSERT_EQ(p.control->Run(), S_OK);
    }
#if defined(__SANITIZE_THREAD__)
    EXPECT_LE(ThreadCount(), before + 1); // ThreadSanitizer's own background thread may have started
#else
    EXPECT_EQ(ThreadCount(), before);
#endif
}

} // namespace
