// The filter graph manager: membership, connection (direct and intelligent), rendering, run/stop,
// completion events and seeking through the source filters.
#include "dshow/builtin.h"
#include "dshow/classes.h"
#include "dshow/filterbase.h"
#include "dshow/seeking.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace dshow {

namespace {

// How deep intelligent connection and rendering may chain intermediate filters.
constexpr int kMaxChain = 5;

// One queued notification: the event code and its two parameters, kept exactly as they were passed
// in. GetEvent hands them out first in, first out.
struct Event {
    LONG code;
    LONG_PTR p1, p2;
};

// References held in a list and released with it: an allocation that fails half-way through a
// connection or a rendering leaves none behind.
template <class T> class RefList {
public:
    RefList() = default;
    // Moving leaves the source empty, so each reference is released by one list only. Declaring
    // this constructor also suppresses copying, which would otherwise release the same pointers
    // twice.
    RefList(RefList&& other) noexcept : m_items(std::move(other.m_items)) { other.m_items.clear(); }
    // Assignment stays deleted because a plain vector move would drop the pointers already held
    // without releasing them.
    RefList& operator=(RefList&&) = delete;
    ~RefList() { Clear(); }

    // Takes over one reference; it is released at once when the list cannot grow.
    void Adopt(T* item) {
        try {
            m_items.push_back(item);
        } catch (...) {
            item->Release();
            throw;
        }
    }
    void Clear() {
        for (T* item : m_items)
            item->Release();
        m_items.clear();
    }
    bool empty() const { return m_items.empty(); }
    typename std::vector<T*>::const_iterator begin() const { return m_items.begin(); }
    typename std::vector<T*>::const_iterator end() const { return m_items.end(); }

private:
    std::vector<T*> m_items;
};

// Next hands over one reference per pin, which the list adopts, so callers may keep using the pins
// until the list goes out of scope. A filter whose enumerator cannot be obtained looks the same as
// a filter without pins: the list is empty.
RefList<IPin> PinsOf(IBaseFilter* filter) {
    RefList<IPin> pins;
    ComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(&e)))
        return pins;
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK)
        pins.Adopt(p);
    return pins;
}

// Calls fn on each pin of the filter without allocating anything but the enumerator.
template <class Fn> void ForEachPin(IBaseFilter* filter, Fn&& fn) {
    // The enumerator and the current pin are raw pointers released by hand, so fn must not throw.
    // The pin's reference is held until fn returns; a callback that needs the pin for longer must
    // take its own.
    IEnumPins* e = nullptr;
    if (FAILED(filter->EnumPins(&e)))
        return;
    IPin* p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) {
        fn(p);
        p->Release();
    }
    e->Release();
}

// A pin that fails the query leaves d untouched and so counts as an input.
PIN_DIRECTION DirectionOf(IPin* pin) {
    PIN_DIRECTION d = PINDIR_INPUT;
    pin->QueryDirection(&d);
    return d;
}

// ConnectedTo returns the peer with a reference. It is dropped here because only the yes or no
// answer matters.
bool IsConnected(IPin* pin) {
    IPin* peer = nullptr;
    if (pin->ConnectedTo(&peer) == S_OK && peer) {
        peer->Release();
        return true;
    }
    return false;
}

// QueryPinInfo adds a reference to the owning filter, which passes on to the caller. Null comes
// back when the query fails, so callers check before use.
IBaseFilter* FilterOf(IPin* pin) {
    PIN_INFO info;
    if (FAILED(pin->QueryPinInfo(&info)))
        return nullptr;
    return info.pFilter; // the caller releases
}

