// Random sequences of Create, SetCallback, Start, Stop and Delete, in odd orders too, on conversions
// of short real inputs run by several threads at once. Nothing crashes or hangs, no report reaches a
// host after it deleted its conversion, no conversion reports its end twice, and nothing but the
// outputs is left on disk. VM_STRESS_SEQUENCES sets the number of sequences (default 24; see README.md
// in this folder for longer runs).
#include "Vidmorph.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What one sequence's status function saw. Kept until the test ends, so a late report would still
// land in valid memory and be counted.
struct Seen {
    std::atomic<bool> deleted{false};
    std::atomic<int> afterDelete{0};
    std::atomic<int> finals{0};
    std::atomic<int> finished{0};
    static void Callback(_CNV_StatusInfo* info, void* self) {
        auto* s = static_cast<Seen*>(self);
        if (s->deleted.load())
            ++s->afterDelete;
        if (info->status == CNV_STATUS_FINISHED || info->status == CNV_STATUS_FAILED)
            ++s->finals;
        if (info->status == CNV_STATUS_FINISHED)
            ++s->finished;
    }
};

struct Output {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    _CNV_OutputFile file{};
    std::string posix;
    explicit Output(const std::string& path) : posix(path) {
        audio.codec = CNV_AUDIO_WMA;
        audio.bitrate = 64000;
        audio.sampleRate = 44100;
        audio.channels = 2;
        audio.bitsPerSample = 16;
        video.codec = 0x32564D57; // "WMV2"
        video.bitrate = 300000;
        video.width = 320;
        video.height = 240;
        video.fps = 15;
        video.quality = 80;
        video.secPerKey = 3;
        std::strncpy(file.filePath, win32::PosixToWindowsPath(path)->c_str(), sizeof file.filePath - 1);
        file.audioParams = &audio;
        file.videoParams = &video;
    }
};

enum class Op { SetCallback, Start, Stop, Sleep, WaitEnd };

void RunSequence(unsigned seed, const std::string& input, const std::string& dir, Seen& seen) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Output out(dir + "/out-" + std::to_string(seed) + ".wmv");
    _CNV_InputFile in{};
    std::strncpy(in.filePath, input.c_str(), sizeof in.filePath - 1);
    CVidmorph engine;
    // Calls before Create are refused, never acted on.
    if (pick(4) == 0) {
        engine.Start();
        engine.Stop();
    }
    if (engine.Create(&in, out.file, nullptr, 1) != 0) {
        ADD_FAILURE() << "Create failed for sequence " << seed;
        return;
    }
    bool started = false, callback = false;
    const int ops = 1 + pick(5);
    for (int i = 0; i < ops; ++i) {
        switch (static_cast<Op>(pick(5))) {
        case Op::SetCallback:
            engine.SetCallback(&Seen::Callback, &seen);
            callback = true;
            break;
        case Op::Start:
            started = engine.Start() == 0 || started;
            break;
        case Op::Stop:
            engine.Stop();
            break;
        case Op::Sleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(40)));
            break;
        case Op::WaitEnd:
            // Only a started conversion with a status function reports its end.
            for (int w = 0; started && callback && w < 500 && seen.finals.load() == 0; ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
        }
    }
    engine.Delete();
    seen.deleted = true;
    // Calls after Delete are refused as well; the destructor then has nothing left to do.
    if (pick(2) == 0) {
        engine.Start();
        engine.Stop();
        engine.Delete();
    }
}

} // namespace

TEST(EngineStress, RandomCallSequencesAcrossThreads) {
    const std::string avi = vmtest::FfmpegFixture(
        "stress_short_mjpeg.avi",
        "-f lavfi -i testsrc=s=160x120:r=15:d=0.5 -f lavfi -i sine=d=0.5:sample_rate=22050 "
        "-ac 1 -c:v mjpeg -q:v 8 -pix_fmt yuvj420p -c:a pcm_s16le");
    const std::string input = *win32::PosixToWindowsPath(avi);
    const std::string dir = vmtest::ScratchDir() + "/stress";
    fs::create_directories(dir);
    int sequences = 24;
    if (const char* n = std::getenv("VM_STRESS_SEQUENCES"); n && std::atoi(n) > 0)
        sequences = std::atoi(n);
    const int threads = 3;
    std::vector<std::unique_ptr<Seen>> seen;
    for (int i = 0; i < sequences; ++i)
        seen.push_back(std::make_unique<Seen>());
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < sequences;)
                RunSequence(1000u + static_cast<unsigned>(i), input, dir, *seen[i]);
        });
    for (auto& t : pool)
        t.join();
    // Reports that would come late have had time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int finished = 0;
    for (int i = 0; i < sequences; ++i) {
        finished += seen[i]->finished.load();
        SCOPED_TRACE("sequence " + std::to_string(1000 + i));
        EXPECT_EQ(0, seen[i]->afterDelete.load());
        EXPECT_LE(seen[i]->finals.load(), 1);
        // A finished conversion left its whole output.
        const std::string out = dir + "/out-" + std::to_string(1000 + i) + ".wmv";
        if (seen[i]->finished.load() == 1) {
            EXPECT_TRUE(fs::exists(out) && fs::file_size(out) > 0);
        }
    }
    // The fixed seeds include sequences that start a conversion and wait for its end.
    EXPECT_GT(finished, 0);
    std::printf("%d of %d sequences ran a conversion to its end\n", finished, sequences);
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(0u, name.rfind("out-", 0)) << "stray file " << name;
    }
}
