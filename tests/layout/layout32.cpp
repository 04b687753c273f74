// Compiled with -m32: every assertion here is checked by the compiler for the 32-bit ABI, so the
// records are proved to have the engine's 32-bit layout without running 32-bit code.
#include "VidmorphTypes.h"

static_assert(sizeof(void*) == 4, "this check must be built with -m32");
static_assert(alignof(int64_t) == 8 || alignof(_CNV_InputFile) == 8);
static_assert(sizeof(_CNV_InputFile) == 288);
static_assert(offsetof(_CNV_InputFile, startTime) == 264);
static_assert(offsetof(_CNV_InputFile, endTime) == 272);
static_assert(offsetof(_CNV_InputFile, reserved) == 280);
static_assert(offsetof(_CNV_InputFile, audioChannelMode) == 284);
static_assert(sizeof(_CNV_InputAudioFile) == 288);
static_assert(offsetof(_CNV_InputAudioFile, endTime) == 272);
static_assert(offsetof(_CNV_InputAudioFile, reserved) == 280);
static_assert(sizeof(_CNV_OutputFile) == 272);
static_assert(offsetof(_CNV_OutputFile, audioParams) == 260);
static_assert(offsetof(_CNV_OutputFile, videoParams) == 264);
static_assert(offsetof(_CNV_OutputFile, maxPacketSize) == 268);
static_assert(sizeof(_VIDMORPH_AUDIO_PARAMS) == 32);
static_assert(sizeof(_VIDMORPH_VIDEO_PARAMS) == 40);
static_assert(offsetof(_VIDMORPH_VIDEO_PARAMS, inputNumber) == 28);
static_assert(sizeof(_CNV_StatusInfo) == 8);
// An array of inputs keeps every element's 64-bit fields on 8-byte boundaries.
static_assert(sizeof(_CNV_InputFile) % 8 == 0 && alignof(_CNV_InputFile) == 8);

int layout32_checked = 1;
