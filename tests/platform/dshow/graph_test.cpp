// Filter graph manager: membership and names, direct and intelligent connection, pins.
#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/filterbase.h"
#include "dshow/g726filters.h"

#include "support/fixtures.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives the filter graph manager through membership, names, pin queries and both ways of
// connecting, mostly down to the exact result code of a refusal. Each test has its own graph; Add
// makes a new filter a member of it, and Count and NameOf read the state back through the public
// enumeration and info calls. The tests hold their own references, so a filter can still be
// questioned after the graph has dropped it. Those references are locals and are gone before
// TearDown resets the graph and ends COM.
class Graph : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
    }
    void TearDown() override {
        graph.Reset();
        CoUninitialize();
    }

    ComPtr<IBaseFilter> Add(const CLSID& clsid, const char16_t* name) {
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&f)),
                  S_OK);
        if (f) {
            // Accepts any success code, because AddFilter may answer VFW_S_DUPLICATE_NAME when the
            // name is taken.
            EXPECT_TRUE(SUCCEEDED(graph->AddFilter(f.Get(), name)));
        }
        return f;
    }
    // The returned ComPtr owns the reference, so a caller using it as a temporary has a valid pin
    // until the end of the full expression. An unknown name is recorded as a failure.
    static ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* name) {
        ComPtr<IPin> p;
        EXPECT_EQ(f->FindPin(name, &p), S_OK);
        return p;
    }
    // Next hands out each filter with a reference, released at once because only the number
    // matters.
    int Count() {
        ComPtr<IEnumFilters> e;
        graph->EnumFilters(&e);
        int n = 0;
        IBaseFilter* f = nullptr;
        while (e->Next(1, &f, nullptr) == S_OK) {
            ++n;
            f->Release();
        }
        return n;
    }
    // For a member filter, QueryFilterInfo adds a reference to the graph. Left unreleased, it
    // would keep the graph alive past TearDown.
    static std::u16string NameOf(IBaseFilter* f) {
        FILTER_INFO info;
        EXPECT_EQ(f->QueryFilterInfo(&info), S_OK);
        if (info.pGraph)
            info.pGraph->Release();
        return info.achName;
    }

    ComPtr<IGraphBuilder> graph;
};

