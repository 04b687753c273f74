// G.726 encoding graph: PCM source "PCM OUT" -> G.726 encoder "G726" -> dump sink "DumpG726". Each
// block of 16-bit PCM handed to Encode is pushed through the graph synchronously and comes back as
// G.726 bytes through the sink's call-back.
//
// The sink's call-back carries no context. The encoder that is delivering on the calling thread is
// recorded in a thread-local pointer for the length of its delivery, and the call-back writes there;
// so any number of encoders may work in one process, on any threads, without mixing their output.
#pragma once

#include "com/unknown.h"
#include "win32/types.h"

struct IGraphBuilder;
struct IMediaControl;
struct IMediaEventEx;
struct IMediaSeeking;
struct IBaseFilter;
struct IPin;
struct IPcmOutDelivery;
struct IPcmOutFormat;
struct IDumpG726Callback;

class CG726Encoder {
public:
    // Initialises COM for the calling thread (a failure is not reported).
    CG726Encoder();
    // Releases the output, tears the graph down and releases COM once.
    ~CG726Encoder();

    CG726Encoder(const CG726Encoder&) = delete;
    CG726Encoder& operator=(const CG726Encoder&) = delete;

    // Builds and runs the graph for 8000 Hz, one channel and 16, 24 or 32 kbit/s. E_FAIL when a graph
    // exists or a value is outside these, E_INVALIDARG when the filters cannot be connected, else the
    // platform's result.
    HRESULT Setup(DWORD sampleRate, WORD channels, WORD kbps);
    // Encodes one block of 16-bit PCM: 1 when it was delivered (*result and *resultLength receive the
    // encoded bytes, owned by the encoder until the next Encode or its end; none: null and 0), 0
    // otherwise.
    int Encode(const BYTE* pcm, DWORD count, BYTE** result, DWORD* resultLength);
    // Stops the graph and tears it down; Setup may build a new one afterwards.
    void Stop();

private:
    HRESULT BuildGraph();
    void TearDown();
    HRESULT AddFilter(const GUID& clsid, const char16_t* name);
    static IPin* FindPin(IBaseFilter* filter, const char16_t* name, int direction);
    void RemoveDownstream(IBaseFilter* filter);
    // The dump sink's call-back: appends the bytes to the encoder delivering on this thread.
    static int SinkCallback(unsigned char* bytes, unsigned long count);
    void ReleaseOutput();

    IGraphBuilder* m_pGraph;
    IMediaControl* m_pControl;
    IMediaEventEx* m_pEvents;
    IMediaSeeking* m_pSeeking;
    IPcmOutDelivery* m_pSourceData;
    IPcmOutFormat* m_pSourceFormat;
    IDumpG726Callback* m_pSink;
    int m_nRunning;
    BYTE* m_pOutput;
    DWORD m_dwOutputLength;
    DWORD m_dwSampleRate;
    WORD m_wChannels;
    WORD m_wKbps;
    bool m_bComInitialized;
};
