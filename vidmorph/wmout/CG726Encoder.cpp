/*
 * Turns PCM into G.726 bytes by driving a chain of three DirectShow filters. Setup checks the
 * format and has BuildGraph create, connect and start the filters. Encode then drops the last
 * output, marks this encoder as the thread's current one and delivers a block, during which
 * SinkCallback appends what the sink hands over to m_pOutput. Stop and the destructor share
 * TearDown, which takes the graph apart and leaves the interface pointers null, so that Setup can
 * start afresh after a Stop.
 */
#include "wmout/CG726Encoder.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/g726filters.h"

#include <cstring>
#include <new>
#include <string_view>

namespace {

// The encoder whose block is being pushed through its graph on this thread.
thread_local CG726Encoder* t_deliveringEncoder = nullptr;

// Records the delivering encoder for the length of one delivery (nested deliveries restore the outer one).
class DeliveryScope {
public:
    explicit DeliveryScope(CG726Encoder* encoder) : m_previous(t_deliveringEncoder) {
        t_deliveringEncoder = encoder;
    }
    ~DeliveryScope() { t_deliveringEncoder = m_previous; }

private:
    CG726Encoder* m_previous;
};

// Nulling the pointer makes a second call do nothing, which lets TearDown run on a graph that was
// built only in part or is already gone.
template <class T> void SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

CG726Encoder::CG726Encoder()
    : m_pGraph(nullptr), m_pControl(nullptr), m_pEvents(nullptr), m_pSeeking(nullptr), m_pSourceData(nullptr),
      m_pSourceFormat(nullptr), m_pSink(nullptr), m_nRunning(0), m_pOutput(nullptr), m_dwOutputLength(0),
      m_dwSampleRate(8000), m_wChannels(1), m_wKbps(16), m_bComInitialized(false) {
    // The encoder lives on the worker, whose apartment is single-threaded; it joins that apartment and
    // later undoes only its own initialisation.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, given when the thread has already joined such an apartment, counts as success and
    // must be balanced too. After a failure, such as a different apartment model, CoUninitialize
    // would undo an initialisation that belongs to other code.
    m_bComInitialized = SUCCEEDED(hr);
}

CG726Encoder::~CG726Encoder() {
    ReleaseOutput();
    // The COM interfaces have to be released before CoUninitialize, so this cannot move below it.
    TearDown();
    if (m_bComInitialized)
        CoUninitialize();
}

HRESULT CG726Encoder::Setup(DWORD sampleRate, WORD channels, WORD kbps) {
    // A build that fails after the graph was created leaves m_pGraph set, so Stop must come before
    // another Setup in that case too.
    if (m_pGraph)
        return E_FAIL;
    if (kbps != 16 && kbps != 24 && kbps != 32)
        return E_FAIL;
    if (channels != 1 || sampleRate != 8000)
        return E_FAIL;
    m_dwSampleRate = sampleRate;
    m_wChannels = channels;
    m_wKbps = kbps;
    return BuildGraph();
}

HRESULT CG726Encoder::BuildGraph() {
    if (m_nRunning && m_pControl)
        m_pControl->Stop();
    m_nRunning = 0;
    TearDown();

    // 1. The graph and its control, event and seeking interfaces.
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&m_pGraph));
    if (FAILED(hr)) {
        m_pGraph = nullptr;
        return hr;
    }
    hr = m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_pControl));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&m_pEvents));
    if (SUCCEEDED(hr))
        hr = m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&m_pSeeking));
    if (FAILED(hr))
        return hr;

    // 2. Source and sink. Both additions must succeed.
    if (FAILED(AddFilter(CLSID_PcmOutSource, u"PCM OUT")) || FAILED(AddFilter(CLSID_DumpG726, u"DumpG726")))
        return E_FAIL;

    // 3. The encoder, configured for the rate: selector 0, 1, 2 -> 16000, 24000, 32000 bit/s.
    int selector = m_wKbps == 16 ? 0 : m_wKbps == 24 ? 1 : m_wKbps == 32 ? 2 : -1;
    if (selector < 0)
        return E_FAIL;
    static const int kBitRates[] = {16000, 24000, 32000};
    // At 8000 samples a second the bit rate fixes the sample size: 16000 / 8000 = 2 bits, 24000
    // gives 3 and 32000 gives 4.
    const int bitsPerSample = kBitRates[selector] / 8000;
    IBaseFilter* encoder = nullptr;
    hr = CoCreateInstance(CLSID_G726EncoderFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&encoder));
    if (FAILED(hr) || !encoder)
        return E_FAIL;
    IG726EncoderConfig* config = nullptr;
    hr = encoder->QueryInterface(IID_IG726EncoderConfig, reinterpret_cast<void**>(&config));
    if (SUCCEEDED(hr)) {
        hr = config->SetChannels(1);
        if (SUCCEEDED(hr))
            hr = config->SetBitsPerSample(bitsPerSample);
        config->Release();
    }
    if (SUCCEEDED(hr))
        hr = m_pGraph->AddFilter(encoder, u"G726");
    // The graph holds its own reference once AddFilter succeeds; after a failure this release
    // gives up the filter.
    encoder->Release();
    if (FAILED(hr))
        return E_FAIL;

    // 4. PCM OUT/Output -> G726/XForm In, G726/XForm Out -> DumpG726/Input.
    struct Link {
        const char16_t* from;
        const char16_t* fromPin;
        const char16_t* to;
        const char16_t* toPin;
    };
    static const Link kLinks[] = {{u"PCM OUT", u"Output", u"G726", u"XForm In"},
                                  {u"G726", u"XForm Out", u"DumpG726", u"Input"}};
    for (const Link& link : kLinks) {
        IBaseFilter* up = nullptr;
        IBaseFilter* down = nullptr;
        IPin* out = nullptr;
        IPin* in = nullptr;
        // Failure is assumed until Connect succeeds, so a missing filter or pin ends as
        // E_INVALIDARG as well.
        hr = E_INVALIDARG;
        if (SUCCEEDED(m_pGraph->FindFilterByName(link.from, &up)) &&
            SUCCEEDED(m_pGraph->FindFilterByName(link.to, &down))) {
            out = FindPin(up, link.fromPin, PINDIR_OUTPUT);
            in = FindPin(down, link.toPin, PINDIR_INPUT);
            if (out && in && SUCCEEDED(m_pGraph->Connect(out, in)))
                hr = S_OK;
        }
        // The four references are dropped before the result is tested, so success and failure
        // share one clean-up. SafeRelease skips those that were never obtained.
        SafeRelease(out);
        SafeRelease(in);
        SafeRelease(up);
        SafeRelease(down);
        if (FAILED(hr))
            return E_INVALIDARG;
    }

    // 5. The source's delivery and format interfaces; the format.
    IBaseFilter* source = nullptr;
    hr = m_pGraph->FindFilterByName(u"PCM OUT", &source);
    if (FAILED(hr))
        return hr;
    hr = source->QueryInterface(IID_IPcmOutDelivery, reinterpret_cast<void**>(&m_pSourceData));
    if (SUCCEEDED(hr))
        hr = source->QueryInterface(IID_IPcmOutFormat, reinterpret_cast<void**>(&m_pSourceFormat));
    source->Release();
    if (FAILED(hr))
        return hr;
    hr = m_pSourceFormat->SetFormat(m_dwSampleRate, m_wChannels, m_wKbps);
    if (FAILED(hr))
        return hr;

    // 6. The sink's call-back.
    IBaseFilter* sink = nullptr;
    hr = m_pGraph->FindFilterByName(u"DumpG726", &sink);
    if (FAILED(hr))
        return hr;
    hr = sink->QueryInterface(IID_IDumpG726Callback, reinterpret_cast<void**>(&m_pSink));
    sink->Release();
    if (FAILED(hr))
        return hr;
    // The call-back is set before Run, so the sink has a receiver by the time the graph starts.
    hr = m_pSink->SetCallback(&CG726Encoder::SinkCallback);
    if (FAILED(hr))
        return hr;

    // 7. Run.
    hr = m_pControl->Run();
    // Nonzero only after a successful Run; BuildGraph reads it to decide whether an old graph must
    // be stopped first.
    m_nRunning = SUCCEEDED(hr) ? 2 : 0;
    return hr;
}

