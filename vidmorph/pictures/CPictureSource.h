// The video source of a still-picture clip: forwards the track source slots to a CScaledPicture.
#pragma once

#include "pictures/CScaledPicture.h"
#include "timeline/MediaSources.h"

class CPictureSource : public CVideoSource {
public:
    CPictureSource() = default;
    ~CPictureSource() override;

    // record: the clip's input record; its first member is the picture's path.
    int32_t Open(const void* record) override;
    int32_t Close() override;
    // A still picture has no length: writes nothing and returns 1.
    int32_t GetLength(uint32_t* length) override;
    // The position is ignored; *count must be 1. Stores the frame DIB's address in *(void**)out.
    int32_t Read(uint32_t position, uint32_t* count, void* out) override;
    // Bit 3 turns the picture upright from its Exif orientation.
    int32_t SetOptions(uint32_t options) override;
    // Fits the picture into width x height on black bars.
    int32_t SetFormat(const VideoFrameFormat* format) override;
    // Frames in the picture's own size again.
    int32_t ResetFormat() override;
    // The picture's size (after any turn) at 24 bits per pixel; 0 frame rate. -1 when nothing is loaded.
    int32_t GetFormat(VideoFrameFormat* format) override;

    CScaledPicture& Picture() { return m_picture; }

private:
    CScaledPicture m_picture;
};
