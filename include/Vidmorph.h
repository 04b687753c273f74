// The conversion engine's exported class.
#pragma once

#include "VidmorphTypes.h"

class CConvertJob;

// Converts a list of media files into one Windows Media file. Calling order: Create (or
// CreateWithAudio) -> SetCallback -> Start -> reports arrive (optionally Stop) -> Delete.
// Results are 32-bit: 0, or the codes of VidmorphTypes.h.
class VIDMORPH_API CVidmorph {
public:
    CVidmorph();
    virtual ~CVidmorph();
    CVidmorph(const CVidmorph&) = delete; // the job is owned exclusively
    CVidmorph& operator=(const CVidmorph&) = delete;

    // Validates and copies the inputs; fills endTime (when 0) and lower-cases extensions in `inputs`.
    int32_t Create(_CNV_InputFile* inputs, _CNV_OutputFile output, char* regKey, unsigned long count);
    // A slideshow of still pictures over WAV sound files.
    int32_t CreateWithAudio(_CNV_InputFile* pictures, unsigned long pictureCount, _CNV_InputAudioFile* sounds,
                            unsigned long soundCount, _CNV_OutputFile output, char* regKey);
    int32_t SetCallback(CNV_StatusCallback callback, void* user);
    int32_t Start();
    int32_t Stop();
    int32_t Delete();

private:
    CConvertJob* m_pJob;
};
