/*
 * Connects filters in a DirectShow-style graph and moves samples between them. An output pin
 * offers media types to an input pin; once both sides accept one, each holds a reference on the
 * other and the output pin keeps the peer's IMemInputPin for delivery. Samples then flow from a
 * source stream's thread through Deliver into the peer's Receive, which hands them to its filter.
 * Connections change only while the filter is stopped, which is what lets the streaming path read
 * them without the state lock. Stopping ends the streaming threads first and then waits for the
 * streaming lock.
 */
#include "dshow/filterbase.h"

#include "com/com.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---- media types ----

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    // Clearing the fields after freeing makes a second call harmless. Only what the record owns
    // goes; the record itself and its GUIDs stay.
    CoTaskMemFree(mt.pbFormat);
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// The target's old contents are overwritten without being freed, so it must own nothing on entry
// and must not be the source itself.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
    if (!target || !source)
        return E_POINTER;
    *target = *source;
    // The plain assignment has copied the source's block pointer. Dropping it at once keeps the
    // two records from ever owning the same block, even when the allocation below fails.
    target->pbFormat = nullptr;
    target->cbFormat = 0;
    if (source->cbFormat && source->pbFormat) {
        target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source->cbFormat));
        if (!target->pbFormat) {
            // No reference has been taken on pUnk yet, so it must be forgotten here; a later
            // FreeMediaType would otherwise release one that belongs to the source.
            target->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(target->pbFormat, source->pbFormat, source->cbFormat);
        target->cbFormat = source->cbFormat;
    }
    if (target->pUnk)
        target->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!mt)
        return nullptr;
    if (FAILED(CopyMediaType(mt, source))) {
        // A failed CopyMediaType leaves nothing owned in the record, so freeing the bare memory is
        // enough.
        CoTaskMemFree(mt);
        return nullptr;
    }
    return mt;
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
    if (!mt)
        return;
    FreeMediaType(*mt);
    CoTaskMemFree(mt);
}

namespace dshow {

// The extra unit holds the terminator: a name of three characters takes four WCHARs.
LPWSTR DupString(const std::u16string& s) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p)
        return nullptr;
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

void FreeString(LPWSTR s) {
    CoTaskMemFree(s);
}

BYTE* AllocFormat(size_t size) {
    // A size of 0 still asks for one byte, so a null result means failure and not an empty block.
    return static_cast<BYTE*>(CoTaskMemAlloc(size ? size : 1));
}

// Assigning to itself has to be skipped, because freeing the old contents would destroy the
// source. If the copy runs out of memory, the GUIDs are kept but there is no format block, and
// Wave() and Video() then return null.
MediaType& MediaType::operator=(const MediaType& o) {
    if (this != &o) {
        FreeMediaType(m_mt);
        Clear();
        CopyMediaType(&m_mt, &o.m_mt);
    }
    return *this;
}

// Overwrites the record without freeing anything, so it may run only on fresh memory, after
// FreeMediaType, or when no block or pUnk is held.
void MediaType::Clear() {
    std::memset(&m_mt, 0, sizeof m_mt);
    m_mt.formattype = FORMAT_None;
}

MediaType MediaType::Make(const GUID& major, const GUID& subtype, const GUID& formatType, const void* format,
                          size_t formatSize) {
    MediaType t;
    t.m_mt.majortype = major;
    t.m_mt.subtype = subtype;
    t.m_mt.formattype = formatType;
    t.m_mt.bFixedSizeSamples = TRUE;
    // Fixed samples of size 1 are the starting values; Audio and Video replace the size with their
    // own.
    t.m_mt.lSampleSize = 1;
    if (formatSize) {
        t.m_mt.pbFormat = AllocFormat(formatSize);
        if (!t.m_mt.pbFormat) {
            // Without memory for the block the caller gets an empty type, for which IsValid() is
            // false, rather than one with a format type but no format.
            t.Clear();
            return t;
        }
        std::memcpy(t.m_mt.pbFormat, format, formatSize);
        t.m_mt.cbFormat = static_cast<ULONG>(formatSize);
    }
    return t;
}

