// RenderFile builds a working graph for the media files the system reads: the duration through
// IMediaSeeking, playback to completion, positions, and pre-added renderers.
#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/filterbase.h"
#include "dshow/g726filters.h"

#include "support/fixtures.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The input half of an ffmpeg command: three seconds of 176x144 test pattern at 25 pictures per
// second and a 440 Hz tone. The fixture functions below append only codec options, so these clips
// differ in container and codecs but share one length, 30000000 in units of 100 ns. The trailing
// space is needed because the codec options are joined on directly.
const char* kVideo = "-f lavfi -i testsrc=duration=3:size=176x144:rate=25 "
                     "-f lavfi -i sine=frequency=440:duration=3:sample_rate=44100 -shortest ";

std::string Avi() {
    return vmtest::FfmpegFixture("dshow_clip.avi", std::string(kVideo) + "-c:v mjpeg -c:a pcm_s16le");
}
std::string Mpeg2() {
    return vmtest::FfmpegFixture("dshow_clip.mpg", std::string(kVideo) + "-c:v mpeg2video -c:a mp2 -f vob");
}
std::string Wmv() {
    return vmtest::FfmpegFixture("dshow_clip.wmv", std::string(kVideo) + "-c:v wmv2 -c:a wmav2");
}
// Without a sound stream the graph needs one decoder and one renderer fewer, which is why the
// duration test expects three filters here and five for the other WMV.
std::string WmvPictureOnly() {
    return vmtest::FfmpegFixture("dshow_pictures.wmv",
                                 "-f lavfi -i testsrc=duration=3:size=176x144:rate=25 -c:v wmv2");
}

// When a stream is delayed in the file (the pictures of a WMV behind the sound's encoder delay), the
// file's length is 3 s plus that start.
LONGLONG VideoStart(const std::string& path) {
    std::string out = vmtest::Ffprobe(path, "stream=start_time", "-select_streams v");
    // The value starts 11 characters after the match, the length of "start_time=". Seconds become
    // 100 ns units, so 0.046 gives 460000. If the key is absent the start counts as 0.
    size_t at = out.find("start_time=");
    return at == std::string::npos ? 0 : std::llround(std::stod(out.substr(at + 11)) * 1e7);
}

// One second of this stereo 16-bit sound is 44100 * 2 * 2 = 176400 bytes, the figure the seeking
// test below measures against.
std::string Wav() {
    return vmtest::FfmpegFixture("dshow_tone.wav",
                                 "-f lavfi -i sine=frequency=440:duration=2.5:sample_rate=44100 "
                                 "-ac 2 -c:a pcm_s16le");
}

// Initialises COM before each test and closes it afterwards. The ComPtr locals of a test are
// destroyed when its body returns, before TearDown, so graphs and filters are released while COM
// is still available.
class Com : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }

    static ComPtr<IGraphBuilder> NewGraph() {
        ComPtr<IGraphBuilder> graph;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
        return graph;
    }
    static int FilterCount(IGraphBuilder* graph) {
        ComPtr<IEnumFilters> e;
        EXPECT_EQ(graph->EnumFilters(&e), S_OK);
        int n = 0;
        IBaseFilter* f = nullptr;
        // Next hands over a reference with the filter, so it is given back as soon as the filter
        // is counted. Any result other than S_OK ends the loop.
        while (e->Next(1, &f, nullptr) == S_OK) {
            ++n;
            f->Release();
        }
        return n;
    }
};

