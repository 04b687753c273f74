// The modal loop keeps handling messages that other threads post and send while a dialog is open,
// and the automation interface works from another thread.
#include "mfc/afxwin.h"
#include "mfc/automation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Numbers from WM_APP up are left to applications, so these can't collide with system messages.
constexpr UINT WM_WORK = WM_APP + 11;
constexpr UINT WM_ASK = WM_APP + 12;

const mfc::DialogItemTemplate kItems[] = {
    {"STATIC", "", 200, 10, 10, 100, 10, WS_CHILD | WS_VISIBLE, 0},
    {"EDIT", "", 201, 10, 24, 100, 12, WS_CHILD | WS_VISIBLE, 0},
    {"msctls_progress32", "", 202, 10, 40, 100, 8, WS_CHILD | WS_VISIBLE, 0},
    {"BUTTON", "OK", IDOK, 10, 60, 40, 14, WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 0},
};
// The 4 is the number of entries in kItems and must change with them.
const mfc::DialogTemplate kTemplate = {WS_POPUP | WS_CAPTION, 0, 0, 0, 120, 80, "Worker", 9, "", kItems, 4};

// Dialog that is fed by a second thread while it is open. The handlers run on the dialog's own
// thread, so the counters can be plain integers.
class CWorkDialog : public CDialog {
public:
    CWorkDialog() { InitModalIndirect(&kTemplate); }
    int posted = 0;
    int timerTicks = 0;
    DWORD handlerThread = 0;
    // Must be joined before the dialog is destroyed, because destroying a joinable std::thread
    // ends the program.
    std::thread worker;
    bool startWorker = true;
    CString m_strInput;

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, 202, m_progress);
        DDX_Text(pDX, 201, m_strInput);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        m_progress.SetRange(0, 100);
        SetTimer(1, 10);
        // The thread captures a copy of the handle, not `this`, so it reaches the dialog through
        // messages alone.
        HWND hwnd = m_hWnd;
        if (!startWorker)
            return TRUE;
        // Progress from another thread, as a conversion reports it.
        worker = std::thread([hwnd] {
            for (int i = 1; i <= 100; ++i) {
                EXPECT_TRUE(::PostMessageA(hwnd, WM_WORK, static_cast<WPARAM>(i), 0));
                // A pause after every tenth message spreads the hundred posts over at least 50 ms,
                // so they arrive while the loop is running.
                if (i % 10 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Unlike a post, this waits until OnAsk has run on the dialog's thread and returned 20
            // + 22 = 42.
            EXPECT_EQ(::SendMessageA(hwnd, WM_ASK, 20, 22), 42);
        });
        return TRUE;
    }
    LRESULT OnWork(WPARAM wParam, LPARAM) {
        handlerThread = GetCurrentThreadId();
        ++posted;
        m_progress.SetPos(static_cast<int>(wParam));
        return 0;
    }
    LRESULT OnAsk(WPARAM wParam, LPARAM lParam) { return static_cast<LRESULT>(wParam + lParam); }
    void OnTimer(UINT_PTR) { ++timerTicks; }

    CProgressCtrl m_progress;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CWorkDialog, CDialog)
ON_MESSAGE(WM_WORK, OnWork)
ON_MESSAGE(WM_ASK, OnAsk)
ON_WM_TIMER()
END_MESSAGE_MAP()

TEST(ModalLoop, HandlesPostedSentAndTimerMessagesWhileOpen) {
    mfc::automation::SetScript("");
    CWorkDialog dlg;
    // Another thread plays the user: waits for the dialog, watches the progress reach 100, types a
    // text and presses OK.
    std::atomic<bool> sawProgress{false};
    // Started before DoModal, which doesn't return until this thread presses OK.
    std::thread user([&] {
        HWND box = mfc::automation::WaitForModalWindow("Worker", 5000);
        ASSERT_NE(box, nullptr);
        HWND progress = mfc::automation::FindControl(box, 202);
        // Polls up to 500 times with 10 ms between, about five seconds, so lost progress gives a
        // failed check and not an endless wait.
        for (int i = 0; i < 500 && !sawProgress; ++i) {
            auto s = mfc::automation::GetState(progress);
            sawProgress = s && s->position == 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(mfc::automation::SetText(mfc::automation::FindControl(box, 201), "typed"));
        // With a 10 ms timer this leaves time for about four ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(40)); // a few timer ticks
        EXPECT_TRUE(mfc::automation::Click(mfc::automation::FindControl(box, IDOK)));
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // Both threads end before the results are checked and before `dlg` and `sawProgress`, which
    // they use, go out of scope.
    user.join();
    dlg.worker.join();
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(dlg.posted, 100);
    // The posts came from the worker, yet OnWork must have run on the thread that called DoModal.
    EXPECT_EQ(dlg.handlerThread, GetCurrentThreadId());
    EXPECT_GT(dlg.timerTicks, 0);
    EXPECT_STREQ(dlg.m_strInput, "typed");
}

TEST(ModalLoop, ActionsOnADisabledControlOrAGoneWindowFail) {
    mfc::automation::SetScript("");
    CWorkDialog dlg;
    // No worker is started here, so there is none to join.
    dlg.startWorker = false;
    // Written by the user thread and read here after the join; it outlives the dialog so that the
    // stale handle can be tried.
    HWND ok = nullptr;
    std::thread user([&] {
        HWND box = mfc::automation::WaitForModalWindow("Worker", 5000);
        ASSERT_NE(box, nullptr);
        ok = mfc::automation::FindControl(box, IDOK);
        EXPECT_FALSE(mfc::automation::Click(mfc::automation::FindControl(box, 200))); // not a button
        ::EnableWindow(ok, FALSE);
        // The same button is refused while disabled. It is enabled again afterwards, and the
        // dialog is closed by its window, which gives IDCANCEL.
        EXPECT_FALSE(mfc::automation::Click(ok));
        ::EnableWindow(ok, TRUE);
        EXPECT_TRUE(mfc::automation::Close(box));
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    user.join();
    EXPECT_FALSE(mfc::automation::Click(ok)); // the dialog is gone
}

} // namespace
