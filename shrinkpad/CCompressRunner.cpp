/*
 * Reads compression profiles from subkeys of one registry root and runs a conversion while the
 * calling thread keeps dispatching its messages. The profile side filters by processor count and
 * version, then resolves a NAME and FORMAT pair to a key path whose AUDIO and VIDEO subkeys fill
 * the engine's parameter records. For a conversion, SetConvertTarget and SetUserData come first;
 * RunConversion then builds the input records, creates the engine and waits on an event.
 * ConvertStatusProc stores each reported status in state shared by all runners and ends that event
 * on success or failure, which releases the waiting loop.
 */
#include "CCompressRunner.h"

#include "ProfileRegistry.h"
#include "mfc/backend.h"
#include "sysprobe/Sysprobe.h"
#include "utilex/CRegManager.h"
#include "win32/registry.h"
#include "win32/system.h"

#include "win32/message.h"
#include "win32/files.h"
#include "win32/sync.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

const char* LevelSubkey(int levelType) {
    switch (levelType) {
    case LEVEL_HIGH:
        return "HIGH";
    case LEVEL_NORMAL:
        return "NORMAL";
    case LEVEL_LOW:
        return "LOW";
    default:
        return "";
    }
}

// One part of a version text: 9999 for "*", else its leading decimal number (no digits: 0), held
// at 65535 so that a long number never wraps into a small one.
WORD VersionPart(const char* text) {
    if (std::strcmp(text, "*") == 0)
        return 9999;
    unsigned long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        // Checking after each digit stops before the sum can overflow: "70000" reaches 70000 at
        // its fifth digit and returns 65535, where a plain cast to WORD would give 4464.
        value = value * 10 + unsigned(*p - '0');
        if (value > 0xFFFF)
            return 0xFFFF;
    }
    return static_cast<WORD>(value);
}

