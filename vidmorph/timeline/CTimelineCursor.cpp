/*
 * Serves output pictures and mixed sound blocks by mapping timeline indices to positions inside
 * clip sources. Reset binds a timeline whose clip times have already been converted to frames and
 * samples, and until then the reads return -1. ReadFrame and FillTrack follow one pattern: keep
 * the current clip while it covers the index, otherwise close it and search the track from the
 * front, so indices may also jump back. ReadSound has FillTrack fill one buffer per track and then
 * combines them through MixSound. The current clips are raw pointers into the timeline's vectors,
 * so those vectors must neither change nor go away while a clip is current.
 */
#include "timeline/CTimelineCursor.h"

#include <algorithm>
#include <cstring>
#include <new>

int32_t MixSound(const MixInput* inputs, uint32_t inputCount, void* out, uint32_t bitsPerSample,
                 uint32_t byteCount) {
    if (bitsPerSample == 16) {
        uint8_t* o = static_cast<uint8_t*>(out);
        for (uint32_t i = 0; i < byteCount / 2; ++i) {
            // The sum is unsigned so that overflow wraps modulo 65536 in a defined way; the bits
            // are stored back as a signed sample.
            uint16_t sum = 0;
            for (uint32_t k = 0; k < inputCount; ++k) {
                int16_t sample;
                std::memcpy(&sample, static_cast<const uint8_t*>(inputs[k].buffer) + 2 * i, 2);
                // The product goes through int32_t first because converting a negative double
                // straight to an unsigned type is undefined. Truncation is toward zero: at weight
                // 50, 1001 gives 500 and -3 gives -1.
                sum = (uint16_t)(sum + (uint16_t)(int32_t)((double)sample * inputs[k].weight * 0.01));
            }
            std::memcpy(o + 2 * i, &sum, 2);
        }
    } else {
        uint8_t* o = static_cast<uint8_t*>(out);
        for (uint32_t i = 0; i < byteCount; ++i) {
            uint8_t sum = 0;
            for (uint32_t k = 0; k < inputCount; ++k) {
                const uint8_t value = static_cast<const uint8_t*>(inputs[k].buffer)[i];
                // Bytes are scaled without removing the 0x80 midpoint. Two silent inputs at weight
                // 50 give 64 + 64 = 128, which is silence again; weights that do not add up to 100
                // would shift the midpoint.
                sum = (uint8_t)(sum + (uint8_t)(int32_t)((double)value * inputs[k].weight * 0.01));
            }
            o[i] = sum;
        }
    }
    return 0;
}

// Closing calls through pointers into the timeline's clips, so the timeline must outlive the
// cursor or be unbound first with Reset(nullptr).
CTimelineCursor::~CTimelineCursor() {
    CloseCurrentClips();
}

void CTimelineCursor::CloseCurrentClips() {
    if (m_pPictureClip && m_pPictureClip->source)
        m_pPictureClip->source->Close();
    m_pPictureClip = nullptr;
    for (int t = 0; t < 2; ++t) {
        // Close is called without looking at m_bSoundOpen, because a current sound clip may
        // already be closed and the source contract allows closing it again.
        if (m_pSoundClip[t] && m_pSoundClip[t]->source)
            m_pSoundClip[t]->source->Close();
        m_pSoundClip[t] = nullptr;
        m_bSoundOpen[t] = false;
    }
}

void CTimelineCursor::Reset(CTimeline* timeline) {
    // This comes before the pointer is replaced, since the current clips belong to the old
    // timeline, which must still exist here.
    CloseCurrentClips();
    m_pTimeline = timeline;
    m_dwPictureLength = 0;
    if (timeline && !timeline->m_pictureTrack.empty()) {
        const PictureClip& last = timeline->m_pictureTrack.back();
        // Relies on the last clip in the list also ending last. A clip at frame 120 with a span of
        // 30 gives a length of 150.
        m_dwPictureLength = last.framePosition + last.Span();
    }
}

