// The compression dialog as a real window: it opens at its template's size and looks like the
// reference picture; real clicks choose a quality level and press OK, the progress bar moves and the
// clip is converted and registered; Cancel during a longer conversion stops it and removes the
// partial file.
#include "../shrinkpad/compress_support.h"
#include "xdisplay.h"

#include "win32/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using namespace vmtest::window;
using shrinktest::FilesIn;
using shrinktest::State;
namespace fs = std::filesystem;

const char* const kTitle = "データ圧縮";

class CompressWindow : public testing::Test {
protected:
    void SetUp() override {
        if (std::string why = Unavailable(); !why.empty())
            GTEST_SKIP() << why;
        shrinktest::ImportShippedProfiles();
    }

    // Runs the dialog modally on this thread while `user` plays the user on another with the dialog's
    // handle and its X window. A user that stops early (a failed assertion) has every dialog ended.
    int Run(CContentsManager& manager, std::list<_UserConvParam>& remembered,
            const std::function<void(HWND, unsigned long)>& user) {
        mfc::automation::SetScript("");
        std::thread player([&] {
            bool done = false;
            [&] {
                HWND dialog = mfc::automation::WaitForModalWindow(win32::Utf8ToAnsi(kTitle), kWait);
                ASSERT_NE(dialog, nullptr) << "the dialog did not open";
                unsigned long window = FindXWindow(kTitle);
                ASSERT_NE(window, 0u) << "the dialog did not show";
                user(dialog, window);
                done = !testing::Test::HasFatalFailure();
            }();
            if (!done) {
                mfc::automation::SetScript("fail");
                if (HWND open = mfc::automation::CurrentModalWindow())
                    PostMessageA(open, WM_NULL, 0, 0);
            }
        });
        CCompressGUI dialog(&manager, &remembered, nullptr, nullptr);
        const int result = static_cast<int>(dialog.DoModal());
        player.join();
        return result;
    }
};

bool ClickControl(HWND dialog, unsigned long window, int id) {
    auto control = mfc::automation::GetState(mfc::automation::FindControl(dialog, id));
    if (!control)
        return false;
    auto [x, y] = Centre(*control);
    return ClickAt(window, x, y);
}

TEST_F(CompressWindow, ClickedQualityAndOkConvertAndRegisterTheClip) {
    const std::string dir = vmtest::ScratchDir() + "/ok";
    // The file lasts longer than the catalogue's 4 s (what the dialog and its reference picture show),
    // so that the conversion runs long enough for the progress bar to be seen on a loaded machine.
    shrinktest::MakeClip(dir + "/clip.avi", 20);
    CContentsManager manager;
    manager.GetSelectContents()->push_back(
        shrinktest::Content(vmtest::WindowsPath(dir + "/clip.avi"), DFT_AVI, 4000, 600));
    std::list<_UserConvParam> remembered;
    std::set<int> positions; // every position the progress bar showed

    const int result = Run(manager, remembered, [&](HWND dialog, unsigned long window) {
        // The template's size in pixels of its font, drawn as the reference picture.
        auto state = mfc::automation::GetState(dialog);
        auto geometry = XGeometry(window);
        ASSERT_TRUE(state && geometry);
        EXPECT_EQ(state->unitsRect.right - state->unitsRect.left, 278);
        EXPECT_EQ(state->unitsRect.bottom - state->unitsRect.top, 222);
        EXPECT_EQ(geometry->width, state->pixelRect.right - state->pixelRect.left);
        EXPECT_EQ(geometry->height, state->pixelRect.bottom - state->pixelRect.top);
        const std::string shot = vmtest::ScratchDir() + "/compress_dialog.png";
        ASSERT_TRUE(Screenshot(window, shot));
        EXPECT_EQ(CompareWithReference(shot, "shrinkpad_compress_dialog.png"), "");

        // NORMAL instead of the preselected HIGH.
        ASSERT_EQ(State(dialog, 1010).check, 1);
        ASSERT_TRUE(ClickControl(dialog, window, 1012));
        ASSERT_TRUE(shrinktest::WaitUntil([&] { return State(dialog, 1012).check == 1; }, kWait));
        EXPECT_EQ(State(dialog, 1010).check, 0);

        ASSERT_TRUE(ClickControl(dialog, window, IDOK));
        // The dialog ends by itself once the result is registered; until then note the progress.
        shrinktest::WaitUntil(
            [&] {
                HWND open = mfc::automation::CurrentModalWindow();
                if (open != dialog)
                    return true;
                positions.insert(State(dialog, 1040).position);
                return false;
            },
            60000);
    });

    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(std::any_of(positions.begin(), positions.end(), [](int p) { return p > 0; }))
        << "the progress bar never moved";
    const std::string out = dir + "/clip_000.wmv";
    ASSERT_TRUE(fs::exists(out));
    std::string probe = vmtest::Ffprobe(out, "format=duration");
    double duration = std::stod(probe.substr(probe.find("duration=") + 9));
    EXPECT_NEAR(duration, 20.0, 0.4);
    ASSERT_EQ(remembered.size(), 1u);

    // The result is in the catalogue for every program that opens it.
    CContentsManager catalogue;
    std::vector<std::unique_ptr<CContentsData>> all;
    ASSERT_TRUE(catalogue.GetContentsDataList(&all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::string(all[0]->GetFilePath().Str()), vmtest::WindowsPath(out));
}

TEST_F(CompressWindow, ClickedCancelStopsTheConversionAndRemovesThePartialFile) {
    const std::string dir = vmtest::ScratchDir() + "/cancel";
    shrinktest::MakeClip(dir + "/long.avi", 20);
    CContentsManager manager;
    manager.GetSelectContents()->push_back(
        shrinktest::Content(vmtest::WindowsPath(dir + "/long.avi"), DFT_AVI, 20000));
    const int before = manager.GetContentsDataCount();
    std::list<_UserConvParam> remembered;
    const auto started = std::chrono::steady_clock::now();

    const int result = Run(manager, remembered, [&](HWND dialog, unsigned long window) {
        ASSERT_TRUE(ClickControl(dialog, window, IDOK));
        ASSERT_TRUE(shrinktest::WaitUntil([&] { return State(dialog, 1040).position > 0; }, kWait));
        EXPECT_TRUE(fs::exists(dir + "/long_000.wmv")); // being written
        ASSERT_TRUE(ClickControl(dialog, window, IDCANCEL));
    });

    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"long.avi"});
    EXPECT_TRUE(remembered.empty());
    EXPECT_EQ(manager.GetContentsDataCount(), before);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)); // stopped, not finished
}

} // namespace
