// Automation of the framework's windows, for tests and outside programs, on every backend: list the
// open dialogs and message boxes, find a control, read its text and state, and act as a user would
// (type a text, select an item, click a button, close a window). Reads work from any thread; actions
// are carried out on the window's own thread (through its message queue) while its modal loop runs.
//
// The environment variable VIDMORPH_UI_SCRIPT drives a program's dialogs from the command line: a
// script of steps, separated by ';' or new lines, that the modal loops run one after the other
// whenever their queue is empty. Each step acts on the innermost open dialog or message box of the
// thread. "@path" reads the script from a file, "-" reads one step at a time from standard input
// (and shows each new window on standard error first). Steps (texts UTF-8, in double quotes when they
// hold spaces or ';'):
//   window "<caption>"     the dialog's caption must be this
//   expect <id> "<text>"   control <id> must show this text
//   text <id> "<text>"     type a text into edit control <id>
//   select <id> <index>    select an item of list or combo box <id>
//   click <id>             click button <id> (1 is OK, 2 Cancel)
//   close                  close the dialog (as its close box)
//   dump                   write the dialog and its controls to standard error
// A step that fails is reported on standard error; the dialog then ends with IDABORT and every later
// modal loop ends at once with IDABORT, so an unattended run never waits for a person.
#pragma once

#include "mfc/winobject.h"

#include <optional>
#include <string>
#include <vector>

namespace mfc::automation {

// Open framework dialogs and message boxes, oldest first.
std::vector<WindowState> ListWindows();
// The innermost open modal window of a thread (0: any thread), or null.
HWND CurrentModalWindow(DWORD threadId = 0);
// Waits up to `milliseconds` for a modal window whose caption is `caption` (any when empty).
HWND WaitForModalWindow(const std::string& caption, DWORD milliseconds);
HWND FindControl(HWND dialog, int id);
std::optional<WindowState> GetState(HWND hwnd);
std::string GetText(HWND hwnd);

// Actions; false when the window is missing, of the wrong kind, disabled or hidden.
bool SetText(HWND control, const std::string& text);
bool SelectItem(HWND control, int index);
bool Click(HWND button);
bool Close(HWND dialog);
// Closes a message box with one of its buttons (IDOK when 0).
bool CloseMessageBox(HWND box, int button = 0);

// A readable description of a window and its controls (UTF-8).
std::string Describe(HWND hwnd);

// The script hook of the modal loops: runs the next step against `modal`; false when there is no
// script or it has ended.
bool RunScriptStep(HWND modal);
// True when a script step failed.
bool ScriptFailed();
// Replaces the script (as if VIDMORPH_UI_SCRIPT held it), for programs and tests.
void SetScript(const std::string& script);

} // namespace mfc::automation
