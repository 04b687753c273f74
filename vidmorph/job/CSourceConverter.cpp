#include "job/CSourceConverter.h"

#include "dshow/dshow.h"

#include <cstring>

// Every member is cleared, not only the probe pair: a converter that reads timeOffset before the job
// sets it must not see garbage.
CSourceConverter::CSourceConverter()
    : timeOffset(0), g726Encoder(nullptr), probeGraph(nullptr), probeSeeking(nullptr) {
    std::memset(&input, 0, sizeof input);
    std::memset(&output, 0, sizeof output);
}

CSourceConverter::~CSourceConverter() {
    if (probeSeeking)
        probeSeeking->Release();
    if (probeGraph)
        probeGraph->Release();
}

LONG CSourceConverter::SetupSlideshow(_CNV_InputFile*, uint32_t, _CNV_InputAudioFile*, uint32_t,
                                      _CNV_OutputFile*, IWMWriter*, IWMWriterAdvanced*) {
    return -1;
}