TEST_F(Graph, NamesAreUniqueAndFindable) {
    ComPtr<IBaseFilter> a = Add(CLSID_AudioRender, u"DirectSound");
    ComPtr<IBaseFilter> b;
    // Created by hand, since Add would hide the exact result of AddFilter that is checked next.
    ASSERT_EQ(CoCreateInstance(CLSID_AudioRender, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&b)),
              S_OK);
    // A taken name is no error: the filter joins under a different name and the code is a success.
    // Adding the same filter twice, as below, is the error.
    EXPECT_EQ(graph->AddFilter(b.Get(), u"DirectSound"), VFW_S_DUPLICATE_NAME);
    EXPECT_NE(NameOf(b.Get()), u"DirectSound");
    EXPECT_EQ(graph->AddFilter(b.Get(), u"again"), VFW_E_DUPLICATE_NAME); // already a member
    ComPtr<IBaseFilter> c = Add(CLSID_VideoRenderer, nullptr);
    EXPECT_FALSE(NameOf(c.Get()).empty());
    // These are a, b and c; the refused second adding of b left no extra entry.
    EXPECT_EQ(Count(), 3);

    ComPtr<IBaseFilter> found;
    ASSERT_EQ(graph->FindFilterByName(u"DirectSound", &found), S_OK);
    EXPECT_EQ(found.Get(), a.Get());
    // The lookup is case-sensitive. A miss also leaves found null, although the search before had
    // filled it.
    EXPECT_EQ(graph->FindFilterByName(u"directsound", &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(found.Get(), nullptr);

    EXPECT_EQ(graph->RemoveFilter(a.Get()), S_OK);
    EXPECT_EQ(graph->FindFilterByName(u"DirectSound", &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(graph->RemoveFilter(a.Get()), VFW_E_NOT_FOUND);
    EXPECT_EQ(Count(), 2);
    FILTER_INFO info;
    // The test's own reference keeps the removed filter alive. A null pGraph shows that it has let
    // go of the graph, and there is then nothing to release.
    ASSERT_EQ(a->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, nullptr);
}

TEST_F(Graph, PinsReportNamesDirectionsAndConnections) {
    ComPtr<IBaseFilter> src = Add(CLSID_PcmOutSource, u"PCM OUT");
    ComPtr<IBaseFilter> enc = Add(CLSID_G726EncoderFilter, u"G726");
    ComPtr<IBaseFilter> sink = Add(CLSID_DumpG726, u"DumpG726");
    // The filter pointers are borrowed from src, enc and sink, which outlive the table.
    struct Case {
        IBaseFilter* filter;
        const char16_t* name;
        PIN_DIRECTION dir;
    } cases[] = {{src.Get(), u"Output", PINDIR_OUTPUT},
                 {enc.Get(), u"XForm In", PINDIR_INPUT},
                 {enc.Get(), u"XForm Out", PINDIR_OUTPUT},
                 {sink.Get(), u"Input", PINDIR_INPUT}};
    for (const Case& c : cases) {
        ComPtr<IPin> p = Pin(c.filter, c.name);
        ASSERT_TRUE(p);
        PIN_INFO info;
        ASSERT_EQ(p->QueryPinInfo(&info), S_OK);
        EXPECT_EQ(info.pFilter, c.filter);
        info.pFilter->Release();
        EXPECT_EQ(info.dir, c.dir);
        EXPECT_EQ(std::u16string(info.achName), c.name);
        LPWSTR id = nullptr;
        ASSERT_EQ(p->QueryId(&id), S_OK);
        // FindPin takes a pin's id, not its display name. For these filters the two are equal,
        // which is why the names in the table work for both.
        EXPECT_EQ(std::u16string(id), c.name);
        CoTaskMemFree(id);
    }
    ComPtr<IPin> out = Pin(src.Get(), u"Output"), in = Pin(enc.Get(), u"XForm In");
    ComPtr<IPin> peer;
    EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // Wrong directions are refused; right ones connect once.
    EXPECT_EQ(graph->ConnectDirect(in.Get(), out.Get(), nullptr), VFW_E_INVALID_DIRECTION);
    ASSERT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
    EXPECT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(in->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer.Get(), out.Get());
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(in->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
    FreeMediaType(mt);
    // Removing a filter breaks its connections.
    ASSERT_EQ(graph->RemoveFilter(enc.Get()), S_OK);
    // The variable in still keeps the encoder's pin alive, so this shows the link was undone on
    // the source's side as well.
    EXPECT_EQ(out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // A pin of a filter outside the graph cannot be connected.
    EXPECT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), VFW_E_NOT_IN_GRAPH);
}

TEST_F(Graph, IncompatiblePinsDoNotConnect) {
    ComPtr<IBaseFilter> src = Add(CLSID_PcmOutSource, u"PCM OUT");
    ComPtr<IBaseFilter> video = Add(CLSID_VideoRenderer, u"Video");
    EXPECT_TRUE(FAILED(
        graph->ConnectDirect(Pin(src.Get(), u"Output").Get(), Pin(video.Get(), u"Input").Get(), nullptr)));
    // Connect may also try filters between the two pins, unlike ConnectDirect above, and must
    // still report that no chain was found.
    EXPECT_EQ(graph->Connect(Pin(src.Get(), u"Output").Get(), Pin(video.Get(), u"Input").Get()),
              VFW_E_CANNOT_CONNECT);
    EXPECT_EQ(Count(), 2); // nothing was left behind by the attempts
}

// A compressed stream reaches a renderer through a decoder that Connect inserts.
TEST_F(Graph, ConnectInsertsAnIntermediateFilter) {
    std::string wav =
        vmtest::FfmpegFixture("graph_tone.wav", "-f lavfi -i sine=duration=1:sample_rate=22050 -c:a pcm_u8");
    const std::u16string path = vmtest::WidePath(wav);
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(graph->AddSourceFilter(path.c_str(), u"Source", &source), S_OK);
    ComPtr<IBaseFilter> renderer = Add(CLSID_AudioRender, u"DirectSound");
    ComPtr<IPin> out, in = Pin(renderer.Get(), u"Input");
    // The source's pin is asked for by direction, without a name.
    ASSERT_EQ(dshow::FindPinByName(source.Get(), nullptr, PINDIR_OUTPUT, &out), S_OK);
    // The direct attempt has to fail first, or the success of Connect would not show that a filter
    // was needed.
    EXPECT_TRUE(FAILED(graph->ConnectDirect(out.Get(), in.Get(), nullptr)));
    ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
    // Source and renderer make two, so Connect added exactly one filter.
    EXPECT_EQ(Count(), 3);
    ComPtr<IPin> peer;
    ASSERT_EQ(in->ConnectedTo(&peer), S_OK);
    // The renderer is fed by another pin than the source's, so the inserted filter really sits
    // between them.
    EXPECT_NE(peer.Get(), out.Get());
    // Connections need a stopped graph.
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    // The pin is connected already, but the running state is what has to be reported.
    EXPECT_EQ(graph->Render(out.Get()), VFW_E_NOT_STOPPED);
    OAFilterState state = 0;
    // A timeout of 0 asks without waiting. S_OK, as opposed to VFW_S_STATE_INTERMEDIATE, means the
    // change to running has finished.
    EXPECT_EQ(control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    EXPECT_EQ(control->Stop(), S_OK);
}

} // namespace
