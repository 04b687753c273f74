/*
 * Lets a program or a script watch and operate dialogs through their window handles. Reads resolve
 * a handle to its window object and take a snapshot; actions send the window a message and report
 * its reply as success or failure. A scripted run enters at RunScriptStep, which loads the script
 * on first use, takes one step under the script's lock and carries it out with the lock released,
 * through the same find, read and act functions that other callers use. One Script shared by the
 * whole process holds the waiting steps and the flags that decide whether later dialogs are
 * driven, ended or left to the user.
 */
#include "mfc/automation.h"

#include "mfc/CWnd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace mfc::automation {
namespace {

std::shared_ptr<WindowObject> Object(HWND hwnd) {
    return WindowObjectFromHandle(hwnd);
}

// The reply is the window's own verdict: zero means it did not carry out the action. A handle
// without a window object is refused before anything is sent.
bool Act(HWND hwnd, UINT action, WPARAM wParam, LPARAM lParam) {
    if (!Object(hwnd))
        return false;
    return SendMessageA(hwnd, action, wParam, lParam) != 0;
}

std::string Quote(const std::string& ansi) {
    return "\"" + win32::AnsiToUtf8(ansi) + "\"";
}

// ---- script ----

struct Script {
    // Guards the fields below, since modal loops on several threads share one script.
    std::mutex lock;
    bool loaded = false;
    bool fromStdin = false;
    // Outranks ended: a failed script ends later dialogs at once, while an ended one leaves them
    // waiting for input as usual.
    bool failed = false;
    bool ended = false;
    std::deque<std::string> steps;
    int stepNumber = 0;
    // Used only when steps come from standard input, so that a window is described once and not
    // before every prompt.
    HWND lastShown = nullptr;
};

// The object is not deleted, so a modal loop that still runs while the process shuts down finds a
// valid lock.
Script& TheScript() {
    static Script* s = new Script;
    return *s;
}

// Cuts the text at separators outside quotes and leaves the quotes in place for Words. For
// example, text 5 "a;b";click 1 gives two steps, the first still holding "a;b". Blank steps are
// dropped, so a line ending in both \r and \n adds nothing.
void SplitSteps(const std::string& text, std::deque<std::string>& out) {
    std::string step;
    bool quoted = false;
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        if (!quoted && (c == ';' || c == '\n' || c == '\r')) {
            if (step.find_first_not_of(" \t") != std::string::npos)
                out.push_back(step);
            step.clear();
            continue;
        }
        step += c;
    }
    // The last step needs no separator after it.
    if (step.find_first_not_of(" \t") != std::string::npos)
        out.push_back(step);
}

// The caller holds s.lock. Only the source and the steps are set here; SetScript resets the
// failure, end and counter fields itself.
void LoadLocked(Script& s, const std::string& value) {
    // Set before anything can fail, so that an unreadable file is not tried again at every step.
    s.loaded = true;
    s.steps.clear();
    s.fromStdin = false;
    if (value == "-") {
        s.fromStdin = true;
        return;
    }
    if (!value.empty() && value[0] == '@') {
        std::ifstream in(value.substr(1));
        if (!in) {
            std::fprintf(stderr, "ui script: cannot read %s\n", value.c_str() + 1);
            s.failed = true;
            return;
        }
        std::stringstream text;
        text << in.rdbuf();
        SplitSteps(text.str(), s.steps);
        return;
    }
    SplitSteps(value, s.steps);
}

// Words of a step: plain words and "quoted texts".
std::vector<std::string> Words(const std::string& step) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < step.size()) {
        while (i < step.size() && (step[i] == ' ' || step[i] == '\t'))
            ++i;
        if (i >= step.size())
            break;
        std::string w;
        if (step[i] == '"') {
            ++i;
            while (i < step.size() && step[i] != '"')
                w += step[i++];
            // Skips the closing quote. If the quote was left open, i passes the end, and the loop
            // condition stops there.
            ++i;
        } else {
            while (i < step.size() && step[i] != ' ' && step[i] != '\t')
                w += step[i++];
        }
        // An empty pair of quotes still counts as a word, so text 5 "" has three words and sends
        // an empty text.
        words.push_back(w);
    }
    return words;
}

