// The timeline behind the converters that read still pictures: clips on a picture track and up to two
// sound tracks, the output settings, and the checks that open every clip once before a conversion.
//
// A setup fills a TimelineDesc (times in milliseconds) and hands it to PrepareTimeline; the timeline
// copies it, validates the settings and checks each clip, which converts its times to frames or
// samples of the output format and leaves it owning a closed source. CTimelineCursor reads it later.
#pragma once

#include "timeline/MediaSources.h"
#include "win32/mmtypes.h"

#include <cstdint>
#include <memory>
#include <vector>

// What a clip is and which source reads it: bit 16 video, bit 17 sound, bit 18 still picture.
typedef uint32_t ClipKind;
constexpr ClipKind CLIPKIND_MOVIE_VIDEO = 0x10001; // video of a movie file (CMovieVideoSource)
constexpr ClipKind CLIPKIND_MOVIE_SOUND = 0x20001; // sound of a movie file (CMovieSoundSource)
constexpr ClipKind CLIPKIND_WAVE = 0x20002;        // RIFF/WAVE sound file (CWaveSource)
constexpr ClipKind CLIPKIND_BMP = 0x40001;         // pictures, all read by CPictureSource
constexpr ClipKind CLIPKIND_JPEG = 0x40002;
constexpr ClipKind CLIPKIND_PNG = 0x40003;
constexpr ClipKind CLIPKIND_TIFF = 0x40004;
constexpr ClipKind CLIPKIND_VIDEO_BIT = 0x10000;
constexpr ClipKind CLIPKIND_SOUND_BIT = 0x20000;
constexpr ClipKind CLIPKIND_PICTURE_BIT = 0x40000;

// Result codes of the timeline's checks.
constexpr int32_t TIMELINE_E_ALLOCATION = (int32_t)0x80000001u;    // out of memory, source not created
constexpr int32_t TIMELINE_E_OUTPUT_PATH = (int32_t)0x80010001u;   // empty output path
constexpr int32_t TIMELINE_E_FRAME_RATE = (int32_t)0x80010002u;    // frame rate 0 or above 30
constexpr int32_t TIMELINE_E_SOUND_FORMAT = (int32_t)0x80010003u;  // sound format not allowed
constexpr int32_t TIMELINE_E_PICTURE_KIND = (int32_t)0x80020002u;  // unknown picture/video kind
constexpr int32_t TIMELINE_E_PICTURE_NAME = (int32_t)0x80020003u;  // picture clip without a file name
constexpr int32_t TIMELINE_E_PICTURE_RANGE = (int32_t)0x80020004u; // start after end or beyond length
constexpr int32_t TIMELINE_E_PICTURE_OPEN = (int32_t)0x80020005u;  // picture source cannot open file
constexpr int32_t TIMELINE_E_SOUND_TRACKS = (int32_t)0x80040001u;  // more than two sound tracks
constexpr int32_t TIMELINE_E_SOUND_KIND = (int32_t)0x80040002u;    // unknown sound kind
constexpr int32_t TIMELINE_E_SOUND_NAME = (int32_t)0x80040003u;    // sound clip without a file name
constexpr int32_t TIMELINE_E_SOUND_RANGE = (int32_t)0x80040004u;   // start after end
constexpr int32_t TIMELINE_E_SOUND_OPEN = (int32_t)0x80040005u;    // sound source cannot open file

// Settings of a timeline: the output parameters and the formats derived from them.
struct TimelineSettings {
    uint32_t totalLength = 0;  // milliseconds of output sound
    char outputPath[260] = {}; // must not be empty
    uint32_t videoFourCC = 0;  // kept, not interpreted
    uint16_t pictureWidth = 0; // output frame size
    uint16_t pictureHeight = 0;
    uint32_t videoBitrate = 0;   // kept
    uint8_t frameRate = 0;       // 1..30 frames per second
    uint8_t keyFrameSpacing = 0; // kept
    uint32_t videoQuality = 0;   // kept
    uint32_t soundFormatTag = 0; // 69 (G.726) and 353 (Windows Media Audio) are checked
    uint16_t sampleRate = 0;     // output sound format
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;
    uint32_t soundBitrate = 0;                 // checked for G.726
    uint32_t options = 0;                      // handed to every source's SetOptions
    BITMAPINFOHEADER outputPictureFormat = {}; // built by Validate
    WAVEFORMATEX outputSoundFormat = {};       // built by Validate

