// The compression dialog under test: profiles imported into the test's prefix, contents in its
// catalogue, the dialog run modally on the test's thread while another thread plays the user through
// the headless backend's automation.
#pragma once

#include "CCompressGUI.h"
#include "contman/HostResources.h"
#include "mfc/automation.h"
#include "mfc/backend.h"
#include "support/fixtures.h"
#include "support/paths.h"
#include "utilex/CRegManager.h"
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shrinktest {

inline void ImportReg(const std::string& body) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n" + body;
    std::string path = vmtest::ScratchDir() + "/import.reg";
    vmtest::WriteWholeFile(path, text.data(), text.size());
    ASSERT_EQ(win32::RegImportFile(path), LONG(ERROR_SUCCESS));
}

inline void ImportShippedProfiles() {
    ASSERT_EQ(win32::RegImportFile(VM_PROFILES_REG), LONG(ERROR_SUCCESS));
}

// An MJPEG AVI of `seconds` with 44100 Hz sound, copied to `posix` (folders made).
inline void MakeClip(const std::string& posix, double seconds = 1) {
    std::string name =
        seconds == 1 ? "shrink_clip_1s.avi" : "shrink_clip_" + std::to_string(int(seconds)) + "s.avi";
    std::string fixture = vmtest::FfmpegFixture(
        name, "-f lavfi -i testsrc=size=160x120:rate=15:duration=" + std::to_string(seconds) +
                  " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds) +
                  " -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le");
    std::filesystem::create_directories(std::filesystem::path(posix).parent_path());
    std::filesystem::copy_file(fixture, posix, std::filesystem::copy_options::overwrite_existing);
}

// A content of the selection made by hand (the catalogue measures real ones).
inline CContentsData* Content(const std::string& windowsPath, DataFormatType type, uint64_t playMs,
                              DWORD kb = 12) {
    auto* c = new CContentsData;
    c->SetFilePath(windowsPath.c_str());
    c->SetDataFormatType(type);
    c->SetPlayTime(playMs);
    c->SetFileVolume(kb);
    return c;
}

inline std::string HostText(UINT id) {
    CString text;
    LoadStringToID(id, &text);
    return text.Str();
}

inline std::string Text(HWND dialog, int id) {
    auto s = mfc::automation::GetState(mfc::automation::FindControl(dialog, id));
    return s ? s->text : std::string("<no control>");
}

inline mfc::WindowState State(HWND dialog, int id) {
    return mfc::automation::GetState(mfc::automation::FindControl(dialog, id)).value_or(mfc::WindowState{});
}

inline bool WaitUntil(const std::function<bool()>& done, int milliseconds = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool Click(HWND dialog, int id) {
    return mfc::automation::Click(mfc::automation::FindControl(dialog, id));
}

// The headless backend, noting every text the message line (1041) shows, in order.
class MessageRecorder : public mfc::HeadlessBackend {
public:
    void Changed(mfc::WindowObject& window) override {
        if (window.Id() != 1041)
            return;
        std::string text = window.Snapshot().text;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_texts.empty() || m_texts.back() != text)
            m_texts.push_back(text);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_texts, {});
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

// Installed before the first window of the process is made.
inline MessageRecorder& Messages() {
    static MessageRecorder* recorder = [] {
        auto* r = new MessageRecorder;
        static std::unique_ptr<mfc::Backend> previous = mfc::SetBackend(std::unique_ptr<mfc::Backend>(r));
        return r;
    }();
    return *recorder;
}

// Presses OK on another thread (the click returns when OnOK does, after the conversion).
class OkPress {
public:
    explicit OkPress(HWND dialog) : m_thread([dialog, this] { m_clicked = Click(dialog, IDOK); }) {}
    ~OkPress() { Join(); }
    bool Join() {
        if (m_thread.joinable())
            m_thread.join();
        return m_clicked;
    }

private:
    std::atomic<bool> m_clicked{false};
    std::thread m_thread;
};

// Runs the dialog modally on this thread; `user` acts on it from another thread and must end it. A
// user that stops early (a failed assertion) has the dialog cancelled so that nothing hangs.
inline int RunDialog(CContentsManager& manager, std::list<_UserConvParam>& remembered,
                     const std::function<void(HWND)>& user) {
    mfc::automation::SetScript("");
    Messages().Take();
    CCompressGUI dialog(&manager, &remembered, nullptr, nullptr);
    std::atomic<bool> played{false};
    std::thread player([&] {
        HWND dlg = mfc::automation::WaitForModalWindow("", 10000);
        if (dlg)
            user(dlg);
        else
            ADD_FAILURE() << "the dialog did not open";
        if (testing::Test::HasFatalFailure())
            if (HWND open = mfc::automation::CurrentModalWindow())
                Click(open, IDCANCEL);
        played = true;
    });
    int result = static_cast<int>(dialog.DoModal());
    // A click the user sent as the dialog ended is still waiting for this thread: answer it.
    while (!played) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    player.join();
    return result;
}

// The names of the files in a folder, sorted.
inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace shrinktest
