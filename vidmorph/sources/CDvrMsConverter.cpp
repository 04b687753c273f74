/*
 * Converts a time range of a recording by playing it through a DirectShow graph whose last filter
 * passes the streams to a Windows Media writer. Probe checks the range with a throwaway graph;
 * Setup then builds the real one, swapping the renderers for a chain that ends in the writer
 * filter. Run blocks in Convert, which polls for the end, reports progress and takes the graph
 * down, so each Run needs a successful Setup before it. The methods share the graph interfaces and
 * the filter list, while Stop only sets flags that the polling loop reads.
 */
#include "sources/CDvrMsConverter.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/dvrmsfilters.h"
#include "dshow/g726filters.h"
#include "win32/codepage.h"
#include "win32/files.h"

#include <cstring>

namespace {

// Both constants must name the same file: the writer filter is given the wide form and Convert
// deletes by the narrow one.
const char* const kTempFile = "C:\\Temp.asf";
const char16_t* const kTempFileW = u"C:\\Temp.asf";
// Counted in DirectShow's 100 ns units, 10000000 to the second.
const int64_t kStopMargin = 50000000; // the graph stops 5 s after the end of the range

// Takes the pointer by reference and nulls it, so a second call does nothing and the variable can
// be used again.
template <class T> void ReleaseAndClear(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// First pin of the filter with this name and direction.
HRESULT FindPin(IBaseFilter* filter, const char16_t* name, PIN_DIRECTION dir, IPin** pin) {
    *pin = nullptr;
    // A null name accepts the first pin of the wanted direction. The pin found carries a reference
    // that the caller must release.
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr))
        return hr;
    IPin* p = nullptr;
    while (!*pin && pins->Next(1, &p, nullptr) == S_OK) {
        PIN_INFO info;
        if (SUCCEEDED(p->QueryPinInfo(&info))) {
            // QueryPinInfo adds a reference to the owning filter; without this release the filter
            // would outlive the graph.
            if (info.pFilter)
                info.pFilter->Release();
            if (info.dir == dir && (!name || std::u16string_view(info.achName) == name)) {
                *pin = p;
                // Skips the Release below, handing the enumerator's reference to the caller; the
                // loop then ends because *pin is set.
                continue;
            }
        }
        p->Release();
    }
    pins->Release();
    return *pin ? S_OK : E_FAIL;
}

} // namespace

CDvrMsConverter::CDvrMsConverter() = default;

CDvrMsConverter::~CDvrMsConverter() {
    // Covers a graph that Setup built but no Run used up.
    TearDownGraph();
}

bool CDvrMsConverter::MakeWidePath(const char* path) {
    std::memset(m_wszPath, 0, sizeof m_wszPath);
    // The length -1 converts the terminator as well, so the path and its terminator must fit in
    // 260 units; a longer one makes the call return 0 and the result false.
    return MultiByteToWideChar(CP_ACP, 0, path, -1, m_wszPath, 260) > 0;
}

HRESULT CDvrMsConverter::OpenGraph() {
    // The pointers are cleared without being released, so an earlier graph must already have been
    // torn down.
    m_pGraph = nullptr;
    m_pControl = nullptr;
    m_pEvents = nullptr;
    m_pSeeking = nullptr;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A failure here does not end the attempt, since the thread may already use COM in another
    // mode. Only a success, which includes S_FALSE, has to be balanced by CoUninitialize, and the
    // flag remembers that.
    m_bComInitialized = SUCCEEDED(hr);
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void**>(&m_pGraph));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&m_pEvents));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSeeking));
    if (FAILED(hr))
        TearDownGraph();
    return hr;
}

// Copes with a half-built graph and with repeated calls, because pointers are tested and then
// cleared. COM is closed last, after the final interface has been released.
void CDvrMsConverter::TearDownGraph() {
    if (m_pControl)
        m_pControl->Stop();
    for (IBaseFilter* f : m_filters)
        f->Release();
    m_filters.clear();
    ReleaseAndClear(m_pSeeking);
    ReleaseAndClear(m_pEvents);
    ReleaseAndClear(m_pControl);
    ReleaseAndClear(m_pGraph);
    if (m_bComInitialized) {
        m_bComInitialized = false;
        CoUninitialize();
    }
}

