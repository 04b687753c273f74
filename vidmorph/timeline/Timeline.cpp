#include "timeline/Timeline.h"

#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

uint32_t MillisecondsToUnits(uint32_t ms, uint32_t rate) {
    const double units = (double)ms * (double)rate * 0.001;
    // Beyond 32 bits a time cannot be held; it saturates instead of wrapping around.
    if (units >= 4294967295.0)
        return 0xFFFFFFFFu;
    return (uint32_t)units;
}

int32_t TimelineSettings::Validate() {
    std::memset(&outputPictureFormat, 0, sizeof(outputPictureFormat));
    outputPictureFormat.biSize = sizeof(BITMAPINFOHEADER);
    outputPictureFormat.biWidth = pictureWidth;
    outputPictureFormat.biHeight = pictureHeight;
    outputPictureFormat.biPlanes = 1;
    outputPictureFormat.biBitCount = 24;
    outputPictureFormat.biCompression = BI_RGB;

    std::memset(&outputSoundFormat, 0, sizeof(outputSoundFormat));
    outputSoundFormat.wFormatTag = WAVE_FORMAT_PCM;
    outputSoundFormat.nChannels = channels;
    outputSoundFormat.nSamplesPerSec = sampleRate;
    outputSoundFormat.wBitsPerSample = bitsPerSample;
    outputSoundFormat.nBlockAlign = (WORD)((bitsPerSample / 8) * channels);
    outputSoundFormat.nAvgBytesPerSec = (DWORD)outputSoundFormat.nBlockAlign * sampleRate;
    outputSoundFormat.cbSize = 0;

    if (outputPath[0] == '\0')
        return TIMELINE_E_OUTPUT_PATH;
    if (frameRate == 0 || frameRate > 30)
        return TIMELINE_E_FRAME_RATE;
    if (soundFormatTag == WAVE_FORMAT_G726_ADPCM) {
        if (sampleRate != 8000 || channels != 1 || bitsPerSample != 16 ||
            (soundBitrate != 16000 && soundBitrate != 24000 && soundBitrate != 32000))
            return TIMELINE_E_SOUND_FORMAT;
    } else if (soundFormatTag == WAVE_FORMAT_WMAUDIO2) {
        static const uint16_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
        bool rateOk = false;
        for (uint16_t r : kRates)
            rateOk = rateOk || r == sampleRate;
        if (!rateOk || (channels != 1 && channels != 2) || (bitsPerSample != 8 && bitsPerSample != 16))
            return TIMELINE_E_SOUND_FORMAT;
    }
    return 0;
}

static bool RecordHasPath(const void* record) {
    return record != nullptr && static_cast<const char*>(record)[0] != '\0';
}

int32_t PictureClip::Check(const TimelineSettings& settings) {
    bool known = false;
    std::unique_ptr<CVideoSource> created = CreateVideoSource(kind, &known);
    if (!known)
        return TIMELINE_E_PICTURE_KIND;
    if (!created)
        return TIMELINE_E_ALLOCATION;
    source = std::move(created);
    if (!RecordHasPath(record))
        return TIMELINE_E_PICTURE_NAME;
    if (source->Open(record) < 0)
        return TIMELINE_E_PICTURE_OPEN;

    VideoFrameFormat own = {};
    source->GetFormat(&own);
    const VideoFrameFormat format = {settings.pictureWidth, settings.pictureHeight,
                                     (double)settings.frameRate, (int32_t)formatWord};
    source->SetFormat(&format);
    // A still picture reports no length and counts as unlimited.
    uint32_t length = 0xFFFFFFFFu;
    source->GetLength(&length);
    source->Close();

    framePosition = MillisecondsToUnits(position, settings.frameRate);
    frameStart = MillisecondsToUnits(start, settings.frameRate);
    frameEnd = MillisecondsToUnits(end, settings.frameRate);
    if (frameStart <= frameEnd && frameStart <= length && frameEnd <= length)
        return 0;
    return TIMELINE_E_PICTURE_RANGE;
}

int32_t SoundClip::Check(const TimelineSettings& settings) {
    bool known = false;
    std::unique_ptr<CSoundSource> created = CreateSoundSource(kind, &known);
    if (!known)
        return TIMELINE_E_SOUND_KIND;
    if (!created)
        return TIMELINE_E_ALLOCATION;
    source = std::move(created);
    if (!RecordHasPath(record))
        return TIMELINE_E_SOUND_NAME;
    if (source->Open(record) < 0)
        return TIMELINE_E_SOUND_OPEN;

    WAVEFORMATEX format = {};
    format.wFormatTag = 0;
    format.nChannels = settings.channels;
    format.nSamplesPerSec = settings.sampleRate;
    format.wBitsPerSample = settings.bitsPerSample;
    source->SetFormat(&format);
    uint32_t length = 0;
    source->GetLength(&length);
    source->Close();

    samplePosition = MillisecondsToUnits(position, settings.sampleRate);
    sampleStart = MillisecondsToUnits(start, settings.sampleRate);
    sampleEnd = MillisecondsToUnits(end, settings.sampleRate);
    // A clip asked to play past the end of its file is cut to the file's length. A start that then
    // lies after the cut end is refused too: the clip would have a negative length.
    if (sampleEnd > length)
        sampleEnd = length;
    if (sampleStart > sampleEnd)
        return TIMELINE_E_SOUND_RANGE;
    return 0;
}

