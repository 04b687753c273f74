// The worker sequence of a conversion job.
#include "job/CConvertJob.h"

#include "job/CIndexStatusCallback.h"
#include "job/CSourceConverter.h"
#include "job/ConverterTable.h"
#include "job/InputKind.h"
#include "wmout/CG726Encoder.h"
#include "wmout/CSdVideoEditor.h"
#include "wmout/ProfileBuilder.h"

#include "com/com.h"
#include "wmf/wmsdk.h"
#include "win32/codepage.h"
#include "win32/sync.h"
#include "win32/thread.h"

#include <cstring>

namespace {

// G.726 rate in kbit/s for a supported bit rate, else 0 (no encoder graph).
WORD G726Kbps(uint32_t bitrate) {
    switch (bitrate) {
    case 16000:
        return 16;
    case 24000:
        return 24;
    case 32000:
        return 32;
    default:
        return 0;
    }
}

} // namespace

HRESULT CConvertJob::ReleaseWriterObjects(bool endWriting) {
    IWMWriter* writer;
    IWMWriterAdvanced* advanced;
    IWMProfile* profile;
    {
        std::lock_guard<std::mutex> guard(m_writerLock);
        writer = m_pWriter;
        advanced = m_pWriterAdvanced;
        profile = m_pProfile;
        m_pWriter = nullptr;
        m_pWriterAdvanced = nullptr;
        m_pProfile = nullptr;
    }
    HRESULT ended = S_OK;
    if (writer && endWriting)
        ended = writer->EndWriting();
    if (advanced)
        advanced->Release();
    if (profile)
        profile->Release();
    if (writer)
        writer->Release();
    return ended;
}

// A converter that reported a failure has failed, whatever its Run returned: no success may follow.
// A converter whose Run failed has normally reported why. One that did not must not leave the host
// waiting for a final report that never comes: the job reports the failure then.
bool CConvertJob::FailureReported() {
    std::lock_guard<std::mutex> guard(m_reportLock);
    return m_bFailureReported;
}

void CConvertJob::ReportRunFailure() {
    if (!FailureReported() && m_bStopRequested.load() == 0 && !win32::ThreadAbandoned())
        Report(CNV_STATUS_FAILED, E_FAIL);
}