// A renderer a test adds before rendering: counts the PCM bytes it receives.
class CCountingSink final : public dshow::CBaseFilter {
public:
    CCountingSink() : CBaseFilter(GUID_NULL) { AddPin(new Pin(this)); }
    // Atomic because samples may be delivered on a streaming thread while the test reads the total
    // on its own.
    std::atomic<long long> bytes{0};
    HRESULT OnReceive(dshow::CBaseInputPin*, IMediaSample* s) override {
        bytes += s->GetActualDataLength();
        return S_OK;
    }

private:
    struct Pin final : dshow::CBaseInputPin {
        explicit Pin(CCountingSink* f) : CBaseInputPin(f, u"In") {}
        HRESULT CheckMediaType(const dshow::MediaType& mt) override {
            // The subtype must be PCM and a wave format must be present. With a compressed type
            // the number of bytes would say nothing exact about the time played.
            return mt.Get().subtype == MEDIASUBTYPE_PCM && mt.Wave() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };
};

TEST_F(Com, RenderFileReportsDurationOfEachKind) {
    struct Case {
        std::string path;
        // Both are in units of 100 ns. The tolerance of 400000 is 40 ms, one picture at 25 per
        // second; the WAV has no pictures and gets 10000, which is 1 ms.
        LONGLONG expected, tolerance;
        int filters; // source, decoders, renderers
    } cases[] = {
        {Avi(), 30000000, 400000, 5},
        {Mpeg2(), 30000000, 400000, 5},
        {Wmv(), 30000000 + VideoStart(Wmv()), 400000, 5},
        {WmvPictureOnly(), 30000000, 400000, 3},
        {Wav(), 25000000, 10000, 3},
    };
    for (const Case& c : cases) {
        // A new graph for each file, since the filter count at the end takes in everything the
        // graph holds.
        ComPtr<IGraphBuilder> graph = NewGraph();
        ASSERT_EQ(graph->RenderFile(vmtest::WidePath(c.path).c_str(), nullptr), S_OK) << c.path;
        ComPtr<IMediaSeeking> seeking;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
        LONGLONG duration = 0;
        ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
        std::printf("%s: %lld x 100 ns\n", c.path.c_str(), static_cast<long long>(duration));
        EXPECT_NEAR(static_cast<double>(duration), static_cast<double>(c.expected),
                    static_cast<double>(c.tolerance))
            << c.path;
        EXPECT_EQ(FilterCount(graph.Get()), c.filters) << c.path;
    }
}

TEST_F(Com, RenderFileFailsForMissingAndForeignFiles) {
    ComPtr<IGraphBuilder> graph = NewGraph();
    std::string missing = vmtest::ScratchDir() + "/none.avi";
    EXPECT_TRUE(FAILED(graph->RenderFile(vmtest::WidePath(missing).c_str(), nullptr)));
    std::string text = vmtest::ScratchDir() + "/text.avi";
    // The 18 bytes are the text without its terminating null. The name says AVI, so only the
    // content can cause the refusal.
    vmtest::WriteWholeFile(text, "not a movie at all", 18);
    EXPECT_TRUE(FAILED(graph->RenderFile(vmtest::WidePath(text).c_str(), nullptr)));
    // Both failed attempts used the same graph, so 0 also shows that neither left a source filter
    // behind.
    EXPECT_EQ(FilterCount(graph.Get()), 0);
}

TEST_F(Com, RenderedGraphRunsToCompletion) {
    for (const std::string& path : {Avi(), Wav()}) {
        ComPtr<IGraphBuilder> graph = NewGraph();
        ASSERT_EQ(graph->RenderFile(vmtest::WidePath(path).c_str(), nullptr), S_OK);
        ComPtr<IMediaControl> control;
        ComPtr<IMediaEventEx> events;
        ComPtr<IMediaSeeking> seeking;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
        ASSERT_EQ(graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)), S_OK);
        ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
        LONG code = -1;
        // The graph has been rendered but not run, so the wait is refused for its state instead of
        // timing out.
        EXPECT_EQ(events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
        ASSERT_EQ(control->Run(), S_OK);
        // 20000 ms is far longer than either clip, so a graph that hangs fails the test instead of
        // blocking it.
        ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK) << path;
        EXPECT_EQ(code, EC_COMPLETE);
        LONGLONG duration = 0, position = 0;
        seeking->GetDuration(&duration);
        seeking->GetCurrentPosition(&position);
        // No tolerance here: once playback has completed, the position must equal the reported
        // duration exactly.
        EXPECT_EQ(position, duration);
        EXPECT_EQ(control->Stop(), S_OK);
    }
}

// With a renderer in the graph beforehand, rendering uses it; positions limit what is played.
TEST_F(Com, PreAddedRendererReceivesTheSeekedRange) {
    ComPtr<IGraphBuilder> graph = NewGraph();
    auto* sink = new CCountingSink();
    // The sink has to be in the graph before RenderFile runs, or there would be nothing for the
    // decoder to connect to but a renderer the graph creates itself.
    ASSERT_EQ(graph->AddFilter(sink, u"DirectSound"), S_OK);
    ASSERT_EQ(graph->RenderFile(vmtest::WidePath(Wav()).c_str(), nullptr), S_OK);
    EXPECT_EQ(FilterCount(graph.Get()), 3); // source, decoder, our sink: no renderer of its own
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)), S_OK);
    EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    // GUID_NULL is accepted too, and the positions set below are still read as 100 ns units after
    // it, as the byte count confirms.
    EXPECT_EQ(seeking->SetTimeFormat(&GUID_NULL), S_OK);
    // From 1 s to 2 s of a 2.5 s tone, so both ends cut something off. Ignoring the positions
    // would deliver about 441000 bytes instead of 176400.
    LONGLONG start = 10000000, stop = 20000000;
    ASSERT_EQ(
        seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
        S_OK);
    LONGLONG got = 0;
    EXPECT_EQ(seeking->GetStopPosition(&got), S_OK);
    EXPECT_EQ(got, stop);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // About one second of 44100 Hz stereo 16-bit sound (whole packets around the edges).
    EXPECT_NEAR(static_cast<double>(sink->bytes.load()), 176400.0, 176400.0 * 0.1);
    control->Stop();
    // Gives back the reference the test holds from creating the sink. The counter is read before
    // this, because the pointer must not be used afterwards.
    sink->Release();
}

// A graph whose source never ends does not complete: the wait times out with E_ABORT.
TEST_F(Com, WaitForCompletionTimesOut) {
    ComPtr<IGraphBuilder> graph = NewGraph();
    ComPtr<IBaseFilter> source, renderer;
    // The graph is put together by hand from a source and a renderer, since a rendered file would
    // come to an end.
    ASSERT_EQ(CoCreateInstance(CLSID_PcmOutSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&source)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_AudioRender, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&renderer)),
              S_OK);
    ASSERT_EQ(graph->AddFilter(source.Get(), u"PCM OUT"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), u"DirectSound"), S_OK);
    ComPtr<IPin> out, in;
    ASSERT_EQ(source->FindPin(u"Output", &out), S_OK);
    ASSERT_EQ(renderer->FindPin(u"Input", &in), S_OK);
    ASSERT_EQ(graph->Connect(out.Get(), in.Get()), S_OK);
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = -1;
    EXPECT_EQ(events->WaitForCompletion(50, &code), E_ABORT);
    LONG ev = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // With a timeout of 0 the queue is only polled, so E_ABORT means that no event is waiting.
    EXPECT_EQ(events->GetEvent(&ev, &p1, &p2, 0), E_ABORT);
    EXPECT_EQ(control->Stop(), S_OK);
}

} // namespace
