// Starting programs: ShellExecuteExA ("open") and CreateProcessA, process handles and exit codes.
//
// No shell is ever involved. The program path is an ANSI Windows path (see paths.h), the argument
// string is converted from the active code page to UTF-8 and split into arguments by the Windows
// command-line rules (SplitCommandLine below), and the program is started with posix_spawn with
// argv[0] = its POSIX path. The child inherits the environment, no handles of ours (descriptors are
// close-on-exec) and default signal handling.
//
// A process handle is signalled when the process has ended; a helper thread per process reaps it, so
// nothing else in the process may reap children with waitpid(-1) or ignore SIGCHLD. A process ended
// by a signal reports the exit code 128 + the signal number.
#pragma once

#include "win32/handle.h"
#include "win32/registry.h"

#include <string>
#include <string_view>
#include <vector>

typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;

#define SEE_MASK_DEFAULT 0x00000000u
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
#define SEE_MASK_NOASYNC 0x00000100u

// ShellExecute results in hInstApp (above 32 means success).
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

#ifndef SW_HIDE
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#endif

#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

struct SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
};
typedef SHELLEXECUTEINFOA* LPSHELLEXECUTEINFOA;

// Verb null or "open" (any case) starts lpFile with lpParameters, in lpDirectory when given (else
// the current directory). nShow is accepted (programs here have no window to show). With
// SEE_MASK_NOCLOSEPROCESS hProcess receives the process handle (close it with CloseHandle), else null.
// Failures return FALSE with the last error set and hInstApp holding an SE_ERR_* code: a missing
// program or folder (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND), another verb or a file that is not
// a program (ERROR_NO_ASSOCIATION). A missing program named "*.exe" is also looked for without the
// extension; a bare name with no folder is looked for in the current directory, then on PATH.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info);

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

#define CREATE_NO_WINDOW 0x08000000u
#define DETACHED_PROCESS 0x00000008u

// The program is applicationName, or else the first word of commandLine (quoted or up to the first
// space). The arguments are the rest of commandLine (after the first word), split as above. Startup
// information and creation flags are accepted and ignored; a separate environment block is not
// supported (ERROR_INVALID_PARAMETER), the child inherits this process's environment. hThread is a
// handle signalled with the process (there is no separate main thread object); dwThreadId is the
// process id.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs, then its exit code.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
// Kills the process (SIGKILL); its exit code becomes exitCode.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

namespace win32 {

// Splits an argument string as the Windows C run time does for argv[1...]: arguments are separated
// by spaces and tabs; double quotes group (and may sit inside an argument); 2n backslashes before a
// quote give n backslashes and the quote groups, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal; inside quotes "" gives a literal quote and ends the quoted part; an
// unclosed quote runs to the end. Works on UTF-8 (or any ASCII-compatible encoding without ASCII
// bytes inside multi-byte characters): convert code page 932 text before splitting, since its
// second bytes may be backslashes.
std::vector<std::string> SplitCommandLine(std::string_view arguments);

// The first word of a command line by the rules for the program name: a quoted part runs to the next
// quote (no escapes), otherwise the word runs to the first space or tab. *rest gets what follows.
std::string SplitProgramName(std::string_view commandLine, std::string_view* rest);

} // namespace win32