int32_t CTimelineCursor::ReadFrame(uint32_t index, uint32_t* count, void* out) {
    if (count == nullptr || *count != 1 || out == nullptr || m_pTimeline == nullptr)
        return -1;
    // The sum is 64-bit so that index 0xFFFFFFFF does not wrap to 0.
    const uint64_t blockEnd = (uint64_t)index + *count;

    if (m_pPictureClip && !m_pPictureClip->Covers(index)) {
        if (m_pPictureClip->source)
            m_pPictureClip->source->Close();
        m_pPictureClip = nullptr;
    }
    if (m_pPictureClip == nullptr) {
        PictureClip* found = nullptr;
        for (PictureClip& clip : m_pTimeline->m_pictureTrack) {
            // Clips are in ascending position, so the first one starting at or after the block's
            // end proves a gap. A clip that passes this test starts at or before index, which
            // keeps the subtraction for sourceIndex from going below zero.
            if (clip.framePosition >= blockEnd) {
                *count = 0;
                return CURSOR_GAP;
            }
            if (index < (uint64_t)clip.framePosition + clip.Span()) {
                found = &clip;
                break;
            }
        }
        if (found == nullptr) {
            *count = 0;
            return CURSOR_ENDED;
        }
        const TimelineSettings& s = m_pTimeline->m_settings;
        if (!found->source || found->source->Open(found->record) < 0) {
            *count = 0;
            return -1;
        }
        const VideoFrameFormat format = {s.pictureWidth, s.pictureHeight, (double)s.frameRate,
                                         (int32_t)found->formatWord};
        found->source->SetFormat(&format);
        found->source->SetOptions(s.options);
        // Set only after a successful Open, so a failed clip is searched for and opened again on
        // the next call.
        m_pPictureClip = found;
    }

    // For a clip at frame 100 with frameStart 20, timeline index 105 reads source frame 25.
    const uint32_t sourceIndex = m_pPictureClip->frameStart + (index - m_pPictureClip->framePosition);
    const int32_t result = m_pPictureClip->source->Read(sourceIndex, count, out);
    // Both "no frame" codes are positive, so the test for negative results would let them through
    // as delivered frames. The clip stays current and open.
    if (result == 0x80001 || result == 0x20001) {
        *count = 0;
        return CURSOR_GAP;
    }
    if (result < 0) {
        *count = 0;
        return result;
    }
    return result;
}

int32_t CTimelineCursor::NextFrameStart(uint32_t* index) {
    if (index == nullptr || m_pTimeline == nullptr)
        return -1;
    const uint32_t a = *index;
    for (const PictureClip& clip : m_pTimeline->m_pictureTrack) {
        // A still picture counts only at its first frame, while a movie clip counts at each frame
        // it covers. With index 10 inside a clip that spans frames 0 to 49 and another clip at 50,
        // a still moves the index to 50 and a movie leaves it at 10.
        if (clip.kind & CLIPKIND_PICTURE_BIT) {
            if (clip.framePosition == a)
                return 0;
            if (clip.framePosition > a) {
                *index = clip.framePosition;
                return 0;
            }
        } else {
            if (a < clip.framePosition) {
                *index = clip.framePosition;
                return 0;
            }
            if (clip.Covers(a))
                return 0;
        }
    }
    return CURSOR_ENDED;
}

// Requests the same channels, rate and width from which ReadSound computes its block size, so the
// samples fit the track buffer. On failure the caller has to drop the clip as current.
int32_t CTimelineCursor::OpenSoundClip(SoundClip& clip) {
    if (!clip.source || clip.source->Open(clip.record) < 0)
        return -1;
    const TimelineSettings& s = m_pTimeline->m_settings;
    WAVEFORMATEX format = {};
    format.wFormatTag = 0;
    format.nChannels = s.outputSoundFormat.nChannels;
    format.nSamplesPerSec = s.outputSoundFormat.nSamplesPerSec;
    format.wBitsPerSample = s.outputSoundFormat.wBitsPerSample;
    clip.source->SetFormat(&format);
    clip.source->SetOptions(s.options);
    return 0;
}