MediaType MediaType::Audio(const GUID& subtype, const WAVEFORMATEX& wfx, const void* extra,
                           size_t extraSize) {
    std::vector<BYTE> block(sizeof(WAVEFORMATEX) + extraSize);
    WAVEFORMATEX w = wfx;
    // cbSize counts only the bytes after the header, and the value in the caller's wfx is ignored.
    // With 12 extra bytes the block is sizeof(WAVEFORMATEX) + 12 long and cbSize is 12. The extra
    // size has to fit in a WORD.
    w.cbSize = static_cast<WORD>(extraSize);
    std::memcpy(block.data(), &w, sizeof w);
    if (extraSize)
        std::memcpy(block.data() + sizeof w, extra, extraSize);
    MediaType t = Make(MEDIATYPE_Audio, subtype, FORMAT_WaveFormatEx, block.data(), block.size());
    // One sample is one block across all channels, for example 4 bytes for 16-bit stereo PCM. A
    // block align of 0 falls back to 1.
    t.m_mt.lSampleSize = wfx.nBlockAlign ? wfx.nBlockAlign : 1;
    return t;
}

MediaType MediaType::Video(const GUID& subtype, const VIDEOINFOHEADER& vih) {
    MediaType t = Make(MEDIATYPE_Video, subtype, FORMAT_VideoInfo, &vih, sizeof vih);
    t.m_mt.lSampleSize = vih.bmiHeader.biSizeImage;
    return t;
}

// Checks the fixed header only; a reader of the extra bytes has to compare cbSize with cbFormat
// itself. The pointer is into this object and dies with it or with the next assignment.
const WAVEFORMATEX* MediaType::Wave() const {
    if (m_mt.formattype != FORMAT_WaveFormatEx || m_mt.cbFormat < sizeof(WAVEFORMATEX) || !m_mt.pbFormat)
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(m_mt.pbFormat);
}

const VIDEOINFOHEADER* MediaType::Video() const {
    if (m_mt.formattype != FORMAT_VideoInfo || m_mt.cbFormat < sizeof(VIDEOINFOHEADER) || !m_mt.pbFormat)
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(m_mt.pbFormat);
}

// ---- media sample ----

CMediaSample* CMediaSample::Create(size_t size) {
    auto* s = new (std::nothrow) CMediaSample();
    if (!s)
        return nullptr;
    s->m_buffer = static_cast<BYTE*>(std::malloc(size ? size : 1));
    if (!s->m_buffer) {
        delete s;
        return nullptr;
    }
    // m_size keeps the requested size, so a sample created with 0 bytes accepts no data although
    // one byte was allocated.
    s->m_size = size;
    return s;
}

CMediaSample::~CMediaSample() {
    std::free(m_buffer);
    DeleteMediaType(m_type);
}

HRESULT CMediaSample::GetPointer(BYTE** ppBuffer) {
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = m_buffer;
    return S_OK;
}

// A sample with a start but no stop still yields a usable interval: a start of 400000 gives an end
// of 400001, and VFW_S_NO_STOP_TIME tells the caller that the end was made up.
HRESULT CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!m_hasTime)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_start;
    *pTimeEnd = m_hasStop ? m_stop : m_start + 1;
    return m_hasStop ? S_OK : VFW_S_NO_STOP_TIME;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    // A null start clears both times, and a stop given without a start is ignored, so m_hasStop
    // implies m_hasTime.
    m_hasTime = pTimeStart != nullptr;
    m_hasStop = m_hasTime && pTimeEnd != nullptr;
    if (m_hasTime)
        m_start = *pTimeStart;
    if (m_hasStop)
        m_stop = *pTimeEnd;
    return S_OK;
}

HRESULT CMediaSample::SetActualDataLength(LONG length) {
    if (length < 0 || static_cast<size_t>(length) > m_size)
        return VFW_E_BUFFER_OVERFLOW;
    m_length = static_cast<size_t>(length);
    return S_OK;
}

// S_FALSE with a null pointer means the sample carries no type of its own. Otherwise the caller
// gets a copy and frees it with DeleteMediaType.
HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    if (!ppMediaType)
        return E_POINTER;
    *ppMediaType = nullptr;
    if (!m_type)
        return S_FALSE;
    *ppMediaType = CreateMediaType(m_type);
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    // The old type goes first, so after an allocation failure the sample has no type instead of
    // the previous one.
    DeleteMediaType(m_type);
    m_type = nullptr;
    if (!pMediaType)
        return S_OK;
    m_type = CreateMediaType(pMediaType);
    return m_type ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!m_hasMediaTime)
        return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_mediaStart;
    *pTimeEnd = m_mediaStop;
    return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    m_hasMediaTime = pTimeStart && pTimeEnd;
    if (m_hasMediaTime) {
        m_mediaStart = *pTimeStart;
        m_mediaStop = *pTimeEnd;
    }
    return S_OK;
}

