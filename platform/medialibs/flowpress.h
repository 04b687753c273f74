// Flowpress: converts an MPEG-1 program stream (MPEG-1 video, MPEG audio layer I/II; MPEG-2 streams are
// read as well) into a Windows Media writer it is handed, on a thread of its own.
//
// The calls configure one conversion session per calling thread: CNV_Initialize starts the session of
// the thread, the CNV_Set* calls fill it, CNV_Prepare opens the input, CNV_Start starts the conversion
// thread, and CNV_Finish (stops and waits for that thread), CNV_Close (closes the input) and
// CNV_Terminate (ends the session) wind it up. So conversions on different threads never share
// anything. Pictures are scaled to the output size and taken at the output rate; sound is resampled to
// the output format and written as PCM to the writer's sound input (sound mode 9) or encoded as G.726
// and written as stream samples of stream 1 in 100 ms blocks (sound mode 6). Sample times are the
// session's own plus the offset given to CNV_SetWriter2.
//
// The output file named by CNV_SetOutputFile is only recorded: every sample goes into the writer, and
// Flowpress never creates, opens or deletes that file, so concurrent sessions cannot collide over it.
//
// Reports through the status function (from the conversion thread): {0, percent} as the pictures
// advance, then exactly one of {1, 100} (finished) or {-1, code} (failed). A session that was started
// always ends with one of these, also when the input turns out damaged. Results: 0 or a negative FP_E_*
// code (or the writer's failure code in a failure report).
//
// The ordinal numbers of the calls are listed in flowpress.exports.
#pragma once

#include "win32/types.h"

struct IWMWriter;
struct IWMWriterAdvanced;

#define FP_OK 0
#define FP_E_PARAM (-1)     // a call out of order, a null pointer, parameters it cannot use
#define FP_E_OPEN (-2)      // the input cannot be opened as a program stream with video
#define FP_E_MEMORY (-3)    // out of memory
#define FP_E_NOSESSION (-4) // no CNV_Initialize on this thread
#define FP_E_RANGE (-5)     // the interval holds no frames or lies outside the input
#define FP_E_WRITER (-6)    // the writer has no input of the kind needed
#define FP_E_DECODE (-7)    // a picture could not be decoded

// Sound modes of CNV_Initialize.
#define FP_SOUND_G726 6u
#define FP_SOUND_PCM 9u

// Output sound: the first four fields of the engine's sound parameters.
struct FlowpressAudioParams {
    uint32_t bitrate;
    uint32_t codec;
    uint32_t sampleRate;
    uint32_t channels;
};

// Output pictures: the first seven fields of the engine's picture parameters.
struct FlowpressVideoParams {
    uint32_t codec;
    uint32_t bitrate;
    uint32_t height;
    uint32_t width;
    uint32_t fps;
    uint32_t quality;
    uint32_t secPerKey;
};

// A report: status 0 progress, 1 finished, -1 failed; the value is the percent or the code.
struct FlowpressStatus {
    int32_t status;
    int32_t value;
};
typedef void (*FlowpressCallback)(FlowpressStatus* info, void* user);

int32_t CNV_Initialize(uint32_t reserved1, uint32_t version, uint32_t reserved2, uint32_t soundMode);
// The input (ANSI Windows path; the engine passes its input record, whose path comes first).
int32_t CNV_SetInputFile(const char* path);
int32_t CNV_SetOutputFile(const char* path);
int32_t CNV_SetAudioParams(const FlowpressAudioParams* params);
int32_t CNV_SetVideoParams(const FlowpressVideoParams* params);
// The interval of the input to convert, in 100 ns units; end 0 = up to the end.
int32_t CNV_SetConvertTime(int64_t startTime, int64_t endTime);
int32_t CNV_SetWriter2(IWMWriter* writer, IWMWriterAdvanced* writerAdvanced, int64_t timeOffset);
// Opens the input and checks the settings; 0 = ready to start.
int32_t CNV_Prepare();
int32_t CNV_SetCallback(FlowpressCallback callback, void* user);
// Starts the conversion thread. When it cannot start, the failure is also reported through the status
// function, so a caller waiting for the final report is never left waiting.
int32_t CNV_Start();
int32_t CNV_GetProgress(int32_t* percent);
int32_t CNV_Finish();
int32_t CNV_Close();
int32_t CNV_Terminate();