// Fills the whole block for one track, crossing from clip to clip and putting silence between
// them. With index 900, count 200, one clip ending at 1000 and the next starting at 1050, it reads
// 100 samples, writes 50 of silence and reads 50 from the second clip.
int32_t CTimelineCursor::FillTrack(uint32_t track, uint32_t index, uint32_t count, uint8_t* buffer,
                                   uint32_t blockAlign, uint8_t silence, TrackFill* fill) {
    std::vector<SoundClip>& clips = m_pTimeline->m_soundTrack[track];
    // References to the track's slots, so that assignments below carry over to the next block.
    SoundClip*& current = m_pSoundClip[track];
    bool& open = m_bSoundOpen[track];
    const uint64_t blockEnd = (uint64_t)index + count;
    *fill = TrackFill::Played;

    if (current && !current->Covers(index)) {
        if (current->source)
            current->source->Close();
        current = nullptr;
        open = false;
    }
    if (current == nullptr) {
        SoundClip* found = nullptr;
        bool gap = false;
        for (SoundClip& clip : clips) {
            if (clip.samplePosition >= blockEnd) {
                gap = true;
                break;
            }
            if (index < (uint64_t)clip.samplePosition + clip.Span()) {
                found = &clip;
                break;
            }
        }
        if (found == nullptr) {
            std::memset(buffer, silence, (size_t)count * blockAlign);
            if (gap) {
                *fill = TrackFill::Gap;
            } else {
                // Past the last clip: it stays current, closed.
                *fill = TrackFill::Ended;
                current = clips.empty() ? nullptr : &clips.back();
            }
            return 0;
        }
        current = found;
        open = false;
    }
    if (!open) {
        if (OpenSoundClip(*current) < 0) {
            current = nullptr;
            return -1;
        }
        open = true;
    }

    uint32_t p = index;
    uint32_t r = count;
    uint8_t* at = buffer;
    while (r > 0) {
        SoundClip& clip = *current;
        // The clip may begin inside the block. After this step p is not below samplePosition, so
        // the offset into the source cannot wrap.
        if (p < clip.samplePosition) {
            const uint32_t quiet = std::min(clip.samplePosition - p, r);
            std::memset(at, silence, (size_t)quiet * blockAlign);
            p += quiet;
            r -= quiet;
            at += (size_t)quiet * blockAlign;
            if (r == 0)
                break;
        }
        const uint32_t sourceIndex = clip.sampleStart + (p - clip.samplePosition);
        const uint32_t left = clip.sampleEnd > sourceIndex ? clip.sampleEnd - sourceIndex : 0;
        uint32_t want = std::min(r, left);
        if (want > 0) {
            const uint32_t asked = want;
            if (clip.source->Read(sourceIndex, &want, at) < 0)
                return -1;
            // A source reporting more than it was asked for must not push r below zero or move the
            // write position past the buffer.
            want = std::min(want, asked);
            p += want;
            r -= want;
            at += (size_t)want * blockAlign;
        }
        if (r == 0)
            break;

        // The clip is used up: go on with the next one of the track, if it plays in this block.
        clip.source->Close();
        open = false;
        // The index comes from the clip's address, which works only because current points into
        // this very vector.
        const size_t next = (size_t)(&clip - clips.data()) + 1;
        if (next >= clips.size())
            break; // the used-up clip stays current, closed
        current = &clips[next];
        // A clip starting exactly at the block's end passes the first test: it is opened now, the
        // rest becomes silence, and the next block finds it ready.
        if ((uint64_t)p + r < current->samplePosition ||
            (uint64_t)current->samplePosition + current->Span() <= p)
            break; // current, but opened only when its span is reached
        if (OpenSoundClip(*current) < 0) {
            current = nullptr;
            return -1;
        }
        open = true;
    }
    // Covers what no clip filled, including a short read from the track's last clip.
    if (r > 0)
        std::memset(at, silence, (size_t)r * blockAlign);
    return 0;
}

