// Cancel pressed at random moments of a conversion, again and again: the running marker, the
// status function on the engine's threads and the waiting loop on the dialog's thread must agree, so
// that every run ends either registered (IDOK, its file kept) or cancelled (IDCANCEL, no file), and
// nothing is left behind: no marker, no engine thread, no stray file.
#include "compress_support.h"

#include "win32/sync.h"

#include <dirent.h>
#include <random>
#include <set>

namespace {

using namespace shrinktest;
namespace fs = std::filesystem;

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(CompressDialogThreads, CancelAtRandomMomentsLeavesNothingBehind) {
    ImportShippedProfiles();
    const std::string dir = vmtest::ScratchDir() + "/src";
    MakeClip(dir + "/clip.avi", 1);
    const std::string source = vmtest::WindowsPath(dir + "/clip.avi");
    CContentsManager manager;
    std::mt19937 random(20261216);
    const int kRuns = 200;
    // Cancel lands anywhere from before OK to a little after the end: the range follows the length of
    // the last run that was let finish, so it fits every build and any load. The dialog looks at its
    // queue in 50 ms slices, so the clip is long enough for several of them.
    std::uniform_real_distribution<double> share(0.0, 1.2);
    double finishedUs = 200000;
    int registered = 0, cancelled = 0;
    int threadsBefore = ThreadCount();
#if defined(__SANITIZE_THREAD__)
    ++threadsBefore; // ThreadSanitizer starts a background thread of its own on first need
#endif
    for (int run = 0; run < kRuns; ++run) {
        manager.ClearSelectContents();
        manager.GetSelectContents()->push_back(Content(source, DFT_AVI, 200));
        std::list<_UserConvParam> remembered;
        const int delay = static_cast<int>(share(random) * finishedUs);
        int result = RunDialog(manager, remembered, [&](HWND dlg) {
            OkPress ok(dlg);
            if (run % 10 == 0) { // now and then a run that is let finish first, and timed
                const auto start = std::chrono::steady_clock::now();
                if (WaitUntil([&] { return !IsWindow(dlg); }, 30000))
                    finishedUs =
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                            .count();
            } else
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
            Click(dlg, IDCANCEL); // fails when the dialog has already ended
            ok.Join();
        });
        ASSERT_TRUE(result == IDOK || result == IDCANCEL) << result;
        (result == IDOK ? registered : cancelled)++;
        ASSERT_EQ(manager.GetContentsDataCount(), registered)
            << "run " << run << " result " << result << " " << testing::PrintToString(Messages().Take());
        // The source and one file per registered run, nothing else.
        ASSERT_EQ(int(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), 1 + registered)
            << "run " << run;
        ASSERT_EQ(OpenEventA(SYNCHRONIZE, FALSE, MPEGCONVERTEVENT_NAME), nullptr) << "run " << run;
    }
    // The engine's threads have ended (a thread may still be leaving just after its last report).
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; }, 5000)) << ThreadCount();
    // Both endings happened.
    EXPECT_GT(registered, 0);
    EXPECT_GT(cancelled, 0);
    std::printf("%d runs: %d registered, %d cancelled\n", kRuns, registered, cancelled);
}

} // namespace