// Creates a filter and adds it under a name, which is how FindFilterByName later finds it for the
// links, the interfaces and the teardown. The names passed here must therefore match those used
// there.
HRESULT CG726Encoder::AddFilter(const GUID& clsid, const char16_t* name) {
    IBaseFilter* filter = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&filter));
    if (FAILED(hr) || !filter)
        return FAILED(hr) ? hr : E_FAIL;
    hr = m_pGraph->AddFilter(filter, name);
    filter->Release();
    return hr;
}

// Returns the first pin whose direction and name both match, with a reference that the caller must
// release, or null when there is none.
IPin* CG726Encoder::FindPin(IBaseFilter* filter, const char16_t* name, int direction) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)))
        return nullptr;
    IPin* found = nullptr;
    IPin* pin = nullptr;
    while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_INFO info;
        if (SUCCEEDED(pin->QueryPinInfo(&info))) {
            // QueryPinInfo adds a reference to the owning filter, which would leak if it were not
            // released here.
            if (info.pFilter)
                info.pFilter->Release();
            if (info.dir == direction && std::u16string_view(info.achName) == name) {
                found = pin;
                // Skips the Release below, so the enumerator's reference passes to the caller; the
                // loop then ends because found is set.
                continue;
            }
        }
        pin->Release();
    }
    pins->Release();
    return found;
}

