#include "sources/CMpeg1Converter.h"

#include "sources/CAviConverter.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/handle.h"
#include "win32/sync.h"
#include "win32/thread.h"

const char* const CMpeg1Converter::kTempFile = "C:\\temp.asf";
const char* const CMpeg1Converter::kCompletionEvent = "MPG12ASF_CONVERT";

CMpeg1Converter::CMpeg1Converter() = default;

CMpeg1Converter::~CMpeg1Converter() {
    Close();
}

LONG CMpeg1Converter::Probe(_CNV_InputFile* in) {
    if (!in)
        return 1;
    // The host's thread may be in another apartment already: undo only an initialisation made here.
    const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    int64_t length = 0;
    const bool measured = MeasureWithGraph(in->filePath, &probeGraph, &probeSeeking, &length);
    if (probeSeeking) {
        probeSeeking->Release();
        probeSeeking = nullptr;
    }
    if (probeGraph) {
        probeGraph->Release();
        probeGraph = nullptr;
    }
    if (comInitialized)
        CoUninitialize();
    if (!measured)
        return 1;
    if (in->startTime > length)
        return 8;
    if (in->endTime == 0)
        in->endTime = length;
    else if (in->endTime > length)
        return 8;
    return 0;
}

LONG CMpeg1Converter::Setup(_CNV_InputFile* in, _CNV_OutputFile* out, IWMWriter* writer,
                            IWMWriterAdvanced* writerAdvanced) {
    if (!in || !out || !out->audioParams || !out->videoParams)
        return -1;
    m_pWriter = writer;
    m_pWriterAdvanced = writerAdvanced;
    m_pInput = in;
    const _VIDMORPH_AUDIO_PARAMS& a = *out->audioParams;
    const _VIDMORPH_VIDEO_PARAMS& v = *out->videoParams;
    FlowpressAudioParams audio{a.bitrate, a.codec, a.sampleRate, a.channels};
    FlowpressVideoParams video{v.codec, v.bitrate, v.height, v.width, v.fps, v.quality, v.secPerKey};
    CNV_Initialize(0, 1101, 0, a.codec == CNV_AUDIO_G726 ? 6 : 9);
    CNV_SetInputFile(in->filePath);
    CNV_SetOutputFile(kTempFile);
    CNV_SetAudioParams(&audio);
    CNV_SetVideoParams(&video);
    CNV_SetConvertTime(in->startTime, in->endTime);
    CNV_SetWriter2(writer, writerAdvanced, timeOffset);
    return CNV_Prepare();
}

LONG CMpeg1Converter::SetCallback(CNV_StatusCallback callback, void* user) {
    m_pfnStatus = callback;
    m_pStatusUser = user;
    return 0;
}

LONG CMpeg1Converter::Run() {
    m_nStop = 0;
    m_nState = kStateConverting;
    Convert();
    return m_nState.load() == kStateFailed ? 7 : 0;
}

LONG CMpeg1Converter::Stop() {
    m_nStop = 1;
    if (m_nState.load() == kStateConverting) {
        HANDLE event = m_hCompletion.load();
        if (event)
            SetEvent(event);
    }
    m_nState = kStateStopRequested;
    return 0;
}

LONG CMpeg1Converter::Close() {
    HANDLE event = m_hCompletion.exchange(nullptr);
    if (event)
        CloseHandle(event);
    return 0;
}

void CMpeg1Converter::Report(int32_t status, int32_t value) {
    if (!m_pfnStatus)
        return;
    _CNV_StatusInfo info{status, value};
    m_pfnStatus(&info, m_pStatusUser);
}

void CMpeg1Converter::Relay(FlowpressStatus* info, void* user) {
    auto* self = static_cast<CMpeg1Converter*>(user);
    if (!info || !self)
        return;
    if (info->status == 0) {
        self->Report(0, info->value);
    } else if (info->status == -1) {
        self->Report(-1, info->value);
        self->m_nState = kStateFailed;
        self->m_bCompleted = true;
        HANDLE event = self->m_hCompletion.load();
        if (event)
            SetEvent(event);
    } else if (info->status == 1) {
        self->Report(0, 100);
        self->m_bCompleted = true;
        HANDLE event = self->m_hCompletion.load();
        if (event)
            SetEvent(event);
    }
}

LONG CMpeg1Converter::Convert() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // 1. The input must render in a graph; the graph is not kept.
    IGraphBuilder* graph = nullptr;
    IMediaSeeking* seeking = nullptr;
    int64_t length = 0;
    HRESULT code = S_OK;
    WCHAR wide[260];
    if (MultiByteToWideChar(CP_ACP, 0, m_pInput ? m_pInput->filePath : "", -1, wide, 260) <= 0)
        code = E_INVALIDARG;
    if (SUCCEEDED(code))
        code = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph));
    if (SUCCEEDED(code))
        code = graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    if (SUCCEEDED(code))
        code = graph->RenderFile(wide, nullptr);
    if (SUCCEEDED(code))
        seeking->GetDuration(&length);
    if (seeking)
        seeking->Release();
    if (graph)
        graph->Release();
    if (FAILED(code)) {
        Report(-1, code);
        m_nState = kStateFailed;
        CoUninitialize();
        return 0;
    }

    // 2. The completion event, the relay, the start.
    m_bCompleted = false;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kCompletionEvent);
    m_hCompletion = event;
    CNV_SetCallback(&CMpeg1Converter::Relay, this);
    if (m_nStop.load() && event)
        SetEvent(event); // a stop that came before the event existed
    CNV_Start();

    // 3. Progress every 500 ms until it reaches 100 or the conversion has failed.
    while (!m_nStop.load()) {
        int32_t percent = 0;
        CNV_GetProgress(&percent);
        Report(0, percent);
        if (percent >= 100 || m_nState.load() == kStateFailed)
            break;
        // The 500 ms pause ends early when the completion event comes (its flag keeps the news).
        if (event)
            WaitForSingleObject(event, 500);
        else
            Sleep(500);
    }
    // 4. The finished or failed report, or a stop. The event's name is shared by every conversion in
    // the process, so a wake-up is only believed together with this converter's own flag, and the wait
    // looks again now and then in case another conversion took the signal meant for this one.
    while (!m_bCompleted.load() && !m_nStop.load()) {
        if (event)
            WaitForSingleObject(event, 200);
        else
            Sleep(200);
    }
    // 5. Closing Flowpress ends its thread before anything it uses goes away.
    CNV_Finish();
    CNV_Close();
    CNV_Terminate();
    // 6.
    Close();
    CoUninitialize();
    DeleteFileA(kTempFile);
    return 0;
}
