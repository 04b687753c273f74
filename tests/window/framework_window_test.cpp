// The framework's modal loop on the windowed backend: messages posted from a worker thread reach a
// dialog whose loop sleeps in the toolkit (the progress bar moves with no pointer or key activity),
// and text typed with real keys into an edit control reaches the dialog's data exchange before the
// Return key ends it with OK.
#include "xdisplay.h"

#include "mfc/afxwin.h"
#include "mfc/automation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace vmtest::window;
using mfc::automation::FindControl;
using mfc::automation::GetState;

constexpr UINT WM_WORK = WM_APP + 21;

// DoDataExchange and the test refer to the edit as 201 and the bar as 202, so an id changed here
// has to change there too. The number of rows is repeated as the last value of kTemplate.
const mfc::DialogItemTemplate kItems[] = {
    {"STATIC", "Address:", 200, 7, 7, 40, 9, WS_CHILD | WS_VISIBLE, 0},
    {"EDIT", "", 201, 50, 5, 150, 13, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 0},
    {"msctls_progress32", "", 202, 7, 25, 193, 10, WS_CHILD | WS_VISIBLE, 0},
    {"BUTTON", "OK", IDOK, 96, 42, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {"BUTTON", "Cancel", IDCANCEL, 150, 42, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
};
// The title "Worker" is what the test searches for, both among the X windows and among the
// framework's modal windows.
const mfc::DialogTemplate kTemplate = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
                                       0,
                                       0,
                                       0,
                                       207,
                                       63,
                                       "Worker",
                                       9,
                                       "",
                                       kItems,
                                       5};

class CWorkDialog : public CDialog {
public:
    CWorkDialog() { InitModalIndirect(&kTemplate); }
    // The dialog can end while the worker is still posting. Destroying a std::thread that is still
    // joinable calls std::terminate, so the join has to happen here. When OnInitDialog never ran,
    // m_worker holds no thread and joinable() is false.
    ~CWorkDialog() override {
        if (m_worker.joinable())
            m_worker.join();
    }
    CString m_strAddress;

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        // Ties the member to the bar's window; OnInitDialog and OnWork reach the control through
        // it.
        DDX_Control(pDX, 202, m_progress);
        DDX_Text(pDX, 201, m_strAddress);
    }
    BOOL OnInitDialog() override {
        // The base call comes first because it runs DoDataExchange, which attaches m_progress.
        // Before that the SetRange below would have no window to act on.
        CDialog::OnInitDialog();
        m_progress.SetRange(0, 100);
        // The worker gets the handle by value and touches no member of the dialog, so the two
        // threads share no data of this object.
        HWND hwnd = m_hWnd;
        // Progress from another thread, paced as a conversion reports it.
        m_worker = std::thread([hwnd] {
            // The last post carries 100, the top of the range set above and the position the test
            // waits for. With 3 ms between posts the run takes at least 300 ms.
            for (int i = 1; i <= 100; ++i) {
                ::PostMessageA(hwnd, WM_WORK, static_cast<WPARAM>(i), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        return TRUE;
    }
    // Runs on the dialog's own thread, when its loop dispatches a posted WM_WORK. The worker
    // therefore never touches the control itself; the position travels in wParam.
    LRESULT OnWork(WPARAM wParam, LPARAM) {
        m_progress.SetPos(static_cast<int>(wParam));
        return 0;
    }

    CProgressCtrl m_progress;
    std::thread m_worker;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CWorkDialog, CDialog)
ON_MESSAGE(WM_WORK, OnWork)
END_MESSAGE_MAP()

TEST(FrameworkWindow, WorkerProgressAndTypedTextReachTheDialog) {
    // Has to come before the dialog is created, since this call also selects the windowed backend.
    if (std::string why = Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // The characters ? and & mean something to a shell, so this text arrives whole only if
    // TypeText quotes it.
    const std::string typed = "https://example.com/media?id=42&lang=ja";
    mfc::automation::SetScript("");
    CWorkDialog dialog;
    // DoModal blocks the test's thread until the dialog ends, so the user's actions need a thread
    // of their own. It captures locals by reference, which is sound only because it is joined
    // before they go out of scope.
    std::thread user([&] {
        bool done = false;
        // A failed ASSERT returns from the function it stands in. This inner lambda confines that
        // return, so the check of `done` below still runs.
        [&] {
            unsigned long window = FindXWindow("Worker");
            ASSERT_NE(window, 0u);
            HWND hwnd = mfc::automation::WaitForModalWindow("Worker", kWait);
            ASSERT_NE(hwnd, nullptr);
            // Only the worker's messages can move the bar: nobody touches the window meanwhile.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Running out of time only ends the loop; the assertion after it gives the verdict.
            while (GetState(FindControl(hwnd, 202))->position < 100 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(GetState(FindControl(hwnd, 202))->position, 100);
            auto edit = GetState(FindControl(hwnd, 201));
            ASSERT_TRUE(edit);
            auto [x, y] = Centre(*edit);
            // The click gives the edit control the focus, which TypeText needs because it types
            // into whatever widget is focused.
            ASSERT_TRUE(ClickAt(window, x, y));
            ASSERT_TRUE(TypeText(window, typed));
            // Return presses the default button, which is OK in kItems, so DoModal gives IDOK.
            ASSERT_TRUE(PressKey(window, "Return"));
            done = true;
        }();
        // After a failed step nobody would press OK, and DoModal would keep the test waiting. The
        // script is changed first; the empty WM_NULL message then wakes the sleeping loop so that
        // it can notice.
        if (!done) {
            mfc::automation::SetScript("fail");
            if (HWND open = mfc::automation::CurrentModalWindow())
                PostMessageA(open, WM_NULL, 0, 0);
        }
    });
    const INT_PTR result = dialog.DoModal();
    user.join();
    EXPECT_EQ(result, IDOK);
    // The text was never read from the control by the test: it got here through DDX_Text when OK
    // ended the dialog.
    EXPECT_EQ(std::string(dialog.m_strAddress.Str()), typed);
}

// Radio buttons and a drop-down list take real clicks and keys: the framework checks the clicked
// radio button and clears the others of its group, and the chosen list entry reaches the dialog.
const mfc::DialogItemTemplate kChoiceItems[] = {
    {"COMBOBOX", "", 300, 7, 7, 150, 80, WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
     0},
    {"BUTTON", "Quality", 301, 7, 25, 150, 24, WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0},
    {"BUTTON", "High", 302, 14, 35, 40, 10,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "Normal", 303, 60, 35, 40, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "Low", 304, 106, 35, 40, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "OK", IDOK, 107, 55, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
};
const mfc::DialogTemplate kChoiceTemplate = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
                                             0,
                                             0,
                                             0,
                                             164,
                                             76,
                                             "Choices",
                                             9,
                                             "",
                                             kChoiceItems,
                                             6};

// Records what the notifications deliver instead of reading the controls at the end. A member
// still at -1 after the dialog means that its notification never arrived.
class CChoiceDialog : public CDialog {
public:
    CChoiceDialog() { InitModalIndirect(&kChoiceTemplate); }
    int m_nFormat = -1;  // the list's selection when it last changed
    int m_nQuality = -1; // the radio button clicked last
    CString m_strFormat;

protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, 300, m_format); }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // Without CBS_SORT in the template the entries keep the order of these calls, so "Windows
        // Media (small)" has index 2.
        m_format.AddString("SD-Video");
        m_format.AddString("Windows Media");
        m_format.AddString("Windows Media (small)");
        // Selecting from code sends no CBN_SELCHANGE under Win32 rules, so m_nFormat stays -1
        // until the user picks an entry.
        m_format.SetCurSel(0);
        // Starts with 302 checked, which gives the later click on 304 a button to clear.
        CheckRadioButton(302, 304, 302);
        return TRUE;
    }
    void OnFormat() {
        m_nFormat = m_format.GetCurSel();
        m_format.GetLBText(m_nFormat, m_strFormat);
    }
    // Turns the control id into an index from 0: a click on 304 gives 304 - 302 = 2.
    void OnQuality(UINT id) { m_nQuality = static_cast<int>(id) - 302; }

    CComboBox m_format;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CChoiceDialog, CDialog)
ON_CBN_SELCHANGE(300, OnFormat)
ON_CONTROL_RANGE(BN_CLICKED, 302, 304, OnQuality)
END_MESSAGE_MAP()

TEST(FrameworkWindow, RadioButtonsAndDropDownListTakeRealClicks) {
    if (std::string why = Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    mfc::automation::SetScript("");
    CChoiceDialog dialog;
    std::thread user([&] {
        bool done = false;
        [&] {
            unsigned long window = FindXWindow("Choices");
            ASSERT_NE(window, 0u);
            HWND hwnd = mfc::automation::WaitForModalWindow("Choices", kWait);
            ASSERT_NE(hwnd, nullptr);
            auto low = GetState(FindControl(hwnd, 304));
            ASSERT_TRUE(low);
            // On the radio mark, at the left of the control.
            ASSERT_TRUE(ClickAt(window, low->pixelRect.left + 6, Centre(*low).second));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (GetState(FindControl(hwnd, 304))->check != BST_CHECKED &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(GetState(FindControl(hwnd, 302))->check, BST_UNCHECKED);
            EXPECT_EQ(GetState(FindControl(hwnd, 303))->check, BST_UNCHECKED);
            EXPECT_EQ(GetState(FindControl(hwnd, 304))->check, BST_CHECKED);
            // The list opens with a click; two entries down and Return choose the third.
            auto list = GetState(FindControl(hwnd, 300));
            ASSERT_TRUE(list);
            // In a Win32 template the height of a drop-down list counts the opened part as well. A
            // point 8 pixels below the top edge lies on the closed field however tall the
            // rectangle is.
            ASSERT_TRUE(ClickAt(window, Centre(*list).first, list->pixelRect.top + 8));
            // The opened list is not a state the test polls for, so a fixed pause gives it time to
            // take the keyboard.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // No window is named, so the keys go to whatever has the focus, here the opened list.
            // Starting from entry 0, two Downs reach entry 2.
            ASSERT_TRUE(Shell("xdotool key Down key Down key Return"));
            const auto listed = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (GetState(FindControl(hwnd, 300))->selection != 2 &&
                   std::chrono::steady_clock::now() < listed)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(GetState(FindControl(hwnd, 300))->selection, 2);
            auto ok = GetState(FindControl(hwnd, IDOK));
            ASSERT_TRUE(ok);
            auto [okX, okY] = Centre(*ok);
            ASSERT_TRUE(ClickAt(window, okX, okY));
            done = true;
        }();
        if (!done) {
            mfc::automation::SetScript("fail");
            if (HWND open = mfc::automation::CurrentModalWindow())
                PostMessageA(open, WM_NULL, 0, 0);
        }
    });
    const INT_PTR result = dialog.DoModal();
    user.join();
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.m_nQuality, 2);
    // The selection polled above shows the control's state; this shows that OnFormat was called
    // for it as well.
    EXPECT_EQ(dialog.m_nFormat, 2);
    EXPECT_EQ(std::string(dialog.m_strFormat.Str()), "Windows Media (small)");
}

} // namespace
