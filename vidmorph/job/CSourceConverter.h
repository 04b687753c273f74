// Abstract base of every converter. The job creates one per input, sets timeOffset and g726Encoder,
// then calls Setup, SetCallback, Run, Close and deletes it. Slot order is part of the contract.
#pragma once

#include "VidmorphTypes.h"

#include "win32/types.h"

struct IWMWriter;
struct IWMWriterAdvanced;
struct IGraphBuilder;
struct IMediaSeeking;
class CG726Encoder;

class CSourceConverter {
public:
    CSourceConverter();
    // Slot 0. Releases a probe graph a derived probe left behind.
    virtual ~CSourceConverter();
    // Slot 1: prepares one input; 0 = ready.
    virtual LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
                       IWMWriterAdvanced* writerAdvanced) = 0;
    // Slot 2: stores the status function and user pointer.
    virtual LONG SetCallback(CNV_StatusCallback callback, void* user) = 0;
    // Slot 3: converts synchronously; -1 when the conversion ended failed (the converter reported it).
    virtual LONG Run() = 0;
    // Slot 4: called from another thread while Run is in progress.
    virtual LONG Stop() = 0;
    // Slot 5: releases what Setup and Convert acquired.
    virtual LONG Close() = 0;
    // Slot 6: 0 when the input can be converted; fills endTime when it is 0; 8 when the time range lies
    // outside the file.
    virtual LONG Probe(_CNV_InputFile* input) = 0;
    // Slot 7: the conversion loop behind Run.
    virtual LONG Convert() = 0;
    // Slot 8: only the slideshow converter implements it; every other converter returns -1.
    virtual LONG SetupSlideshow(_CNV_InputFile* pictures, uint32_t pictureCount, _CNV_InputAudioFile* sounds,
                                uint32_t soundCount, _CNV_OutputFile* output, IWMWriter* writer,
                                IWMWriterAdvanced* writerAdvanced);

    CSourceConverter(const CSourceConverter&) = delete;
    CSourceConverter& operator=(const CSourceConverter&) = delete;

    _CNV_InputFile input;
    _CNV_OutputFile output;
    int64_t timeOffset;
    CG726Encoder* g726Encoder;
    IGraphBuilder* probeGraph;
    IMediaSeeking* probeSeeking;
};
