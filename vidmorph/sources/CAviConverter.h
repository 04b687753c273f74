// The converter of AVI movies and single still pictures: turns its input into a one-clip timeline and
// writes the timeline frame by frame and sound block by sound block into the job's writer. The
// slideshow converter derives from it and shares the conversion loop.
#pragma once

#include "job/CSourceConverter.h"
#include "timeline/CTimelineCursor.h"
#include "timeline/Timeline.h"

#include <atomic>
#include <vector>

class CAviConverter : public CSourceConverter {
public:
    CAviConverter();
    ~CAviConverter() override;
    LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
               IWMWriterAdvanced* writerAdvanced) override;
    LONG SetCallback(CNV_StatusCallback callback, void* user) override;
    LONG Run() override;
    LONG Stop() override;
    LONG Close() override;
    LONG Probe(_CNV_InputFile* input) override;
    LONG Convert() override;

    // Run states.
    enum { kStateIdle = 0, kStateStopRequested = 1, kStateConverting = 2, kStateFailed = 3 };

protected:
    // Keeps the writer objects and the writer input numbers of the output's parameter records.
    void TakeWriter(const _CNV_OutputFile* output, IWMWriter* writer, IWMWriterAdvanced* writerAdvanced);
    // Copies the output parameters into timeline settings.
    static void FillSettings(TimelineSettings& settings, const _CNV_OutputFile* output,
                             uint32_t totalLengthMs);
    // Hands a description to the converter's timeline.
    LONG PrepareTimeline(const TimelineDesc& desc);

    std::atomic<int32_t> m_nStop{0};
    std::atomic<int32_t> m_nState{kStateIdle};
    CNV_StatusCallback m_pfnStatus = nullptr;
    void* m_pStatusUser = nullptr;
    CTimeline m_timeline;
    CTimelineCursor m_cursor;
    DWORD m_dwAudioInput = 0;
    DWORD m_dwVideoInput = 0;
    IWMWriter* m_pWriter = nullptr;
    IWMWriterAdvanced* m_pWriterAdvanced = nullptr;

private:
    void Report(int32_t status, int32_t value);
    // The loop; returns 0 at its end or on a stop, else the failure code.
    LONG ConvertLoop();
    // Copies a delivered frame into the sample, scaling it when its size is not the output size.
    void CopyFrame(const BITMAPINFOHEADER* frame, BYTE* sample, uint32_t width, uint32_t height,
                   uint32_t stride);

    std::vector<BYTE> m_scaleRows; // scratch for frames of another size
};

// The lower-cased extension of a path (in place, letters A-Z only), or null without a dot.
char* LowerCaseExtension(char* path);
// Clip kind of a picture or AVI extension, 0 for any other.
uint32_t ClipKindOfExtension(const char* extension, bool allowAvi);
// Length of a media file in 100 ns units through a DirectShow graph; false when the graph cannot be
// built, asked for seeking or made to render the file. The graph and its seeking interface are kept
// in *graph and *seeking until released by the caller.
bool MeasureWithGraph(const char* path, IGraphBuilder** graph, IMediaSeeking** seeking, int64_t* length);