// ---- pins ----

CBasePin::CBasePin(CBaseFilter* filter, const char16_t* name, PIN_DIRECTION dir)
    : m_filter(filter), m_name(name), m_dir(dir) {}

CBasePin::~CBasePin() {
    if (m_connected)
        m_connected->Release();
}

// Counting on the filter means that whoever holds a pin keeps its whole filter alive. Two
// connected filters therefore hold each other until both pins are disconnected, since Disconnect
// clears only its own side.
ULONG CBasePin::AddRef() {
    return m_filter->AddRef();
}
ULONG CBasePin::Release() {
    return m_filter->Release();
}

bool CBasePin::IsConnected() const {
    std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
    return m_connected != nullptr;
}

MediaType CBasePin::CurrentType() const {
    std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
    return m_type;
}

HRESULT CBasePin::Disconnect() {
    IPin* old = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
        if (m_filter->State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (!m_connected)
            return S_FALSE;
        old = m_connected;
        // The pin is already unconnected when BreakConnect and OnDisconnect run, so overrides that
        // ask IsConnected or CurrentType see the new state.
        m_connected = nullptr;
        m_type = MediaType();
        BreakConnect();
        m_filter->OnDisconnect(this);
    }
    // Released after the lock is gone, because this may be the last reference on the peer's filter
    // and its destruction should not run under our state lock.
    old->Release();
    return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pPin) {
    if (!pPin)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
    *pPin = m_connected;
    if (!m_connected)
        return VFW_E_NOT_CONNECTED;
    m_connected->AddRef();
    return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
    if (!m_connected) {
        // A zeroed record lets the caller run FreeMediaType on the result even after this failure.
        std::memset(pmt, 0, sizeof *pmt);
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_type.Get());
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (!pInfo)
        return E_POINTER;
    // The caller receives a counted reference to the filter and has to release it, as
    // FindPinByName does.
    pInfo->pFilter = m_filter;
    m_filter->AddRef();
    pInfo->dir = m_dir;
    size_t n = std::min(m_name.size(), size_t(MAX_PIN_NAME - 1));
    std::memcpy(pInfo->achName, m_name.data(), n * sizeof(WCHAR));
    pInfo->achName[n] = 0;
    return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* Id) {
    if (!Id)
        return E_POINTER;
    *Id = DupString(m_name);
    return *Id ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt)
        return E_POINTER;
    return CheckMediaType(MediaType(*pmt)) == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::GetMediaType(int index, AM_MEDIA_TYPE* pmt) {
    if (!pmt)
        return E_POINTER;
    MediaType mt;
    // The end of the list arrives as VFW_S_NO_MORE_ITEMS, which is a success code, so callers must
    // compare with S_OK and not use SUCCEEDED.
    HRESULT hr = GetPreferredType(index, &mt);
    if (hr != S_OK)
        return hr;
    return CopyMediaType(pmt, &mt.Get());
}

HRESULT CBasePin::GetPreferredType(int, MediaType*) {
    return VFW_S_NO_MORE_ITEMS;
}

HRESULT CBasePin::CompleteConnect(IPin*) {
    return m_filter->OnConnect(this);
}