// Walks the subkeys of the open profile root until the enumeration fails.
template <typename Visit> void ForEachProfileKey(HKEY root, Visit visit) {
    for (DWORD index = 0;; ++index) {
        char subkey[256];
        // The call takes the buffer size in this variable and returns the name's length in it, so
        // it must be set again on each turn; otherwise a short name would shrink the room for the
        // next one.
        DWORD length = sizeof(subkey);
        if (RegEnumKeyExA(root, index, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The visitor returns true to go on and false to stop the walk early.
        if (!visit(subkey))
            break;
    }
}

} // namespace

CCompressRunner::CCompressRunner() {
    SYSPROBE_WMFVERSION v{};
    Sysprobe_GetWMFVersion(&v);
    m_wWMFVersion[0] = v.wMajor;
    m_wWMFVersion[1] = v.wMinor;
    m_wWMFVersion[2] = v.wBuild;
    m_wWMFVersion[3] = v.wRevision;
}

// RunConversion deletes its engine before it returns, so the pointer is normally null here and the
// delete does nothing. The contents list and the output record belong to the caller and are not
// freed.
CCompressRunner::~CCompressRunner() {
    delete m_pEngine;
}

void CCompressRunner::SetInstalledVersion(WORD major, WORD minor, WORD build, WORD revision) {
    m_wWMFVersion[0] = major;
    m_wWMFVersion[1] = minor;
    m_wWMFVersion[2] = build;
    m_wWMFVersion[3] = revision;
}

// Both lists are emptied before the root is opened, so a failed open leaves them empty rather than
// holding an earlier result. A null list returns 0 with nothing touched.
int CCompressRunner::EnumProfiles(CStringList* formats, CStringList* names) {
    if (!formats || !names)
        return 0;
    CRegManager reg;
    formats->RemoveAll();
    names->RemoveAll();
    std::string rootPath = shrinkpad::ProfileRootPath();
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, rootPath.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
        return 0;
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    try {
        ForEachProfileKey(root, [&](const char* subkey) {
            std::string key = rootPath + "\\" + subkey;
            DWORD multiCpu = 0;
            if (!shrinkpad::ReadProfileNumber(key.c_str(), "MULTICPU", &multiCpu))
                multiCpu = 0;
            // A missing MULTICPU value counts as 0. With four processors a profile with 0 is
            // skipped and one with 1 goes on to the version check; with one processor both go on.
            if (multiCpu == 0 && info.dwNumberOfProcessors > 1)
                return true;
            char version[128] = {};
            if (!shrinkpad::ReadProfileString(key.c_str(), "WMFVERSION", version, sizeof(version)))
                version[0] = '\0';
            if (!CheckWMFVersion(version))
                return true;
            char format[128] = {};
            char name[128] = {};
            // A profile lacking either text is skipped whole, which keeps the two lists parallel.
            if (shrinkpad::ReadProfileString(key.c_str(), "FORMAT", format, sizeof(format)) &&
                shrinkpad::ReadProfileString(key.c_str(), "NAME", name, sizeof(name))) {
                // The name goes in first and the returned count comes from the formats list, so if
                // the second AddTail throws, the count still covers complete pairs only.
                names->AddTail(name);
                formats->AddTail(format);
            }
            return true;
        });
    } catch (...) {
        // Out of memory: the profiles listed so far stay.
    }
    RegCloseKey(root);
    return formats->GetCount();
}

BOOL CCompressRunner::CheckWMFVersion(char* version) {
    if (!version || version[0] == '\0')
        return TRUE;
    // Split at the last three dots; parts missing from a shorter text count as "*".
    const char* parts[4] = {"*", "*", "*", "*"};
    int found = 3;
    // The scan runs from the end and overwrites each dot with a NUL, so the parts point into the
    // caller's buffer and need no copies. It stops after three dots, and whatever is left in front
    // becomes the first part.
    for (char* p = version + std::strlen(version); p > version && found > 0;) {
        --p;
        if (*p == '.') {
            *p = '\0';
            parts[found--] = p + 1;
        }
    }
    parts[found] = version;
    for (int i = 0; i < 4; ++i) {
        WORD required = VersionPart(parts[i]);
        if (required != m_wWMFVersion[i])
            return required > m_wWMFVersion[i] ? TRUE : FALSE;
    }
    return TRUE;
}

// The first match in enumeration order wins. Without a match keyPath keeps its old content, so
// callers must go by the return value.
BOOL CCompressRunner::FindProfileKey(const char* name, const char* format, int levelType, char* keyPath) {
    if (!name || !format || !keyPath)
        return FALSE;
    CRegManager reg;
    std::string rootPath = shrinkpad::ProfileRootPath();
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, rootPath.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
        return FALSE;
    BOOL found = FALSE;
    try {
        ForEachProfileKey(root, [&](const char* subkey) {
            std::string key = rootPath + "\\" + subkey;
            char profileName[128] = {};
            char profileFormat[128] = {};
            if (!shrinkpad::ReadProfileString(key.c_str(), "NAME", profileName, sizeof(profileName)) ||
                !shrinkpad::ReadProfileString(key.c_str(), "FORMAT", profileFormat, sizeof(profileFormat)) ||
                std::strcmp(profileName, name) != 0 || std::strcmp(profileFormat, format) != 0)
                return true;
            int n =
                std::snprintf(keyPath, 256, "%s\\%s\\%s", rootPath.c_str(), subkey, LevelSubkey(levelType));
            // snprintf returns the length the full path would need, so 255 is the longest that
            // fits with its NUL; 256 or more means the path was cut. A cut path would name another
            // key, so it is emptied and reported as not found.
            found = n > 0 && n < 256;
            if (!found)
                keyPath[0] = '\0';
            return false;
        });
    } catch (...) {
        found = FALSE;
    }
    RegCloseKey(root);
    return found;
}

// Takes two steps: a value of the profile root names a subkey, and NAME is read from that subkey.
// For type 33, if SD-VIDEO holds "P3", the result is the NAME under root\P3. Types without a case
// fail before the registry is read.
BOOL CCompressRunner::GetDefaultProfileName(int dataFormatType, char* name) {
    if (!name)
        return FALSE;
    const char* valueName = nullptr;
    switch (dataFormatType) {
    case 1:
    case 2:
        valueName = "AVI";
        break;
    case 20:
    case 21:
    case 33:
        valueName = "SD-VIDEO";
        break;
    case 34:
        valueName = "WMV";
        break;
    default:
        return FALSE;
    }
    CRegManager reg;
    std::string rootPath = shrinkpad::ProfileRootPath();
    char subkey[128] = {};
    if (!shrinkpad::ReadProfileString(rootPath.c_str(), valueName, subkey, sizeof(subkey)))
        return FALSE;
    std::string key = rootPath + "\\" + subkey;
    return shrinkpad::ReadProfileString(key.c_str(), "NAME", name, 128) ? TRUE : FALSE;
}

BOOL CCompressRunner::LoadAudioParam(const char* levelKey, _VIDMORPH_AUDIO_PARAMS* audio) {
    if (!levelKey || !audio)
        return FALSE;
    std::string key = std::string(levelKey) + "\\AUDIO";
    // Pairs each registry value with the field it fills. The table order is the reading order, so
    // if SAMPLERATE is missing, the four fields before it are already overwritten.
    struct Field {
        const char* value;
        uint32_t* field;
    } fields[] = {{"CODEC", &audio->codec},           {"BITRATE", &audio->bitrate},
                  {"BITNUM", &audio->bitsPerSample},  {"CHANNEL", &audio->channels},
                  {"SAMPLERATE", &audio->sampleRate}, {"OPTION", &audio->inputNumber}};
    for (const Field& f : fields) {
        DWORD v = 0;
        if (!shrinkpad::ReadProfileNumber(key.c_str(), f.value, &v))
            return FALSE;
        *f.field = v;
    }
    return TRUE;
}

BOOL CCompressRunner::LoadVideoParam(const char* levelKey, _VIDMORPH_VIDEO_PARAMS* video) {
    if (!levelKey || !video)
        return FALSE;
    std::string key = std::string(levelKey) + "\\VIDEO";
    char codec[100] = {};
    if (!shrinkpad::ReadProfileString(key.c_str(), "CODEC", codec, sizeof(codec)))
        return FALSE;
    // Packs four characters into one number, the first in the lowest byte: "WMV3" becomes
    // 0x33564D57. The uint8_t casts keep characters above 127 from spreading sign bits into the
    // other bytes. A text of another length gives codec 0, and loading goes on.
    video->codec = std::strlen(codec) == 4
                       ? uint32_t(uint8_t(codec[0])) | uint32_t(uint8_t(codec[1])) << 8 |
                             uint32_t(uint8_t(codec[2])) << 16 | uint32_t(uint8_t(codec[3])) << 24
                       : 0;
    struct Field {
        const char* value;
        uint32_t* field;
    } fields[] = {{"BITRATE", &video->bitrate},   {"FPS", &video->fps},
                  {"HEIGHT", &video->height},     {"WIDTH", &video->width},
                  {"QUALITY", &video->quality},   {"SECPERKEY", &video->secPerKey},
                  {"OPTION", &video->inputNumber}};
    for (const Field& f : fields) {
        DWORD v = 0;
        if (!shrinkpad::ReadProfileNumber(key.c_str(), f.value, &v))
            return FALSE;
        *f.field = v;
    }
    return TRUE;
}

BOOL CCompressRunner::GetExtension(const char* name, const char* format, char* extension) {
    if (!extension)
        return FALSE;
    extension[0] = '\0';
    char key[256] = {};
    // -1 matches no level type, because EXTENSION is read from the profile's own key and not from
    // a level below it.
    if (!FindProfileKey(name, format, -1, key))
        return FALSE;
    // Larger than the caller's 4-byte buffer, so that a text longer than three characters can be
    // seen and refused before anything is copied.
    char text[10] = {};
    if (!shrinkpad::ReadProfileString(key, "EXTENSION", text, sizeof(text)) || std::strlen(text) > 3)
        return FALSE;
    std::memcpy(extension, text, std::strlen(text) + 1);
    return TRUE;
}

// ---- Running a conversion ----

namespace {

// State shared by every runner of the library: one conversion at a time.
struct RunState {
    // Written by the status function, possibly on an engine thread, and read by RunConversion
    // without the lock, hence atomic.
    std::atomic<int> result{0};
    // Guards the marker handle against the status function: the engine's threads end the marker,
    // the dialog's thread creates, waits on and closes it.
    std::mutex lock;
    HANDLE marker = nullptr;
    std::atomic<bool> ended{true};
};

RunState& Shared() {
    static RunState* state = new RunState; // engine threads may report until the process ends
    return *state;
}

// Ends the running marker: the waiting loop sees the event within one slice and IsConverting the flag.
void EndMarker() {
    RunState& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    // The exchange lets only the first ending signal the event, so a cancel followed by a late
    // report from the engine sets it once.
    if (s.marker && !s.ended.exchange(true))
        SetEvent(s.marker);
}

// May be called repeatedly: RunConversion calls it after a failed start and again at its end, when
// the handle is already null.
void CloseMarker() {
    RunState& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    s.ended = true;
    if (s.marker) {
        CloseHandle(s.marker);
        s.marker = nullptr;
    }
}

void DispatchPendingMessages() {
    MSG msg;
    while (win32::HasPendingMessages() && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The program is ending: keep the request for the outer loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            // Leaving the loop is essential: the quit just posted again would be fetched by the
            // next PeekMessageA, and the loop would never end.
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

} // namespace

void ConvertStatusProc(_CNV_StatusInfo* info, void* user) {
    if (!info || !user)
        return;
    HWND window = static_cast<HWND>(user);
    // Stored before EndMarker wakes the waiting loop, so RunConversion finds the final status when
    // it reads the result.
    Shared().result.store(info->status);
    DispatchPendingMessages();
    switch (info->status) {
    case CNV_STATUS_PROGRESS:
        // Posted rather than sent, so the reporting thread does not wait for the dialog to handle
        // the message.
        PostMessageA(window, WM_CONVERT_PROGRESS, static_cast<WPARAM>(info->value), 0);
        break;
    case CNV_STATUS_FINISHED:
        PostMessageA(window, WM_CONVERT_PROGRESS, 100, 0);
        EndMarker();
        break;
    case CNV_STATUS_FAILED:
        PostMessageA(window, WM_CONVERT_ERROR, 0, 0);
        EndMarker();
        break;
    default:
        break;
    }
}

// Keeps the pointers only; the list, its contents and the output record must stay alive until
// RunConversion returns.
void CCompressRunner::SetConvertTarget(std::list<CContentsData*>* contents, _CNV_OutputFile* output) {
    if (!contents || !output)
        return;
    m_pContents = contents;
    m_pOutput = output;
}

_CNV_InputFile* CCompressRunner::MakeInputFileList(unsigned long* count) {
    if (count)
        *count = 0;
    if (!count || !m_pContents || m_pContents->empty())
        return nullptr;
    auto* inputs = new (std::nothrow) _CNV_InputFile[m_pContents->size()];
    if (!inputs)
        return nullptr;
    unsigned long n = 0;
    for (CContentsData* content : *m_pContents) {
        _CNV_InputFile& in = inputs[n];
        std::memset(&in, 0, sizeof(in));
        const CString& path = content ? content->GetFilePath() : CString();
        // A path cut to fit would name another file: such a list is no list.
        if (!content || path.GetLength() >= int(sizeof(in.filePath))) {
            delete[] inputs;
            return nullptr;
        }
        std::memcpy(in.filePath, path.Str().c_str(), size_t(path.GetLength()) + 1);
        in.startTime = 0;
        in.endTime = 0;
        in.reserved = 0;
        in.audioChannelMode = CNV_CHANNEL_BOTH_ALT;
        ++n;
    }
    *count = n;
    return inputs;
}

BOOL CCompressRunner::IsConverting() {
    RunState& s = Shared();
    // Handle and flag are read under one lock, so they belong to the same marker. The mutex is not
    // recursive: code already holding it must not call this method.
    std::lock_guard<std::mutex> guard(s.lock);
    return s.marker && !s.ended ? TRUE : FALSE;
}

// Meant for the thread inside RunConversion, typically from a message dispatched by its waiting
// loop, because m_nCancelled and m_pEngine are not locked. A late engine report may still
// overwrite the stored result; m_nCancelled lets RunConversion restore the cancelled one.
BOOL CCompressRunner::StopConversion() {
    if (!IsConverting() || !m_pEngine)
        return FALSE;
    m_pEngine->Stop();
    Shared().result.store(CONVERT_RESULT_CANCELLED);
    m_nCancelled = 1;
    EndMarker();
    return TRUE;
}

int CCompressRunner::RunConversion() {
    RunState& s = Shared();
    s.result.store(CONVERT_RESULT_NONE);
    m_bRefused = FALSE;
    unsigned long count = 0;
    _CNV_InputFile* inputs = MakeInputFileList(&count);
    bool started = false;
    if (!inputs || !m_pOutput || count < 1) {
        s.result.store(-1);
    } else {
        m_nCancelled = 0;
        if (!m_pEngine)
            m_pEngine = new (std::nothrow) CVidmorph;
        if (!m_pEngine) {
            s.result.store(-1);
        } else {
            CRegManager reg;
            char base[256] = {};
            CRegManager::GetBaseKey(base);
            char key[300];
            // The base key is joined without a separator. A base of 255 characters plus these 15
            // and the NUL takes 271 bytes, within the 300.
            std::snprintf(key, sizeof(key), "%s%s", base, "SDProfileObject");
            int32_t code = m_pEngine->Create(inputs, *m_pOutput, key, count);
            if (code != 0) {
                s.result.store(code);
                // Separates an engine code from a status of the same value. No marker exists yet
                // on this path, and the output file is not deleted.
                m_bRefused = TRUE;
            } else {
                m_pEngine->SetCallback(ConvertStatusProc, m_hUserWnd);
                {
                    // The marker must exist before Start, since an engine thread may report its
                    // end at once and EndMarker does nothing without a marker. If the event cannot
                    // be created, IsConverting is false, Start is skipped and the result is -1.
                    std::lock_guard<std::mutex> guard(s.lock);
                    s.marker = CreateEventA(nullptr, FALSE, FALSE, MPEGCONVERTEVENT_NAME);
                    s.ended = s.marker == nullptr;
                }
                if (!IsConverting() || m_pEngine->Start() != 0) {
                    s.result.store(-1);
                    CloseMarker();
                } else {
                    started = true;
                }
                HANDLE marker = nullptr;
                {
                    std::lock_guard<std::mutex> guard(s.lock);
                    // The handle is copied so that the wait runs without the lock; holding it
                    // would block EndMarker, the very call that ends the wait.
                    marker = s.marker;
                }
                // Only this thread closes the marker, so the handle stays valid while it waits.
                while (started && IsConverting()) {
                    if (WaitForSingleObject(marker, 50) == WAIT_OBJECT_0)
                        break;
                    // The window system's input too (a real Cancel click, repaints), not only the queue.
                    mfc::ActiveBackend().WaitForInput(0);
                    // A handler run here may call StopConversion; no lock is held, and the loop
                    // condition then sees the ended flag.
                    DispatchPendingMessages();
                }
                // Also runs when Start failed, because Create had succeeded. The result is settled
                // afterwards.
                m_pEngine->Delete();
                // A cancel stands even when the engine reported its end meanwhile.
                if (m_nCancelled)
                    s.result.store(CONVERT_RESULT_CANCELLED);
                // Whatever did not finish leaves no file behind.
                if (s.result.load() != CNV_STATUS_FINISHED)
                    DeleteFileA(m_pOutput->filePath);
            }
        }
    }
    delete m_pEngine;
    m_pEngine = nullptr;
    CloseMarker();
    // Freed only after the engine is gone, so the records outlive any use the engine makes of
    // them.
    delete[] inputs;
    return s.result.load();
}
