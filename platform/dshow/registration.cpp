// Makes the built-in classes creatable through CoCreateInstance while the library is loaded.
#include "com/com.h"
#include "dshow/builtin.h"
#include "dshow/g726filters.h"

namespace dshow {

namespace {

// Each factory passed as the template argument gives a separate function with one shared
// signature, so its plain address can go into a registration. The result pointer is cleared before
// the aggregation check, so a refused outer object still leaves the caller with null.
template <FilterFactory Create> HRESULT ComCreate(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    return Create(riid, ppv);
}

// These are namespace-scope objects, constructed in the order written during static initialisation
// and destroyed in reverse.
const com::ClassRegistration s_graph(CLSID_FilterGraph, &ComCreate<CreateFilterGraphObject>, "Filter Graph");
const com::ClassRegistration s_source(CLSID_FFmpegFileSource, &ComCreate<CreateFFmpegSource>, "File Source");
const com::ClassRegistration s_decoder(CLSID_FFmpegDecoder, &ComCreate<CreateFFmpegDecoder>, "Decoder");
const com::ClassRegistration s_audio(CLSID_AudioRender, &ComCreate<CreateAudioRenderer>, "Audio Renderer");
const com::ClassRegistration s_video(CLSID_VideoRenderer, &ComCreate<CreateVideoRenderer>, "Video Renderer");
const com::ClassRegistration s_vmr(CLSID_VideoMixingRenderer, &ComCreate<CreateVideoMixingRenderer>,
                                   "Video Mixing Renderer");
const com::ClassRegistration s_vmr9(CLSID_VideoMixingRenderer9, &ComCreate<CreateVideoMixingRenderer9>,
                                    "Video Mixing Renderer 9");
const com::ClassRegistration s_pcm(CLSID_PcmOutSource, &ComCreate<CreatePcmSource>, "PCM OUT");
const com::ClassRegistration s_g726(CLSID_G726EncoderFilter, &ComCreate<CreateG726EncoderFilter>, "G726");
const com::ClassRegistration s_dump(CLSID_DumpG726, &ComCreate<CreateDumpSink>, "DumpG726");

} // namespace

// Calling this from elsewhere makes a linker take this object file out of a static library; the
// constants above are named by nobody and would not pull it in.
int ClassesLinked() {
    return 1;
}

} // namespace dshow
