// Reads a CTimeline during a conversion: the picture serving each output frame and each block of
// sound. Sources are opened lazily, one per track at a time (the current clip's), and closed when the
// indices move past their clip; gaps are filled with silence and sound tracks are mixed.
#pragma once

#include "timeline/Timeline.h"

#include <cstdint>
#include <memory>

// Results of the cursor besides 0 and negative failures.
constexpr int32_t CURSOR_GAP = 0x20001;   // no picture covers the index (ReadFrame)
constexpr int32_t CURSOR_ENDED = 0x20002; // no clip follows on the track(s)

// One input of MixSound: a buffer and its weight in percent.
struct MixInput {
    const void* buffer;
    uint32_t weight;
};

// Sums weighted inputs into out: 16-bit samples are signed and add with 16-bit wrap-around, any other
// width adds unsigned bytes with 8-bit wrap-around; each term is trunc(value x weight x 0.01).
int32_t MixSound(const MixInput* inputs, uint32_t inputCount, void* out, uint32_t bitsPerSample,
                 uint32_t byteCount);

class CTimelineCursor {
public:
    CTimelineCursor() = default;
    ~CTimelineCursor();
    CTimelineCursor(const CTimelineCursor&) = delete;
    CTimelineCursor& operator=(const CTimelineCursor&) = delete;

    // Binds the cursor to a timeline, closing the clips current so far.
    void Reset(CTimeline* timeline);
    // Frames of the picture track: the end of its last clip (0 without clips).
    uint32_t GetFrameCount() const { return m_dwPictureLength; }

    // *count must be 1; *out receives the address of a packed 24-bit DIB kept until the next read.
    // 0 delivered; CURSOR_GAP, CURSOR_ENDED, -1 or a source's negative code otherwise (with *count 0,
    // unless the arguments were refused).
    int32_t ReadFrame(uint32_t index, uint32_t* count, void* out);
    // Moves *index forward to the next picture; 0, or CURSOR_ENDED when no picture clip is left.
    int32_t NextFrameStart(uint32_t* index);
    // Writes *count samples (not 0) of the output sound format from timeline sample index on; silence
    // where no clip plays. 0, or -1 on failure.
    int32_t ReadSound(uint32_t index, uint32_t* count, void* out);
    // Moves *index forward to the next sample some clip plays; 0, or CURSOR_ENDED (index 0xFFFFFFFF).
    int32_t NextSoundStart(uint32_t* index);

private:
    // How a track's buffer was filled for one block.
    enum class TrackFill { Played, Gap, Ended };

    void CloseCurrentClips();
    int32_t OpenSoundClip(SoundClip& clip);
    int32_t FillTrack(uint32_t track, uint32_t index, uint32_t count, uint8_t* buffer, uint32_t blockAlign,
                      uint8_t silence, TrackFill* fill);

    CTimeline* m_pTimeline = nullptr;
    uint32_t m_dwPictureLength = 0;
    PictureClip* m_pPictureClip = nullptr;
    SoundClip* m_pSoundClip[2] = {nullptr, nullptr};
    // A current sound clip may wait for its first block closed (it begins after the block in hand).
    bool m_bSoundOpen[2] = {false, false};
    uint32_t m_dwBufferCapacity = 0;
    std::unique_ptr<uint8_t[]> m_pTrackBuffer[2];
};
