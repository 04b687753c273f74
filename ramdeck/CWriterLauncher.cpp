#include "CWriterLauncher.h"

#include "utilex/CRegManager.h"
#include "utilex/MTVFile.h"
#include "win32/windows.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// The one launcher of the library, made when the library is loaded.
CWriterLauncher g_launcher;

// The text up to the first carriage return after skipping leading ones, then the same for line feeds.
std::string ReduceLineBreaks(const char* text) {
    const char* p = text;
    while (*p == '\r')
        ++p;
    std::string part(p, std::strcspn(p, "\r"));
    size_t start = part.find_first_not_of('\n');
    if (start == std::string::npos)
        return std::string();
    part.erase(0, start);
    return part.substr(0, part.find('\n'));
}

// Copies at most `limit` bytes of whole characters (active code page) of `text` into `out`.
void CopyWholeCharacters(char* out, size_t limit, const char* text) {
    const char* p = text;
    while (*p) {
        const char* next = CharNextA(p);
        if (next <= p)
            next = p + 1;
        if (size_t(next - text) > limit)
            break;
        p = next;
    }
    std::memcpy(out, text, size_t(p - text));
}

} // namespace

CWriterLauncher::CWriterLauncher() = default;
CWriterLauncher::~CWriterLauncher() = default;

CWriterLauncher& CWriterLauncher::Shared() {
    return g_launcher;
}

BOOL CWriterLauncher::FindWriterProgram() {
    try {
        return FindWriterProgramOrThrow();
    } catch (...) {
        return FALSE;
    }
}

BOOL CWriterLauncher::FindWriterProgramOrThrow() {
    char folder[MAX_PATH] = {};
    char exe[MAX_PATH] = {};
    if (!CRegManager::ReadRegQueryValueSZ(WRITER_SETTINGS_KEY, WRITER_PATH_VALUE, folder, sizeof(folder)) ||
        !CRegManager::ReadRegQueryValueSZ(WRITER_SETTINGS_KEY, WRITER_EXE_VALUE, exe, sizeof(exe)))
        return FALSE;
    CString name(exe);
    if (*PathFindExtensionA(exe) == '\0')
        name += ".exe";
    m_strProgram = CString(folder) + "\\" + name;
    return TRUE;
}

BOOL CWriterLauncher::AddContent(CContentsData* data) {
    try {
        m_Queue.push_back(data);
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

void CWriterLauncher::ClearContents() {
    m_Queue.clear();
}

BOOL CWriterLauncher::WriteAndLaunch() {
    try {
        return WriteAndLaunchOrThrow();
    } catch (...) {
        return FALSE;
    }
}

BOOL CWriterLauncher::WriteAndLaunchOrThrow() {
    if (!FindWriterProgram())
        return FALSE;
    char folder[MAX_PATH] = {};
    CRegManager manager;
    if (!manager.ReadString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE, folder, sizeof(folder)))
        return FALSE;
    // A double quote cannot be part of a Windows path; here it would end the quoted script argument
    // and hand the rest of the folder text to the program as arguments of its own.
    if (std::strchr(folder, '"'))
        return FALSE;
    std::string script = std::string(folder) + "\\" + WRITER_SCRIPT_NAME;
    if (script.size() >= MAX_PATH)
        return FALSE;
    DeleteFileA(script.c_str());

    // Without a complete script the program would be started on a missing or cut file: nothing runs.
    if (!BuildScript(m_Queue, script.c_str())) {
        DeleteFileA(script.c_str());
        return FALSE;
    }

    char parameters[MAX_PATH + 32];
    std::snprintf(parameters, sizeof(parameters), " -lmc /S \"%s\"", script.c_str());
    SHELLEXECUTEINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI; // 0x440
    info.hwnd = nullptr;                                        // the desktop: no owner window here
    info.lpVerb = "open";
    info.lpFile = m_strProgram;
    info.lpParameters = parameters;
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    BOOL started = ShellExecuteExA(&info);
    DWORD exitCode = 1;
    if (info.hProcess) {
        WaitForSingleObject(info.hProcess, INFINITE);
        if (!GetExitCodeProcess(info.hProcess, &exitCode))
            exitCode = 1;
        CloseHandle(info.hProcess);
    }
    DeleteFileA(script.c_str());
    // A program that could not be started, or that reports a failed write, is a failed write.
    return started && exitCode == 0 ? TRUE : FALSE;
}

BOOL CWriterLauncher::BuildScript(const std::list<CContentsData*>& queue, const char* scriptPath) {
    std::list<ScriptEntry*> entries;
    BOOL ok = TRUE;
    for (CContentsData* data : queue) {
        if (!data)
            continue;
        ScriptEntry* entry = new (std::nothrow) ScriptEntry;
        if (!entry) {
            ok = FALSE;
            break;
        }
        std::memset(entry, 0, sizeof(*entry));
        DataFormatType type = data->GetDataFormatType();
        const char* path = nullptr;
        if (type == 2 || type == 9 || type == 10 || type == 36) {
            const char* title = data->GetString();
            while (*title == '\r')
                ++title;
            while (*title == '\n')
                ++title;
            if (!*title)
                title = data->GetFileName();
            CopyWholeCharacters(entry->title, sizeof(entry->title), title);
            path = data->GetFilePath();
        } else if (type == 6 || type == 35 || type == 41) {
            GetMTVFile(data->GetFilePath(), entry->path, nullptr, nullptr, nullptr);
        } else {
            delete entry;
            continue;
        }
        if (path) {
            // A cut path would name another file; such a content cannot be written.
            if (std::strlen(path) >= sizeof(entry->path)) {
                delete entry;
                ok = FALSE;
                break;
            }
            std::memcpy(entry->path, path, std::strlen(path));
        }
        try {
            entries.push_back(entry);
        } catch (...) {
            delete entry;
            ok = FALSE;
            break;
        }
    }
    if (ok)
        ok = SaveScript(scriptPath, entries);
    for (ScriptEntry* entry : entries)
        delete entry;
    return ok;
}

BOOL CWriterLauncher::SaveScript(const char* scriptPath, const std::list<ScriptEntry*>& entries) {
    std::string text;
    try {
        // Lines end with "\n" here and become CR LF below, as a file written in text mode.
        char line[512];
        text += "[DVDSCRIPT]\n[BEGIN]\n";
        std::snprintf(line, sizeof(line), "%s=%d\n", "NumOfFilePaths", int(entries.size()));
        text += line;
        int n = 0;
        for (const ScriptEntry* entry : entries) {
            char path[sizeof(entry->path)] = {};
            char title[sizeof(entry->title) + 1] = {};
            std::memcpy(path, entry->path, sizeof(path) - 1);
            std::memcpy(title, entry->title, sizeof(entry->title));
            std::string p = ReduceLineBreaks(path);
            std::string t = ReduceLineBreaks(title);
            std::snprintf(line, sizeof(line), "%s%03d=%s,%s\n", "FilePath", ++n, p.c_str(), t.c_str());
            text += line;
        }
        text += "[END]\n";
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        text.swap(crlf);
    } catch (...) {
        return FALSE;
    }
    HANDLE file =
        CreateFileA(scriptPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
    if (!CloseHandle(file))
        ok = FALSE;
    return ok;
}
