// Converter of kind 4: a DVR-MS recording played by a DirectShow graph. Intelligent rendering builds
// the graph with the system's renderers and the MPEG-2 decoder "OrvaMpeg2VDec" added first; the
// renderers are then taken out and the decoded picture and sound routed into "ASFWriter", which
// writes into the job's writer at the job's time offset. Sound passes "SinSound" first and, for
// SD-Video output, the ACM wrapper and the G.726 encoder filter.
#pragma once

#include "job/CSourceConverter.h"
#include "com/unknown.h"

#include <atomic>
#include <vector>

struct IBaseFilter;
struct IMediaControl;
struct IMediaEventEx;
struct IPin;

class CDvrMsConverter : public CSourceConverter {
public:
    CDvrMsConverter();
    ~CDvrMsConverter() override;

    LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
               IWMWriterAdvanced* writerAdvanced) override;
    LONG SetCallback(CNV_StatusCallback callback, void* user) override;
    LONG Run() override;
    LONG Stop() override;
    LONG Close() override;
    LONG Probe(_CNV_InputFile* input) override;
    LONG Convert() override;

    // Probe's result for a range outside the recording.
    static constexpr LONG kOutOfRange = 8;
    // State values.
    static constexpr LONG kStateStopped = 1;
    static constexpr LONG kStateRunning = 2;
    static constexpr LONG kStateFailed = 3;

    // The graph while it exists (tests look at its filters).
    IGraphBuilder* Graph() const { return m_pGraph; }
    int64_t StopPosition() const { return m_nStopPosition; }

private:
    HRESULT OpenGraph();
    void TearDownGraph();
    HRESULT AddNewFilter(REFCLSID clsid, const char16_t* name, IBaseFilter** out);
    HRESULT BuildDecoding(uint32_t audioCodec, uint32_t bitrate);
    HRESULT RouteG726(IPin* picture, IPin* sound, uint32_t bitrate);
    HRESULT RoutePlain(IPin* picture, IPin* sound);
    HRESULT RouteCommon(IPin* picture, IPin* sound);
    HRESULT ConnectNamed(const char16_t* from, const char16_t* outPin, const char16_t* to,
                         const char16_t* inPin);
    bool MakeWidePath(const char* path);
    void Report(int32_t status, int32_t value);

    IGraphBuilder* m_pGraph = nullptr;
    IMediaControl* m_pControl = nullptr;
    IMediaEventEx* m_pEvents = nullptr;
    IMediaSeeking* m_pSeeking = nullptr;
    bool m_bComInitialized = false;
    std::vector<IBaseFilter*> m_filters; // created and added by this converter, one reference each
    char16_t m_wszPath[260] = {};
    int64_t m_nStart = 0;
    int64_t m_nEnd = 0;
    int64_t m_nStopPosition = 0;
    std::atomic<LONG> m_nStop{0};
    std::atomic<LONG> m_nState{0};
    CNV_StatusCallback m_pfnStatus = nullptr;
    void* m_pUser = nullptr;
};
