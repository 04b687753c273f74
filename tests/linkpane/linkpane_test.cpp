// The URL dialog through the headless backend: the "Go" message box first, then template 7000 with
// the two texts; another thread plays the user.
#include "Linkpane.h"

#include "mfc/automation.h"
#include "mfc/winobject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using mfc::automation::FindControl;
using mfc::automation::GetState;
using mfc::automation::WaitForModalWindow;

// What the user thread saw.
struct Seen {
    bool messageBoxFirst = false;
    std::string boxCaption, boxText;
    int boxButtons = 0;
    std::optional<mfc::WindowState> dialog, ok, text1, text2;
    bool ownerDisabled = false;
};

// Returns void because a failed ASSERT leaves the function with a plain return. done is set as the
// last step, so it stays false after any early exit and RunUrlDialog knows it must end the dialogs
// itself.
void Drive(uintptr_t owner, Seen& seen, bool close, bool& done);

// Runs DoModalURL on this thread while another thread answers the message box and ends the dialog
// with OK (or its close box).
int RunUrlDialog(uintptr_t owner, const char* text1, uintptr_t arg3, const char* text2, Seen& seen,
                 bool close = false) {
    mfc::automation::SetScript("");
    std::thread user([&] {
        bool done = false;
        Drive(owner, seen, close, done);
        if (!done) {
            // A failed step must not leave the dialogs waiting: a failing script ends them all.
            mfc::automation::SetScript("fail");
            // WM_NULL asks for no action; posting it gives a message loop that is blocked on an
            // empty queue something to wake up for.
            if (HWND open = mfc::automation::CurrentModalWindow())
                PostMessageA(open, WM_NULL, 0, 0);
        }
    });
    // Blocks until the dialog has ended, so the user thread has to be running already. The join
    // that follows makes its writes to seen visible to the caller and keeps the references it
    // captured valid for as long as it runs.
    int result = DoModalURL(owner, text1, arg3, text2);
    user.join();
    return result;
}

void Drive(uintptr_t owner, Seen& seen, bool close, bool& done) {
    {
        HWND box = WaitForModalWindow("", 5000);
        ASSERT_NE(box, nullptr);
        auto windows = mfc::automation::ListWindows();
        // Taken while the box is still open: the current modal window is a message box and no
        // window of template 7000 exists yet. After the box is closed this order could no longer
        // be observed.
        seen.messageBoxFirst = GetState(box)->messageBox &&
                               std::none_of(windows.begin(), windows.end(),
                                            [](const mfc::WindowState& w) { return w.templateId == 7000; });
        seen.boxCaption = GetState(box)->text;
        // 0xFFFF is -1 as a 16-bit control id and belongs to the text of the message box; the
        // demo's script calls the same control 65535.
        seen.boxText = GetState(FindControl(box, 0xFFFF))->text;
        // One child is the text, and the rest are counted as buttons: a box with only OK has 2
        // children and gives 1.
        seen.boxButtons = static_cast<int>(GetState(box)->children.size()) - 1;
        ASSERT_TRUE(mfc::automation::CloseMessageBox(box));

        // This source is UTF-8 while window texts are ANSI bytes, so the caption is converted
        // before the comparison.
        HWND dlg = WaitForModalWindow(win32::Utf8ToAnsi("ﾀﾞｲｱﾛｸﾞ"), 5000);
        ASSERT_NE(dlg, nullptr);
        // The states are copied now because the windows no longer exist when the test examines
        // them.
        seen.dialog = GetState(dlg);
        seen.ok = GetState(FindControl(dlg, 1));
        seen.text1 = GetState(FindControl(dlg, 7000));
        seen.text2 = GetState(FindControl(dlg, 7001));
        // This can be checked only while the dialog is up, since the owner is enabled again once
        // DoModalURL returns.
        if (owner)
            seen.ownerDisabled = !IsWindowEnabled(reinterpret_cast<HWND>(owner));
        ASSERT_TRUE(close ? mfc::automation::Close(dlg) : mfc::automation::Click(FindControl(dlg, 1)));
        done = true;
    }
}

// The rectangle holds edges while a template gives sizes, so width and height are differences: the
// OK button's edges 109 and 159 give 50. A missing state ends this helper only, not the calling
// test.
void ExpectRect(const std::optional<mfc::WindowState>& s, int x, int y, int cx, int cy) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->unitsRect.left, x);
    EXPECT_EQ(s->unitsRect.top, y);
    EXPECT_EQ(s->unitsRect.right - s->unitsRect.left, cx);
    EXPECT_EQ(s->unitsRect.bottom - s->unitsRect.top, cy);
}

