// The G.726 filters inside a graph: configuration, format changes, synchronous delivery to the
// call-back on the delivering thread, and the encoder's output against the codec.
#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/g726codec.h"
#include "dshow/g726filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

// Runs PCM through a graph of source, G.726 encoder and sink, and compares what reaches the sink's
// call-back with the codec called directly. The fixture creates the filters and fetches their
// control interfaces, but each test links them itself with Chain, because some behaviour is
// checked before a connection exists. Blocks enter through delivery and come out in Record, which
// stores them in globals because the call-back is a plain function with no context argument. SetUp
// clears the bytes and the call count, so one test's data does not reach the next.
std::vector<unsigned char> g_received;
int g_calls = 0;
std::thread::id g_thread;

// Appends rather than replaces, so output split over several calls would still compare equal as
// bytes while g_calls shows the split. The globals have no lock: the tests read them after
// DeliverBlock has returned and expect the call on that same thread.
int Record(unsigned char* bytes, unsigned long count) {
    g_received.insert(g_received.end(), bytes, bytes + count);
    ++g_calls;
    g_thread = std::this_thread::get_id();
    return 1;
}

// googletest builds a new fixture object for each test, so each one starts with a stopped graph
// whose three filters are members but not yet connected.
class G726Graph : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
        // Detach and Attach move the reference from Create into the member without changing the
        // count.
        source.Attach(Create(CLSID_PcmOutSource, u"PCM OUT").Detach());
        encoder.Attach(Create(CLSID_G726EncoderFilter, u"G726").Detach());
        sink.Attach(Create(CLSID_DumpG726, u"DumpG726").Detach());
        // Create only records a failure and can return null, so this has to stop SetUp before the
        // filters are dereferenced below.
        ASSERT_TRUE(source && encoder && sink);
        ASSERT_EQ(source->QueryInterface(IID_IPcmOutDelivery, reinterpret_cast<void**>(&delivery)), S_OK);
        ASSERT_EQ(source->QueryInterface(IID_IPcmOutFormat, reinterpret_cast<void**>(&format)), S_OK);
        ASSERT_EQ(encoder->QueryInterface(IID_IG726EncoderConfig, reinterpret_cast<void**>(&config)), S_OK);
        ASSERT_EQ(sink->QueryInterface(IID_IDumpG726Callback, reinterpret_cast<void**>(&callback)), S_OK);
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
        g_received.clear();
        g_calls = 0;
    }
    // Runs even when SetUp gave up part way, hence the check of control. Streaming stops before
    // anything is released, and the pointers are reset by hand because the members' destructors
    // run only after CoUninitialize.
    void TearDown() override {
        if (control)
            control->Stop();
        delivery.Reset();
        format.Reset();
        config.Reset();
        callback.Reset();
        control.Reset();
        source.Reset();
        encoder.Reset();
        sink.Reset();
        graph.Reset();
        CoUninitialize();
    }
    ComPtr<IBaseFilter> Create(const CLSID& clsid, const char16_t* name) {
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&f)),
                  S_OK);
        if (f) {
            EXPECT_EQ(graph->AddFilter(f.Get(), name), S_OK);
        }
        return f;
    }
    HRESULT Link(IBaseFilter* a, const char16_t* out, IBaseFilter* b, const char16_t* in) {
        ComPtr<IPin> o, i;
        a->FindPin(out, &o);
        b->FindPin(in, &i);
        return graph->Connect(o.Get(), i.Get());
    }
    // Links from the source downwards, since a DirectShow transform filter commonly settles its
    // output types only once its input is connected. A failed ASSERT in here leaves Chain, not the
    // test that called it.
    void Chain() {
        ASSERT_EQ(Link(source.Get(), u"Output", encoder.Get(), u"XForm In"), S_OK);
        ASSERT_EQ(Link(encoder.Get(), u"XForm Out", sink.Get(), u"Input"), S_OK);
    }

    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, encoder, sink;
    ComPtr<IPcmOutDelivery> delivery;
    ComPtr<IPcmOutFormat> format;
    ComPtr<IG726EncoderConfig> config;
    ComPtr<IDumpG726Callback> callback;
    ComPtr<IMediaControl> control;
};