    // Builds the two derived formats, then checks the settings: 0 or a TIMELINE_E_ code.
    int32_t Validate();
};

// One clip of a sound track. A setup fills the first five members; the timeline's check fills the
// times in samples and gives the clip its source.
struct SoundClip {
    uint32_t kind = 0;            // a sound ClipKind
    const void* record = nullptr; // input record whose first member is the path; not owned
    uint32_t position = 0;        // ms on the timeline where the clip begins to play
    uint32_t start = 0;           // ms inside the file where playing begins
    uint32_t end = 0;             // ms inside the file where playing stops (exclusive)

    uint32_t samplePosition = 0; // the same three times in samples of the output sound format
    uint32_t sampleStart = 0;
    uint32_t sampleEnd = 0;
    std::unique_ptr<CSoundSource> source; // owned; open only while the cursor plays the clip

    // Creates the source, opens it once, reads the length and converts the times.
    int32_t Check(const TimelineSettings& settings);
    // Timeline span in samples: [samplePosition, samplePosition + sampleEnd - sampleStart).
    bool Covers(uint32_t sample) const {
        return sample >= samplePosition && sample - samplePosition < Span();
    }
    uint32_t Span() const { return sampleEnd - sampleStart; }
};

// One clip of the picture track: a still picture or the video of a movie.
struct PictureClip {
    uint32_t kind = 0;            // a picture or video ClipKind
    const void* record = nullptr; // _CNV_InputFile naming the file; not owned
    uint32_t position = 0;        // ms on the timeline where the clip begins to show
    uint32_t start = 0;           // ms inside the clip (for a picture only end - start matters)
    uint32_t end = 0;

    uint32_t framePosition = 0; // position in frames
    uint32_t formatWord = 0;    // always 0; fourth member of the video format
    uint32_t frameStart = 0;    // start and end in frames
    uint32_t frameEnd = 0;
    std::unique_ptr<CVideoSource> source; // owned; open only while the cursor shows the clip

    int32_t Check(const TimelineSettings& settings);
    bool Covers(uint32_t frame) const { return frame >= framePosition && frame - framePosition < Span(); }
    uint32_t Span() const { return frameEnd - frameStart; }
};

// What a setup builds and hands to PrepareTimeline. The derived formats of the settings are left to
// Validate.
struct TimelineDesc {
    uint32_t soundTrackCount = 0;         // 0, 1 or 2
    std::vector<SoundClip> soundTrack[2]; // description form
    std::vector<PictureClip> pictureTrack;
    TimelineSettings settings;
};

// The timeline a converter owns for its life. Clips keep the order of the description (positions
// ascending), which the cursor relies on.
class CTimeline {
public:
    CTimeline() = default;
    CTimeline(const CTimeline&) = delete;
    CTimeline& operator=(const CTimeline&) = delete;

    // Copies the description's clips (times in samples and frames still 0, no source) and settings.
    // 0, or TIMELINE_E_ALLOCATION when memory runs out.
    int32_t Assign(const TimelineDesc& desc);
    // Validates the settings, then checks every picture clip and every clip of the counted sound
    // tracks in order; the first failure is returned.
    int32_t OpenTracks();

    uint32_t m_dwSoundTrackCount = 0;
    std::vector<SoundClip> m_soundTrack[2];
    std::vector<PictureClip> m_pictureTrack;
    TimelineSettings m_settings;
};

// Hands a description to a timeline: refuses more than two sound tracks, copies it, checks it.
// The converters' PrepareTimeline members forward here.
int32_t PrepareTimeline(CTimeline& timeline, const TimelineDesc& desc);

// Creates the source that reads a clip of the given kind: nullptr for a kind without one (or when
// memory runs out; *known tells the two apart).
std::unique_ptr<CVideoSource> CreateVideoSource(uint32_t kind, bool* known);
std::unique_ptr<CSoundSource> CreateSoundSource(uint32_t kind, bool* known);

// Milliseconds to frames or samples: ms x rate x 0.001 in double precision, truncated.
uint32_t MillisecondsToUnits(uint32_t ms, uint32_t rate);
