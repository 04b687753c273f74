/*
 * Turns an input kind, or the request for a slideshow, into a newly allocated converter that the
 * caller owns. Both creation functions clear *out first and then look for a process-wide factory;
 * an installed one replaces the built-in choice entirely. Failure comes back as a code with *out
 * left null.
 */
#include "job/ConverterTable.h"

#include "job/CSourceConverter.h"
#include "sources/CAsfConverter.h"
#include "sources/CAviConverter.h"
#include "sources/CDvrMsConverter.h"
#include "sources/CMpeg1Converter.h"
#include "sources/CMpeg2Converter.h"
#include "timeline/CSlideshowConverter.h"

#include <atomic>
#include <new>

namespace {

std::atomic<ConverterFactory> g_factory{nullptr};
std::atomic<void*> g_factoryContext{nullptr};

// Lies outside the kinds 0 to 4 of the switch, so a factory can tell a slideshow from a single
// input.
const uint32_t kSlideshowKind = 0xFFFFFFFFu;

LONG FromFactory(uint32_t kind, CSourceConverter** out) {
    ConverterFactory factory = g_factory.load();
    *out = factory(kind, g_factoryContext.load());
    // A null from the factory counts as an unsupported kind, never as CONVERTER_NO_MEMORY.
    return *out ? 0 : CONVERTER_KIND_UNSUPPORTED;
}

// Makes a converter class; allocation failure becomes a code, never an exception.
template <class T> LONG Make(CSourceConverter** out) {
    *out = new (std::nothrow) T();
    return *out ? 0 : CONVERTER_NO_MEMORY;
}

} // namespace

LONG CreateConverter(uint32_t kind, CSourceConverter** out) {
    *out = nullptr;
    if (g_factory.load())
        return FromFactory(kind, out);
    switch (kind) {
    case 0:
        return Make<CAviConverter>(out);
    case 1:
        return Make<CMpeg1Converter>(out);
    case 2:
        return Make<CMpeg2Converter>(out);
    case 3:
        return Make<CAsfConverter>(out);
    case 4:
        return Make<CDvrMsConverter>(out);
    default:
        // Kinds whose converter is not part of this build are refused like unknown kinds.
        return CONVERTER_KIND_UNSUPPORTED;
    }
}

LONG CreateSlideshowConverter(CSourceConverter** out) {
    *out = nullptr;
    if (g_factory.load())
        return FromFactory(kSlideshowKind, out);
    return Make<CSlideshowConverter>(out);
}

void SetConverterFactory(ConverterFactory factory, void* context) {
    // The context is stored first, so a thread that already sees the new factory does not pair it
    // with the previous context.
    g_factoryContext.store(context);
    g_factory.store(factory);
}
