// Threads around the writer: writers side by side, writing ended from another thread while samples
// still arrive (a job giving its worker up), and the indexer's own thread.
#include "wmf_test_util.h"

#include "support/wmstatus.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace wmftest;

namespace {

constexpr int kW = 160, kH = 120, kFps = 10;

ComPtr<IWMWriter> OpenWriter(const std::string& path) {
    ComPtr<IWMProfileManager> manager;
    EXPECT_EQ(S_OK, WMCreateProfileManager(&manager));
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(S_OK, manager->CreateEmptyProfile(WMT_VER_7_0, &profile));
    AddWma(manager.Get(), profile.Get(), 22050, 1, 32000);
    AddVideo(manager.Get(), profile.Get(), MAKEFOURCC('W', 'M', 'V', '2'), kW, kH, kFps, 100000);
    ComPtr<IWMWriter> writer;
    EXPECT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    EXPECT_EQ(S_OK, writer->SetProfile(profile.Get()));
    EXPECT_EQ(S_OK, writer->SetOutputFilename(WinPath(path).c_str()));
    EXPECT_EQ(S_OK, writer->BeginWriting());
    return writer;
}

// Writes frame fi and its 100 ms of sound; the first failing result is returned.
HRESULT WriteStep(IWMWriter* writer, int fi) {
    ComPtr<INSSBuffer> picture;
    HRESULT hr = writer->AllocateSample(((kW * 3 + 3) & ~3) * kH, &picture);
    BYTE* bits = nullptr;
    if (SUCCEEDED(hr))
        hr = picture->GetBuffer(&bits);
    if (FAILED(hr))
        return hr;
    FillPicture(bits, kW, kH, fi);
    hr = writer->WriteSample(1, static_cast<QWORD>(fi) * 1000000, 0, picture.Get());
    if (FAILED(hr))
        return hr;
    ComPtr<INSSBuffer> sound;
    hr = writer->AllocateSample(2205 * 2, &sound);
    if (SUCCEEDED(hr))
        hr = sound->GetBuffer(&bits);
    if (FAILED(hr))
        return hr;
    FillSine(reinterpret_cast<int16_t*>(bits), 2205, 1, 22050, static_cast<int64_t>(fi) * 2205);
    return writer->WriteSample(0, static_cast<QWORD>(fi) * 1000000, 0, sound.Get());
}

int FramesIn(const std::string& path) {
    std::string p = vmtest::Ffprobe(path, "stream=nb_read_frames", "-select_streams v -count_frames");
    auto at = p.find("nb_read_frames=");
    return at == std::string::npos ? -1 : std::atoi(p.c_str() + at + 15);
}

// Both ways of encoding: on the caller's thread and on the writer's own thread behind a queue.
class WriterThreadsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { setenv("VIDMORPH_WMF_QUEUE", GetParam(), 1); }
};

TEST_P(WriterThreadsTest, WritersSideBySide) {
    std::string paths[2] = {vmtest::ScratchDir() + "/a.wmv", vmtest::ScratchDir() + "/b.wmv"};
    std::thread threads[2];
    HRESULT results[2] = {E_FAIL, E_FAIL};
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            ComPtr<IWMWriter> writer = OpenWriter(paths[t]);
            HRESULT hr = S_OK;
            for (int fi = 0; fi < 20 && SUCCEEDED(hr); ++fi)
                hr = WriteStep(writer.Get(), fi);
            results[t] = SUCCEEDED(hr) ? writer->EndWriting() : hr;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(S_OK, results[t]);
        EXPECT_EQ(20, FramesIn(paths[t]));
    }
}

// The caller ends writing while the producer is still writing: the producer's next write is refused,
// nothing is touched after the end, and the file is complete up to where it got.
TEST_P(WriterThreadsTest, EndWritingWhileSamplesArrive) {
    std::string path = vmtest::ScratchDir() + "/ended.wmv";
    ComPtr<IWMWriter> writer = OpenWriter(path);
    std::atomic<int> written{0};
    std::atomic<HRESULT> last{S_OK};
    std::thread producer([&] {
        ComPtr<IWMWriter> own = writer; // the producer's own reference
        for (int fi = 0; fi < 100000; ++fi) {
            HRESULT hr = WriteStep(own.Get(), fi);
            if (FAILED(hr)) {
                last = hr;
                return;
            }
            written = fi + 1;
        }
    });
    while (written < 10)
        std::this_thread::yield();
    EXPECT_EQ(S_OK, writer->EndWriting());
    writer.Reset(); // the caller's reference goes; the producer's keeps the object
    producer.join();
    EXPECT_EQ(NS_E_INVALID_REQUEST, last.load());
    int frames = FramesIn(path);
    EXPECT_GE(frames, 10);
    EXPECT_LE(frames, written.load() + 1);
}

// A writer asked to encode on its own thread while a producer writes: the samples written before and
// after the switch all reach the file, in order.
TEST(WriterEncodeThreadTest, SwitchWhileSamplesArrive) {
    setenv("VIDMORPH_WMF_QUEUE", "0", 1);
    std::string path = vmtest::ScratchDir() + "/switched.wmv";
    ComPtr<IWMWriter> writer = OpenWriter(path);
    ComPtr<IVmEncodeThread> thread;
    ASSERT_EQ(S_OK, writer->QueryInterface(IID_IVmEncodeThread, reinterpret_cast<void**>(&thread)));
    for (DWORD depth : {0u, 257u})
        EXPECT_EQ(E_INVALIDARG, thread->EncodeOnOwnThread(depth));
    std::atomic<int> written{0};
    std::atomic<HRESULT> last{S_OK};
    std::thread producer([&] {
        for (int fi = 0; fi < 30 && SUCCEEDED(last.load()); ++fi) {
            last = WriteStep(writer.Get(), fi);
            written = fi + 1;
        }
    });
    while (written < 5 && SUCCEEDED(last.load()))
        std::this_thread::yield();
    EXPECT_EQ(S_OK, thread->EncodeOnOwnThread(4));
    EXPECT_EQ(S_OK, thread->EncodeOnOwnThread(8)); // already on its own thread
    producer.join();
    EXPECT_EQ(S_OK, last.load());
    EXPECT_EQ(S_OK, writer->EndWriting());
    EXPECT_EQ(30, FramesIn(path));
}

using Closed = vmtest::StatusCollector;

// The indexer reports on its own thread; the caller may release it before or after WMT_CLOSED.
TEST(IndexerThreadTest, IndexerReportsFromItsThread) {
    std::string path = vmtest::ScratchDir() + "/indexed.wmv";
    {
        ComPtr<IWMWriter> writer = OpenWriter(path);
        for (int fi = 0; fi < 25; ++fi)
            ASSERT_EQ(S_OK, WriteStep(writer.Get(), fi));
        ASSERT_EQ(S_OK, writer->EndWriting());
    }
    for (bool releaseFirst : {true, false}) {
        Closed callback;
        ComPtr<IWMIndexer> indexer;
        ASSERT_EQ(S_OK, WMCreateIndexer(&indexer));
        ASSERT_EQ(S_OK, indexer->StartIndexing(WinPath(path).c_str(), &callback, nullptr));
        if (releaseFirst)
            indexer.Reset();
        EXPECT_EQ(S_OK, callback.WaitClosed());
        EXPECT_NE(std::this_thread::get_id(), callback.Thread());
    }
    EXPECT_EQ(25, FramesIn(path));
}

INSTANTIATE_TEST_SUITE_P(Queue, WriterThreadsTest, ::testing::Values("0", "8"));

} // namespace