HRESULT CBaseInputPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (!pConnector || !pmt)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
    if (m_connected)
        return VFW_E_ALREADY_CONNECTED;
    if (m_filter->State() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    PIN_DIRECTION dir;
    if (FAILED(pConnector->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
        return VFW_E_INVALID_DIRECTION;
    MediaType mt(*pmt);
    HRESULT hr = CheckMediaType(mt);
    // CheckMediaType may refuse with a success code such as S_FALSE; that must become an error, or
    // the connecting pin would take the refusal for a connection.
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    // Peer and type are in place before CompleteConnect, so its overrides and the filter's
    // OnConnect can read the type they are to work with. A failure there undoes all of it.
    m_connected = pConnector;
    m_connected->AddRef();
    m_type = mt;
    hr = CompleteConnect(pConnector);
    if (FAILED(hr)) {
        m_connected->Release();
        m_connected = nullptr;
        m_type = MediaType();
        BreakConnect();
    }
    return hr;
}

HRESULT CBaseInputPin::Receive(IMediaSample* pSample) {
    if (!pSample)
        return E_POINTER;
    // Stop sets the stopped state under this same lock, so testing the state after taking it
    // ensures that no OnReceive begins once Stop has finished. The state lock must not be taken
    // here: Stop holds it while waiting for the streaming lock, and the two would deadlock.
    std::lock_guard<std::mutex> lock(m_filter->StreamLock());
    if (m_filter->State() == State_Stopped)
        return VFW_E_WRONG_STATE;
    return m_filter->OnReceive(this, pSample);
}

HRESULT CBaseInputPin::EndOfStream() {
    std::lock_guard<std::mutex> lock(m_filter->StreamLock());
    if (m_filter->State() == State_Stopped)
        return VFW_E_WRONG_STATE;
    return m_filter->OnEndOfStream(this);
}

// Runs without the streaming lock, since a Receive in progress may hold it for as long as
// OnReceive blocks. Overrides of OnBeginFlush and OnEndFlush therefore have to expect a concurrent
// OnReceive.
HRESULT CBaseInputPin::BeginFlush() {
    return m_filter->OnBeginFlush(this);
}
HRESULT CBaseInputPin::EndFlush() {
    return m_filter->OnEndFlush(this);
}

CBaseOutputPin::~CBaseOutputPin() {
    if (m_input)
        m_input->Release();
}

HRESULT CBaseOutputPin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (!pReceivePin)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
    if (m_connected)
        return VFW_E_ALREADY_CONNECTED;
    if (m_filter->State() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    PIN_DIRECTION dir;
    if (FAILED(pReceivePin->QueryDirection(&dir)) || dir != PINDIR_INPUT)
        return VFW_E_INVALID_DIRECTION;

    // Tries one type from start to finish. Our side is filled in before the peer is asked, so the
    // peer can query this pin during ReceiveConnection, and a failure empties it again for the
    // next type.
    auto tryType = [&](const MediaType& mt) -> HRESULT {
        if (CheckMediaType(mt) != S_OK)
            return VFW_E_TYPE_NOT_ACCEPTED;
        m_connected = pReceivePin;
        m_connected->AddRef();
        m_type = mt;
        HRESULT hr = pReceivePin->ReceiveConnection(this, &mt.Get());
        if (SUCCEEDED(hr))
            hr = CompleteConnect(pReceivePin);
        if (FAILED(hr)) {
            // The base CompleteConnect clears m_input when it fails itself; this covers an
            // override that fails after the base has succeeded.
            if (m_input) {
                m_input->Release();
                m_input = nullptr;
            }
            m_connected->Release();
            m_connected = nullptr;
            m_type = MediaType();
        }
        return hr;
    };

    // A type without a major type counts as no type at all and leads to the enumeration below. For
    // a given type, any failure is reported as not accepted.
    if (pmt && pmt->majortype != GUID_NULL)
        return SUCCEEDED(tryType(MediaType(*pmt))) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT last = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0;; ++i) {
        MediaType mt;
        if (GetPreferredType(i, &mt) != S_OK)
            break;
        HRESULT hr = tryType(mt);
        if (SUCCEEDED(hr))
            return S_OK;
        last = hr;
        // These two errors do not depend on the type, so offering further types would be
        // pointless.
        if (hr == VFW_E_ALREADY_CONNECTED || hr == VFW_E_NOT_STOPPED)
            break;
    }
    // If the last of several types was simply refused, the caller learns that none was acceptable;
    // another error, such as E_OUTOFMEMORY, is passed on unchanged.
    return last == VFW_E_TYPE_NOT_ACCEPTED ? VFW_E_NO_ACCEPTABLE_TYPES : last;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* receivePin) {
    IMemInputPin* input = nullptr;
    if (FAILED(receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input))))
        return VFW_E_NO_TRANSPORT;
    // Set before the base call so that the filter's OnConnect already finds a pin that can
    // deliver.
    m_input = input;
    HRESULT hr = CBasePin::CompleteConnect(receivePin);
    if (FAILED(hr)) {
        m_input->Release();
        m_input = nullptr;
    }
    return hr;
}