// Accepts a whole decimal number from -1 to 65535: "12" passes, "12x" and "70000" do not. The
// empty text needs its own test, because strtol then stops at the terminator just as it does after
// a valid number.
bool ParseNumber(const std::string& s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < -1 || v > 0xFFFF)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Runs one step; an error text when it failed.
std::string RunStep(HWND modal, const std::string& step) {
    std::vector<std::string> w = Words(step);
    if (w.empty())
        return {};
    const std::string& verb = w[0];
    // Turns an id word into a child of the modal window. The returned text is empty on success,
    // which is what the callers test before they use the handle.
    auto control = [&](const std::string& idText, HWND& out) -> std::string {
        int id;
        if (!ParseNumber(idText, id))
            return "bad control number '" + idText + "'";
        out = FindControl(modal, id);
        return out ? std::string() : "no control " + idText;
    };
    if (verb == "window" && w.size() == 2) {
        std::string caption = win32::AnsiToUtf8(GetText(modal));
        return caption == w[1] ? std::string() : "the window is \"" + caption + "\"";
    }
    if (verb == "expect" && w.size() == 3) {
        HWND c;
        if (std::string e = control(w[1], c); !e.empty())
            return e;
        std::string text = win32::AnsiToUtf8(GetText(c));
        return text == w[2] ? std::string() : "control " + w[1] + " shows \"" + text + "\"";
    }
    if (verb == "text" && w.size() == 3) {
        HWND c;
        if (std::string e = control(w[1], c); !e.empty())
            return e;
        return SetText(c, win32::Utf8ToAnsi(w[2])) ? std::string() : "control " + w[1] + " takes no text";
    }
    if (verb == "select" && w.size() == 3) {
        HWND c;
        int index;
        if (std::string e = control(w[1], c); !e.empty())
            return e;
        if (!ParseNumber(w[2], index))
            return "bad index '" + w[2] + "'";
        return SelectItem(c, index) ? std::string() : "control " + w[1] + " has no item " + w[2];
    }
    if (verb == "click" && w.size() == 2) {
        HWND c;
        if (std::string e = control(w[1], c); !e.empty())
            return e;
        return Click(c) ? std::string() : "button " + w[1] + " cannot be clicked";
    }
    if (verb == "close" && w.size() == 1)
        return Close(modal) ? std::string() : "the window cannot be closed";
    if (verb == "dump" && w.size() == 1) {
        std::fprintf(stderr, "%s", Describe(modal).c_str());
        return {};
    }
    return "unknown step";
}

// Looks the window up again, because the step just run may have closed it; then, or when no CWnd
// is attached, nothing happens.
void EndModal(HWND modal, int result) {
    if (auto o = Object(modal); o && o->Attached())
        o->Attached()->EndModalLoop(result);
}

} // namespace

std::vector<WindowState> ListWindows() {
    std::vector<WindowState> out;
    for (HWND h : TopLevelWindows()) {
        if (auto o = Object(h))
            out.push_back(o->Snapshot());
    }
    return out;
}

HWND CurrentModalWindow(DWORD threadId) {
    std::vector<HWND> top = TopLevelWindows();
    // Walks from the newest window back, so a message box opened over a dialog is found before
    // that dialog.
    for (auto it = top.rbegin(); it != top.rend(); ++it) {
        auto o = Object(*it);
        if (o && (threadId == 0 || o->ThreadId() == threadId) && o->Snapshot().modal)
            return *it;
    }
    return nullptr;
}

