// The converter of a slideshow: still pictures laid end to end with WAV sound files underneath,
// repeated to cover the pictures. It builds its timeline in SetupSlideshow and shares the rest,
// conversion loop included, with the AVI and still-picture converter.
#pragma once

#include "sources/CAviConverter.h"

// A slideshow without pictures has nothing to show: refused when it is created.
constexpr int32_t SLIDESHOW_E_NO_PICTURES = (int32_t)0x80020001u;

class CSlideshowConverter : public CAviConverter {
public:
    CSlideshowConverter();
    ~CSlideshowConverter() override;
    // Refused: a slideshow is not set up from one input record.
    LONG Setup(_CNV_InputFile* input, _CNV_OutputFile* output, IWMWriter* writer,
               IWMWriterAdvanced* writerAdvanced) override;
    LONG SetupSlideshow(_CNV_InputFile* pictures, uint32_t pictureCount, _CNV_InputAudioFile* sounds,
                        uint32_t soundCount, _CNV_OutputFile* output, IWMWriter* writer,
                        IWMWriterAdvanced* writerAdvanced) override;
};
