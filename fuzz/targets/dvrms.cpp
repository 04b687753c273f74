// A recording (ASF/DVR-MS) read as the DVR-MS conversion reads it: a graph with the sound renderer,
// the picture renderer and the MPEG-2 decoder added first, the file rendered into it, its length
// asked for, then played to its end (bounded) and stopped.
#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/dvrmsfilters.h"
#include "win32/paths.h"
#include "fuzz_file.h"

#include <cstdlib>
#include <string>

namespace {

IBaseFilter* AddFilter(IGraphBuilder* graph, REFCLSID clsid, const char16_t* name) {
    IBaseFilter* f = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&f))))
        abort();
    if (FAILED(graph->AddFilter(f, name)))
        abort();
    return f;
}

template <class T> T* Query(IUnknown* u, REFIID iid) {
    T* p = nullptr;
    if (FAILED(u->QueryInterface(iid, reinterpret_cast<void**>(&p))))
        abort();
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    static fuzz::ScratchCleaner cleaner;
    static const bool ready = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        return dshow::OrvaMpeg2VDecLinked() == 1;
    }();
    if (!ready)
        abort();
    const std::string path = fuzz::WriteFile("input.dvr-ms", data, size);
    const std::string windows = win32::PosixToWindowsPath(path).value_or("");
    const std::u16string wide(windows.begin(), windows.end());

    IGraphBuilder* graph = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph))))
        abort();
    IBaseFilter* filters[] = {AddFilter(graph, CLSID_AudioRender, u"DirectSound"),
                              AddFilter(graph, CLSID_VideoMixingRenderer, u"VideoMixingRenderer"),
                              AddFilter(graph, CLSID_OrvaMpeg2VDec, u"OrvaMpeg2VDec")};
    if (SUCCEEDED(graph->RenderFile(wide.c_str(), nullptr))) {
        IMediaSeeking* seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
        IMediaControl* control = Query<IMediaControl>(graph, IID_IMediaControl);
        IMediaEventEx* events = Query<IMediaEventEx>(graph, IID_IMediaEventEx);
        LONGLONG duration = 0;
        seeking->GetDuration(&duration);
        if (SUCCEEDED(control->Run())) {
            LONG code = 0;
            // A 64 KB input plays out in well under this; a graph that never ends is a hang.
            if (events->WaitForCompletion(20000, &code) != S_OK)
                abort();
        }
        control->Stop();
        events->Release();
        control->Release();
        seeking->Release();
    }
    for (IBaseFilter* f : filters)
        f->Release();
    graph->Release();
    return 0;
}
