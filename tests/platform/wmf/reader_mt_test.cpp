// The reader's threads: the caller's thread against the delivery thread (stop, close and reopen while
// samples arrive, the last reference released from inside a callback).
#include "reader_test_util.h"

#include <atomic>
#include <list>
#include <thread>

using namespace wmftest;

namespace {

TEST(ReaderThreadTest, StopCloseAndReopenWhileDelivering) {
    // The reader keeps a reference to each callback it was opened with until it is released itself,
    // so the callbacks outlive it.
    std::list<RecordingCallback> callbacks;
    ComPtr<IWMReader> reader;
    ASSERT_EQ(S_OK, WMCreateReader(nullptr, 0, &reader));
    ComPtr<IWMReaderAdvanced> advanced;
    ASSERT_EQ(S_OK, reader.As(IID_IWMReaderAdvanced, std::addressof(advanced)));
    ASSERT_EQ(S_OK, advanced->SetUserProvidedClock(TRUE));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RecordingCallback& cb = callbacks.emplace_back();
        cb.advanced = advanced.Get();
        cb.clockDriven = true;
        ASSERT_EQ(S_OK, reader->Open(WinPath(Wmv2Fixture()).c_str(), &cb, nullptr));
        ASSERT_TRUE(cb.WaitFor(WMT_OPENED));
        ASSERT_EQ(S_OK, cb.ResultOf(WMT_OPENED));
        ASSERT_EQ(S_OK, reader->Start(0, 0, 1.0f, nullptr));
        // Stop from another thread once samples flow (or at the end on a fast machine).
        std::thread stopper([&] {
            for (int i = 0; i < 2000; ++i) {
                {
                    std::lock_guard<std::mutex> hold(cb.m_lock);
                    if (cb.samples.size() > static_cast<size_t>(5 + 20 * round))
                        break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(S_OK, reader->Stop());
        });
        stopper.join();
        EXPECT_TRUE(cb.WaitFor(WMT_STOPPED));
        ASSERT_EQ(S_OK, reader->Close());
        EXPECT_TRUE(cb.WaitFor(WMT_CLOSED));
        std::lock_guard<std::mutex> hold(cb.m_lock);
        EXPECT_EQ(WMT_CLOSED, cb.statuses.back());
        EXPECT_FALSE(cb.aheadOfClock);
    }
}

// A callback that releases the reader's last reference from inside OnSample.
class ReleasingCallback : public RecordingCallback {
public:
    HRESULT OnSample(DWORD output, QWORD time, QWORD duration, DWORD flags, INSSBuffer* sample,
                     void* context) override {
        RecordingCallback::OnSample(output, time, duration, flags, sample, context);
        if (IWMReader* last = reader.exchange(nullptr)) {
            advanced = nullptr;
            last->Release();
            released = true;
        }
        return S_OK;
    }
    std::atomic<IWMReader*> reader{nullptr};
    std::atomic<bool> released{false};
};

TEST(ReaderThreadTest, LastReleaseFromInsideACallback) {
    ReleasingCallback cb;
    IWMReader* reader = nullptr;
    ASSERT_EQ(S_OK, WMCreateReader(nullptr, 0, &reader));
    ASSERT_EQ(S_OK, reader->Open(WinPath(Wmv2Fixture()).c_str(), &cb, nullptr));
    ASSERT_TRUE(cb.WaitFor(WMT_OPENED));
    cb.reader = reader;
    ASSERT_EQ(S_OK, reader->Start(0, 0, 1.0f, nullptr));
    for (int i = 0; i < 2000 && !cb.released; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(cb.released);
    // The delivery thread ends on its own after the callback returned: no more samples arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t seen;
    {
        std::lock_guard<std::mutex> hold(cb.m_lock);
        seen = cb.samples.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> hold(cb.m_lock);
    EXPECT_EQ(seen, cb.samples.size());
}

} // namespace
