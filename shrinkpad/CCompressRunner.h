// CCompressRunner: the compression dialog's reader of the compression profiles in the registry and
// the runner of its conversion: one CVidmorph conversion of the selected contents into one file,
// waited for on the dialog's thread while its messages are dispatched.
#pragma once

#include "Vidmorph.h"
#include "VidmorphTypes.h"
#include "contexa/CContentsData.h"
#include "mfc/CStringList.h"
#include "mfc/winuser.h"
#include "win32/types.h"

#include <list>

#define SHRINKPAD_API __attribute__((visibility("default")))

// Format kinds of a profile.
enum FORMATTYPE : int {
    FORMAT_MPEG1 = 0,
    FORMAT_SDVIDEO = 1,
    FORMAT_WMV = 2,
};

// Level types of the three quality levels (index 0, 1, 2).
enum {
    LEVEL_HIGH = 1,
    LEVEL_NORMAL = 4,
    LEVEL_LOW = 7,
};

// Messages the status function posts to the dialog window.
#define WM_CONVERT_PROGRESS (WM_APP + 11) // wParam: percent
#define WM_CONVERT_ERROR (WM_APP + 12)

// The name of the running marker, the event that exists while a conversion runs.
#define MPEGCONVERTEVENT_NAME "_MPEGCONVERTEVENT_NAME__"

// Result of RunConversion before any report arrived, and after a cancel.
#define CONVERT_RESULT_NONE 0xF000
#define CONVERT_RESULT_CANCELLED 256

// The status function given to CVidmorph::SetCallback; `user` is the dialog window.
SHRINKPAD_API void ConvertStatusProc(_CNV_StatusInfo* info, void* user);

class SHRINKPAD_API CCompressRunner {
public:
    // Queries the installed Windows Media Format version once.
    CCompressRunner();
    virtual ~CCompressRunner();
    CCompressRunner(const CCompressRunner&) = delete;
    CCompressRunner& operator=(const CCompressRunner&) = delete;

    // Lists the profiles offered on this machine: parallel lists of FORMAT and NAME, in
    // enumeration order. Returns the number listed (0 when the profile root cannot be opened).
    int EnumProfiles(CStringList* formats, CStringList* names);
    // Whether a profile with this WMFVERSION text ("a.b.c.d", parts may be "*") may be offered.
    // The text is used as scratch space.
    BOOL CheckWMFVersion(char* version);
    // The key path (at most 256 bytes with its NUL) of the profile with this NAME and FORMAT (both
    // compared exactly), followed by the level subkey of `levelType` (1, 4, 7; other: none).
    BOOL FindProfileKey(const char* name, const char* format, int levelType, char* keyPath);
    // NAME of the default profile for sources of this data format type (128-byte buffer).
    BOOL GetDefaultProfileName(int dataFormatType, char* name);
    // All six AUDIO, respectively eight VIDEO values of a level key; fields read before a missing
    // value keep their values.
    BOOL LoadAudioParam(const char* levelKey, _VIDMORPH_AUDIO_PARAMS* audio);
    BOOL LoadVideoParam(const char* levelKey, _VIDMORPH_VIDEO_PARAMS* video);
    // EXTENSION (at most three characters) of the profile with this NAME and FORMAT into a 4-byte
    // buffer; FALSE (and an empty text) when it is missing or longer.
    BOOL GetExtension(const char* name, const char* format, char* extension);

    // The installed version this runner compares against: major, minor, build, revision.
    const WORD* GetInstalledVersion() const { return m_wWMFVersion; }
    // Replaces the installed version (a host that probes the runtime itself).
    void SetInstalledVersion(WORD major, WORD minor, WORD build, WORD revision);

    // The conversion: the selected contents and the prepared output record (stored only when both
    // are given), and the window the status function posts to.
    void SetConvertTarget(std::list<CContentsData*>* contents, _CNV_OutputFile* output);
    void SetUserData(HWND window) { m_hUserWnd = window; }
    // Runs one conversion of all contents into the output file and waits for its end, dispatching the
    // thread's messages meanwhile. The result: 1 finished, -1 failed, 256 cancelled, the engine's
    // code when Create refused the conversion (IsRefused), else the status reported last. A
    // conversion that did not finish leaves no output file.
    int RunConversion();
    BOOL IsRefused() const { return m_bRefused; }
    // Nonzero while a conversion runs (the running marker exists and has not been ended).
    BOOL IsConverting();
    // Stops a running conversion (nonzero), or does nothing (zero).
    BOOL StopConversion();
    // One input record per content, in list order; the caller frees the array with delete[]. Null
    // and a count of 0 when there are no contents, memory runs out or a path does not fit a record.
    _CNV_InputFile* MakeInputFileList(unsigned long* count);

protected:
    CVidmorph* m_pEngine = nullptr;
    std::list<CContentsData*>* m_pContents = nullptr;
    _CNV_OutputFile* m_pOutput = nullptr;
    int m_nCancelled = 0;
    HWND m_hUserWnd = nullptr;
    WORD m_wWMFVersion[4];
    BOOL m_bRefused = FALSE;
};