int CG726Encoder::Encode(const BYTE* pcm, DWORD count, BYTE** result, DWORD* resultLength) {
    // This frees the buffer handed out by the previous Encode, even when the present call goes on
    // to return 0.
    ReleaseOutput();
    if (!m_pGraph || !m_pSourceData)
        return 0;
    HRESULT hr;
    {
        DeliveryScope scope(this);
        // SinkCallback has to run inside this call and on this thread: once the scope ends it
        // would find no encoder, or an outer one.
        hr = m_pSourceData->DeliverBlock(const_cast<BYTE*>(pcm), static_cast<LONG>(count));
    }
    // On failure the caller's *result and *resultLength are left as they were.
    if (FAILED(hr))
        return 0;
    if (result)
        *result = m_pOutput;
    if (resultLength)
        *resultLength = m_dwOutputLength;
    return 1;
}

void CG726Encoder::Stop() {
    if (m_pControl)
        m_pControl->Stop();
    m_nRunning = 0;
    TearDown();
}

void CG726Encoder::TearDown() {
    if (m_pGraph) {
        IBaseFilter* source = nullptr;
        if (SUCCEEDED(m_pGraph->FindFilterByName(u"PCM OUT", &source))) {
            // The walk starts at the source because the encoder and the sink both hang downstream
            // of it.
            RemoveDownstream(source);
            source->Release();
        }
    }
    SafeRelease(m_pSink);
    SafeRelease(m_pSourceFormat);
    SafeRelease(m_pSourceData);
    SafeRelease(m_pSeeking);
    SafeRelease(m_pEvents);
    SafeRelease(m_pControl);
    SafeRelease(m_pGraph);
}

// Works depth first: the filters further down are dealt with before the link to the present one is
// cut, since that link is what leads to them.
void CG726Encoder::RemoveDownstream(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)))
        return;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        IPin* other = nullptr;
        if (pin->ConnectedTo(&other) == S_OK && other) {
            PIN_INFO info;
            if (SUCCEEDED(other->QueryPinInfo(&info))) {
                // Going on only through input pins keeps the walk from turning back to the filter
                // it came from, which is still connected at this point and would cause endless
                // recursion.
                if (info.dir == PINDIR_INPUT && info.pFilter)
                    RemoveDownstream(info.pFilter);
                m_pGraph->Disconnect(other);
                m_pGraph->Disconnect(pin);
                if (info.pFilter) {
                    // The reference from QueryPinInfo keeps the filter alive through its removal
                    // and is given back just after.
                    m_pGraph->RemoveFilter(info.pFilter);
                    info.pFilter->Release();
                }
            }
            other->Release();
        }
        pin->Release();
    }
    pins->Release();
}

// Returns 1 in every case, also when the bytes are dropped. Pieces of 40 and 60 bytes in one
// delivery give a single buffer of 100.
int CG726Encoder::SinkCallback(unsigned char* bytes, unsigned long count) {
    CG726Encoder* encoder = t_deliveringEncoder;
    if (!encoder || count == 0)
        return 1;
    // Samples of one delivery are joined, so a block that comes back in pieces is not cut short.
    const unsigned long total = encoder->m_dwOutputLength + count;
    // With a 32-bit unsigned long the sum wraps and comes out below count; with a 64-bit one it
    // can exceed what the DWORD length holds. Each test covers one of these.
    if (total > 0xFFFFFFFFul || total < count)
        return 1;
    BYTE* joined = new (std::nothrow) BYTE[total];
    // The output gathered so far stays in place when memory runs out; only this piece is lost.
    if (!joined)
        return 1;
    if (encoder->m_dwOutputLength)
        std::memcpy(joined, encoder->m_pOutput, encoder->m_dwOutputLength);
    std::memcpy(joined + encoder->m_dwOutputLength, bytes, count);
    delete[] encoder->m_pOutput;
    encoder->m_pOutput = joined;
    encoder->m_dwOutputLength = static_cast<DWORD>(total);
    return 1;
}

// Pointer and length are reset together, because SinkCallback takes the length as the place to
// append at.
void CG726Encoder::ReleaseOutput() {
    delete[] m_pOutput;
    m_pOutput = nullptr;
    m_dwOutputLength = 0;
}