// The name is more than a label: ConnectNamed and the FindFilterByName calls find the filter by it
// later.
HRESULT CDvrMsConverter::AddNewFilter(REFCLSID clsid, const char16_t* name, IBaseFilter** out) {
    if (out)
        *out = nullptr;
    IBaseFilter* f = nullptr;
    HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f));
    if (FAILED(hr))
        return hr;
    hr = m_pGraph->AddFilter(f, name);
    if (FAILED(hr)) {
        f->Release();
        return hr;
    }
    // The list keeps the creation reference until TearDownGraph, even if the filter is removed
    // from the graph in the meantime.
    m_filters.push_back(f);
    if (out)
        *out = f; // borrowed: the list holds the reference
    return S_OK;
}

LONG CDvrMsConverter::Probe(_CNV_InputFile* in) {
    if (!in)
        return E_POINTER;
    if (!MakeWidePath(in->filePath))
        return E_INVALIDARG;
    HRESULT hr = OpenGraph();
    if (FAILED(hr))
        return hr;
    LONGLONG duration = 0;
    // The playback graph is built only to learn the duration and is never run.
    hr = m_pGraph->RenderFile(m_wszPath, nullptr);
    if (SUCCEEDED(hr))
        hr = m_pSeeking->GetDuration(&duration);
    TearDownGraph();
    if (FAILED(hr))
        return hr;
    // A start equal to the duration still passes.
    if (in->startTime > duration)
        return kOutOfRange;
    // An end of 0 means the whole rest of the recording and is written back to the caller. With a
    // duration of 600000000 (60 s), 0 becomes 600000000, while 600000001 is out of range.
    if (in->endTime == 0)
        in->endTime = duration;
    else if (in->endTime > duration)
        return kOutOfRange;
    return 0;
}

HRESULT CDvrMsConverter::ConnectNamed(const char16_t* from, const char16_t* outPin, const char16_t* to,
                                      const char16_t* inPin) {
    IBaseFilter* a = nullptr;
    IBaseFilter* b = nullptr;
    IPin* out = nullptr;
    IPin* in = nullptr;
    HRESULT hr = m_pGraph->FindFilterByName(from, &a);
    if (SUCCEEDED(hr))
        hr = m_pGraph->FindFilterByName(to, &b);
    if (SUCCEEDED(hr))
        hr = FindPin(a, outPin, PINDIR_OUTPUT, &out);
    if (SUCCEEDED(hr))
        hr = FindPin(b, inPin, PINDIR_INPUT, &in);
    if (SUCCEEDED(hr)) {
        IPin* peer = nullptr;
        if (SUCCEEDED(out->ConnectedTo(&peer)) && peer) {
            peer->Release(); // already connected
        } else {
            // ConnectDirect inserts no helper filters, so the two pins must agree on a media type
            // themselves.
            hr = m_pGraph->ConnectDirect(out, in, nullptr);
        }
    }
    // Reached on success and failure alike; pointers not obtained are still null.
    if (in)
        in->Release();
    if (out)
        out->Release();
    if (b)
        b->Release();
    if (a)
        a->Release();
    return hr;
}

// Joins the picture to the writer and the sound to SinSound, but leaves SinSound's output open,
// for the caller to lead to the writer directly or through the encoder.
HRESULT CDvrMsConverter::RouteCommon(IPin* picture, IPin* sound) {
    IBaseFilter* sinSound = nullptr;
    IBaseFilter* writer = nullptr;
    IPin* in = nullptr;
    HRESULT hr = AddNewFilter(CLSID_SinSound, u"SinSound", &sinSound);
    if (SUCCEEDED(hr))
        hr = FindPin(sinSound, u"Input", PINDIR_INPUT, &in);
    if (SUCCEEDED(hr))
        hr = m_pGraph->ConnectDirect(sound, in, nullptr);
    // Cleared as well as released, because the same variable next receives the writer's pin.
    ReleaseAndClear(in);
    if (SUCCEEDED(hr))
        hr = AddNewFilter(CLSID_AsfWriterFilter, u"ASFWriter", &writer);
    if (SUCCEEDED(hr)) {
        IFileSinkFilter* sink = nullptr;
        hr = writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink));
        if (SUCCEEDED(hr)) {
            // This is the temporary file that Convert deletes once the graph is gone.
            hr = sink->SetFileName(kTempFileW, nullptr);
            sink->Release();
        }
    }
    if (SUCCEEDED(hr))
        hr = FindPin(writer, u"Video", PINDIR_INPUT, &in);
    if (SUCCEEDED(hr))
        hr = m_pGraph->ConnectDirect(picture, in, nullptr);
    ReleaseAndClear(in);
    return hr;
}

