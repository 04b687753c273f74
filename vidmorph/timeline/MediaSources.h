// Track sources: the objects through which the timeline reads each clip. A clip owns its source and
// deletes it through the virtual destructor. The order of the virtual functions is part of the
// contract (slots 0 to 8) and must not change.
#pragma once

#include "win32/mmtypes.h"

#include <cstdint>

// Video format handed to a video source (and the frame format of the AVI readers): copied whole.
struct VideoFrameFormat {
    int32_t width;
    int32_t height;
    double fps;
    // Frame offset in the file's own numbering; the timeline always hands the clip's format word, 0.
    int32_t firstFrame;
};

// Root of the track sources: slots 0 to 5.
class CMediaSource {
public:
    // Slot 0.
    virtual ~CMediaSource() = default;
    // Slot 1: record points to the clip's input record, whose first member is the file path
    // (_CNV_InputFile or _CNV_InputAudioFile). Negative: the file cannot be read.
    virtual int32_t Open(const void* record) = 0;
    // Slot 2: releases what Open acquired; harmless on a source that is not open.
    virtual int32_t Close() = 0;
    // Slot 3: length of the whole file in frames or in samples of the format set by SetFormat.
    virtual int32_t GetLength(uint32_t* length) = 0;
    // Slot 4: a sound source writes up to *count samples from sample index position to out and sets
    // *count to the number written (0 or a positive status when it delivered what it could, negative
    // on failure). A video source takes *count == 1 and stores the address of a packed 24-bit DIB it
    // keeps until the next Read or Close into *(void**)out (0 delivered, 0x20001 or 0x80001 no
    // frame at that index, negative on failure).
    virtual int32_t Read(uint32_t position, uint32_t* count, void* out) = 0;
    // Slot 5: the timeline's options word; ignored here.
    virtual int32_t SetOptions(uint32_t /*options*/) { return 0; }
};

// A sound track source: slots 6 to 8 in WAVEFORMATEX terms.
class CSoundSource : public CMediaSource {
public:
    // Slot 6: deliver PCM in this rate, channel count and width (the timeline passes format tag 0 and
    // zero average bytes, block align and extra size).
    virtual int32_t SetFormat(const WAVEFORMATEX* format) = 0;
    // Slot 7: deliver in the source's own format again.
    virtual int32_t ResetFormat() = 0;
    // Slot 8: writes the source's current format.
    virtual int32_t GetFormat(WAVEFORMATEX* format) = 0;
};

// A picture track source: slots 6 to 8 in VideoFrameFormat terms.
class CVideoSource : public CMediaSource {
public:
    // Slot 6: deliver frames of this size and rate.
    virtual int32_t SetFormat(const VideoFrameFormat* format) = 0;
    // Slot 7: deliver in the source's own format again.
    virtual int32_t ResetFormat() = 0;
    // Slot 8: writes the source's format.
    virtual int32_t GetFormat(VideoFrameFormat* format) = 0;
};
