// Quadec: the MPEG-2 program-stream decoder library (MPEG-1 streams are read as well).
//
// A file is opened by path and read by frame index in display order: frame i is the picture on
// screen at i / Mpeg2GetFramesPerSec() seconds from the first picture (3:2 pull-down counted as it
// plays; a clock that starts at any value is measured from the first picture). Frames are decoded
// at full size, or at half width and half height straight from the stream, into 24-bit bottom-up
// rows padded to 4 bytes. Sound is delivered as 16-bit PCM (one or two channels; more are mixed down)
// of any range of frames; a file without sound gives 48000 Hz stereo silence.
//
// Mpeg2InitDecoder must precede Mpeg2OpenFile and be paired with Mpeg2StopDecoder. A handle is used
// by one thread at a time; different handles are independent. Results: 0 (QD_OK) or a negative QD_E_*
// code; the Get* queries return 0 for an unknown handle.
#pragma once

#include "win32/types.h"

struct Mpeg2File;
typedef Mpeg2File* HMPEG2;

#define QD_OK 0
#define QD_E_PARAM (-1)      // unknown handle, null pointer
#define QD_E_OPEN (-2)       // the file cannot be opened or read as a program stream
#define QD_E_NOVIDEO (-3)    // no MPEG-1/2 video in the file
#define QD_E_MEMORY (-4)     // out of memory
#define QD_E_DECODE (-5)     // the frame cannot be decoded
#define QD_E_RANGE (-6)      // frame index or frame range outside the file
#define QD_E_BUFFER (-7)     // the caller's buffer cannot hold the data
#define QD_E_NOTSTARTED (-8) // Mpeg2InitDecoder has not been called

// Flags of Mpeg2GetVideoData; other bits are accepted and ignored.
#define QD_DECODE_FULL_SIZE 0x2000u
#define QD_DECODE_HALF_SIZE 0x4000u

int32_t Mpeg2InitDecoder();
int32_t Mpeg2StopDecoder();
// Opens an MPEG program stream (ANSI Windows path) and indexes its pictures.
int32_t Mpeg2OpenFile(LPCSTR path, HMPEG2* handle);
int32_t Mpeg2Close(HMPEG2 handle);

float Mpeg2GetFramesPerSec(HMPEG2 handle);
uint32_t Mpeg2GetFrameCount(HMPEG2 handle);
int32_t Mpeg2GetFrameWidth(HMPEG2 handle);
int32_t Mpeg2GetFrameHeight(HMPEG2 handle);
uint32_t Mpeg2GetAudioSamplingFreq(HMPEG2 handle);
uint32_t Mpeg2GetAudioChannelNumber(HMPEG2 handle);

// Decodes frame *frameIndex into buffer: QD_DECODE_HALF_SIZE gives width / 2 x height / 2, anything
// else the full size. bufferSize 0 means the buffer holds the whole frame (height x row stride bytes);
// any other value is checked. When that frame cannot be decoded, the next decodable one is delivered
// and *frameIndex says which.
int32_t Mpeg2GetVideoData(HMPEG2 handle, uint32_t flags, uint32_t* frameIndex, void* buffer,
                          uint32_t bufferSize);

// The PCM of frames [firstFrame, firstFrame + frameCount): from sample position
// trunc(firstFrame x rate / fps) up to that of firstFrame + frameCount. *byteCount gives the buffer's
// size in bytes on entry and receives the bytes written (0 on failure); QD_E_BUFFER when the range
// does not fit. Frames past the end of the sound are silence; a range past the last frame is
// QD_E_RANGE.
int32_t Mpeg2GetAudioData(HMPEG2 handle, uint32_t firstFrame, uint32_t frameCount, void* buffer,
                          uint32_t* byteCount);
