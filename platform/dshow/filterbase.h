// Building blocks for filters: the filter and pin bases (on com::Object), media samples and the
// streaming thread of a push source. A filter class derives from CBaseFilter, owns its pins (input
// pins from CBaseInputPin, output pins from CBaseOutputPin) and overrides what it does with samples.
//
// Locking: each filter has one state lock (recursive) that guards its state and its pins'
// connections, and one streaming lock that Receive/EndOfStream hold while working, so that Stop
// never runs in the middle of a delivery. Filters never hold their state lock while calling into
// another filter's streaming path.
#pragma once

#include "com/object.h"
#include "dshow/dshow.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dshow {

// Heap copies of wide strings for out-parameters (QueryId); free with FreeString.
LPWSTR DupString(const std::u16string& s);
void FreeString(LPWSTR s);
// Format blocks of media types (freed by FreeMediaType).
BYTE* AllocFormat(size_t size);

// Owning wrapper of a media type.
class MediaType {
public:
    MediaType() { Clear(); }
    MediaType(const AM_MEDIA_TYPE& mt) {
        Clear();
        CopyMediaType(&m_mt, &mt);
    }
    MediaType(const MediaType& o) : MediaType(o.m_mt) {}
    MediaType& operator=(const MediaType& o);
    ~MediaType() { FreeMediaType(m_mt); }

    // A sound type: WAVEFORMATEX format block followed by `extra` bytes.
    static MediaType Audio(const GUID& subtype, const WAVEFORMATEX& wfx, const void* extra = nullptr,
                           size_t extraSize = 0);
    static MediaType Video(const GUID& subtype, const VIDEOINFOHEADER& vih);
    // Any type with a format block copied from `format`.
    static MediaType Make(const GUID& major, const GUID& subtype, const GUID& formatType, const void* format,
                          size_t formatSize);

    const AM_MEDIA_TYPE& Get() const { return m_mt; }
    AM_MEDIA_TYPE* Ptr() { return &m_mt; }
    const WAVEFORMATEX* Wave() const;     // null unless FORMAT_WaveFormatEx with a full header
    const VIDEOINFOHEADER* Video() const; // null unless FORMAT_VideoInfo with a full header
    bool IsValid() const { return m_mt.majortype != GUID_NULL; }
    void Clear();

private:
    AM_MEDIA_TYPE m_mt;
};

// A media sample that owns its buffer.
class CMediaSample final : public com::Object<com::Implements<IMediaSample, IID_IMediaSample>> {
public:
    // A sample with room for `size` bytes; null when the allocation fails.
    static CMediaSample* Create(size_t size);

    HRESULT GetPointer(BYTE** ppBuffer) override;
    LONG GetSize() override { return static_cast<LONG>(m_size); }
    HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    HRESULT IsSyncPoint() override { return m_sync ? S_OK : S_FALSE; }
    HRESULT SetSyncPoint(BOOL b) override {
        m_sync = b != 0;
        return S_OK;
    }
    HRESULT IsPreroll() override { return m_preroll ? S_OK : S_FALSE; }
    HRESULT SetPreroll(BOOL b) override {
        m_preroll = b != 0;
        return S_OK;
    }
    LONG GetActualDataLength() override { return static_cast<LONG>(m_length); }
    HRESULT SetActualDataLength(LONG length) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    HRESULT IsDiscontinuity() override { return m_discontinuity ? S_OK : S_FALSE; }
    HRESULT SetDiscontinuity(BOOL b) override {
        m_discontinuity = b != 0;
        return S_OK;
    }
    HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

private:
    CMediaSample() = default;
    ~CMediaSample() override;

    BYTE* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_length = 0;
    bool m_hasTime = false, m_hasStop = false, m_sync = false, m_preroll = false, m_discontinuity = false;
    bool m_hasMediaTime = false;
    REFERENCE_TIME m_start = 0, m_stop = 0;
    LONGLONG m_mediaStart = 0, m_mediaStop = 0;
    AM_MEDIA_TYPE* m_type = nullptr;
};

class CBaseFilter;

// A pin, owned by its filter: its reference count is the filter's.
class CBasePin : public com::Object<com::Implements<IPin, IID_IPin>> {
public:
    CBasePin(CBaseFilter* filter, const char16_t* name, PIN_DIRECTION dir);
    ~CBasePin() override;

    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pPin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT QueryId(LPWSTR* Id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* pmt) override;
    HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // What the filter accepts on this pin (S_OK or an error).
    virtual HRESULT CheckMediaType(const MediaType& mt) = 0;
    // The pin's preferred types (none by default).
    virtual HRESULT GetPreferredType(int index, MediaType* mt);
    // Called after a connection was made (the type is set) and after it was broken.
    virtual HRESULT CompleteConnect(IPin* receivePin);
    virtual void BreakConnect() {}

    const std::u16string& Name() const { return m_name; }
    PIN_DIRECTION Direction() const { return m_dir; }
    bool IsConnected() const;
    // The connection's type (empty when not connected); copy taken under the filter's lock.
    MediaType CurrentType() const;
    CBaseFilter* Filter() const { return m_filter; }

protected:
    CBaseFilter* m_filter;
    std::u16string m_name;
    PIN_DIRECTION m_dir;
    IPin* m_connected = nullptr; // one reference, guarded by the filter's state lock
    MediaType m_type;
};

class CBaseInputPin : public com::Extends<CBasePin, com::Implements<IMemInputPin, IID_IMemInputPin>> {
public:
    CBaseInputPin(CBaseFilter* filter, const char16_t* name) : Extends(filter, name, PINDIR_INPUT) {}

    HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    // Passed to the filter's OnReceive / OnEndOfStream under the filter's streaming lock; a sample
    // arriving while the filter is stopped is refused with VFW_E_WRONG_STATE.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT ReceiveCanBlock() override { return S_FALSE; }
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(CBaseFilter* filter, const char16_t* name) : CBasePin(filter, name, PINDIR_OUTPUT) {}
    ~CBaseOutputPin() override;

    // Offers the given type or each preferred type to pReceivePin in turn.
    HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT Disconnect() override;
    HRESULT EndOfStream() override { return E_UNEXPECTED; }
    HRESULT BeginFlush() override { return E_UNEXPECTED; }
    HRESULT EndFlush() override { return E_UNEXPECTED; }
    HRESULT CompleteConnect(IPin* receivePin) override;

    // Hands a sample to the connected input pin (VFW_E_NOT_CONNECTED when there is none).
    HRESULT Deliver(IMediaSample* sample);
    // Copies `length` bytes into a new sample with the given times (null: none) and delivers it.
    HRESULT DeliverBuffer(const void* data, size_t length, const REFERENCE_TIME* start,
                          const REFERENCE_TIME* stop, bool syncPoint = true);
    HRESULT DeliverEndOfStream();
    HRESULT DeliverBeginFlush();
    HRESULT DeliverEndFlush();

private:
    // Taken at connection time; only the streaming path uses it while the filter is not stopped.
    IMemInputPin* m_input = nullptr;
};

// Base of every filter: name and graph, state, pins. A filter with further interfaces derives from
// com::Extends<CBaseFilter, com::Implements<...>...>.
class CBaseFilter
    : public com::Object<com::Implements<IBaseFilter, IID_IBaseFilter, IID_IMediaFilter, IID_IPersist>> {
public:
    explicit CBaseFilter(const CLSID& clsid);
    ~CBaseFilter() override;

    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT EnumPins(IEnumPins** ppEnum) override;
    HRESULT FindPin(LPCWSTR Id, IPin** ppPin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;

    // State changes: Stopped -> Paused/Running calls OnActive, the way back OnInactive (streaming
    // threads start and end here); OnRun is called on entering Running.
    virtual HRESULT OnActive() { return S_OK; }
    virtual HRESULT OnInactive() { return S_OK; }
    virtual HRESULT OnRun() { return S_OK; }
    // Samples and end of stream arriving at an input pin (under the streaming lock).
    virtual HRESULT OnReceive(CBaseInputPin* pin, IMediaSample* sample);
    virtual HRESULT OnEndOfStream(CBaseInputPin* pin);
    virtual HRESULT OnBeginFlush(CBaseInputPin*) { return S_OK; }
    virtual HRESULT OnEndFlush(CBaseInputPin*) { return S_OK; }
    // A connection of one of the pins was made or broken.
    virtual HRESULT OnConnect(CBasePin*) { return S_OK; }
    virtual void OnDisconnect(CBasePin*) {}

    // Reports an event to the graph the filter is in (nothing when outside a graph).
    void NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);
    FILTER_STATE State() const { return m_state.load(); }
    size_t PinCount() const { return m_pins.size(); }
    CBasePin* PinAt(size_t i) const { return m_pins[i]; }
    std::recursive_mutex& StateLock() { return m_stateLock; }
    std::mutex& StreamLock() { return m_streamLock; }

protected:
    // Adds a pin the filter owns (deleted with the filter). Constructors call it. A pin that cannot be
    // listed is deleted before the allocation failure goes on.
    void AddPin(CBasePin* pin) {
        try {
            m_pins.push_back(pin);
        } catch (...) {
            delete pin;
            throw;
        }
    }

    std::recursive_mutex m_stateLock;
    std::mutex m_streamLock;

private:
    CLSID m_clsid;
    std::atomic<FILTER_STATE> m_state{State_Stopped};
    std::vector<CBasePin*> m_pins;
    // Not referenced: the graph outlives its members' membership. Atomic because streaming threads
    // read it to report events while the state lock may be held by a thread waiting for them.
    std::atomic<IFilterGraph*> m_graph{nullptr};
    std::u16string m_name;
};

// The streaming thread of a push source pin: calls Produce in a loop while the filter is active,
// holding back while paused, until Produce reports the end (then end of stream goes downstream) or a
// failure (then the graph gets EC_ERRORABORT and end of stream goes downstream).
class CSourceStream : public CBaseOutputPin {
public:
    CSourceStream(CBaseFilter* filter, const char16_t* name) : CBaseOutputPin(filter, name) {}
    ~CSourceStream() override;

    // One unit of work: deliver a sample, or set *done at the end of the stream.
    virtual HRESULT Produce(bool* done) = 0;
    // Called on the streaming thread before the first and after the last Produce.
    virtual HRESULT OnThreadStart() { return S_OK; }
    virtual void OnThreadEnd() {}

    HRESULT StartThread();
    // Asks the thread to end and waits for it.
    void StopThread();
    void SetPaused(bool paused);
    bool StopRequested() const { return m_stop.load(); }

private:
    void ThreadMain();

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_pauseLock;
    std::condition_variable m_pauseCond;
    bool m_paused = false;
};

// Finds the first pin of a filter with the given direction (any name when name is null).
HRESULT FindPinByName(IBaseFilter* filter, const char16_t* name, PIN_DIRECTION dir, IPin** pin);

} // namespace dshow