// Polls every 5 ms and returns null on timeout. The caption is compared in the ANSI code page,
// unconverted. The wait dispatches no messages, so it suits a thread other than the one that runs
// the dialog.
HWND WaitForModalWindow(const std::string& caption, DWORD milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::vector<HWND> top = TopLevelWindows();
        for (auto it = top.rbegin(); it != top.rend(); ++it) {
            auto o = Object(*it);
            if (!o)
                continue;
            WindowState s = o->Snapshot();
            if (s.modal && s.visible && (caption.empty() || s.text == caption))
                return *it;
        }
        // Tested after the search, so a wait of 0 ms still looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

HWND FindControl(HWND dialog, int id) {
    auto o = Object(dialog);
    if (!o)
        return nullptr;
    // Looks at direct children only; if two share an id, the first in child order wins.
    for (HWND c : o->Children()) {
        auto w = Object(c);
        if (w && w->Id() == id)
            return c;
    }
    return nullptr;
}

std::optional<WindowState> GetState(HWND hwnd) {
    auto o = Object(hwnd);
    if (!o)
        return std::nullopt;
    return o->Snapshot();
}

// The result is in the ANSI code page. A missing window and an empty text look the same here;
// GetState tells them apart.
std::string GetText(HWND hwnd) {
    auto o = Object(hwnd);
    return o ? o->Snapshot().text : std::string();
}

bool SetText(HWND control, const std::string& text) {
    // Only a pointer travels with the message. That is enough because SendMessageA returns after
    // the window has handled it, while text is still alive.
    return Act(control, kActionSetText, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

bool SelectItem(HWND control, int index) {
    // A negative index must stop here, since the cast to WPARAM would turn -1 into a huge unsigned
    // value.
    return index >= 0 && Act(control, kActionSelect, static_cast<WPARAM>(index), 0);
}

bool Click(HWND button) {
    return Act(button, kActionClick, 0, 0);
}

bool Close(HWND dialog) {
    return Act(dialog, kActionClose, 0, 0);
}

bool CloseMessageBox(HWND box, int button) {
    auto o = Object(box);
    if (!o || !o->Snapshot().messageBox)
        return false;
    HWND b = FindControl(box, button ? button : IDOK);
    return b ? Click(b) : false;
}

std::string Describe(HWND hwnd) {
    auto o = Object(hwnd);
    if (!o)
        return {};
    // Works from copies, so the text is a picture of one moment; a child that has gone since the
    // snapshot is skipped. The size is in dialog units: a rectangle from 10 to 210 across prints a
    // width of 200.
    WindowState s = o->Snapshot();
    std::string out = std::string(s.messageBox ? "message box " : "dialog ") +
                      (s.templateId ? std::to_string(s.templateId) + " " : std::string()) + Quote(s.text) +
                      " " + std::to_string(s.unitsRect.right - s.unitsRect.left) + "x" +
                      std::to_string(s.unitsRect.bottom - s.unitsRect.top) + "\n";
    for (HWND c : s.children) {
        auto co = Object(c);
        if (!co)
            continue;
        WindowState cs = co->Snapshot();
        out += "  " + std::to_string(cs.id) + " " + KindName(cs.kind) + " " + Quote(cs.text);
        if (cs.kind == WindowKind::Button && cs.check)
            out += " checked";
        if (!cs.enabled)
            out += " disabled";
        if (!cs.visible)
            out += " hidden";
        if (cs.kind == WindowKind::Progress)
            out += " " + std::to_string(cs.position) + " of " + std::to_string(cs.rangeLow) + ".." +
                   std::to_string(cs.rangeHigh);
        // The selected item gets a star: items A and B with selection 1 print as ["A", *"B"].
        // Without items no brackets appear.
        for (size_t i = 0; i < cs.items.size(); ++i)
            out += std::string(i == 0 ? " [" : ", ") + (static_cast<int>(i) == cs.selection ? "*" : "") +
                   Quote(cs.items[i]) + (i + 1 == cs.items.size() ? "]" : "");
        out += "\n";
    }
    return out;
}

// Clears the outcome of the previous script as well, so a run that failed can be followed by a
// fresh one. The environment is not consulted afterwards, because loading marks the script as
// loaded.
void SetScript(const std::string& script) {
    Script& s = TheScript();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failed = false;
    s.ended = false;
    s.stepNumber = 0;
    s.lastShown = nullptr;
    LoadLocked(s, script);
}

bool ScriptFailed() {
    Script& s = TheScript();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.failed;
}

// True tells the modal loop that something was done, even if the step failed; false tells it to
// wait for input.
bool RunScriptStep(HWND modal) {
    Script& s = TheScript();
    std::string step;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.loaded) {
            const char* env = std::getenv("VIDMORPH_UI_SCRIPT");
            if (!env || !*env) {
                // Remembers that there is no script, so later calls do not read the environment
                // again.
                s.loaded = true;
                s.ended = true;
                return false;
            }
            LoadLocked(s, env);
        }
        if (s.failed) {
            // After a failure nothing waits for a person: every dialog ends at once.
            EndModal(modal, IDABORT);
            return true;
        }
        if (s.ended)
            return false;
        if (s.fromStdin) {
            if (s.lastShown != modal) {
                s.lastShown = modal;
                std::fprintf(stderr, "%s", Describe(modal).c_str());
            }
            std::fprintf(stderr, "> ");
            std::fflush(stderr);
            if (!std::getline(std::cin, step)) {
                // End of input: the remaining dialogs are cancelled.
                s.fromStdin = false;
                s.failed = true;
                std::fprintf(stderr, "\nui script: end of input\n");
                EndModal(modal, IDCANCEL);
                return true;
            }
        } else {
            if (s.steps.empty()) {
                s.ended = true;
                return false;
            }
            step = s.steps.front();
            // Removed before it runs, so a modal loop opened by this step goes on with the
            // following one.
            s.steps.pop_front();
        }
        ++s.stepNumber;
    }
    // Runs without the lock: a click may open another dialog whose modal loop calls this function
    // again on the same thread, and std::mutex cannot be locked twice by one thread.
    std::string error = RunStep(modal, step);
    if (!error.empty()) {
        Script& t = TheScript();
        int number;
        bool interactive;
        {
            std::lock_guard<std::mutex> guard(t.lock);
            number = t.stepNumber;
            interactive = t.fromStdin;
            // At the prompt a bad step is only reported and the next one can be typed; in a
            // prepared script it stops the run.
            if (!interactive)
                t.failed = true;
        }
        std::fprintf(stderr, "ui script: step %d (%s): %s\n", number, step.c_str(), error.c_str());
        if (!interactive)
            EndModal(modal, IDABORT);
    }
    return true;
}

} // namespace mfc::automation
