// The table of filter classes: how filters are created from their class ids, and which classes the
// graph's intelligent connection and rendering may insert on their own.
//
// Adding a filter class: derive it from dshow::CBaseFilter (filterbase.h), write a factory
// `HRESULT Create(REFIID riid, void** ppv)` and register it once with RegisterFilterClass, e.g. from
// a function the library calls at start-up. The built-in classes (graph, file source, decoders,
// renderers, the G.726 filters) are registered on first use of the table.
#pragma once

#include "dshow/dshow.h"

#include <vector>

namespace dshow {

enum class FilterRole {
    Other,     // created by class id only
    Transform, // may be inserted by intelligent connection and rendering
    Renderer,  // may end a rendered stream
};

typedef HRESULT (*FilterFactory)(REFIID riid, void** ppv);

struct FilterClass {
    CLSID clsid;
    const char16_t* name; // name the graph gives the filter when it inserts it
    FilterRole role;
    unsigned merit; // higher is tried first
    FilterFactory create;
};

// Registers (or replaces) a class. Thread-safe.
void RegisterFilterClass(const FilterClass& cls);
// Creates an instance of a registered class (REGDB_E_CLASSNOTREG when unknown).
HRESULT CreateFilterInstance(REFCLSID clsid, REFIID riid, void** ppv);
// The registered classes of one role, highest merit first.
std::vector<FilterClass> FilterClassesOfRole(FilterRole role);

// Class id of the file source that reads media files through libavformat.
VM_DEFINE_GUID(CLSID_FFmpegFileSource, 0x6b1c7f70, 0x3d2a, 0x4e59, 0x9a, 0x11, 0x52, 0x0c, 0x8e, 0x44, 0x71,
               0x01);
// Class id of the decoder filter over libavcodec (compressed stream -> RGB24 pictures / 16-bit PCM).
VM_DEFINE_GUID(CLSID_FFmpegDecoder, 0x6b1c7f70, 0x3d2a, 0x4e59, 0x9a, 0x11, 0x52, 0x0c, 0x8e, 0x44, 0x71,
               0x02);

} // namespace dshow
