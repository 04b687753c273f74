// Test doubles of the track sources and a way to lay clips on a timeline by hand (times already in
// frames and samples), for the cursor tests.
#pragma once

#include "timeline/Timeline.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace timelinetest {

// What a double saw.
struct Log {
    int opens = 0;
    int closes = 0;
    int reads = 0;
    bool open = false;
    uint32_t lastPosition = 0xFFFFFFFFu;
    uint32_t options = 0;
    VideoFrameFormat videoFormat = {};
    WAVEFORMATEX soundFormat = {};
};

// A picture source whose frames are tiny DIBs carrying the position read in biXPelsPerMeter.
class FakeVideoSource : public CVideoSource {
public:
    FakeVideoSource(Log* log, bool openFails = false) : m_log(log), m_openFails(openFails) {}
    ~FakeVideoSource() override { m_log->open = false; }
    int32_t Open(const void*) override {
        if (m_openFails)
            return -1;
        ++m_log->opens;
        m_log->open = true;
        return 0;
    }
    int32_t Close() override {
        ++m_log->closes;
        m_log->open = false;
        return 0;
    }
    int32_t GetLength(uint32_t*) override { return 1; }
    int32_t Read(uint32_t position, uint32_t* count, void* out) override {
        if (!m_log->open || *count != 1)
            return -1;
        ++m_log->reads;
        m_log->lastPosition = position;
        m_dib = {};
        m_dib.biSize = 40;
        m_dib.biXPelsPerMeter = (LONG)position;
        *static_cast<void**>(out) = &m_dib;
        return 0;
    }
    int32_t SetOptions(uint32_t options) override {
        m_log->options = options;
        return 0;
    }
    int32_t SetFormat(const VideoFrameFormat* f) override {
        m_log->videoFormat = *f;
        return 0;
    }
    int32_t ResetFormat() override { return 0; }
    int32_t GetFormat(VideoFrameFormat*) override { return -1; }

private:
    Log* m_log;
    bool m_openFails;
    BITMAPINFOHEADER m_dib = {};
};

// A sound source of `length` samples whose sample i is value(base + i): a 16-bit value, or its low
// byte for 8-bit sound; every channel carries the same value.
class FakeSoundSource : public CSoundSource {
public:
    FakeSoundSource(Log* log, int32_t base, uint32_t length, bool readFails = false)
        : m_log(log), m_base(base), m_length(length), m_readFails(readFails) {}
    ~FakeSoundSource() override { m_log->open = false; }
    int32_t Open(const void*) override {
        ++m_log->opens;
        m_log->open = true;
        return 0;
    }
    int32_t Close() override {
        ++m_log->closes;
        m_log->open = false;
        return 0;
    }
    int32_t GetLength(uint32_t* length) override {
        *length = m_length;
        return 0;
    }
    int32_t Read(uint32_t position, uint32_t* count, void* out) override {
        if (!m_log->open || m_readFails)
            return -1;
        ++m_log->reads;
        m_log->lastPosition = position;
        if (position >= m_length) {
            *count = 0;
            return 0x40001;
        }
        if (*count > m_length - position)
            *count = m_length - position;
        uint8_t* o = static_cast<uint8_t*>(out);
        const WAVEFORMATEX& f = m_log->soundFormat;
        for (uint32_t i = 0; i < *count; ++i) {
            for (int c = 0; c < f.nChannels; ++c) {
                const int16_t v = (int16_t)(m_base + (int32_t)(position + i));
                if (f.wBitsPerSample == 16) {
                    std::memcpy(o, &v, 2);
                    o += 2;
                } else {
                    *o++ = (uint8_t)v;
                }
            }
        }
        return 0;
    }
    int32_t SetOptions(uint32_t options) override {
        m_log->options = options;
        return 0;
    }
    int32_t SetFormat(const WAVEFORMATEX* f) override {
        m_log->soundFormat = *f;
        return 0;
    }
    int32_t ResetFormat() override { return 0; }
    int32_t GetFormat(WAVEFORMATEX*) override { return -1; }

private:
    Log* m_log;
    int32_t m_base;
    uint32_t m_length;
    bool m_readFails;
};

// A prepared timeline: output 320 x 240 at 15 fps; sound rate, channels and width as given.
inline void Settings(CTimeline& t, uint16_t rate, uint8_t channels, uint8_t bits) {
    std::strcpy(t.m_settings.outputPath, "C:\\out.wmv");
    t.m_settings.pictureWidth = 320;
    t.m_settings.pictureHeight = 240;
    t.m_settings.frameRate = 15;
    t.m_settings.sampleRate = rate;
    t.m_settings.channels = channels;
    t.m_settings.bitsPerSample = bits;
    t.m_settings.options = 15;
    t.m_settings.Validate();
}

inline void AddPicture(CTimeline& t, uint32_t kind, uint32_t position, uint32_t start, uint32_t end,
                       std::unique_ptr<CVideoSource> source) {
    PictureClip clip;
    clip.kind = kind;
    clip.framePosition = position;
    clip.frameStart = start;
    clip.frameEnd = end;
    clip.source = std::move(source);
    t.m_pictureTrack.push_back(std::move(clip));
}

inline void AddSound(CTimeline& t, uint32_t track, uint32_t position, uint32_t start, uint32_t end,
                     std::unique_ptr<CSoundSource> source) {
    SoundClip clip;
    clip.kind = CLIPKIND_WAVE;
    clip.samplePosition = position;
    clip.sampleStart = start;
    clip.sampleEnd = end;
    clip.source = std::move(source);
    t.m_soundTrack[track].push_back(std::move(clip));
    if (t.m_dwSoundTrackCount < track + 1)
        t.m_dwSoundTrackCount = track + 1;
}

} // namespace timelinetest