TEST(Linkpane, MessageBoxFirstThenTheTextsInTheirControls) {
    // In code page 932 the last character is the bytes 95 5C, and 5C alone is a backslash, so code
    // that treats the text byte by byte would damage it.
    const std::string japanese = win32::Utf8ToAnsi("接続先：http://例え.jp/表");
    struct Case {
        std::string text1, text2;
        uintptr_t arg3;
    } cases[] = {
        {"", "", 0},
        {"http://example.com/upload", "Second line", 12345},
        {japanese, "x", 0xFFFFFFFFu}, // argument 3 has no effect
    };
    for (const Case& c : cases) {
        Seen seen;
        EXPECT_EQ(RunUrlDialog(0, c.text1.c_str(), c.arg3, c.text2.c_str(), seen), IDOK);
        EXPECT_TRUE(seen.messageBoxFirst);
        EXPECT_EQ(seen.boxCaption, "TEST");
        EXPECT_EQ(seen.boxText, "Go");
        EXPECT_EQ(seen.boxButtons, 1);
        // Both states are optional and are dereferenced below, so a control that was not found
        // must stop the test here.
        ASSERT_TRUE(seen.text1 && seen.text2);
        EXPECT_EQ(seen.text1->text, c.text1);
        EXPECT_EQ(seen.text2->text, c.text2);
        EXPECT_TRUE(mfc::automation::ListWindows().empty()); // nothing survives the call
    }
}

TEST(Linkpane, TemplateAsTheLibraryDefinesIt) {
    Seen seen;
    ASSERT_EQ(RunUrlDialog(0, "a", 0, "b", seen), IDOK);
    ASSERT_TRUE(seen.dialog);
    const mfc::WindowState& d = *seen.dialog;
    EXPECT_EQ(d.templateId, 7000);
    // WS_VISIBLE reflects whether the window is shown at that moment, so it is left out of the
    // comparison.
    EXPECT_EQ(d.style & ~WS_VISIBLE, 0x80C800C0u);
    ExpectRect(seen.dialog, 0, 0, 269, 152);
    // Caption and font come out in the active code page (932 in a new prefix).
    ASSERT_EQ(GetACP(), 932u);
    EXPECT_EQ(d.text, "\xC0\xDE\xB2\xB1\xDB\xB8\xDE"); // half-width katakana, one byte each
    EXPECT_EQ(d.faceName, win32::Utf8ToCodePage(932, "ＭＳ Ｐゴシック"));
    EXPECT_EQ(d.pointSize, 9);
    ASSERT_EQ(d.children.size(), 3u);

    EXPECT_EQ(seen.ok->kind, mfc::WindowKind::Button);
    EXPECT_EQ(seen.ok->text, "OK");
    EXPECT_EQ(seen.ok->style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    ExpectRect(seen.ok, 109, 131, 50, 14);
    for (const auto* s : {&seen.text1, &seen.text2}) {
        EXPECT_EQ((*s)->kind, mfc::WindowKind::Static);
        // The low bits of a static control's style are a type number and SS_LEFT is 0, so they
        // need a mask and an equality test; a bit test could never match.
        EXPECT_EQ((*s)->style & 0xFu, SS_LEFT);
        EXPECT_TRUE((*s)->style & WS_GROUP);
    }
    ExpectRect(seen.text1, 14, 19, 241, 39);
    ExpectRect(seen.text2, 17, 88, 234, 17);
}

TEST(Linkpane, ClosingTheWindowEndsItAndTheOwnerIsDisabledMeanwhile) {
    static const mfc::DialogTemplate ownerTemplate = {WS_POPUP, 0, 0, 0, 100, 50, "Host", 9, "", nullptr, 0};
    HWND owner = mfc::CreateDialogWindow(ownerTemplate, nullptr, nullptr, false, 0);
    ASSERT_NE(owner, nullptr);
    Seen seen;
    // The close box gives IDCANCEL, where the button gives IDOK.
    EXPECT_EQ(RunUrlDialog(reinterpret_cast<uintptr_t>(owner), "a", 0, "b", seen, true), IDCANCEL);
    EXPECT_TRUE(seen.ownerDisabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);

    // A first argument that is no window is ignored.
    EXPECT_EQ(RunUrlDialog(0x1234, "a", 0, "b", seen), IDOK);
    EXPECT_TRUE(seen.messageBoxFirst);
}

TEST(Linkpane, NullTextsShowEmptyControls) {
    Seen seen;
    // Null texts must neither stop the dialog nor change its result; they count as empty strings.
    EXPECT_EQ(RunUrlDialog(0, nullptr, 0, nullptr, seen), IDOK);
    EXPECT_EQ(seen.text1->text, "");
    EXPECT_EQ(seen.text2->text, "");
}

} // namespace
