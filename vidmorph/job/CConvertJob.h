// The job behind a CVidmorph: validates and copies the records, owns the worker thread, writes one
// Windows Media file through one writer, converts the inputs one after the other, indexes the file and
// post-processes SD-Video output.
#pragma once

#include "VidmorphTypes.h"

#include "win32/types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

struct IWMWriter;
struct IWMWriterAdvanced;
struct IWMProfile;
class CSourceConverter;

class CConvertJob {
public:
    CConvertJob();
    CConvertJob(const CConvertJob&) = delete;
    CConvertJob& operator=(const CConvertJob&) = delete;

    // The job is shared by its owner and its worker thread: a worker that was given up after the stop
    // time-out keeps the job alive until it has ended, so it never touches freed memory.
    void AddRef();
    void Release();

    LONG Create(_CNV_InputFile* inputs, const _CNV_OutputFile* output, const char* regKey, uint32_t count);
    LONG CreateWithAudio(_CNV_InputFile* pictures, uint32_t pictureCount, _CNV_InputAudioFile* sounds,
                         uint32_t soundCount, const _CNV_OutputFile* output, const char* regKey);
    LONG SetCallback(CNV_StatusCallback callback, void* user);
    LONG Start();
    LONG Stop();
    LONG Delete();

    // Milliseconds Stop and Delete wait for the worker before giving it up.
    static const DWORD kWorkerWaitMs = 10000;

protected:
    virtual ~CConvertJob();

private:
    static DWORD ThreadProc(LPVOID job);
    static void ConverterReport(_CNV_StatusInfo* info, void* job);
    void Work();
    void Report(int32_t status, int32_t value);
    void ReportRunFailure();
    bool FailureReported();
    LONG CopyOutput(const _CNV_OutputFile* output, const char* regKey);
    void SetCurrent(CSourceConverter* converter);
    void DeleteCurrent();
    // Deletes the converter kept from CreateWithAudio's check, if any.
    void DropChecked();
    void DeleteUnderLock(CSourceConverter** slot);
    // Releases the writer objects, ending the writing first when asked; the result is EndWriting's.
    HRESULT ReleaseWriterObjects(bool endWriting);
    // Waits for the worker; gives it up after the time-out. True when the worker had ended.
    bool WaitOrGiveUp();
    void FreeCopies();

    std::atomic<long> m_refs{1};

    CSourceConverter* m_pCurrent = nullptr;
    // The converter that checked a slideshow's clips in CreateWithAudio, kept (under m_currentLock) until
    // the run has checked them again: the run's pictures take over the frames it rendered instead of
    // decoding every picture once more.
    CSourceConverter* m_pChecked = nullptr;
    std::mutex m_currentLock;

    CNV_StatusCallback m_pfnStatus = nullptr;
    void* m_pStatusUser = nullptr;
    std::mutex m_reportLock;
    std::condition_variable m_reportsDone;
    int m_nReportsInFlight = 0;
    // The job whose host function the current thread is running, if any.
    static thread_local const CConvertJob* t_reportingJob;
    bool m_bCreated = false;         // Create or CreateWithAudio succeeded
    bool m_bFailureReported = false; // a (-1, code) report was made in this run (guarded by the lock)

    _CNV_InputFile* m_pInputs = nullptr;
    _CNV_OutputFile m_output;
    uint32_t m_dwInputCount = 0;
    _CNV_InputAudioFile* m_pSounds = nullptr;
    uint32_t m_dwSoundCount = 0;
    int m_bSlideshow = 0;
    std::atomic<int> m_bStopRequested{0};
    int m_nState = 0;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    std::atomic<bool> m_bWorkerGivenUp{false};
    BITMAPINFOHEADER m_videoHeader;
    char m_szRegKey[262];

    IWMWriter* m_pWriter = nullptr;
    IWMWriterAdvanced* m_pWriterAdvanced = nullptr;
    IWMProfile* m_pProfile = nullptr;
    std::mutex m_writerLock;
};