HRESULT CDvrMsConverter::RouteG726(IPin* picture, IPin* sound, uint32_t bitrate) {
    HRESULT hr = RouteCommon(picture, sound);
    if (SUCCEEDED(hr))
        hr = AddNewFilter(CLSID_ACMWrapper, u"ACM", nullptr);
    IBaseFilter* encoder = nullptr;
    if (SUCCEEDED(hr))
        hr = AddNewFilter(CLSID_G726EncoderFilter, u"G726Enc", &encoder);
    // At 8000 samples per second the bitrate fixes the bits per sample: 16000 gives 2, 24000 gives
    // 3 and 32000 gives 4. For other bitrates the encoder is left as created.
    if (SUCCEEDED(hr) && (bitrate == 16000 || bitrate == 24000 || bitrate == 32000)) {
        IG726EncoderConfig* config = nullptr;
        hr = encoder->QueryInterface(IID_IG726EncoderConfig, reinterpret_cast<void**>(&config));
        if (SUCCEEDED(hr)) {
            hr = config->SetChannels(1);
            if (SUCCEEDED(hr))
                hr = config->SetBitsPerSample(static_cast<int>(bitrate / 8000));
            config->Release();
        }
    }
    // These links run in stream order, each looking up both filters by name.
    if (SUCCEEDED(hr))
        hr = ConnectNamed(u"SinSound", u"Output", u"ACM", u"Input");
    if (SUCCEEDED(hr))
        hr = ConnectNamed(u"ACM", u"Output", u"G726Enc", u"XForm In");
    if (SUCCEEDED(hr))
        hr = ConnectNamed(u"G726Enc", u"XForm Out", u"ASFWriter", u"Audio");
    // Turns success codes other than S_OK into S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CDvrMsConverter::RoutePlain(IPin* picture, IPin* sound) {
    HRESULT hr = RouteCommon(picture, sound);
    if (SUCCEEDED(hr))
        hr = ConnectNamed(u"SinSound", u"Output", u"ASFWriter", u"Audio");
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CDvrMsConverter::BuildDecoding(uint32_t audioCodec, uint32_t bitrate) {
    // The renderers and the decoder go in before RenderFile because it tries filters already in
    // the graph first, and because their names are then known for the lookups below.
    HRESULT hr = AddNewFilter(CLSID_AudioRender, u"DirectSound", nullptr);
    if (FAILED(hr))
        return hr;
    hr = AddNewFilter(CLSID_VideoMixingRenderer, u"VideoMixingRenderer", nullptr);
    // The fallback takes the same name, so the detaching loop need not know which renderer was
    // created.
    if (FAILED(hr))
        hr = AddNewFilter(CLSID_VideoMixingRenderer9, u"VideoMixingRenderer", nullptr);
    if (FAILED(hr))
        return hr;
    hr = AddNewFilter(CLSID_OrvaMpeg2VDec, u"OrvaMpeg2VDec", nullptr);
    if (FAILED(hr))
        return hr;
    hr = m_pGraph->RenderFile(m_wszPath, nullptr);
    if (FAILED(hr))
        return hr;
    // Detach the picture, then the sound: the output pin feeding each renderer stays free.
    IPin* outputs[2] = {nullptr, nullptr};
    const char16_t* renderers[2] = {u"VideoMixingRenderer", u"DirectSound"};
    for (int i = 0; i < 2 && SUCCEEDED(hr); ++i) {
        IBaseFilter* renderer = nullptr;
        IPin* in = nullptr;
        hr = m_pGraph->FindFilterByName(renderers[i], &renderer);
        if (SUCCEEDED(hr))
            hr = FindPin(renderer, nullptr, PINDIR_INPUT, &in);
        // The feeding pin has to be fetched before RemoveFilter breaks the connection. A recording
        // lacking picture or sound fails here, since its renderer is not connected.
        if (SUCCEEDED(hr))
            hr = in->ConnectedTo(&outputs[i]);
        if (SUCCEEDED(hr) && !outputs[i])
            hr = E_FAIL;
        if (SUCCEEDED(hr))
            hr = m_pGraph->RemoveFilter(renderer);
        // Only the local references go; the filter list still holds the renderer until the
        // teardown.
        ReleaseAndClear(in);
        ReleaseAndClear(renderer);
    }
    // Index 0 is the picture and 1 the sound, in the order of the renderer names above.
    if (SUCCEEDED(hr))
        hr = audioCodec == CNV_AUDIO_G726 ? RouteG726(outputs[0], outputs[1], bitrate)
                                          : RoutePlain(outputs[0], outputs[1]);
    ReleaseAndClear(outputs[0]);
    ReleaseAndClear(outputs[1]);
    return hr;
}

LONG CDvrMsConverter::Setup(_CNV_InputFile* in, _CNV_OutputFile* out, IWMWriter* writer,
                            IWMWriterAdvanced* writerAdvanced) {
    if (!in || !out || !out->audioParams || !out->videoParams)
        return E_POINTER;
    // 1.
    if (!MakeWidePath(in->filePath) || FAILED(OpenGraph()))
        return E_FAIL;
    const _VIDMORPH_AUDIO_PARAMS& audio = *out->audioParams;
    const _VIDMORPH_VIDEO_PARAMS& video = *out->videoParams;
    // 2.
    if (FAILED(BuildDecoding(audio.codec, audio.bitrate)))
        return E_FAIL;
    // 3.
    IBaseFilter* writerFilter = nullptr;
    if (FAILED(m_pGraph->FindFilterByName(u"ASFWriter", &writerFilter)))
        return E_FAIL;
    IAsfWriterFilter* asf = nullptr;
    HRESULT hr = writerFilter->QueryInterface(IID_IAsfWriterFilter, reinterpret_cast<void**>(&asf));
    // The filter can be released at once: the interface obtained from it holds a reference of its
    // own.
    writerFilter->Release();
    if (FAILED(hr))
        return hr;
    // Both records are filled by position: the audio one starts with the bitrate before the codec,
    // and the video one has height before width.
    AsfWriterAudioFormat a = {audio.bitrate, audio.codec, audio.sampleRate, audio.channels};
    AsfWriterVideoFormat v = {video.codec, video.bitrate, video.height,   video.width,
                              video.fps,   video.quality, video.secPerKey};
    hr = asf->SetFormats(&a, &v);
    if (SUCCEEDED(hr))
        hr = asf->SetTimeRange(in->startTime, in->endTime);
    if (SUCCEEDED(hr))
        hr = asf->SetTarget(writer, writerAdvanced, timeOffset);
    if (SUCCEEDED(hr))
        hr = asf->SetSoundMode(audio.codec == CNV_AUDIO_G726 ? 1 : 0, 0);
    asf->Release();
    if (FAILED(hr))
        return hr;
    // 4.
    IBaseFilter* sinFilter = nullptr;
    if (FAILED(m_pGraph->FindFilterByName(u"SinSound", &sinFilter)))
        return E_FAIL;
    ISinSound* sin = nullptr;
    hr = sinFilter->QueryInterface(IID_ISinSound, reinterpret_cast<void**>(&sin));
    sinFilter->Release();
    if (FAILED(hr))
        return hr;
    // Stays -1 for an unknown channel mode, which becomes E_FAIL below, after the interface can
    // still be released normally.
    int mode = -1;
    switch (in->audioChannelMode) {
    case CNV_CHANNEL_LEFT:
    case CNV_CHANNEL_LEFT_ALT:
        mode = SINSOUND_LEFT;
        break;
    case CNV_CHANNEL_RIGHT:
        mode = SINSOUND_RIGHT;
        break;
    case CNV_CHANNEL_BOTH:
    case CNV_CHANNEL_BOTH_ALT:
        mode = SINSOUND_BOTH;
        break;
    default:
        break;
    }
    hr = mode < 0 ? E_FAIL : sin->SetChannelMode(mode);
    sin->Release();
    if (FAILED(hr))
        return hr;
    // 5. The null format means media time; the result does not matter.
    m_pSeeking->SetTimeFormat(&TIME_FORMAT_NONE);
    // 6.
    m_nStart = in->startTime;
    m_nEnd = in->endTime;
    // SetPositions takes non-const pointers, so it is given copies and the members keep the range
    // for the progress calculation.
    LONGLONG current = m_nStart;
    // A range of 100000000 to 400000000 stops the graph at 450000000, while the writer filter
    // received the exact range through SetTimeRange.
    m_nStopPosition = m_nEnd + kStopMargin;
    LONGLONG stop = m_nStopPosition;
    return m_pSeeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop,
                                    AM_SEEKING_AbsolutePositioning);
}

