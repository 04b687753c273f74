#include "job/CConvertJob.h"

#include "job/CSourceConverter.h"
#include "job/ConverterTable.h"
#include "job/InputKind.h"

#include "win32/files.h"
#include "win32/thread.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Copies a path up to and including its terminator (at most 259 characters are kept).
void CopyPath(char* dst, const char* src) {
    size_t n = strnlen(src, 259);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

CConvertJob::CConvertJob() {
    std::memset(&m_output, 0, sizeof m_output);
    std::memset(&m_videoHeader, 0, sizeof m_videoHeader);
    m_szRegKey[0] = '\0';
}

CConvertJob::~CConvertJob() {
    DeleteCurrent();
    FreeCopies();
    if (m_hThread)
        CloseHandle(m_hThread);
}

void CConvertJob::AddRef() {
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void CConvertJob::Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void CConvertJob::FreeCopies() {
    delete[] m_pInputs;
    m_pInputs = nullptr;
    delete m_output.audioParams;
    delete m_output.videoParams;
    m_output.audioParams = nullptr;
    m_output.videoParams = nullptr;
    delete[] m_pSounds;
    m_pSounds = nullptr;
}

LONG CConvertJob::CopyOutput(const _CNV_OutputFile* output, const char* regKey) {
    CopyPath(m_output.filePath, output->filePath);
    m_output.maxPacketSize = output->maxPacketSize;
    m_output.audioParams = new (std::nothrow) _VIDMORPH_AUDIO_PARAMS;
    m_output.videoParams = new (std::nothrow) _VIDMORPH_VIDEO_PARAMS;
    if (!m_output.audioParams || !m_output.videoParams)
        return static_cast<LONG>(CNV_E_ALLOCATION);
    // The records must be given; a missing one is copied as zeros, which the writer set-up refuses.
    if (output->audioParams)
        std::memcpy(m_output.audioParams, output->audioParams, sizeof(_VIDMORPH_AUDIO_PARAMS));
    else
        std::memset(m_output.audioParams, 0, sizeof(_VIDMORPH_AUDIO_PARAMS));
    if (output->videoParams)
        std::memcpy(m_output.videoParams, output->videoParams, sizeof(_VIDMORPH_VIDEO_PARAMS));
    else
        std::memset(m_output.videoParams, 0, sizeof(_VIDMORPH_VIDEO_PARAMS));
    if (regKey) {
        size_t n = strnlen(regKey, sizeof m_szRegKey - 1);
        std::memcpy(m_szRegKey, regKey, n);
        m_szRegKey[n] = '\0';
    } else {
        m_szRegKey[0] = '\0';
    }
    return 0;
}

LONG CConvertJob::Create(_CNV_InputFile* inputs, const _CNV_OutputFile* output, const char* regKey,
                         uint32_t count) {
    m_dwInputCount = count;
    m_bSlideshow = 0;
    if (count > 0 && !inputs)
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        LONG index = static_cast<LONG>(i << 20);
        if (!PathFileExistsA(inputs[i].filePath))
            return index | 1;
        uint32_t kind = DetectInputKind(inputs[i].filePath);
        if (kind > kKindDvrMs)
            return index | 2;
        CSourceConverter* created = nullptr;
        LONG made = CreateConverter(kind, &created);
        // Owned from here on: a probe that throws still deletes it, and with it what it opened.
        std::unique_ptr<CSourceConverter> converter(created);
        if (made == CONVERTER_NO_MEMORY)
            return static_cast<LONG>(CNV_E_ALLOCATION);
        if (made != 0)
            return index | 2;
        LONG probe = converter->Probe(&inputs[i]);
        converter.reset();
        if (probe != 0)
            return static_cast<LONG>(static_cast<uint32_t>(probe) + static_cast<uint32_t>(index));
    }
    m_pInputs = new (std::nothrow) _CNV_InputFile[count ? count : 1];
    if (!m_pInputs)
        return static_cast<LONG>(CNV_E_ALLOCATION);
    std::memset(m_pInputs, 0, sizeof(_CNV_InputFile) * (count ? count : 1));
    for (uint32_t i = 0; i < count; ++i) {
        CopyPath(m_pInputs[i].filePath, inputs[i].filePath);
        m_pInputs[i].startTime = inputs[i].startTime;
        m_pInputs[i].endTime = inputs[i].endTime;
        m_pInputs[i].reserved = inputs[i].reserved;
        m_pInputs[i].audioChannelMode = inputs[i].audioChannelMode;
    }
    const LONG copied = CopyOutput(output, regKey);
    m_bCreated = copied == 0;
    return copied;
}

LONG CConvertJob::CreateWithAudio(_CNV_InputFile* pictures, uint32_t pictureCount,
                                  _CNV_InputAudioFile* sounds, uint32_t soundCount,
                                  const _CNV_OutputFile* output, const char* regKey) {
    m_bSlideshow = 1;
    m_dwInputCount = pictureCount;
    m_dwSoundCount = soundCount;
    if ((pictureCount > 0 && !pictures) || (soundCount > 0 && !sounds))
        return 1;
    m_pInputs = new (std::nothrow) _CNV_InputFile[pictureCount ? pictureCount : 1];
    if (!m_pInputs)
        return static_cast<LONG>(CNV_E_ALLOCATION);
    std::memset(m_pInputs, 0, sizeof(_CNV_InputFile) * (pictureCount ? pictureCount : 1));
    for (uint32_t i = 0; i < pictureCount; ++i) {
        if (!PathFileExistsA(pictures[i].filePath))
            return static_cast<LONG>((i << 20) | 1);
        CopyPath(m_pInputs[i].filePath, pictures[i].filePath);
        m_pInputs[i].startTime = pictures[i].startTime;
        m_pInputs[i].endTime = pictures[i].endTime;
        m_pInputs[i].reserved = pictures[i].reserved;
        m_pInputs[i].audioChannelMode = pictures[i].audioChannelMode;
    }
    m_pSounds = new (std::nothrow) _CNV_InputAudioFile[soundCount ? soundCount : 1];
    if (!m_pSounds)
        return static_cast<LONG>(CNV_E_ALLOCATION);
    std::memset(m_pSounds, 0, sizeof(_CNV_InputAudioFile) * (soundCount ? soundCount : 1));
    for (uint32_t j = 0; j < soundCount; ++j) {
        if (!PathFileExistsA(sounds[j].filePath))
            return static_cast<LONG>((j << 20) | 1);
        CopyPath(m_pSounds[j].filePath, sounds[j].filePath);
        m_pSounds[j].startTime = sounds[j].startTime;
        m_pSounds[j].endTime = sounds[j].endTime;
        m_pSounds[j].reserved = sounds[j].reserved;
    }
    LONG copied = CopyOutput(output, regKey);
    if (copied != 0)
        return copied;
    // The whole slideshow is checked now: the converter measures the sounds and opens every clip once.
    CSourceConverter* created = nullptr;
    LONG made = CreateSlideshowConverter(&created);
    std::unique_ptr<CSourceConverter> converter(created);
    if (made == CONVERTER_NO_MEMORY)
        return static_cast<LONG>(CNV_E_ALLOCATION);
    if (made != 0)
        return 2;
    LONG result = converter->SetupSlideshow(m_pInputs, m_dwInputCount, m_pSounds, m_dwSoundCount, &m_output,
                                            nullptr, nullptr);
    DropChecked();
    if (result == 0) {
        std::lock_guard<std::mutex> guard(m_currentLock);
        m_pChecked = converter.release();
    }
    converter.reset();
    m_bCreated = result == 0;
    return result;
}

// The host's function may call SetCallback itself, so it is never called under the report lock; the
// lock only guards the pointers and the count of reports in progress. Outside a report, SetCallback
// returns once the reports of other threads that still use the old function have finished.
LONG CConvertJob::SetCallback(CNV_StatusCallback callback, void* user) {
    std::unique_lock<std::mutex> guard(m_reportLock);
    m_pfnStatus = callback;
    m_pStatusUser = user;
    if (t_reportingJob != this)
        m_reportsDone.wait(guard, [this] { return m_nReportsInFlight == 0; });
    return 0;
}

thread_local const CConvertJob* CConvertJob::t_reportingJob = nullptr;

void CConvertJob::Report(int32_t status, int32_t value) {
    CNV_StatusCallback callback;
    void* user;
    {
        std::lock_guard<std::mutex> guard(m_reportLock);
        if (status == CNV_STATUS_FAILED)
            m_bFailureReported = true;
        if (!m_pfnStatus || m_bWorkerGivenUp.load())
            return;
        callback = m_pfnStatus;
        user = m_pStatusUser;
        ++m_nReportsInFlight;
    }
    const CConvertJob* outer = t_reportingJob;
    t_reportingJob = this;
    _CNV_StatusInfo info{status, value};
    callback(&info, user);
    t_reportingJob = outer;
    {
        std::lock_guard<std::mutex> guard(m_reportLock);
        --m_nReportsInFlight;
    }
    m_reportsDone.notify_all();
}

// Converters report through the job, so that a converter of a worker that was given up can never
// call the host's function after Delete has cleared it.
void CConvertJob::ConverterReport(_CNV_StatusInfo* info, void* job) {
    if (info)
        static_cast<CConvertJob*>(job)->Report(info->status, info->value);
}

LONG CConvertJob::Start() {
    // A job whose Create failed has no records to work on; a started one has its worker already.
    if (!m_bCreated || m_hThread)
        return static_cast<LONG>(CNV_E_NO_CONVERSION);
    m_bStopRequested = 0;
    m_bFailureReported = false;
    AddRef(); // the worker's reference
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CConvertJob::ThreadProc, this, 0, &id);
    if (!thread) {
        Release();
        return -1;
    }
    m_hThread = thread;
    m_dwThreadId = id;
    m_nState = 2;
    return 0;
}