int32_t CTimeline::Assign(const TimelineDesc& desc) {
    // Allocation failures of the lists become a result code here; nothing escapes.
    try {
        m_dwSoundTrackCount = desc.soundTrackCount;
        for (uint32_t t = 0; t < desc.soundTrackCount && t < 2; ++t) {
            for (const SoundClip& in : desc.soundTrack[t]) {
                SoundClip held;
                held.kind = in.kind;
                held.record = in.record;
                held.position = in.position;
                held.start = in.start;
                held.end = in.end;
                m_soundTrack[t].push_back(std::move(held));
            }
        }
        for (const PictureClip& in : desc.pictureTrack) {
            PictureClip held;
            held.kind = in.kind;
            held.record = in.record;
            held.position = in.position;
            held.start = in.start;
            held.end = in.end;
            m_pictureTrack.push_back(std::move(held));
        }
    } catch (const std::bad_alloc&) {
        return TIMELINE_E_ALLOCATION;
    }
    // Everything up to and including the options word; the derived formats are Validate's.
    const TimelineSettings& s = desc.settings;
    m_settings.totalLength = s.totalLength;
    std::memcpy(m_settings.outputPath, s.outputPath, sizeof(m_settings.outputPath));
    m_settings.outputPath[sizeof(m_settings.outputPath) - 1] = '\0';
    m_settings.videoFourCC = s.videoFourCC;
    m_settings.pictureWidth = s.pictureWidth;
    m_settings.pictureHeight = s.pictureHeight;
    m_settings.videoBitrate = s.videoBitrate;
    m_settings.frameRate = s.frameRate;
    m_settings.keyFrameSpacing = s.keyFrameSpacing;
    m_settings.videoQuality = s.videoQuality;
    m_settings.soundFormatTag = s.soundFormatTag;
    m_settings.sampleRate = s.sampleRate;
    m_settings.channels = s.channels;
    m_settings.bitsPerSample = s.bitsPerSample;
    m_settings.soundBitrate = s.soundBitrate;
    m_settings.options = s.options;
    return 0;
}

namespace {

bool IsStillPicture(ClipKind kind) {
    return kind >= CLIPKIND_BMP && kind <= CLIPKIND_TIFF;
}

// Checks the picture clips in order, stopping at the first failure. Several still pictures are checked
// two at a time: each check decodes its picture, the slowest step before a slideshow can start. The
// result and the clips are then as the check one after another leaves them.
int32_t CheckPictureClips(std::vector<PictureClip>& clips, const TimelineSettings& settings) {
    const size_t count = clips.size();
    bool together = count >= 2 && std::thread::hardware_concurrency() >= 2;
    for (size_t i = 0; together && i < count; ++i)
        together = IsStillPicture(clips[i].kind);
    if (!together) {
        for (PictureClip& clip : clips) {
            const int32_t result = clip.Check(settings);
            if (result < 0)
                return result;
        }
        return 0;
    }

    std::vector<int32_t> results;
    try {
        results.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return TIMELINE_E_ALLOCATION;
    }
    // Clips are taken in rising order and a clip taken is always checked, so every clip before a failed
    // one has been checked.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        while (!failed) {
            const size_t i = next++;
            if (i >= count)
                break;
            try {
                results[i] = clips[i].Check(settings);
            } catch (...) {
                results[i] = TIMELINE_E_ALLOCATION;
            }
            if (results[i] < 0)
                failed = true;
        }
    };
    std::thread helper;
    try {
        helper = std::thread(work);
    } catch (const std::system_error&) {
        // Without a second thread this one checks them all.
    }
    work();
    if (helper.joinable())
        helper.join();
    for (size_t i = 0; i < count; ++i) {
        if (results[i] >= 0)
            continue;
        // Clips after the first failure are left unchecked, as the check one after another leaves them.
        for (size_t j = i + 1; j < count; ++j) {
            clips[j].source.reset();
            clips[j].framePosition = clips[j].frameStart = clips[j].frameEnd = 0;
        }
        return results[i];
    }
    return 0;
}

} // namespace

int32_t CTimeline::OpenTracks() {
    int32_t result = m_settings.Validate();
    if (result < 0)
        return result;
    result = CheckPictureClips(m_pictureTrack, m_settings);
    if (result < 0)
        return result;
    for (uint32_t t = 0; t < m_dwSoundTrackCount && t < 2; ++t) {
        for (SoundClip& clip : m_soundTrack[t]) {
            result = clip.Check(m_settings);
            if (result < 0)
                return result;
        }
    }
    return 0;
}

int32_t PrepareTimeline(CTimeline& timeline, const TimelineDesc& desc) {
    if (desc.soundTrackCount > 2)
        return TIMELINE_E_SOUND_TRACKS;
    int32_t result = timeline.Assign(desc);
    if (result < 0)
        return result;
    result = timeline.OpenTracks();
    return result < 0 ? result : 0;
}