LONG CDvrMsConverter::SetCallback(CNV_StatusCallback callback, void* user) {
    m_pfnStatus = callback;
    m_pUser = user;
    return 0;
}

// Blocks the calling thread until the conversion ends, and the status callback is called on that
// thread. A stopped conversion returns 0 like a finished one; only a failure gives -1.
LONG CDvrMsConverter::Run() {
    m_nState = kStateRunning;
    // Clears an earlier request, so a Stop made before Run has no effect.
    m_nStop = 0;
    Convert();
    return m_nState.load() == kStateFailed ? -1 : 0;
}

// Only raises flags and does not wait. Convert notices after its current wait of up to 500 ms and
// takes the graph down itself.
LONG CDvrMsConverter::Stop() {
    m_nStop = 1;
    m_nState = kStateStopped;
    return 0;
}

LONG CDvrMsConverter::Close() {
    // Releases nothing: the graph goes down at the end of Convert or in the destructor.
    return 0;
}

// Status -1 carries an error code in value, status 0 a percentage.
void CDvrMsConverter::Report(int32_t status, int32_t value) {
    if (m_pfnStatus) {
        _CNV_StatusInfo info{status, value};
        m_pfnStatus(&info, m_pUser);
    }
}

// The return value is 0 on each path; the outcome is left in m_nState, where Run reads it.
LONG CDvrMsConverter::Convert() {
    // There is no graph when Setup could not open one or when an earlier conversion has used it
    // up.
    if (!m_pControl) {
        Report(-1, E_UNEXPECTED);
        m_nState = kStateFailed;
        return 0;
    }
    // 1.
    HRESULT hr = m_pControl->Run();
    if (FAILED(hr)) {
        Report(-1, hr);
        m_nState = kStateFailed;
        TearDownGraph();
        return 0;
    }
    // 2.
    IBaseFilter* writerFilter = nullptr;
    IAsfWriterFilter* asf = nullptr;
    if (SUCCEEDED(m_pGraph->FindFilterByName(u"ASFWriter", &writerFilter)) &&
        FAILED(writerFilter->QueryInterface(IID_IAsfWriterFilter, reinterpret_cast<void**>(&asf))))
        asf = nullptr;
    // 3.
    int32_t last = 0;
    bool failed = false;
    while (!m_nStop.load()) {
        LONG code = 0;
        // E_ABORT means that the 500 ms passed without completion, so this wait also sets the pace
        // of the progress reports.
        hr = m_pEvents->WaitForCompletion(500, &code);
        if (hr != E_ABORT) {
            // An aborted graph or a failed wait is a failure, not the end of the recording.
            if (FAILED(hr) || code != EC_COMPLETE) {
                Report(-1, FAILED(hr) ? hr : E_FAIL);
                m_nState = kStateFailed;
                failed = true;
            }
            break;
        }
        // The writer filter's own position is preferred; the graph's position serves only when
        // that interface could not be had.
        LONGLONG position = 0;
        if (asf)
            asf->GetPosition(&position);
        else
            m_pSeeking->GetCurrentPosition(&position);
        int64_t span = m_nEnd - m_nStart;
        // For a range of 100000000 to 300000000, position 150000000 gives 25. An empty range gives
        // 0 instead of a division by zero.
        int64_t percent = span > 0 ? (position - m_nStart) * 100 / span : 0;
        // The clamp is needed because the graph runs past the end of the range, where the plain
        // result would exceed 100.
        percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
        // Only changes are reported, and since last starts at 0 there is no opening report of 0.
        if (percent != last) {
            last = static_cast<int32_t>(percent);
            Report(0, last);
        }
    }
    // 4.
    ReleaseAndClear(asf);
    // Both references must be gone before TearDownGraph, which may close COM.
    ReleaseAndClear(writerFilter);
    // Neither a stopped nor a failed conversion reports 100. A finished one may report it twice,
    // if the loop had already reached it.
    if (!m_nStop.load() && !failed)
        Report(0, 100);
    // 5.
    m_pControl->Stop();
    // Comes before the deletion because the writer filter was given that file as its sink and
    // could still hold it open.
    TearDownGraph();
    DeleteFileA(kTempFile);
    return 0;
}