HRESULT CBaseOutputPin::Disconnect() {
    IMemInputPin* input = nullptr;
    HRESULT hr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_filter->StateLock());
        if (m_filter->State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        input = m_input;
        m_input = nullptr;
        // Takes the state lock a second time, which works because it is recursive. m_input is
        // detached under the same lock, and its reference is dropped only after unlocking.
        hr = CBasePin::Disconnect();
    }
    if (input)
        input->Release();
    return hr;
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    // The input pin does not change while the filter is active (connections need a stopped filter).
    IMemInputPin* input = m_input;
    if (!input)
        return VFW_E_NOT_CONNECTED;
    return input->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverBuffer(const void* data, size_t length, const REFERENCE_TIME* start,
                                      const REFERENCE_TIME* stop, bool syncPoint) {
    if (!m_input)
        return VFW_E_NOT_CONNECTED;
    CMediaSample* sample = CMediaSample::Create(length);
    if (!sample)
        return E_OUTOFMEMORY;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    if (length)
        std::memcpy(p, data, length);
    sample->SetActualDataLength(static_cast<LONG>(length));
    sample->SetTime(const_cast<REFERENCE_TIME*>(start), const_cast<REFERENCE_TIME*>(stop));
    sample->SetSyncPoint(syncPoint);
    HRESULT hr = Deliver(sample);
    // Drops this function's own reference; a receiver that keeps the sample beyond Receive needs
    // one of its own.
    sample->Release();
    return hr;
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    // End of stream and flushes are IPin calls and so go through m_connected, while samples use
    // m_input. Neither read takes the state lock, which a stopping thread may hold while it waits
    // for this one.
    IPin* peer = m_connected;
    return peer ? peer->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    IPin* peer = m_connected;
    return peer ? peer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    IPin* peer = m_connected;
    return peer ? peer->EndFlush() : VFW_E_NOT_CONNECTED;
}

// ---- filter ----

CBaseFilter::CBaseFilter(const CLSID& clsid) : m_clsid(clsid) {}

CBaseFilter::~CBaseFilter() {
    // Pins are deleted directly because their Release would count on the filter that is being
    // destroyed.
    for (CBasePin* pin : m_pins)
        delete pin;
}

HRESULT CBaseFilter::GetClassID(CLSID* pClassID) {
    if (!pClassID)
        return E_POINTER;
    *pClassID = m_clsid;
    return S_OK;
}

HRESULT CBaseFilter::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    if (m_state == State_Stopped)
        return S_OK;
    // Comes before the streaming lock is taken: a thread ended here may still be inside a delivery
    // and must be able to finish it.
    HRESULT hr = OnInactive();
    // Wait for a delivery in progress before declaring the filter stopped.
    std::lock_guard<std::mutex> stream(m_streamLock);
    m_state = State_Stopped;
    return hr;
}

HRESULT CBaseFilter::Pause() {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    if (m_state == State_Stopped) {
        // The state changes before OnActive so that the threads it starts never see a stopped
        // filter.
        m_state = State_Paused;
        HRESULT hr = OnActive();
        if (FAILED(hr)) {
            // Runs even though OnActive failed, so OnInactive must cope with a start that was only
            // half done.
            OnInactive();
            m_state = State_Stopped;
            return hr;
        }
    }
    m_state = State_Paused;
    return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME) {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    if (m_state == State_Stopped) {
        // Going through Pause makes OnActive run before OnRun; the state lock is recursive for
        // such nested calls.
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    m_state = State_Running;
    HRESULT hr = OnRun();
    if (FAILED(hr))
        Stop();
    return hr;
}

// Reports the current state at once; the timeout is ignored, as there is no pending state to wait
// for.
HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
    if (!State)
        return E_POINTER;
    *State = m_state;
    return S_OK;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    // An exception must not leave a COM method, so running out of memory is caught and shows up as
    // the null pointer tested below.
    try {
        *ppEnum = com::Enumerator<IEnumPins, IID_IEnumPins, IPin>::Create({m_pins.begin(), m_pins.end()});
    } catch (const std::bad_alloc&) {
    }
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (!Id || !ppPin)
        return E_POINTER;
    for (CBasePin* pin : m_pins) {
        if (pin->Name() == Id) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (!pInfo)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    size_t n = std::min(m_name.size(), size_t(MAX_FILTER_NAME - 1));
    std::memcpy(pInfo->achName, m_name.data(), n * sizeof(WCHAR));
    pInfo->achName[n] = 0;
    pInfo->pGraph = m_graph.load();
    if (pInfo->pGraph)
        pInfo->pGraph->AddRef();
    return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_graph = pGraph;
    m_name = pName ? pName : u"";
    return S_OK;
}

void CBaseFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
    IMediaEventSink* sink = nullptr;
    // Loaded once into a local, so a concurrent JoinFilterGraph cannot turn the pointer null
    // between the test and the call.
    IFilterGraph* graph = m_graph.load();
    if (!graph || FAILED(graph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink))))
        return;
    // The sink reference is a reference on the graph; dropping it must not destroy the graph here
    // (the graph holds this filter, so it outlives the notification).
    sink->Notify(code, param1, param2);
    sink->Release();
}

