// DVR-MS recordings through the graph: the test fixture as libavformat reads it, the recording's
// source pins, the MPEG-2 decoder filter and the renderers.
#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/dvrmsfilters.h"
#include "dshow/filterbase.h"
#include "support/dvrms_fixture.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace {

// Checks a generated DVR-MS recording at two levels: its streams, length and picture count as
// Ffprobe reports them, then its playback through a filter graph. The graph test adds both
// renderers and the decoder before RenderFile, then walks back from the video renderer's input pin
// to see which filter feeds it. Ffprobe's answers are searched as key=value text, and a numeric
// key that is absent reads as -1, which matches no expected value. Interface pointers are raw
// here, and a graph test that runs to its end releases them before CoUninitialize.
double ProbeValue(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

TEST(DvrMsFixture, ReadsAsMpeg2VideoAndMp2SoundOfTheRightLength) {
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 4;
    std::string path = vmtest::DvrMsFixture("dvrms_4s.dvr-ms", o);
    std::string streams = vmtest::Ffprobe(path, "stream=codec_name,width,height");
    EXPECT_NE(streams.find("codec_name=mpeg2video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=720"), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=480"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mp2"), std::string::npos) << streams;
    std::string format = vmtest::Ffprobe(path, "format=format_name,duration");
    EXPECT_NE(format.find("format_name=asf"), std::string::npos) << format;
    EXPECT_NEAR(ProbeValue(format, "duration"), 4.0, 0.1) << format;
    // Every picture comes out.
    std::string frames = vmtest::Ffprobe(path, "stream=nb_read_frames", "-count_frames -select_streams v");
    // 120 pictures in 4 seconds is 30 per second. With -count_frames the number comes from
    // decoding the stream, not from a header field.
    EXPECT_EQ(ProbeValue(frames, "nb_read_frames"), 120) << frames;
}

} // namespace

namespace {

// A null object or a refused interface gives null without recording a failure, so the caller has
// to check the result or be sure of the interface. On success the caller owns the reference that
// QueryInterface added.
template <class T> T* Query(IUnknown* u, REFIID iid) {
    T* p = nullptr;
    return u && SUCCEEDED(u->QueryInterface(iid, reinterpret_cast<void**>(&p))) ? p : nullptr;
}

// A failed creation is recorded, but the test goes on. ASSERT_EQ cannot be used here, since it
// returns nothing and this function returns a pointer. The caller owns the reference.
IBaseFilter* Make(REFCLSID clsid) {
    IBaseFilter* f = nullptr;
    EXPECT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
        S_OK);
    return f;
}

// ConnectedTo hands out the peer with a reference, which serves only as proof of a connection and
// is released at once. A filter without an input pin counts as unconnected.
bool InputConnected(IBaseFilter* f) {
    IPin* in = nullptr;
    IPin* peer = nullptr;
    if (FAILED(dshow::FindPinByName(f, nullptr, PINDIR_INPUT, &in)))
        return false;
    bool connected = SUCCEEDED(in->ConnectedTo(&peer));
    if (peer)
        peer->Release();
    in->Release();
    return connected;
}