// The graph owns one reference on each member filter and drives them all under m_lock. Events have
// their own m_eventLock, so a streaming thread can call Notify while another thread holds m_lock,
// for instance to stop the filters. Where both are needed, m_lock is taken first and m_eventLock
// second. Notify must not take m_lock, or a Stop waiting for a streaming thread could deadlock
// with it.
class CFilterGraph final
    : public com::Object<com::Implements<IGraphBuilder, IID_IGraphBuilder, IID_IFilterGraph>,
                         com::Implements<IMediaControl, IID_IMediaControl>,
                         com::Implements<IMediaEventEx, IID_IMediaEventEx, IID_IMediaEvent>,
                         com::Implements<CMediaTimeSeeking, IID_IMediaSeeking>,
                         com::Implements<IMediaEventSink, IID_IMediaEventSink>> {
public:
    CFilterGraph() = default;

    // ---- IFilterGraph ----
    HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override {
        if (!pFilter)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Membership is judged by pointer. Adding the same filter again fails whatever name is
        // given, whereas a name clash between two different filters is only a success code with a
        // changed name.
        for (const Member& m : m_members)
            if (m.filter == pFilter)
                return VFW_E_DUPLICATE_NAME;
        std::u16string name;
        HRESULT result = S_OK;
        try {
            name = pName ? pName : u"";
            if (name.empty() || NameTaken(name)) {
                if (!name.empty())
                    result = VFW_S_DUPLICATE_NAME;
                std::u16string base = name;
                // Numbers are tried from 1 until a name is free. With "Mux" and "Mux 1" present, a
                // second "Mux" becomes "Mux 2". Without a name the base is empty and no space is
                // added, so the results are "1", "2" and so on.
                for (int i = 1; name.empty() || NameTaken(name); ++i) {
                    std::string suffix = std::to_string(i);
                    name = base + (base.empty() ? u"" : u" ") + std::u16string(suffix.begin(), suffix.end());
                }
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // The filter joins before it is listed, so a filter that refuses leaves the member list
        // untouched. If listing then fails for lack of memory, the join is undone below.
        HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
        if (FAILED(hr))
            return hr;
        try {
            m_members.push_back({pFilter, name});
        } catch (...) {
            pFilter->JoinFilterGraph(nullptr, nullptr);
            return E_OUTOFMEMORY;
        }
        // This is the graph's own reference, matched by the Release in RemoveFilter or in the
        // destructor. It is taken only once the filter is in the list, so the failure paths above
        // have nothing to release.
        pFilter->AddRef();
        if (m_state != State_Stopped) {
            // A filter joining a running graph takes the graph's state.
            if (m_state == State_Running)
                pFilter->Run(0);
            else
                pFilter->Pause();
        }
        return result;
    }

    HRESULT RemoveFilter(IBaseFilter* pFilter) override {
        if (!pFilter)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = std::find_if(m_members.begin(), m_members.end(),
                               [&](const Member& m) { return m.filter == pFilter; });
        if (it == m_members.end())
            return VFW_E_NOT_FOUND;
        // The filter is stopped before its pins are disconnected. Each neighbour gets the same
        // treatment below, and is then put back into the graph's current state.
        pFilter->Stop();
        // Pin by pin through the enumerator: removal allocates nothing, so it cannot fail half-way.
        ForEachPin(pFilter, [&](IPin* pin) {
            IPin* peer = nullptr;
            if (pin->ConnectedTo(&peer) == S_OK && peer) {
                // The peer's filter may be running: stop it for the disconnection.
                IBaseFilter* other = FilterOf(peer);
                // FilterOf returned a reference, which keeps the neighbour alive until its state
                // is restored. It can be null, hence the checks here and below.
                if (other)
                    other->Stop();
                // Each Disconnect acts on one end, so both ends are called. The peer's reference
                // is held until both are done.
                peer->Disconnect();
                pin->Disconnect();
                if (other) {
                    if (m_state == State_Running)
                        other->Run(0);
                    else if (m_state == State_Paused)
                        other->Pause();
                    other->Release();
                }
                peer->Release();
            }
        });
        // The iterator found above is still good because nothing between the search and this line
        // adds or removes members.
        m_members.erase(it);
        {
            std::lock_guard<std::mutex> ev(m_eventLock);
            // m_reported compares addresses only. Without this, a later filter allocated at the
            // same address would look as if it had already reported completion.
            m_reported.erase(pFilter);
        }
        // The filter is told to leave before the graph's reference goes, since that Release may be
        // the last one.
        pFilter->JoinFilterGraph(nullptr, nullptr);
        pFilter->Release();
        return S_OK;
    }

    HRESULT EnumFilters(IEnumFilters** ppEnum) override {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        // When memory runs out, the empty handler leaves *ppEnum null, and the return below turns
        // that into E_OUTOFMEMORY.
        try {
            // The snapshot takes its references under the lock, before a member can leave.
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            std::vector<IBaseFilter*> filters;
            for (const Member& m : m_members)
                filters.push_back(m.filter);
            *ppEnum = com::Enumerator<IEnumFilters, IID_IEnumFilters, IBaseFilter>::Create(filters);
        } catch (const std::bad_alloc&) {
        }
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override {
        if (!pName || !ppFilter)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const Member& m : m_members) {
            if (m.name == pName) {
                *ppFilter = m.filter;
                // The caller receives its own reference and must release it. When nothing matches,
                // the output is set to null instead.
                m.filter->AddRef();
                return S_OK;
            }
        }
        *ppFilter = nullptr;
        return VFW_E_NOT_FOUND;
    }

    HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override {
        if (!ppinOut || !ppinIn)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Connections are made only while stopped. The order of the checks decides which error a
        // caller sees: state first, then membership, then direction.
        if (m_state != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (!InGraph(ppinOut) || !InGraph(ppinIn))
            return VFW_E_NOT_IN_GRAPH;
        if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT)
            return VFW_E_INVALID_DIRECTION;
        // No intermediate filter is tried here; whether the two pins agree is left to the output
        // pin. Connect is the variant that inserts filters.
        return ppinOut->Connect(ppinIn, pmt);
    }

    HRESULT Reconnect(IPin* ppin) override {
        if (!ppin)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        IPin* peer = nullptr;
        if (ppin->ConnectedTo(&peer) != S_OK)
            return VFW_E_NOT_CONNECTED;
        // The caller may pass either end. The pair is sorted into output and input because Connect
        // is called on the output side.
        IPin* out = DirectionOf(ppin) == PINDIR_OUTPUT ? ppin : peer;
        IPin* in = out == ppin ? peer : ppin;
        out->Disconnect();
        in->Disconnect();
        // With no media type given, the two pins negotiate afresh. If that fails, both ends stay
        // disconnected and the error is returned.
        HRESULT hr = out->Connect(in, nullptr);
        peer->Release();
        return hr;
    }

    HRESULT Disconnect(IPin* ppin) override {
        if (!ppin)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Only the given pin is disconnected. A caller who wants the connection gone at both ends
        // calls this for the peer as well, as the graph's own code does.
        return ppin->Disconnect();
    }

    HRESULT SetDefaultSyncSource() override { return S_OK; }

    // ---- IGraphBuilder ----
    HRESULT Connect(IPin* ppinOut, IPin* ppinIn) override {
        if (!ppinOut || !ppinIn)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (!InGraph(ppinOut) || !InGraph(ppinIn))
            return VFW_E_NOT_IN_GRAPH;
        if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT)
            return VFW_E_INVALID_DIRECTION;
        // Both pins must be free before the search starts, because its failure paths disconnect
        // the pins they tried.
        if (IsConnected(ppinOut) || IsConnected(ppinIn))
            return VFW_E_ALREADY_CONNECTED;
        try {
            return ConnectVia(ppinOut, ppinIn, kMaxChain) ? S_OK : VFW_E_CANNOT_CONNECT;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT Render(IPin* ppinOut) override {
        if (!ppinOut)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (DirectionOf(ppinOut) != PINDIR_OUTPUT)
            return VFW_E_INVALID_DIRECTION;
        if (IsConnected(ppinOut))
            return VFW_E_ALREADY_CONNECTED;
        try {
            // RenderPin does not attempt a direct connection, since there is no target pin. It
            // looks for a chain of filters that ends in one without free outputs.
            return RenderPin(ppinOut, kMaxChain) ? S_OK : VFW_E_CANNOT_RENDER;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT RenderFile(LPCWSTR lpcwstrFile, LPCWSTR) override {
        if (!lpcwstrFile)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != State_Stopped)
            return VFW_E_NOT_STOPPED;
        ComPtr<IBaseFilter> source;
        // The path doubles as the filter's name, so opening the same file twice gives the second
        // source a numbered name.
        HRESULT hr = AddSourceFilter(lpcwstrFile, lpcwstrFile, &source);
        if (FAILED(hr))
            return hr;
        int outputs = 0, rendered = 0;
        try {
            RefList<IPin> pins = PinsOf(source.Get());
            for (IPin* pin : pins) {
                if (DirectionOf(pin) != PINDIR_OUTPUT)
                    continue;
                // Outputs are counted apart from successes so that the result can tell three cases
                // apart. With two outputs, both rendered gives S_OK, one gives
                // VFW_S_PARTIAL_RENDER and none gives VFW_E_CANNOT_RENDER. A source without
                // outputs gives VFW_E_UNSUPPORTED_STREAM.
                ++outputs;
                if (RenderPin(pin, kMaxChain))
                    ++rendered;
            }
        } catch (const std::bad_alloc&) {
            // The source leaves the graph, and with it the file: nothing half-rendered stays behind.
            RemoveFilter(source.Get());
            return E_OUTOFMEMORY;
        }
        if (rendered == 0) {
            // A source that led nowhere is taken out again, so a failed call leaves no idle source
            // among the members.
            RemoveFilter(source.Get());
            return outputs ? VFW_E_CANNOT_RENDER : VFW_E_UNSUPPORTED_STREAM;
        }
        return rendered == outputs ? S_OK : VFW_S_PARTIAL_RENDER;
    }

    HRESULT AddSourceFilter(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName,
                            IBaseFilter** ppFilter) override {
        if (!lpcwstrFileName || !ppFilter)
            return E_POINTER;
        *ppFilter = nullptr;
        ComPtr<IBaseFilter> source;
        HRESULT hr =
            CreateFilterInstance(CLSID_FFmpegFileSource, IID_IBaseFilter, reinterpret_cast<void**>(&source));
        if (FAILED(hr))
            return hr;
        ComPtr<IFileSourceFilter> file;
        // The file is loaded before the filter joins the graph. A file that cannot be opened
        // therefore changes nothing in the member list, and the ComPtr releases the instance.
        hr = source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
        if (SUCCEEDED(hr))
            hr = file->Load(lpcwstrFileName, nullptr);
        if (SUCCEEDED(hr))
            hr = AddFilter(source.Get(), lpcwstrFilterName);
        // A numbered name is a success code and passes this test; the method then reports plain
        // S_OK. The reference detached below belongs to the caller, in addition to the one the
        // graph took in AddFilter.
        if (FAILED(hr))
            return hr;
        *ppFilter = source.Detach();
        return S_OK;
    }

    HRESULT SetLogFile(DWORD_PTR) override { return S_OK; }
    HRESULT Abort() override { return S_OK; }
    HRESULT ShouldOperationContinue() override { return S_OK; }

    // ---- IMediaControl ----
    HRESULT Run() override {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state == State_Running)
            return S_OK;
        // A stopped graph goes through Pause first, which resets the completion bookkeeping and
        // pauses each filter. The recursive lock allows the nested call.
        if (m_state == State_Stopped) {
            HRESULT hr = Pause();
            if (FAILED(hr))
                return hr;
        }
        // Downstream filters first, so that nothing is delivered into a filter not yet running.
        std::vector<IBaseFilter*> order = UpstreamFirst();
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            HRESULT hr = (*it)->Run(0);
            if (FAILED(hr)) {
                // One filter refusing to run stops the whole graph, so members are not left in
                // different states with m_state naming only one of them.
                StopAll();
                return hr;
            }
        }
        m_state = State_Running;
        return S_OK;
    }

    HRESULT Pause() override {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The bookkeeping is reset only when leaving the stopped state. Pausing a running graph
        // and running it again keeps the reports already received, so a renderer that has finished
        // still counts.
        if (m_state == State_Stopped) {
            // Counted before taking the event lock: streaming threads take the event lock while
            // holding filter locks, so the event lock never waits for a filter lock.
            int renderers = CountRenderers();
            std::lock_guard<std::mutex> ev(m_eventLock);
            m_reported.clear();
            m_renderers = renderers;
            m_completed = false;
            m_completionCode = 0;
        }
        std::vector<IBaseFilter*> order = UpstreamFirst();
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            HRESULT hr = (*it)->Pause();
            if (FAILED(hr)) {
                StopAll();
                return hr;
            }
        }
        m_state = State_Paused;
        return S_OK;
    }

    HRESULT Stop() override {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        StopAll();
        return S_OK;
    }

    HRESULT GetState(LONG, OAFilterState* pfs) override {
        if (!pfs)
            return E_POINTER;
        *pfs = m_state;
        return S_OK;
    }

    HRESULT RenderFile(LPCWSTR strFilename) override { return RenderFile(strFilename, nullptr); }
    HRESULT StopWhenReady() override { return Stop(); }

    // ---- IMediaEvent(Ex) ----
    HRESULT GetEventHandle(OAEVENT* hEvent) override {
        if (!hEvent)
            return E_POINTER;
        *hEvent = 0;
        return E_NOTIMPL;
    }

    HRESULT GetEvent(LONG* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, LONG msTimeout) override {
        if (!lEventCode || !lParam1 || !lParam2)
            return E_POINTER;
        // Only the event lock is held, and the wait releases it, so other threads can control the
        // graph and post events meanwhile. A negative timeout waits without limit, zero only
        // polls, and a timeout returns E_ABORT with zeroed outputs.
        std::unique_lock<std::mutex> lock(m_eventLock);
        auto ready = [this] { return !m_events.empty(); };
        if (msTimeout < 0)
            m_eventCond.wait(lock, ready);
        else if (!m_eventCond.wait_for(lock, std::chrono::milliseconds(msTimeout), ready)) {
            *lEventCode = 0;
            *lParam1 = *lParam2 = 0;
            return E_ABORT;
        }
        Event e = m_events.front();
        m_events.pop_front();
        *lEventCode = e.code;
        *lParam1 = e.p1;
        *lParam2 = e.p2;
        return S_OK;
    }

    HRESULT WaitForCompletion(LONG msTimeout, LONG* pEvCode) override {
        if (!pEvCode)
            return E_POINTER;
        *pEvCode = 0;
        if (m_state != State_Running)
            return VFW_E_WRONG_STATE;
        // Completion is a flag, separate from the event queue. Waiting here does not consume the
        // queued event, and a call made after completion returns at once while the graph is still
        // running.
        std::unique_lock<std::mutex> lock(m_eventLock);
        auto done = [this] { return m_completed; };
        if (msTimeout < 0)
            m_eventCond.wait(lock, done);
        else if (!m_eventCond.wait_for(lock, std::chrono::milliseconds(msTimeout), done))
            return E_ABORT;
        *pEvCode = m_completionCode;
        return S_OK;
    }

    HRESULT CancelDefaultHandling(LONG) override { return S_OK; }
    HRESULT RestoreDefaultHandling(LONG) override { return S_OK; }
    HRESULT FreeEventParams(LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
    HRESULT SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return E_NOTIMPL; }
    HRESULT SetNotifyFlags(LONG flags) override {
        m_notifyFlags = flags;
        return S_OK;
    }
    HRESULT GetNotifyFlags(LONG* flags) override {
        if (!flags)
            return E_POINTER;
        *flags = m_notifyFlags;
        return S_OK;
    }

    // ---- IMediaEventSink ----
    HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
        // This can be called from a filter's streaming thread, so it touches only what m_eventLock
        // guards.
        std::lock_guard<std::mutex> lock(m_eventLock);
        if (code == EC_COMPLETE) {
            // One completion per renderer; the graph completes when every renderer has reported.
            auto* filter = reinterpret_cast<IBaseFilter*>(p2);
            // The filter pointer serves as a key and is not dereferenced. A second report from the
            // same filter is dropped, so one renderer cannot stand in for another.
            if (filter && !m_reported.insert(filter).second)
                return S_OK;
            // With two renderers, the first report gives a count of 1, which is below 2, and
            // returns silently. The second reaches 2 and completes the graph. Individual reports
            // are not queued; the application sees a single EC_COMPLETE.
            if (m_completed || static_cast<int>(m_reported.size()) < m_renderers)
                return S_OK;
            Complete(EC_COMPLETE, S_OK);
            return S_OK;
        }
        if (code == EC_ERRORABORT || code == EC_USERABORT) {
            // An abort ends the wait at once without counting renderers. The first completion or
            // abort wins, and later ones are swallowed until the graph is next started from the
            // stopped state.
            if (!m_completed)
                Complete(code, p1);
            return S_OK;
        }
        PushEvent({code, p1, p2});
        return S_OK;
    }

    // ---- IMediaSeeking ----
    HRESULT GetCapabilities(DWORD* caps) override {
        if (!caps)
            return E_POINTER;
        *caps = 0;
        bool any = false;
        // The graph can do only what all answering filters can do, so the flags are intersected: 7
        // from one and 3 from another give 3. The first answer is taken as it is, because starting
        // from 0 would keep the result at 0. Filters that fail the call are left out.
        ForSeekers([&](IMediaSeeking* s) {
            DWORD c = 0;
            if (SUCCEEDED(s->GetCapabilities(&c))) {
                *caps = any ? (*caps & c) : c;
                any = true;
            }
            return S_OK;
        });
        return any ? S_OK : E_NOTIMPL;
    }
    HRESULT TimeFormatChangeable() override { return m_state == State_Stopped ? S_OK : VFW_E_WRONG_STATE; }
    HRESULT GetDuration(LONGLONG* d) override {
        if (!d)
            return E_POINTER;
        // The longest stream decides: durations of 100 and 250 give 250. The start value of -1
        // marks that no filter has answered, so a genuine duration of 0 still succeeds. One usable
        // answer is enough even if other filters fail.
        LONGLONG best = -1;
        HRESULT hr = ForSeekers([&](IMediaSeeking* s) {
            LONGLONG v = 0;
            HRESULT r = s->GetDuration(&v);
            if (SUCCEEDED(r))
                best = std::max(best, v);
            return r;
        });
        if (best < 0)
            return FAILED(hr) ? hr : E_NOTIMPL;
        *d = best;
        return S_OK;
    }
    HRESULT GetStopPosition(LONGLONG* p) override {
        if (!p)
            return E_POINTER;
        // A position comes from a single filter, the first one added that offers IMediaSeeking;
        // the answers are not combined.
        return FirstSeeker([&](IMediaSeeking* s) { return s->GetStopPosition(p); });
    }
    HRESULT GetCurrentPosition(LONGLONG* p) override {
        if (!p)
            return E_POINTER;
        return FirstSeeker([&](IMediaSeeking* s) { return s->GetCurrentPosition(p); });
    }
    HRESULT SetPositions(LONGLONG* cur, DWORD curFlags, LONGLONG* stop, DWORD stopFlags) override {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Streams restart from the new position: stop, move the sources, resume the old state.
        FILTER_STATE old = m_state;
        // The lock is held throughout, so no other control call can slip in between stopping and
        // resuming. StopAll overwrites m_state, which is why the old state is saved first.
        if (old != State_Stopped)
            StopAll();
        bool any = false;
        HRESULT hr = ForSeekers([&](IMediaSeeking* s) {
            any = true;
            return s->SetPositions(cur, curFlags, stop, stopFlags);
        });
        if (!any)
            hr = E_NOTIMPL;
        // Resuming starts from the stopped state and so passes through the reset in Pause. A graph
        // that had completed before the seek can therefore complete again.
        if (old == State_Running)
            Run();
        else if (old == State_Paused)
            Pause();
        return hr;
    }
    HRESULT GetPositions(LONGLONG* cur, LONGLONG* stop) override {
        HRESULT hr = S_OK;
        // Either pointer may be null and is then skipped. A failure on the current position leaves
        // the stop position unread.
        if (cur)
            hr = GetCurrentPosition(cur);
        if (SUCCEEDED(hr) && stop)
            hr = GetStopPosition(stop);
        return hr;
    }
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
        // The available range runs from 0 to the full duration; nothing else limits it.
        if (earliest)
            *earliest = 0;
        return latest ? GetDuration(latest) : S_OK;
    }

