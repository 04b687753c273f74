#include "win32/process.h"

#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/sync.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace win32 {
namespace {

class ProcessObject : public WaitableObject {
public:
    explicit ProcessObject(pid_t pid) : WaitableObject(ObjectKind::Process), m_pid(pid) {}

    bool IsSignalled() const override { return m_ended; }
    pid_t Pid() const { return m_pid; }

    DWORD ExitCode() {
        LockWaits();
        DWORD code = m_ended ? m_exitCode : STILL_ACTIVE;
        UnlockWaits();
        return code;
    }

    bool Kill(DWORD exitCode) {
        // The child is reaped only after it is marked ended (under this lock), so while it is not
        // marked its pid cannot have been reused.
        bool ok = true;
        Update([&] {
            if (m_ended)
                return;
            m_forced = true;
            m_forcedCode = exitCode;
            ok = kill(m_pid, SIGKILL) == 0;
        });
        return ok;
    }

    // Waits for the child on a thread of its own, which holds a reference until then.
    bool StartReaper() {
        AddRef();
        try {
            std::thread([this] {
                siginfo_t info{};
                int r;
                do {
                    r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
                } while (r != 0 && errno == EINTR);
                DWORD code = 255;
                if (r == 0 && info.si_code == CLD_EXITED)
                    code = static_cast<DWORD>(info.si_status);
                else if (r == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
                    code = 128u + static_cast<DWORD>(info.si_status);
                Update([&] {
                    m_exitCode = m_forced ? m_forcedCode : code;
                    m_ended = true;
                });
                while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                Release();
            }).detach();
        } catch (...) {
            Release();
            return false;
        }
        return true;
    }

private:
    pid_t m_pid;
    // Guarded by the wait lock:
    bool m_ended = false;
    bool m_forced = false;
    DWORD m_exitCode = STILL_ACTIVE;
    DWORD m_forcedCode = 0;
};

ProcessObject* ReferenceProcess(HANDLE handle) {
    return static_cast<ProcessObject*>(ReferenceHandle(handle, ObjectKind::Process));
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

bool EndsWithExe(const std::string& s) {
    return s.size() > 4 && strcasecmp(s.c_str() + s.size() - 4, ".exe") == 0;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct Failure {
    DWORD error;
    int seErr;
};

// Finds the program behind an ANSI Windows name: a path (relative ones against the current
// directory), or a bare name looked for in the current directory and then on PATH.
std::optional<std::string> ResolveProgram(const std::string& ansiFile, Failure* failure) {
    *failure = {ERROR_FILE_NOT_FOUND, SE_ERR_FNF};
    std::vector<std::string> candidates;
    if (std::optional<std::string> p = WindowsToPosixPath(ansiFile.c_str()))
        candidates.push_back(*p);
    if (EndsWithExe(ansiFile)) {
        std::string bare = ansiFile.substr(0, ansiFile.size() - 4);
        if (std::optional<std::string> p = WindowsToPosixPath(bare.c_str()))
            candidates.push_back(*p);
    }
    bool bareName = ansiFile.find_first_of("\\/:") == std::string::npos;
    if (bareName) {
        std::string utf8 = AnsiToUtf8(ansiFile);
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos)
                end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            if (!dir.empty()) {
                candidates.push_back(dir + "/" + utf8);
                if (EndsWithExe(utf8))
                    candidates.push_back(dir + "/" + utf8.substr(0, utf8.size() - 4));
            }
            start = end + 1;
        }
    }
    for (const std::string& c : candidates) {
        if (IsFile(c)) {
            if (access(c.c_str(), X_OK) != 0) {
                *failure = {ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC}; // a document: no program to open it
                return std::nullopt;
            }
            return c;
        }
        if (Exists(c)) {
            *failure = {ERROR_ACCESS_DENIED, SE_ERR_ACCESSDENIED}; // a folder
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Starts the program; the new process object (one reference) or null with the last error set.
ProcessObject* Spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::string& directory) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetLastError(rc == ENOENT    ? ERROR_FILE_NOT_FOUND
                     : rc == ENOEXEC ? ERROR_BAD_FORMAT
                     : rc == ENOMEM  ? ERROR_NOT_ENOUGH_MEMORY
                                     : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    ProcessObject* p = new (std::nothrow) ProcessObject(pid);
    if (!p || !p->StartReaper()) {
        // Cannot watch it: still reap it, so no zombie stays behind.
        if (p)
            p->Release();
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return p;
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = s.size();
    for (;;) {
        while (i < n && IsSpace(s[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = s[i];
            if (!quoted && IsSpace(c))
                break;
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && s[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && s[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the quote to the next round, where it groups.
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    quoted = false;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string SplitProgramName(std::string_view s, std::string_view* rest) {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i]))
        ++i;
    std::string name;
    if (i < s.size() && s[i] == '"') {
        size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos)
            close = s.size();
        name = std::string(s.substr(i + 1, close - i - 1));
        i = close < s.size() ? close + 1 : close;
    } else {
        size_t end = i;
        while (end < s.size() && !IsSpace(s[end]))
            ++end;
        name = std::string(s.substr(i, end - i));
        i = end;
    }
    if (rest)
        *rest = s.substr(i);
    return name;
}

} // namespace win32

using namespace win32;

BOOL ShellExecuteExA(SHELLEXECUTEINFOA* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    auto fail = [&](DWORD error, int seErr) {
        info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(seErr));
        SetLastError(error);
        return FALSE;
    };
    if (info->lpVerb && *info->lpVerb && strcasecmp(info->lpVerb, "open") != 0)
        return fail(ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
    if (!info->lpFile || !*info->lpFile)
        return fail(ERROR_FILE_NOT_FOUND, SE_ERR_FNF);

    std::string directory;
    if (info->lpDirectory && *info->lpDirectory) {
        std::optional<std::string> d = WindowsToPosixPath(info->lpDirectory);
        struct stat st;
        if (!d || stat(d->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(ERROR_PATH_NOT_FOUND, SE_ERR_PNF);
        directory = *d;
    }
    Failure failure{};
    std::optional<std::string> program = ResolveProgram(info->lpFile, &failure);
    if (!program)
        return fail(failure.error, failure.seErr);

    // Convert first, then split: code page 932 second bytes can be backslashes.
    std::vector<std::string> args =
        SplitCommandLine(AnsiToUtf8(info->lpParameters ? info->lpParameters : ""));
    ProcessObject* p = Spawn(*program, args, directory);
    if (!p) {
        DWORD error = GetLastError();
        return fail(error, error == ERROR_NOT_ENOUGH_MEMORY ? SE_ERR_OOM : SE_ERR_ACCESSDENIED);
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
        info->hProcess = MakeHandle(p);
    else
        p->Release(); // runs on; its reaper keeps the object until it ends
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD, LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA,
                    LPPROCESS_INFORMATION processInformation) {
    if (!processInformation || environment) {
        SetLastError(ERROR_INVALID_PARAMETER); // a separate environment block is not supported
        return FALSE;
    }
    std::string line = commandLine ? AnsiToUtf8(commandLine) : std::string();
    std::string_view rest;
    std::string firstWord = SplitProgramName(line, &rest);
    std::string ansiProgram =
        applicationName && *applicationName ? std::string(applicationName) : Utf8ToAnsi(firstWord);
    if (ansiProgram.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::string directory;
    if (currentDirectory && *currentDirectory) {
        std::optional<std::string> d = WindowsToPosixPath(currentDirectory);
        if (!d) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        directory = *d;
    }
    Failure failure{};
    std::optional<std::string> program = ResolveProgram(ansiProgram, &failure);
    if (!program) {
        SetLastError(failure.error == ERROR_NO_ASSOCIATION ? DWORD(ERROR_BAD_FORMAT) : failure.error);
        return FALSE;
    }
    ProcessObject* p = Spawn(*program, SplitCommandLine(rest), directory);
    if (!p)
        return FALSE;
    p->AddRef();
    processInformation->hProcess = MakeHandle(p);
    processInformation->hThread = MakeHandle(p);
    processInformation->dwProcessId = static_cast<DWORD>(p->Pid());
    processInformation->dwThreadId = static_cast<DWORD>(p->Pid());
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    ProcessObject* p = ReferenceProcess(process);
    if (!p || !exitCode) {
        if (p)
            p->Release();
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = p->ExitCode();
    p->Release();
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    ProcessObject* p = ReferenceProcess(process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    DWORD pid = static_cast<DWORD>(p->Pid());
    p->Release();
    return pid;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    ProcessObject* p = ReferenceProcess(process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool ok = p->Kill(exitCode);
    p->Release();
    if (!ok)
        SetLastError(ERROR_ACCESS_DENIED);
    return ok ? TRUE : FALSE;
}
