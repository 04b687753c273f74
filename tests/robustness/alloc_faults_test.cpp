// Allocation failures in the engine's Create and Start: the n-th allocation of the calling thread fails,
// for each n in turn, for a movie conversion and a slideshow. Each call either reports an error or
// goes on as if nothing happened; nothing crashes, no exception leaves the engine, a conversion that
// was not started leaves no file, and one that ends reports one end, with its output only when it
// finished.
#include "Vidmorph.h"
#include "support/fixtures.h"
#include "support/replaced_new.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>

namespace fs = std::filesystem;

// The allocation of the calling thread that fails: while t_countdown > 0 it counts down, and the
// allocation that brings it to 0 fails. Other threads (the conversion's own) are left alone.
static thread_local long t_countdown = 0;
static thread_local bool t_failed = false;

static void* Allocate(std::size_t size) {
    if (t_countdown > 0 && --t_countdown == 0) {
        t_failed = true;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

// Runs `call` with its n-th allocation failing; true when that allocation came (false: the call made
// fewer than n allocations and ran untouched).
bool WithFailingAllocation(long n, const std::function<void()>& call) {
    t_failed = false;
    t_countdown = n;
    try {
        call();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "allocation " << n << ": an exception left the engine: " << e.what();
    }
    t_countdown = 0;
    return t_failed;
}

struct Ends {
    std::atomic<int> finals{0};
    std::atomic<int> finished{0};
    static void Callback(_CNV_StatusInfo* info, void* self) {
        auto* e = static_cast<Ends*>(self);
        if (info->status == CNV_STATUS_FINISHED || info->status == CNV_STATUS_FAILED)
            ++e->finals;
        if (info->status == CNV_STATUS_FINISHED)
            ++e->finished;
    }
};

struct Job {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    _CNV_OutputFile output{};
    _CNV_InputFile inputs[1]{};
    _CNV_InputAudioFile sound{};
    bool slideshow = false;

    int32_t Create(CVidmorph& engine) {
        // Create fills in the records: each attempt starts from the same ones.
        _CNV_InputFile in[1] = {inputs[0]};
        _CNV_InputAudioFile s = sound;
        return slideshow ? engine.CreateWithAudio(in, 1, &s, 1, output, nullptr)
                         : engine.Create(in, output, nullptr, 1);
    }
};

Job MakeJob(bool slideshow, const std::string& out) {
    Job j;
    j.slideshow = slideshow;
    j.audio.bitrate = 64000;
    j.audio.codec = CNV_AUDIO_WMA;
    j.audio.sampleRate = 44100;
    j.audio.channels = 2;
    j.audio.bitsPerSample = 16;
    j.video.codec = 0x32564D57; // "WMV2"
    j.video.bitrate = 300000;
    j.video.width = 320;
    j.video.height = 240;
    j.video.fps = 15;
    j.video.quality = 80;
    j.video.secPerKey = 3;
    std::strncpy(j.output.filePath, win32::PosixToWindowsPath(out)->c_str(), sizeof j.output.filePath - 1);
    j.output.audioParams = &j.audio;
    j.output.videoParams = &j.video;
    std::string input, sound;
    if (slideshow) {
        input = vmtest::FfmpegFixture("alloc_picture.jpg", "-f lavfi -i testsrc=s=160x120:d=1 -frames:v 1");
        sound = vmtest::FfmpegFixture("alloc_sound.wav",
                                      "-f lavfi -i sine=d=0.5:sample_rate=22050 -ac 1 -c:a pcm_s16le");
        j.inputs[0].endTime = 5000000; // half a second
        std::strncpy(j.sound.filePath, win32::PosixToWindowsPath(sound)->c_str(),
                     sizeof j.sound.filePath - 1);
    } else {
        input = vmtest::FfmpegFixture(
            "alloc_short_mjpeg.avi", "-f lavfi -i testsrc=s=160x120:r=15:d=0.5 -f lavfi -i "
                                     "sine=d=0.5:sample_rate=22050 -ac 1 -c:v mjpeg -q:v 8 -pix_fmt yuvj420p "
                                     "-c:a pcm_s16le");
    }
    std::strncpy(j.inputs[0].filePath, win32::PosixToWindowsPath(input)->c_str(),
                 sizeof j.inputs[0].filePath - 1);
    return j;
}

bool WaitForEnd(const Ends& ends) {
    for (int i = 0; i < 3000 && ends.finals.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ends.finals.load() > 0;
}

long OpenDescriptors() {
    long n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

class AllocationFaults : public ::testing::TestWithParam<bool> {};

// Setting for both tests: the job's folder, which must hold nothing but the output.
struct Scene {
    std::string dir, out;
    Scene() : dir(vmtest::ScratchDir() + "/alloc"), out(dir + "/out.wmv") { fs::create_directories(dir); }
    void OnlyOutput() const {
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(out, e.path().string()) << "stray file";
    }
};

// Create: an error, or an engine that is deleted cleanly; afterwards Create works again, and no failed
// Create leaves a file open (a leak per failure would fill the process's tables until a readable input
// is reported unreadable).
TEST_P(AllocationFaults, EachAllocationOfCreateFailingInTurn) {
    Scene scene;
    Job job = MakeJob(GetParam(), scene.out);
    const long descriptors = OpenDescriptors();
    long creates = 0;
    for (long n = 1; n < 5000; ++n) {
        CVidmorph engine;
        int32_t created = -1;
        if (!WithFailingAllocation(n, [&] { created = job.Create(engine); })) {
            ASSERT_EQ(0, created) << "Create failed untouched after " << n - 1 << " failed allocations";
            break;
        }
        ++creates;
        engine.Delete();
        EXPECT_FALSE(fs::exists(scene.out)) << "allocation " << n;
        scene.OnlyOutput();
    }
    EXPECT_GT(creates, 0);
    EXPECT_EQ(descriptors, OpenDescriptors()) << "failed Creates left files open";
}

// Start: an error and no file, or a conversion that ends once, with its output when it finished.
TEST_P(AllocationFaults, EachAllocationOfStartFailingInTurn) {
    Scene scene;
    Job job = MakeJob(GetParam(), scene.out);
    long starts = 0;
    for (long n = 1; n < 5000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of Start");
        CVidmorph engine;
        ASSERT_EQ(0, job.Create(engine));
        Ends ends;
        ASSERT_EQ(0, engine.SetCallback(&Ends::Callback, &ends));
        int32_t started = -1;
        const bool failed = WithFailingAllocation(n, [&] { started = engine.Start(); });
        if (started == 0) {
            EXPECT_TRUE(WaitForEnd(ends));
        }
        engine.Delete();
        EXPECT_LE(ends.finals.load(), 1);
        if (started != 0) {
            EXPECT_EQ(0, ends.finals.load());
        }
        EXPECT_EQ(ends.finished.load() == 1, fs::exists(scene.out));
        scene.OnlyOutput();
        fs::remove(scene.out);
        if (!failed) {
            EXPECT_EQ(1, ends.finished.load()) << "the untouched conversion did not finish";
            break;
        }
        ++starts;
    }
    EXPECT_GT(starts, 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, AllocationFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Slideshow" : "Movie");
                         });

} // namespace