private:
    // The filter pointer is an owned reference, but copying a Member does not add one. AddFilter,
    // RemoveFilter and the destructor do the counting by hand.
    struct Member {
        IBaseFilter* filter;
        std::u16string name;
    };

    ~CFilterGraph() {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        StopAll();
        // Break every connection (pins of connected filters hold references on each other), then
        // drop the members.
        for (const Member& m : m_members)
            ForEachPin(m.filter, [](IPin* p) { p->Disconnect(); });
        // This is a second pass because a Release may destroy a filter, which must wait until the
        // connections of all members are broken.
        for (const Member& m : m_members) {
            m.filter->JoinFilterGraph(nullptr, nullptr);
            m.filter->Release();
        }
    }

    bool NameTaken(const std::u16string& name) const {
        for (const Member& m : m_members)
            if (m.name == name)
                return true;
        return false;
    }

    bool InGraph(IPin* pin) {
        // FilterOf returns a reference, so it is released on the way out. A pin that cannot name
        // its filter counts as outside the graph.
        IBaseFilter* f = FilterOf(pin);
        if (!f)
            return false;
        bool found = false;
        for (const Member& m : m_members)
            found = found || m.filter == f;
        f->Release();
        return found;
    }

    // Filters ordered from the sources downstream (filters with no connected input first).
    std::vector<IBaseFilter*> UpstreamFirst() {
        std::vector<IBaseFilter*> order;
        std::set<IBaseFilter*> placed;
        std::vector<IBaseFilter*> all;
        for (const Member& m : m_members)
            all.push_back(m.filter);
        // Repeatedly place filters whose upstream filters are all placed.
        for (size_t round = 0; round <= all.size() && order.size() < all.size(); ++round) {
            for (IBaseFilter* f : all) {
                if (placed.count(f))
                    continue;
                bool ready = true;
                RefList<IPin> pins = PinsOf(f);
                for (IPin* p : pins) {
                    if (DirectionOf(p) != PINDIR_INPUT)
                        continue;
                    IPin* peer = nullptr;
                    if (p->ConnectedTo(&peer) == S_OK && peer) {
                        IBaseFilter* up = FilterOf(peer);
                        // Only upstream filters that belong to this graph hold a filter back. A
                        // connection to itself or to a filter outside would otherwise never be
                        // satisfied.
                        if (up && up != f && !placed.count(up) &&
                            std::find(all.begin(), all.end(), up) != all.end())
                            ready = false;
                        if (up)
                            up->Release();
                        peer->Release();
                    }
                }
                pins.Clear();
                if (ready) {
                    order.push_back(f);
                    placed.insert(f);
                }
            }
        }
        for (IBaseFilter* f : all) // cycles, if any, still get their state
            if (!placed.count(f))
                order.push_back(f);
        return order;
    }

    void StopAll() {
        std::vector<IBaseFilter*> order;
        // Sources stop first here, whereas Run and Pause walk the same order backwards. If
        // building the order throws, the vector stays empty and the loop after the handler does
        // nothing, so no filter is stopped twice.
        try {
            order = UpstreamFirst();
        } catch (...) { // no memory for the order: every filter still stops, in the order added
            for (const Member& m : m_members)
                m.filter->Stop();
        }
        for (IBaseFilter* f : order)
            f->Stop();
        m_state = State_Stopped;
    }

    // Renderers: filters with a connected input pin and no output pin. Each reports EC_COMPLETE once.
    int CountRenderers() {
        int n = 0;
        for (const Member& m : m_members) {
            RefList<IPin> pins = PinsOf(m.filter);
            bool output = false, connectedInput = false;
            for (IPin* p : pins) {
                if (DirectionOf(p) == PINDIR_OUTPUT)
                    output = true;
                else if (IsConnected(p))
                    connectedInput = true;
            }
            // An unconnected renderer receives no data and would not report, so counting it would
            // keep the graph from ever completing.
            if (!output && connectedInput)
                ++n;
        }
        return n;
    }

    void PushEvent(const Event& e) {
        m_events.push_back(e);
        // GetEvent and WaitForCompletion wait on the same condition with different predicates.
        // Waking only one thread might pick the one whose predicate is still false. The caller
        // must hold m_eventLock.
        m_eventCond.notify_all();
    }

    // The flag and the code are set before the event is pushed, all under the caller's
    // m_eventLock, so a woken waiter sees them together.
    void Complete(LONG code, LONG_PTR p1) {
        m_completed = true;
        m_completionCode = code;
        PushEvent({code, p1, 0});
    }

    template <class F> HRESULT ForSeekers(F f) {
        RefList<IMediaSeeking> seekers;
        try {
            // The lock covers only the collecting. The references in the list keep the filters'
            // seeking interfaces alive while f runs on them afterwards.
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            for (const Member& m : m_members) {
                IMediaSeeking* s = nullptr;
                if (SUCCEEDED(m.filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s))))
                    seekers.Adopt(s);
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // Each seeker is called even after a failure, and the first failure is the one returned.
        // Without any seeker the result is E_NOTIMPL.
        HRESULT result = seekers.empty() ? E_NOTIMPL : S_OK;
        for (IMediaSeeking* s : seekers) {
            HRESULT hr = f(s);
            if (FAILED(hr) && SUCCEEDED(result))
                result = hr;
        }
        return result;
    }

    template <class F> HRESULT FirstSeeker(F f) {
        IMediaSeeking* seeker = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            for (const Member& m : m_members)
                if (!seeker &&
                    SUCCEEDED(m.filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeker))))
                    break;
        }
        if (!seeker)
            return E_NOTIMPL;
        HRESULT hr = f(seeker);
        seeker->Release();
        return hr;
    }

    // Free pins of a filter in one direction.
    static RefList<IPin> FreePins(IBaseFilter* f, PIN_DIRECTION dir) {
        RefList<IPin> pins = PinsOf(f), out;
        for (IPin* p : pins) {
            if (DirectionOf(p) == dir && !IsConnected(p)) {
                // The list of all pins releases its own references on return, so each pin that is
                // kept needs another one.
                p->AddRef();
                out.Adopt(p);
            }
        }
        return out;
    }

    // Connects `out` to a free input of `mid`, then `next` (connect onward or render) from one of
    // mid's outputs. Undoes mid's connections on failure.
    template <class Onward> bool TryThrough(IPin* out, IBaseFilter* mid, Onward next) {
        RefList<IPin> ins = FreePins(mid, PINDIR_INPUT);
        bool ok = false;
        for (IPin* in : ins) {
            // At most one input is used: once a chain has succeeded, the remaining pins are
            // skipped. A refused connection simply moves on to the next input.
            if (ok || FAILED(out->Connect(in, nullptr)))
                continue;
            try {
                ok = next(mid);
            } catch (...) { // the connection made here does not outlive the failure
                out->Disconnect();
                in->Disconnect();
                throw;
            }
            // Both ends are freed before the next input is tried, since out can hold only one
            // connection.
            if (!ok) {
                out->Disconnect();
                in->Disconnect();
            }
        }
        return ok;
    }

    RefList<IBaseFilter> MembersExcept(IBaseFilter* a, IBaseFilter* b) {
        RefList<IBaseFilter> v;
        for (const Member& m : m_members)
            if (m.filter != a && m.filter != b) {
                // The result is a referenced copy, because the search adds and removes members
                // while walking it, which would invalidate iterators into m_members.
                m.filter->AddRef();
                v.Adopt(m.filter);
            }
        return v;
    }

    // Tries filters of the graph, then new instances of registered classes of the given roles, as
    // the next filter after `out`.
    template <class Onward>
    bool TryIntermediates(IPin* out, IBaseFilter* exclude, std::initializer_list<FilterRole> roles,
                          Onward next) {
        ComPtr<IBaseFilter> self;
        // Attach takes over the reference FilterOf returned without adding one. The pin's own
        // filter is excluded below, so the search cannot connect a filter to itself.
        self.Attach(FilterOf(out));
        bool ok = false;
        {
            RefList<IBaseFilter> members = MembersExcept(self.Get(), exclude);
            // Filters already in the graph come first, so one the application added itself is
            // preferred to a new instance of a registered class.
            for (IBaseFilter* f : members) {
                if (!ok)
                    ok = TryThrough(out, f, next);
            }
        }
        if (ok)
            return true;
        for (FilterRole role : roles) {
            for (const FilterClass& cls : FilterClassesOfRole(role)) {
                ComPtr<IBaseFilter> f;
                if (FAILED(cls.create(IID_IBaseFilter, reinterpret_cast<void**>(&f))))
                    continue;
                // Only a filter that accepts the pin's types is added at all.
                if (!AcceptsAny(out, f.Get()))
                    continue;
                // The candidate joins before it is connected, and it is removed again if no chain
                // through it works. A clash with an earlier instance's name is still a success
                // here; the new one gets a numbered name. Once it succeeds, the graph's reference
                // keeps it alive after the ComPtr is gone.
                if (SUCCEEDED(AddFilter(f.Get(), cls.name))) {
                    try {
                        ok = TryThrough(out, f.Get(), next);
                    } catch (...) {
                        RemoveFilter(f.Get());
                        throw;
                    }
                    if (!ok)
                        RemoveFilter(f.Get());
                }
                if (ok)
                    return true;
            }
        }
        return false;
    }

    static bool AcceptsAny(IPin* out, IBaseFilter* f) {
        RefList<IPin> ins = FreePins(f, PINDIR_INPUT);
        bool ok = false;
        // The pin's types are walked by index until it offers no more, and each is freed within
        // its own pass. One type accepted by one free input is enough. This only screens
        // candidates, and the real connection may still fail.
        for (int i = 0; !ok; ++i) {
            AM_MEDIA_TYPE mt;
            if (out->GetMediaType(i, &mt) != S_OK)
                break;
            for (IPin* in : ins)
                ok = ok || in->QueryAccept(&mt) == S_OK;
            FreeMediaType(mt);
        }
        return ok;
    }

    bool ConnectVia(IPin* out, IPin* in, int depth) {
        // A direct connection is tried at each level before another filter is inserted. Starting
        // from depth 5, up to five intermediates can be chained, since at depth 0 only the direct
        // attempt is left.
        if (SUCCEEDED(out->Connect(in, nullptr)))
            return true;
        if (depth <= 0)
            return false;
        // The target's own filter is excluded as an intermediate, otherwise the search could loop
        // through another of its inputs.
        ComPtr<IBaseFilter> target;
        target.Attach(FilterOf(in));
        return TryIntermediates(out, target.Get(), {FilterRole::Transform}, [&](IBaseFilter* mid) {
            RefList<IPin> outs = FreePins(mid, PINDIR_OUTPUT);
            bool done = false;
            for (IPin* o : outs)
                done = done || ConnectVia(o, in, depth - 1);
            return done;
        });
    }

    bool RenderPin(IPin* out, int depth) {
        // The final renderer counts towards the depth too. Starting from 5, a chain holds at most
        // five filters, and the recursion ends here at 0.
        if (depth <= 0)
            return false;
        return TryIntermediates(out, nullptr, {FilterRole::Renderer, FilterRole::Transform},
                                [&](IBaseFilter* mid) {
                                    // A renderer ends the chain; other filters need their outputs rendered
                                    // too.
                                    RefList<IPin> outs = FreePins(mid, PINDIR_OUTPUT);
                                    // Only free outputs are considered, so a filter whose outputs
                                    // are all connected already ends the chain just as a renderer
                                    // does.
                                    bool hasOutputs = !outs.empty();
                                    bool done = !hasOutputs;
                                    for (IPin* o : outs)
                                        done = RenderPin(o, depth - 1) || done;
                                    return done;
                                });
    }

    // Guards the member list and state changes. It is recursive because public methods call each
    // other while holding it, as RenderFile does with AddSourceFilter and RemoveFilter.
    std::recursive_mutex m_lock;
    std::vector<Member> m_members;
    // Changed under m_lock, but atomic because GetState, TimeFormatChangeable and
    // WaitForCompletion read it without the lock.
    std::atomic<FILTER_STATE> m_state{State_Stopped};

    // Guards the queue and the completion fields below, down to m_completionCode.
    std::mutex m_eventLock;
    std::condition_variable m_eventCond;
    std::deque<Event> m_events;
    // Holds addresses without references; RemoveFilter erases the entry of a filter that leaves.
    std::set<IBaseFilter*> m_reported;
    // Counted when the graph leaves the stopped state and compared with the size of m_reported on
    // each EC_COMPLETE.
    int m_renderers = 0;
    bool m_completed = false;
    LONG m_completionCode = 0;
    LONG m_notifyFlags = 0;
};

} // namespace

HRESULT CreateFilterGraphObject(REFIID riid, void** ppv) {
    return com::CreateInstance<CFilterGraph>(nullptr, riid, ppv);
}

} // namespace dshow

HRESULT DShowCreateFilterGraph(REFIID riid, void** ppv) {
    return dshow::CreateFilterGraphObject(riid, ppv);
}
