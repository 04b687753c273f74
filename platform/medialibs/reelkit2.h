// Reelkit2: frame-addressed reading of DV AVI files (type 1 "iavs" and type 2 "vids" + "auds"),
// over libavformat and libavcodec.
//
// Frames are decoded whole into 24-bit bottom-up packed DIBs owned by the movie. The sound of a video
// frame is the PCM that plays during it: sample ceil(i x scale / rate x samples per second) starts frame
// i. Type 2 files take it from their sound stream, type 1 files from the sound inside the DV frames.
// At most RKIT_MAX_WAVE_BYTES_PER_FRAME bytes of sound are delivered per video frame.
//
// Results: 0 (RKIT_OK) or one of the negative RKIT_E_* codes.
#pragma once

#include "win32/types.h"

struct RkitMovie;
typedef RkitMovie* HRKITMOVIE;

#define RKIT_OK 0
#define RKIT_E_PARAM (-1)   // null handle or pointer, bad frame range or mode
#define RKIT_E_OPEN (-2)    // the file cannot be opened or read as AVI
#define RKIT_E_NOTDV (-3)   // no DV video stream
#define RKIT_E_MEMORY (-4)  // out of memory
#define RKIT_E_NOSOUND (-5) // the movie has no PCM sound
#define RKIT_E_DECODE (-6)  // a frame cannot be read or decoded
#define RKIT_E_READ (-7)    // the file cannot be read at that place

#define RKIT_MAX_WAVE_BYTES_PER_FRAME 8100u
// RKITMovieGetUncompressedDataEx mode: a 24-bit bottom-up packed DIB.
#define RKIT_UNCOMPRESSED_DIB24 2u

// Opens a DV AVI file (ANSI Windows path).
int32_t RKITMovieOpenFile(HRKITMOVIE* movie, LPCSTR path);
int32_t RKITMovieCloseFile(HRKITMOVIE movie);
// The sound format (PCM, 18 bytes); RKIT_E_NOSOUND without sound.
int32_t RKITMovieGetWaveFormat(HRKITMOVIE movie, WAVEFORMATEX* format);
// Width, height, 24 bits, the DV FourCC as compression.
int32_t RKITMovieGetVideoFormat(HRKITMOVIE movie, BITMAPINFOHEADER* format);
// Frames per second = rate / scale.
int32_t RKITMovieGetVideoRatio(HRKITMOVIE movie, DWORD* rate, DWORD* scale);
int32_t RKITMovieGetAudioRatio(HRKITMOVIE movie, DWORD* samplesPerSecond);
int32_t RKITMovieGetTotalFrames(HRKITMOVIE movie, DWORD* frames);
// Total sound sample frames of the movie (0 without sound).
DWORD RKITMovieGetTotalSamplesVFW(HRKITMOVIE movie);
// Copies the PCM of video frames [first, first + count) to buffer, which must hold count x
// RKIT_MAX_WAVE_BYTES_PER_FRAME bytes; *bytes receives the byte count (less near the end of the sound).
int32_t RKITMovieGetWaveData(HRKITMOVIE movie, DWORD first, DWORD count, void* buffer, DWORD* bytes);
// Decodes frame `frame`; *data receives the DIB (valid until the next call or the close).
int32_t RKITMovieGetUncompressedDataEx(HRKITMOVIE movie, DWORD frame, void** data, DWORD mode);
// An addition of this layer: frames are decoded at 1/2^shift of the coded size (shift 0 to 3, each side
// rounded up), much cheaper than whole frames for a caller that shows them smaller. RKIT_E_PARAM for
// another shift; RKIT_E_MEMORY or RKIT_E_DECODE when the decoder cannot be made again (the movie keeps
// its former size).
int32_t RKITMovieSetReduction(HRKITMOVIE movie, DWORD shift);