int32_t CTimelineCursor::ReadSound(uint32_t index, uint32_t* count, void* out) {
    if (count == nullptr || *count == 0 || out == nullptr || m_pTimeline == nullptr)
        return -1;
    const WAVEFORMATEX& format = m_pTimeline->m_settings.outputSoundFormat;
    const uint32_t blockAlign = (uint32_t)format.nChannels * (format.wBitsPerSample / 8);
    // Eight-bit PCM is unsigned with its midpoint at 0x80; wider samples are signed and rest at 0.
    const uint8_t silence = format.wBitsPerSample == 8 ? 0x80 : 0x00;
    const uint64_t bytes64 = (uint64_t)*count * blockAlign;
    if (bytes64 > 0xFFFFFFFFu)
        return -1;
    const uint32_t bytes = (uint32_t)bytes64;
    const uint32_t tracks = std::min<uint32_t>(m_pTimeline->m_dwSoundTrackCount, 2);

    if (m_dwBufferCapacity < bytes) {
        for (uint32_t t = 0; t < tracks; ++t) {
            m_pTrackBuffer[t].reset(new (std::nothrow) uint8_t[bytes]);
            if (!m_pTrackBuffer[t]) {
                // One capacity stands for both buffers, so after a failed allocation it is cleared
                // to make the next block allocate again.
                m_dwBufferCapacity = 0;
                return -1;
            }
        }
        m_dwBufferCapacity = bytes;
    }

    uint32_t gaps = 0;
    uint32_t ended = 0;
    for (uint32_t t = 0; t < tracks; ++t) {
        TrackFill fill = TrackFill::Played;
        if (FillTrack(t, index, *count, m_pTrackBuffer[t].get(), blockAlign, silence, &fill) < 0) {
            *count = 0;
            return -1;
        }
        gaps += fill == TrackFill::Gap;
        ended += fill == TrackFill::Ended;
    }

    // When one track has a gap and the other has ended, neither count matches and the two silent
    // buffers are mixed, which gives silence as well.
    if (tracks == 0 || gaps == tracks || ended == tracks) {
        std::memset(out, silence, bytes);
        return 0;
    }
    if (tracks == 1) {
        std::memcpy(out, m_pTrackBuffer[0].get(), bytes);
        return 0;
    }
    MixInput inputs[2];
    // Two tracks get weight 50 each, even while one is silent. Two full-scale samples of 32767
    // become 16383 + 16383 = 32766, so the 16-bit sum does not wrap.
    for (uint32_t t = 0; t < tracks; ++t)
        inputs[t] = {m_pTrackBuffer[t].get(), 100 / tracks};
    return MixSound(inputs, tracks, out, format.wBitsPerSample, bytes);
}

int32_t CTimelineCursor::NextSoundStart(uint32_t* index) {
    if (index == nullptr || m_pTimeline == nullptr)
        return -1;
    const uint32_t a = *index;
    bool any = false;
    uint32_t best = 0;
    const uint32_t tracks = std::min<uint32_t>(m_pTimeline->m_dwSoundTrackCount, 2);
    for (uint32_t t = 0; t < tracks; ++t) {
        // In each track the first clip not yet finished supplies the candidate, and the smallest
        // one wins. At index 500, a clip starting at 800 on one track and a clip covering 500 on
        // the other give 500.
        for (const SoundClip& clip : m_pTimeline->m_soundTrack[t]) {
            uint32_t candidate;
            if (a < clip.samplePosition)
                candidate = clip.samplePosition;
            else if (clip.Covers(a))
                candidate = a;
            else
                continue;
            if (!any || candidate < best)
                best = candidate;
            any = true;
            break;
        }
    }
    if (!any) {
        *index = 0xFFFFFFFFu;
        return CURSOR_ENDED;
    }
    *index = best;
    return 0;
}
