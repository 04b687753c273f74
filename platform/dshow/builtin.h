// Factories of the filters this library implements (internal to platform/dshow).
#pragma once

#include "dshow/classes.h"

#include <string>
#include <vector>

namespace dshow {

// Supplies the class records that fill the filter table on its first use. The factories below
// share the FilterFactory signature, so a record can carry one as its create pointer and
// CreateFilterInstance can call it.
std::vector<FilterClass> BuiltinFilterClasses();

HRESULT CreateFilterGraphObject(REFIID riid, void** ppv);
HRESULT CreateFFmpegSource(REFIID riid, void** ppv);
HRESULT CreateFFmpegDecoder(REFIID riid, void** ppv);
HRESULT CreateAudioRenderer(REFIID riid, void** ppv);
HRESULT CreateVideoRenderer(REFIID riid, void** ppv);
HRESULT CreateVideoMixingRenderer(REFIID riid, void** ppv);
HRESULT CreateVideoMixingRenderer9(REFIID riid, void** ppv);
HRESULT CreatePcmSource(REFIID riid, void** ppv);
HRESULT CreateG726EncoderFilter(REFIID riid, void** ppv);
HRESULT CreateDumpSink(REFIID riid, void** ppv);

} // namespace dshow