DWORD CConvertJob::ThreadProc(LPVOID param) {
    CConvertJob* job = static_cast<CConvertJob*>(param);
    job->Work();
    job->Release();
    return 0;
}

void CConvertJob::SetCurrent(CSourceConverter* converter) {
    std::lock_guard<std::mutex> guard(m_currentLock);
    m_pCurrent = converter;
}

void CConvertJob::DeleteCurrent() {
    DeleteUnderLock(&m_pCurrent);
    DropChecked();
}

void CConvertJob::DropChecked() {
    DeleteUnderLock(&m_pChecked);
}

// Takes the converter out of its slot under the lock and deletes it outside.
void CConvertJob::DeleteUnderLock(CSourceConverter** slot) {
    CSourceConverter* converter;
    {
        std::lock_guard<std::mutex> guard(m_currentLock);
        converter = *slot;
        *slot = nullptr;
    }
    delete converter;
}

bool CConvertJob::WaitOrGiveUp() {
    if (!m_hThread)
        return true;
    if (WaitForSingleObject(m_hThread, kWorkerWaitMs) == WAIT_OBJECT_0)
        return true;
    // Give the worker up: no more reports from it, end writing so the file is as complete as it can
    // be, and let the thread end on its own. It holds its own references to the job and the writer
    // objects, so nothing it still uses is freed under it.
    m_bWorkerGivenUp = true;
    {
        std::unique_lock<std::mutex> guard(m_reportLock); // a report in progress finishes first
        m_reportsDone.wait(guard, [this] { return m_nReportsInFlight == 0; });
    }
    m_bStopRequested = 1;
    ReleaseWriterObjects(true);
    TerminateThread(m_hThread, static_cast<DWORD>(-1));
    return false;
}

LONG CConvertJob::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_currentLock);
        if (m_pCurrent)
            m_pCurrent->Stop();
    }
    m_bStopRequested = 1;
    WaitOrGiveUp();
    if (m_hThread) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        m_dwThreadId = 0;
    }
    m_nState = 1;
    return 0;
}

LONG CConvertJob::Delete() {
    bool ended = WaitOrGiveUp();
    if (m_hThread) {
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        m_dwThreadId = 0;
    }
    SetCallback(nullptr, nullptr);
    m_bStopRequested = 0;
    // What a worker that was given up still uses is freed with the job once it has ended.
    if (ended && !m_bWorkerGivenUp.load()) {
        FreeCopies();
        DeleteCurrent();
    }
    m_bCreated = false;
    m_nState = 0;
    return 0;
}
