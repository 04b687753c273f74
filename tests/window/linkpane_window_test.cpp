// The URL dialog as real windows: the "Go" message box shows and goes with a key, then template 7000
// opens at its size in pixels, looks like the reference picture and ends through a real click or
// key, with the results the headless backend gives (OK 1, Escape as the close box 2).
#include "Linkpane.h"
#include "xdisplay.h"

#include "mfc/automation.h"
#include "win32/codepage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

using namespace vmtest::window;
using mfc::automation::FindControl;
using mfc::automation::GetState;
using mfc::automation::GetText;
using mfc::automation::WaitForModalWindow;

struct Case {
    const char* name;
    bool click; // click OK with the pointer, else press the key
    const char* key;
    int expected; // the headless backend's result for the same action
    bool compare; // compare the dialog with the reference picture
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case kCases[] = {
    {"ClickOk", true, "", IDOK, true},
    {"ReturnKey", false, "Return", IDOK, false},
    {"EscapeKey", false, "Escape", IDCANCEL, false},
};

class LinkpaneWindow : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (std::string why = Unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }
};

// Plays the user on another thread; `done` is false when a step failed.
void Drive(const Case& c, const std::string& text1, const std::string& text2, bool& done) {
    const std::string dir = std::getenv("VIDMORPH_PREFIX");
    // The message box: a real window of its template's size, dismissed with Return.
    HWND box = WaitForModalWindow("TEST", kWait);
    ASSERT_NE(box, nullptr);
    unsigned long boxWindow = FindXWindow("TEST");
    ASSERT_NE(boxWindow, 0u) << "the message box did not show";
    auto boxState = GetState(box);
    auto boxGeometry = XGeometry(boxWindow);
    ASSERT_TRUE(boxState && boxGeometry);
    EXPECT_EQ(boxGeometry->width, boxState->pixelRect.right - boxState->pixelRect.left);
    EXPECT_EQ(boxGeometry->height, boxState->pixelRect.bottom - boxState->pixelRect.top);
    ASSERT_TRUE(Screenshot(boxWindow, dir + "/box.png"));
    ASSERT_TRUE(PressKey(boxWindow, "Return"));

    // The dialog: the template's size in pixels of its font, the caller's texts.
    HWND dialog = WaitForModalWindow(win32::Utf8ToAnsi("ﾀﾞｲｱﾛｸﾞ"), kWait);
    ASSERT_NE(dialog, nullptr);
    unsigned long window = FindXWindow("ﾀﾞｲｱﾛｸﾞ");
    ASSERT_NE(window, 0u) << "the dialog did not show";
    auto state = GetState(dialog);
    auto geometry = XGeometry(window);
    ASSERT_TRUE(state && geometry);
    EXPECT_EQ(state->unitsRect.right - state->unitsRect.left, 269);
    EXPECT_EQ(state->unitsRect.bottom - state->unitsRect.top, 152);
    EXPECT_EQ(geometry->width, state->pixelRect.right - state->pixelRect.left);
    EXPECT_EQ(geometry->height, state->pixelRect.bottom - state->pixelRect.top);
    EXPECT_EQ(GetText(FindControl(dialog, 7000)), text1);
    EXPECT_EQ(GetText(FindControl(dialog, 7001)), text2);
    const std::string shot = dir + "/url_dialog.png";
    ASSERT_TRUE(Screenshot(window, shot));
    if (c.compare) {
        EXPECT_EQ(CompareWithReference(shot, "linkpane_url_dialog.png"), "");
    }

    if (c.click) {
        auto ok = GetState(FindControl(dialog, IDOK));
        ASSERT_TRUE(ok);
        auto [x, y] = Centre(*ok);
        ASSERT_TRUE(ClickAt(window, x, y));
    } else {
        ASSERT_TRUE(PressKey(window, c.key));
    }
    done = true;
}

TEST_P(LinkpaneWindow, MessageBoxThenDialog) {
    const Case& c = GetParam();
    const std::string text1 = win32::Utf8ToAnsi("https://example.com/ダウンロード/index.html");
    const std::string text2 = win32::Utf8ToAnsi("表示するページ: example.com");
    mfc::automation::SetScript("");
    std::thread user([&] {
        bool done = false;
        Drive(c, text1, text2, done);
        if (!done) {
            // A failed step must not leave the dialogs open: a failing script ends them all.
            mfc::automation::SetScript("fail");
            if (HWND open = mfc::automation::CurrentModalWindow())
                PostMessageA(open, WM_NULL, 0, 0);
        }
    });
    const int result = DoModalURL(0, text1.c_str(), 0, text2.c_str());
    user.join();
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(mfc::automation::ListWindows().empty());
}

INSTANTIATE_TEST_SUITE_P(Actions, LinkpaneWindow, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
