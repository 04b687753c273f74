// Creates the converter that serves an input kind.
#pragma once

#include "win32/types.h"

#include <cstdint>

class CSourceConverter;

// Result of CreateConverter besides 0.
#define CONVERTER_KIND_UNSUPPORTED 2
#define CONVERTER_NO_MEMORY 3

// Creates the converter of `kind` (0..4) into *out; 0 on success, CONVERTER_KIND_UNSUPPORTED when no
// converter serves the kind, CONVERTER_NO_MEMORY when the allocation failed.
LONG CreateConverter(uint32_t kind, CSourceConverter** out);
// The converter of a slideshow job.
LONG CreateSlideshowConverter(CSourceConverter** out);

// Test seam: while a factory is installed, it creates every converter (kind 0xFFFFFFFF = slideshow).
typedef CSourceConverter* (*ConverterFactory)(uint32_t kind, void* context);
void SetConverterFactory(ConverterFactory factory, void* context);
