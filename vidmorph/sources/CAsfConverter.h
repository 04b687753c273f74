// The converter of ASF and WMV files: decodes the file with the Windows Media reader, paced by its own
// clock, and writes pictures on the output frame grid (letterboxed into the output size) and sound as
// PCM or G.726 into the job's writer. A file without usable sound gets G.726 silence.
#pragma once

#include "job/CSourceConverter.h"
#include "sources/CAsfReaderCallback.h"

#include <atomic>
#include <string>

class CAsfConverter : public CSourceConverter {
public:
    CAsfConverter();
    ~CAsfConverter() override;
    LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
               IWMWriterAdvanced* writerAdvanced) override;
    LONG SetCallback(CNV_StatusCallback callback, void* user) override;
    LONG Run() override;
    LONG Stop() override;
    LONG Close() override;
    LONG Probe(_CNV_InputFile* input) override;
    LONG Convert() override;

    // True when the file has a G.726 or Windows Media Audio sound stream.
    static bool IsSupportedSound(const WCHAR* path);

    enum { kStateIdle = 0, kStateStopped = 1, kStateRunning = 2, kStateFailed = 3 };

    // Visible for tests: the reader callback of this conversion.
    CAsfReaderCallback& ReaderCallback() { return m_callback; }

private:
    void Report(int32_t status, int32_t value);
    void Fail(HRESULT hr);
    // Reads the length of the file from the stream samples of its last second.
    HRESULT MeasureEnd(int64_t duration, int64_t* length);

    _VIDMORPH_AUDIO_PARAMS m_audio;
    _VIDMORPH_VIDEO_PARAMS m_video;
    std::u16string m_widePath;
    DWORD m_dwSoundInput;
    DWORD m_dwPictureInput;
    IWMWriter* m_pWriter;
    IWMWriterAdvanced* m_pWriterAdvanced;
    std::atomic<int> m_nStop;
    std::atomic<int> m_nState;
    CAsfReaderCallback m_callback;
    CNV_StatusCallback m_pfnStatus;
    void* m_pStatusUser;
    HRESULT m_hrResult;
};
