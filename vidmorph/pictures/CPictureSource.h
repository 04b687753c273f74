// The video source of a still-picture clip: forwards the track source slots to a CScaledPicture.
//
// A picture that was opened and sized but never read (the clip check before a conversion) keeps its
// rendered frame when it is closed. Opened again for the same unchanged file, size and turn, it hands
// out that frame without decoding the file a second time; anything else loads the file as usual. Kept
// frames are shared: another source opening the same unchanged file while one is kept (a second check
// of the same clips by another converter) takes that frame too. A frame lives as long as a source keeps
// it; a source lets it go once it has served a conversion (a Close after a Read).
#pragma once

#include "pictures/CScaledPicture.h"
#include "timeline/MediaSources.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

    // The picture itself; the file is loaded first if a kept frame stood in for it.
    CScaledPicture& Picture();
    // Whether the current opening hands out a kept frame instead of a loaded picture.
    bool UsesKeptFrame() const { return m_bPending; }

private:
public:
    // A frame rendered before a Close, with what it was rendered from.
    struct KeptFrame {
        KeptFrame() = default;
        KeptFrame(const KeptFrame&) = delete;
        KeptFrame& operator=(const KeptFrame&) = delete;
        ~KeptFrame();
        std::vector<uint8_t> dib; // BITMAPINFOHEADER, then the rows
        size_t charged = 0;       // bytes counted against the process-wide budget
        std::string path;
        uint64_t fileSize = 0;
        uint64_t fileWriteTime = 0;
        int32_t width = 0, height = 0;             // the frame size asked by SetFormat
        int32_t loadedWidth = 0, loadedHeight = 0; // the picture's size as loaded, before any turn
        int32_t orientation = 1;                   // the turn it was rendered with
        bool exifJpeg = false;
    };

private:
    // Loads the file of a pending opening and repeats the size and turn given since. 0 or -1.
    int32_t LoadPending();
    // Keeps the frame of an opening that was sized but never read, within the process-wide budget.
    void KeepFrame();
    void DropKeptFrame();

    CScaledPicture m_picture;
    std::string m_path;
    std::shared_ptr<const KeptFrame> m_kept;
    bool m_bPending = false; // opened on the kept frame; the file is not loaded
    bool m_bSized = false;   // SetFormat succeeded since the opening
    int32_t m_formatWidth = 0, m_formatHeight = 0;
    bool m_bOptionsSet = false;
    uint32_t m_dwOptions = 0;
    int32_t m_nPendingTurn = 1; // the turn those options ask of the kept frame's file
    bool m_bRead = false;       // a frame was handed out since the opening
};
