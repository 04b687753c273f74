// The reader callback of the ASF/WMV re-encoder. It paces the Windows Media reader through the
// user-provided clock, places decoded pictures on the output frame grid (dropping and repeating),
// letterboxes them, and writes pictures and sound (PCM or G.726) into the job's writer. All of its
// state belongs to one conversion (or one probe); it runs on the reader's delivery thread.
#pragma once

#include "VidmorphTypes.h"

#include "wmf/wmsdk.h"

#include <atomic>

class CG726Encoder;

class CAsfReaderCallback : public IWMReaderCallback, public IWMReaderCallbackAdvanced {
public:
    CAsfReaderCallback();
    ~CAsfReaderCallback();
    CAsfReaderCallback(const CAsfReaderCallback&) = delete;
    CAsfReaderCallback& operator=(const CAsfReaderCallback&) = delete;

    // IUnknown: no counting; the object lives inside its converter.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IWMStatusCallback / IWMReaderCallback
    HRESULT OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE type, BYTE* value,
                     void* context) override;
    HRESULT OnSample(DWORD output, QWORD sampleTime, QWORD sampleDuration, DWORD flags, INSSBuffer* sample,
                     void* context) override;

    // IWMReaderCallbackAdvanced
    HRESULT OnStreamSample(WORD streamNumber, QWORD sampleTime, QWORD sampleDuration, DWORD flags,
                           INSSBuffer* sample, void* context) override;
    HRESULT OnTime(QWORD currentTime, void* context) override;
    HRESULT OnStreamSelection(WORD streamCount, WORD* streamNumbers, WMT_STREAM_SELECTION* selections,
                              void* context) override;
    HRESULT OnOutputPropsChanged(DWORD output, WM_MEDIA_TYPE* mediaType, void* context) override;
    HRESULT AllocateForStream(WORD streamNumber, DWORD size, INSSBuffer** buffer, void* context) override;
    HRESULT AllocateForOutput(DWORD output, DWORD size, INSSBuffer** buffer, void* context) override;

    // Picture fitting: mode and letterbox size for a source of sourceWidth x sourceHeight inside the
    // target size (mode 0 none, 1 bars above and below, 2 bars left and right).
    static void ComputeLetterbox(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                                 int* mode, int* letterboxWidth, int* letterboxHeight);
    // Fits a bottom-up 24-bit picture of the target size into its letterbox, black bars around it.
    void Letterbox(BYTE* bits, DWORD length);
    // Encodes a block of 16-bit 8000 Hz mono PCM to G.726 and writes it to stream 1 from time T
    // (source time); whole multiples of the G.726 block are encoded, the rest is kept for the next block.
    void EncodeSound(const BYTE* pcm, DWORD length, int64_t T, HRESULT* lastWrite);

    // ---- per-conversion state ----
    HANDLE m_hEvent;
    HRESULT* m_pResult;
    IWMWriter* m_pWriter;
    IWMWriterAdvanced* m_pWriterAdvanced;
    IWMReaderAdvanced* m_pReaderAdvanced;
    int64_t m_llClock;
    std::atomic<int> m_nEndOfFile;
    int64_t m_llStart;
    int64_t m_llEnd;
    int m_nHasSound;
    int64_t m_llSilenceStart;
    uint32_t m_dwSampleCount;
    CG726Encoder* m_pG726Encoder;
    int64_t m_llNextPictureTime;
    std::atomic<int> m_nStopPhase;
    DWORD m_dwSoundOutput;
    DWORD m_dwPictureOutput;
    DWORD m_dwSoundInput;
    DWORD m_dwPictureInput;
    uint32_t m_dwAudioCodec;
    int64_t m_llTimeOffset;
    int m_nLetterboxWidth;
    int m_nLetterboxHeight;
    int m_nTargetWidth;
    int m_nTargetHeight;
    int m_nLetterboxMode;
    uint32_t m_dwFrameRate;
    uint32_t m_dwG726Block;
    BYTE* m_pHeld;
    uint32_t m_dwHeldCount;
    int m_nFirstSound;
    WAVEFORMATEX m_wfxSound;
    CNV_StatusCallback m_pfnStatus;
    void* m_pStatusUser;

    // Probe values.
    int m_nProbing;
    WORD m_wProbeSoundStream;
    WORD m_wProbeVideoStream;
    int64_t m_llLastPictureTime;
    int64_t m_llLastSoundTime;
    int64_t m_llSmallestPictureInterval;
    DWORD m_dwLastSoundSize;

    // What the converter waits for: set before the event, so that a wake-up of the shared named event
    // that was meant for another conversion is recognised and waited through.
    std::atomic<int> m_nOpened;
    std::atomic<int> m_nStopped;
    std::atomic<int> m_nClosed;

private:
    void Advance();
    void Signal();
    HRESULT WritePicture(INSSBuffer* sample, int64_t time, DWORD flags);
};