TEST_F(G726Graph, ConfigurationAcceptsOnlyG726Settings) {
    // The sizes 1 and 5 lie just outside the accepted 2, 3 and 4.
    for (int bits : {1, 5, 8, -3})
        EXPECT_EQ(config->SetBitsPerSample(bits), E_INVALIDARG) << bits;
    EXPECT_EQ(config->SetChannels(2), E_INVALIDARG);
    EXPECT_EQ(config->SetChannels(1), S_OK);
    ASSERT_EQ(config->SetBitsPerSample(3), S_OK);
    int bits = 0;
    EXPECT_EQ(config->GetBitsPerSample(&bits), S_OK);
    EXPECT_EQ(bits, 3);
    // The output type follows the setting, also on an existing connection.
    Chain();
    // Goes from 3 bits to 2 with the encoder already connected. The type is then read from the
    // sink's pin, so the check covers what the connection holds and not just the encoder's own
    // setting.
    ASSERT_EQ(config->SetBitsPerSample(2), S_OK);
    ComPtr<IPin> in;
    sink->FindPin(u"Input", &in);
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(in->ConnectionMediaType(&mt), S_OK);
    // The format block may be read as a WAVEFORMATEX only if it is at least that large. The block
    // belongs to the caller until FreeMediaType below.
    ASSERT_GE(mt.cbFormat, sizeof(WAVEFORMATEX));
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    EXPECT_EQ(w->wFormatTag, WAVE_FORMAT_G726_ADPCM);
    EXPECT_EQ(w->wBitsPerSample, 2);
    EXPECT_EQ(w->nSamplesPerSec, 8000u);
    FreeMediaType(mt);
    // Not while running.
    ASSERT_EQ(control->Run(), S_OK);
    EXPECT_EQ(config->SetBitsPerSample(4), VFW_E_NOT_STOPPED);
}

TEST_F(G726Graph, FormatTheEncoderCannotTakeIsRefused) {
    Chain();
    // Each refused call breaks one condition only: the first the rate, the second the channel
    // count.
    EXPECT_EQ(format->SetFormat(16000, 1, 16), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(format->SetFormat(8000, 2, 16), VFW_E_TYPE_NOT_ACCEPTED);
    DWORD rate = 0;
    WORD channels = 0, kbps = 0;
    // The refused calls must leave the old values in place, so this still reads 8000 Hz and one
    // channel although 16000 and 2 were asked for.
    ASSERT_EQ(format->GetFormat(&rate, &channels, &kbps), S_OK);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(channels, 1);
    ComPtr<IPin> out, peer;
    source->FindPin(u"Output", &out);
    EXPECT_EQ(out->ConnectedTo(&peer), S_OK); // the old connection stands
    EXPECT_EQ(format->SetFormat(8000, 1, 24), S_OK);
    ASSERT_EQ(format->GetFormat(&rate, &channels, &kbps), S_OK);
    EXPECT_EQ(kbps, 24);
}

TEST_F(G726Graph, DeliveryReachesTheCallbackSynchronouslyOnTheCallingThread) {
    Chain();
    ASSERT_EQ(config->SetBitsPerSample(4), S_OK);
    ASSERT_EQ(callback->SetCallback(&Record), S_OK);
    // 800 samples at 8000 Hz last 100 ms and, at two bytes each, make the 1600 bytes delivered
    // below. The 1000 Hz tone repeats every 8 samples and peaks at 10000, well inside 16 bits.
    std::vector<int16_t> pcm(800);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000.0 * i / 8000.0)));
    auto* bytes = reinterpret_cast<BYTE*>(pcm.data());
    EXPECT_EQ(delivery->DeliverBlock(bytes, 1600), VFW_E_WRONG_STATE); // not running
    EXPECT_EQ(g_calls, 0);
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_EQ(delivery->DeliverBlock(bytes, 1600), S_OK);
    // Read with no wait in between, so the call-back must have finished before DeliverBlock
    // returned.
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_thread, std::this_thread::get_id());
    // The filter's bytes are the codec's bytes.
    dshow::G726Encoder codec(4);
    std::vector<uint8_t> expected;
    // ADPCM carries its state from sample to sample, so the bytes agree only if this new codec and
    // the filter start from the same state and use the same 4 bits. 800 samples at 4 bits give 400
    // bytes.
    codec.Encode(pcm.data(), pcm.size(), expected);
    EXPECT_EQ(g_received, expected);
    // The graph is still running here, so the null pointer is the reason for the refusal and not
    // the state.
    EXPECT_EQ(delivery->DeliverBlock(nullptr, 4), E_INVALIDARG);
    ASSERT_EQ(control->Stop(), S_OK);
    EXPECT_EQ(delivery->DeliverBlock(bytes, 1600), VFW_E_WRONG_STATE);
    // A new run starts a new stream.
    g_received.clear();
    ASSERT_EQ(control->Run(), S_OK);
    ASSERT_EQ(delivery->DeliverBlock(bytes, 1600), S_OK);
    // The same PCM gives the same bytes again only if stopping and running has put the encoder
    // back to its starting state.
    EXPECT_EQ(g_received, expected);
}

TEST_F(G726Graph, UnconnectedSourceCannotDeliver) {
    // Running first rules out VFW_E_WRONG_STATE, the answer a connected source gives while
    // stopped, and leaves the missing connection as the thing to report.
    ASSERT_EQ(control->Run(), S_OK);
    BYTE block[4] = {};
    EXPECT_EQ(delivery->DeliverBlock(block, 4), VFW_E_NOT_CONNECTED);
}

} // namespace