void CConvertJob::Work() {
    ReleaseWriterObjects(false); // step 1: no writer objects yet
    CG726Encoder encoder;
    _VIDMORPH_AUDIO_PARAMS* audio = m_output.audioParams;
    _VIDMORPH_VIDEO_PARAMS* video = m_output.videoParams;

    WORD kbps = audio->codec == CNV_AUDIO_G726 ? G726Kbps(audio->bitrate) : 0;
    if (kbps) {
        HRESULT hr = encoder.Setup(8000, 1, kbps);
        if (FAILED(hr)) {
            Report(CNV_STATUS_FAILED, hr);
            encoder.Stop();
            return;
        }
    }
    // The worker's apartment is single-threaded; it undoes only an initialisation of its own.
    const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    auto releaseCom = [comInitialized]() {
        if (comInitialized)
            CoUninitialize();
    };

    // The worker keeps its own references to the writer objects: a caller that gives the worker up
    // releases only the job's, so nothing is freed while the worker may still use it.
    ComPtr<IWMProfile> profile;
    ComPtr<IWMWriter> writer;
    ComPtr<IWMWriterAdvanced> advanced;
    HRESULT hr;
    {
        AudioDescriptor audioDesc{audio->bitrate, audio->codec, audio->sampleRate, audio->channels};
        VideoDescriptor videoDesc{video->codec, video->bitrate, video->height,   video->width,
                                  video->fps,   video->quality, video->secPerKey};
        hr = BuildProfile(&audioDesc, nullptr, 1, &videoDesc, &profile);
    }
    if (SUCCEEDED(hr) && m_output.maxPacketSize >= 100 && m_output.maxPacketSize <= 65536) {
        ComPtr<IWMPacketSize> packetSize;
        hr = profile->QueryInterface(IID_IWMPacketSize, reinterpret_cast<void**>(&packetSize));
        if (SUCCEEDED(hr))
            hr = packetSize->SetMaxPacketSize(m_output.maxPacketSize);
    }
    if (SUCCEEDED(hr))
        hr = WMCreateWriter(nullptr, &writer);
    if (SUCCEEDED(hr))
        hr = writer->SetProfile(profile.Get());
    if (SUCCEEDED(hr))
        hr = writer->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&advanced));
    {
        std::lock_guard<std::mutex> guard(m_writerLock);
        m_pProfile = profile.Get();
        m_pWriter = writer.Get();
        m_pWriterAdvanced = advanced.Get();
        for (IUnknown* held : {static_cast<IUnknown*>(m_pProfile), static_cast<IUnknown*>(m_pWriter),
                               static_cast<IUnknown*>(m_pWriterAdvanced)}) {
            if (held)
                held->AddRef();
        }
    }
    if (SUCCEEDED(hr)) {
        m_videoHeader = BITMAPINFOHEADER{};
        m_videoHeader.biSize = sizeof(BITMAPINFOHEADER);
        m_videoHeader.biWidth = static_cast<LONG>(video->width);
        m_videoHeader.biHeight = static_cast<LONG>(video->height);
        m_videoHeader.biPlanes = 1;
        m_videoHeader.biBitCount = 24;
        m_videoHeader.biCompression = BI_RGB;
        DWORD videoInput = 0, audioInput = 0;
        hr = ConfigureWriterInputs(writer.Get(), audio, video, &m_videoHeader, &videoInput, &audioInput);
        video->inputNumber = videoInput;
        audio->inputNumber = audioInput;
    }
    if (SUCCEEDED(hr)) {
        WCHAR wide[520];
        int n = MultiByteToWideChar(CP_ACP, 0, m_output.filePath, -1, wide, 520);
        if (n <= 0)
            hr = HRESULT_FROM_WIN32(GetLastError());
        if (SUCCEEDED(hr))
            hr = writer->SetOutputFilename(wide);
        if (SUCCEEDED(hr))
            hr = writer->BeginWriting();
    }
    if (FAILED(hr)) {
        Report(CNV_STATUS_FAILED, hr);
        encoder.Stop();
        ReleaseWriterObjects(false);
        releaseCom();
        return;
    }

    // Ends a run early: end writing, release the writer objects and COM.
    auto endEarly = [&]() {
        ReleaseWriterObjects(true);
        releaseCom();
    };
    auto stopped = [&]() { return m_bStopRequested.load() != 0 || win32::ThreadAbandoned(); };

    int64_t offset = 0;
    if (m_bSlideshow) {
        CSourceConverter* converter = nullptr;
        LONG made = CreateSlideshowConverter(&converter);
        if (made != 0) {
            Report(CNV_STATUS_FAILED, made == CONVERTER_NO_MEMORY ? E_OUTOFMEMORY : E_FAIL);
            encoder.Stop();
            endEarly();
            return;
        }
        SetCurrent(converter);
        converter->timeOffset = 0;
        converter->g726Encoder = &encoder;
        LONG r = converter->SetupSlideshow(m_pInputs, m_dwInputCount, m_pSounds, m_dwSoundCount, &m_output,
                                           writer.Get(), advanced.Get());
        // The clips are checked again; the frames the first check rendered are the run's own now.
        DropChecked();
        if (r == 0)
            r = converter->SetCallback(&CConvertJob::ConverterReport, this);
        if (r != 0) {
            Report(CNV_STATUS_FAILED, r);
            converter->Close();
            endEarly();
            return;
        }
        if (converter->Run() != 0 || FailureReported()) {
            converter->Close();
            endEarly();
            ReportRunFailure();
            return;
        }
        converter->Close();
        DeleteCurrent();
    } else {
        for (uint32_t i = 0; i < m_dwInputCount && !stopped(); ++i) {
            _CNV_InputFile* input = &m_pInputs[i];
            uint32_t kind = DetectInputKind(input->filePath);
            CSourceConverter* converter = nullptr;
            LONG made = kind <= kKindDvrMs ? CreateConverter(kind, &converter) : CONVERTER_KIND_UNSUPPORTED;
            if (made != 0) {
                // The file changed since Create: end the output cleanly and say which input failed.
                Report(CNV_STATUS_FAILED, made == CONVERTER_NO_MEMORY ? static_cast<int32_t>(CNV_E_ALLOCATION)
                                                                      : static_cast<int32_t>((i << 20) | 2));
                encoder.Stop();
                endEarly();
                return;
            }
            SetCurrent(converter);
            converter->timeOffset = offset;
            converter->g726Encoder = &encoder;
            LONG r = converter->Setup(input, &m_output, writer.Get(), advanced.Get());
            if (r == 0)
                r = converter->SetCallback(&CConvertJob::ConverterReport, this);
            if (r != 0) {
                Report(CNV_STATUS_FAILED, r);
                converter->Close();
                endEarly();
                return;
            }
            if (converter->Run() != 0 || FailureReported()) {
                converter->Close();
                endEarly();
                ReportRunFailure();
                return;
            }
            converter->Close();
            DeleteCurrent();
            offset += input->endTime - input->startTime;
        }
    }

    // Ending the writing flushes the last packets and the header: its failure (a full disk) is the
    // conversion's failure.
    const HRESULT ended = ReleaseWriterObjects(true);
    writer.Reset();
    advanced.Reset();
    profile.Reset();
    if (stopped()) {
        releaseCom();
        return;
    }
    if (FAILED(ended)) {
        Report(CNV_STATUS_FAILED, ended);
        encoder.Stop();
        releaseCom();
        return;
    }

    // Index the file and wait for the indexer to close it; the indexer's own result counts too.
    HRESULT indexResult;
    {
        HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ComPtr<IWMIndexer> indexer;
        indexResult = done ? WMCreateIndexer(&indexer) : HRESULT_FROM_WIN32(GetLastError());
        if (SUCCEEDED(indexResult)) {
            CIndexStatusCallback callback;
            WCHAR wide[520];
            MultiByteToWideChar(CP_ACP, 0, m_output.filePath, -1, wide, 520);
            indexResult = indexer->StartIndexing(wide, &callback, &done);
            if (SUCCEEDED(indexResult)) {
                WaitForSingleObject(done, INFINITE);
                indexResult = callback.Result();
            }
        }
        indexer.Reset();
        if (done)
            CloseHandle(done);
    }
    if (FAILED(indexResult)) {
        if (!stopped())
            Report(CNV_STATUS_FAILED, indexResult);
        encoder.Stop();
        releaseCom();
        return;
    }

    if (video->codec == CNV_VIDEO_MP4S) {
        SdVideoReportProc report = [](void* job, LONG status, LONG value) {
            static_cast<CConvertJob*>(job)->Report(status, value);
        };
        if (RunSdVideoPostProcessing(m_output.filePath, m_szRegKey, audio->codec, report, this) != 0) {
            encoder.Stop();
            releaseCom();
            return;
        }
    }
    if (audio->codec == CNV_AUDIO_G726)
        encoder.Stop();
    if (!stopped())
        Report(CNV_STATUS_FINISHED, 100);
    releaseCom();
}
