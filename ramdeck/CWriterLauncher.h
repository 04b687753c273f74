// CWriterLauncher: hands the contents written to the DVD-RAM device to the external writer program
// through the script file "Import.fes", and waits for the program.
#pragma once

#include "contexa/CContentsData.h"
#include "mfc/CString.h"

#include <list>

#ifndef RAMDECK_API
#define RAMDECK_API __attribute__((visibility("default")))
#endif

// One line of the script (all bytes zero before filling).
struct ScriptEntry {
    char path[260];    // file to be written, zero-terminated
    char title[80];    // may fill all 80 bytes
    char reserved[10]; // zero; ends a title that fills all 80 bytes
};
static_assert(sizeof(ScriptEntry) == 350);

class RAMDECK_API CWriterLauncher {
public:
    CWriterLauncher();
    ~CWriterLauncher();
    CWriterLauncher(const CWriterLauncher&) = delete;
    CWriterLauncher& operator=(const CWriterLauncher&) = delete;

    // Reads the writer program's folder and file name from its registry settings; nonzero when both
    // were read, and the program path is then set.
    BOOL FindWriterProgram();
    BOOL AddContent(CContentsData* data);
    void ClearContents();
    // Writes the script, runs the program and waits for it to end, deletes the script. Nonzero when
    // the script was written, the program started and it ended with exit code 0.
    BOOL WriteAndLaunch();
    // Turns the queue into entries and saves them; FALSE when an entry cannot be made (a path that
    // does not fit) or the script cannot be saved.
    BOOL BuildScript(const std::list<CContentsData*>& queue, const char* scriptPath);
    // Creates the script file with the entries; nonzero when it was written completely.
    BOOL SaveScript(const char* scriptPath, const std::list<ScriptEntry*>& entries);

    const CString& GetProgramPath() const { return m_strProgram; }
    const std::list<CContentsData*>& GetQueue() const { return m_Queue; }

    // The library's one launcher, shared by every DVD-RAM device.
    static CWriterLauncher& Shared();

private:
    // The same, letting an allocation failure through to the callers above.
    BOOL FindWriterProgramOrThrow();
    BOOL WriteAndLaunchOrThrow();

    std::list<CContentsData*> m_Queue; // not owned
    CString m_strProgram;
};

// The registry key of the writer program's settings (below HKEY_LOCAL_MACHINE) and its values.
#define WRITER_SETTINGS_KEY "SOFTWARE\\Orvane\\Scribant\\Settings"
#define WRITER_PATH_VALUE "LMC_Program_Path"
#define WRITER_EXE_VALUE "LMC_Program_Exe"
#define WRITER_SCRIPT_NAME "Import.fes"