// Rendering a recording uses the decoder and renderers added beforehand, and the graph plays it to
// its end.
TEST(DvrMsGraph, RenderingUsesThePreAddedFiltersAndPlaysToTheEnd) {
    ASSERT_EQ(dshow::OrvaMpeg2VDecLinked(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 4;
    std::string path = vmtest::DvrMsFixture("dvrms_4s.dvr-ms", o);
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    IBaseFilter* sound = Make(CLSID_AudioRender);
    IBaseFilter* picture = Make(CLSID_VideoMixingRenderer);
    IBaseFilter* decoder = Make(CLSID_OrvaMpeg2VDec);
    ASSERT_EQ(graph->AddFilter(sound, u"DirectSound"), S_OK);
    ASSERT_EQ(graph->AddFilter(picture, u"VideoMixingRenderer"), S_OK);
    ASSERT_EQ(graph->AddFilter(decoder, u"OrvaMpeg2VDec"), S_OK);
    const std::string windows = win32::PosixToWindowsPath(path).value_or("");
    std::u16string wide;
    // Widens the path byte by byte. The step through unsigned char keeps 0xE9 as 0x00E9, where a
    // signed char would be sign-extended to 0xFFE9.
    for (char c : windows)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    ASSERT_EQ(graph->RenderFile(wide.c_str(), nullptr), S_OK);
    EXPECT_TRUE(InputConnected(decoder));
    EXPECT_TRUE(InputConnected(picture));
    EXPECT_TRUE(InputConnected(sound));
    IPin* in = nullptr;
    IPin* peer = nullptr;
    // Follows the connection backwards, from the renderer's input to its peer and on to the filter
    // owning that peer. Comparing filter pointers tells the decoder added above from a second
    // instance of the same class.
    ASSERT_EQ(dshow::FindPinByName(picture, nullptr, PINDIR_INPUT, &in), S_OK);
    ASSERT_EQ(in->ConnectedTo(&peer), S_OK);
    PIN_INFO info;
    ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, decoder); // the pictures come from the pre-added decoder
    // QueryPinInfo adds a reference to the owning filter, apart from the references on the two
    // pins.
    info.pFilter->Release();
    peer->Release();
    in->Release();
    IMediaSeeking* seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
    LONGLONG duration = 0;
    ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
    // DirectShow counts time in units of 100 ns, so 4 s is 40,000,000 and the tolerance of 200,000
    // is 20 ms.
    EXPECT_NEAR(duration, 40000000, 200000);
    IMediaControl* control = Query<IMediaControl>(graph, IID_IMediaControl);
    IMediaEventEx* events = Query<IMediaEventEx>(graph, IID_IMediaEventEx);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    // A wait that runs out after 20 s returns E_ABORT, so a stalled graph fails here instead of
    // hanging the test.
    EXPECT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    control->Stop();
    // The graph is released last, after the interfaces queried from it and the references to its
    // filters.
    for (IUnknown* u :
         std::initializer_list<IUnknown*>{events, control, seeking, decoder, picture, sound, graph})
        u->Release();
    CoUninitialize();
}

TEST(DvrMsGraph, WriterFilterKeepsTheFileNameOnlyAndSinSoundChecksModes) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IBaseFilter* a = Make(CLSID_AsfWriterFilter);
    IBaseFilter* b = Make(CLSID_AsfWriterFilter);
    for (IBaseFilter* f : {a, b}) {
        IFileSinkFilter* sink = Query<IFileSinkFilter>(f, IID_IFileSinkFilter);
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->SetFileName(u"C:\\Temp.asf", nullptr), S_OK);
        LPWSTR name = nullptr;
        EXPECT_EQ(sink->GetCurFile(&name, nullptr), S_OK);
        EXPECT_EQ(std::u16string(name), u"C:\\Temp.asf");
        // The string returned by GetCurFile comes from the COM task allocator and belongs to the
        // caller.
        CoTaskMemFree(name);
        sink->Release();
    }
    // Two conversions naming the same file share nothing through it: no file is made.
    EXPECT_FALSE(std::filesystem::exists(*win32::WindowsToPosixPath("C:\\Temp.asf")));
    IAsfWriterFilter* w = Query<IAsfWriterFilter>(a, IID_IAsfWriterFilter);
    // A range from 10 to 5 runs backwards.
    EXPECT_EQ(w->SetTimeRange(10, 5), E_INVALIDARG);
    EXPECT_EQ(w->SetTarget(nullptr, nullptr, 0), E_POINTER);
    w->Release();
    IBaseFilter* s = Make(CLSID_SinSound);
    ISinSound* sin = Query<ISinSound>(s, IID_ISinSound);
    for (int mode : {0, 3, 4})
        EXPECT_EQ(sin->SetChannelMode(mode), S_OK);
    EXPECT_EQ(sin->SetChannelMode(1), E_INVALIDARG);
    // The refused mode 1 must not disturb the last accepted one, so after 0, 3 and 4 the filter
    // still reports 4. Starting at -1 shows that GetChannelMode really wrote the value.
    int mode = -1;
    sin->GetChannelMode(&mode);
    EXPECT_EQ(mode, 4);
    sin->Release();
    s->Release();
    a->Release();
    b->Release();
    CoUninitialize();
}

} // namespace