HRESULT CBaseFilter::OnReceive(CBaseInputPin*, IMediaSample*) {
    return S_OK;
}

HRESULT CBaseFilter::OnEndOfStream(CBaseInputPin*) {
    // A filter without output pins renders: it reports completion of its stream to the graph.
    for (CBasePin* pin : m_pins)
        if (pin->Direction() == PINDIR_OUTPUT)
            return S_OK;
    // The cast to IBaseFilter comes first because the address of an interface can differ from that
    // of the object. A filter with output pins sends nothing here, so it has to override this
    // method to pass the end of stream on.
    NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    return S_OK;
}

// ---- source streams ----

CSourceStream::~CSourceStream() {
    // Destroying a std::thread that is still joinable terminates the process. A derived class must
    // stop the thread before its own members go, since the thread calls its Produce.
    StopThread();
}

HRESULT CSourceStream::StartThread() {
    // A thread that ended by itself stays joinable until StopThread joins it, so streaming again
    // needs a StopThread first.
    if (m_thread.joinable())
        return S_OK;
    if (!IsConnected())
        return S_OK; // an unconnected pin does not stream
    // Left over from the previous stop, the flag would end the new thread before its first
    // Produce.
    m_stop = false;
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Must not be called from the streaming thread, which would then wait for itself.
void CSourceStream::StopThread() {
    m_stop = true;
    {
        // Passing through the lock after setting m_stop closes the gap between the waiter's test
        // and its sleep, where the notification would be lost. Clearing m_paused lets the next
        // start run unpaused.
        std::lock_guard<std::mutex> lock(m_pauseLock);
        m_paused = false;
    }
    m_pauseCond.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Takes effect between two Produce calls; one already under way runs to its end.
void CSourceStream::SetPaused(bool paused) {
    {
        std::lock_guard<std::mutex> lock(m_pauseLock);
        m_paused = paused;
    }
    m_pauseCond.notify_all();
}

void CSourceStream::ThreadMain() {
    HRESULT hr = OnThreadStart();
    bool done = false;
    while (SUCCEEDED(hr) && !done && !m_stop) {
        {
            std::unique_lock<std::mutex> lock(m_pauseLock);
            m_pauseCond.wait(lock, [this] { return !m_paused || m_stop; });
        }
        if (m_stop)
            break;
        hr = Produce(&done);
    }
    // Also reached when OnThreadStart failed, so OnThreadEnd has to handle a partly prepared
    // stream.
    OnThreadEnd();
    // After a requested stop nothing is sent, because the stream was cut off and did not end.
    if (m_stop)
        return;
    // VFW_E_WRONG_STATE is what a stopped input pin answers to a sample, so it counts as a normal
    // end and not as an error to report.
    if (FAILED(hr) && hr != VFW_E_WRONG_STATE)
        m_filter->NotifyEvent(EC_ERRORABORT, hr, 0);
    DeliverEndOfStream();
}

HRESULT FindPinByName(IBaseFilter* filter, const char16_t* name, PIN_DIRECTION dir, IPin** pin) {
    if (!filter || !pin)
        return E_POINTER;
    *pin = nullptr;
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr))
        return hr;
    IPin* p = nullptr;
    while (pins->Next(1, &p, nullptr) == S_OK) {
        PIN_INFO info;
        if (SUCCEEDED(p->QueryPinInfo(&info))) {
            // Only the fields copied into info are needed, so the filter reference that came with
            // it is returned at once.
            if (info.pFilter)
                info.pFilter->Release();
            // The compared name was cut to MAX_PIN_NAME - 1 characters by QueryPinInfo, so a
            // longer one cannot match. Leaving the loop here skips the Release below and hands the
            // enumerator's reference to the caller.
            if (info.dir == dir && (!name || std::u16string_view(info.achName) == name)) {
                *pin = p;
                break;
            }
        }
        p->Release();
    }
    pins->Release();
    return *pin ? S_OK : VFW_E_NOT_FOUND;
}

} // namespace dshow
