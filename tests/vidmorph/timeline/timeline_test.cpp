// The timeline description, the settings validation and the clip checks with every failure code.
#include "timeline/Timeline.h"
#include "platform/imaging/picture_files.h"
#include "support/replaced_new.h"
#include "win32/paths.h"

#include "VidmorphTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Allocation failures on demand: while set, every operator new of this test process fails.
static bool g_failAllocations = false;

// malloc(0) may return null, which would look like a failed allocation, so an empty request asks
// for one byte instead. With the flag set the result is null whatever the size.
static void* Allocate(std::size_t size) {
    return g_failAllocations ? nullptr : std::malloc(size == 0 ? 1 : size);
}

namespace {

// The record starts zeroed and the copy stops one byte short of the field, so filePath stays
// terminated even when the path fills it. A longer path is cut without notice.
_CNV_InputFile Record(const std::string& windowsPath) {
    _CNV_InputFile r = {};
    std::strncpy(r.filePath, windowsPath.c_str(), sizeof(r.filePath) - 1);
    return r;
}

// A path that cannot be converted becomes an empty one, so a test using it would then meet the
// empty-path code instead of an exception.
std::string PngPath() {
    return win32::PosixToWindowsPath(picturetest::Pattern("png")).value_or("");
}

// Output settings that pass Validate: 320 x 240 at 15 fps, Windows Media Audio 44100 Hz stereo 16-bit.
TimelineSettings GoodSettings() {
    // Tests start from these values and change just the fields they are about, so an unexpected
    // code points to those fields. The output formats are not set here, because Validate fills
    // them in.
    TimelineSettings s;
    s.totalLength = 1000;
    std::strcpy(s.outputPath, "C:\\out.wmv");
    s.pictureWidth = 320;
    s.pictureHeight = 240;
    s.frameRate = 15;
    s.soundFormatTag = 353;
    s.sampleRate = 44100;
    s.channels = 2;
    s.bitsPerSample = 16;
    s.soundBitrate = 128000;
    s.options = 15;
    return s;
}

// Times are in milliseconds: position lies on the timeline, start and end lie within the source.
// The clip holds the caller's record pointer, not a copy, so the record must still exist when the
// clip is prepared.
PictureClip Picture(uint32_t kind, const void* record, uint32_t position, uint32_t start, uint32_t end) {
    PictureClip c;
    c.kind = kind;
    c.record = record;
    c.position = position;
    c.start = start;
    c.end = end;
    return c;
}

// Takes the same units as Picture, and the record is likewise only pointed to.
SoundClip Sound(uint32_t kind, const void* record, uint32_t position, uint32_t start, uint32_t end) {
    SoundClip c;
    c.kind = kind;
    c.record = record;
    c.position = position;
    c.start = start;
    c.end = end;
    return c;
}

// The description is gone on return, so what a caller inspects in t afterwards has to be t's own
// copy of the clip. The clip sits at position 0, which leaves kind, record and range as the causes
// of a failure.
int32_t PrepareWithPicture(uint32_t kind, const void* record, uint32_t start, uint32_t end, CTimeline& t) {
    TimelineDesc d;
    d.settings = GoodSettings();
    d.pictureTrack.push_back(Picture(kind, record, 0, start, end));
    return PrepareTimeline(t, d);
}

} // namespace

TEST(TimelineSettings, ValidatesTheOutputParameters) {
    // The lambdas in the rows capture nothing, so they convert to this plain function pointer.
    struct Case {
        const char* what;
        void (*change)(TimelineSettings&);
        int32_t result;
    } cases[] = {
        {"good", [](TimelineSettings&) {}, 0},
        {"frame rate 30", [](TimelineSettings& s) { s.frameRate = 30; }, 0},
        {"frame rate 31", [](TimelineSettings& s) { s.frameRate = 31; }, TIMELINE_E_FRAME_RATE},
        {"frame rate 0", [](TimelineSettings& s) { s.frameRate = 0; }, TIMELINE_E_FRAME_RATE},
        {"empty path", [](TimelineSettings& s) { s.outputPath[0] = 0; }, TIMELINE_E_OUTPUT_PATH},
        {"G.726 24000",
         [](TimelineSettings& s) {
             // bitsPerSample stays at the 16 of GoodSettings. 24000 bit/s at 8000 Hz mono is 3
             // bits for each sample.
             s.soundFormatTag = 69, s.sampleRate = 8000, s.channels = 1, s.soundBitrate = 24000;
         },
         0},
        {"G.726 stereo",
         [](TimelineSettings& s) {
             // Differs from the accepted 24000 row in the channel count alone, so the refusal must
             // come from that.
             s.soundFormatTag = 69, s.sampleRate = 8000, s.channels = 2, s.soundBitrate = 24000;
         },
         TIMELINE_E_SOUND_FORMAT},
        {"G.726 20000",
         [](TimelineSettings& s) {
             // 20000 / 8000 would be 2.5 bits for each sample, which is no whole code word.
             s.soundFormatTag = 69, s.sampleRate = 8000, s.channels = 1, s.soundBitrate = 20000;
         },
         TIMELINE_E_SOUND_FORMAT},
        {"G.726 8-bit",
         [](TimelineSettings& s) {
             // 32000 bit/s is a regular G.726 rate, 4 bits for each sample, so the row isolates
             // the 8-bit PCM input as the reason for the refusal.
             s.soundFormatTag = 69, s.sampleRate = 8000, s.channels = 1, s.bitsPerSample = 8,
             s.soundBitrate = 32000;
         },
         TIMELINE_E_SOUND_FORMAT},
        {"WMA 96000", [](TimelineSettings& s) { s.sampleRate = (uint16_t)96000; }, TIMELINE_E_SOUND_FORMAT},
        {"WMA 24-bit", [](TimelineSettings& s) { s.bitsPerSample = 24; }, TIMELINE_E_SOUND_FORMAT},
        {"WMA 3 channels", [](TimelineSettings& s) { s.channels = 3; }, TIMELINE_E_SOUND_FORMAT},
        {"WMA any bit rate", [](TimelineSettings& s) { s.soundBitrate = 1; }, 0},
        {"other tag",
         [](TimelineSettings& s) {
             // With tag 1 the rate, channel count and sample size are accepted as they stand,
             // however odd. The same values under tag 353 or 69 would break the limits tested
             // above.
             s.soundFormatTag = 1, s.sampleRate = 12345, s.channels = 7, s.bitsPerSample = 4;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh settings for each row keep one row's change from leaking into the next.
        TimelineSettings s = GoodSettings();
        c.change(s);
        EXPECT_EQ(s.Validate(), c.result);
    }
}

TEST(TimelineSettings, BuildsTheOutputFormats) {
    // The values differ from those of GoodSettings, so formats built from anything but the current
    // fields would show up. The sound format comes out as PCM, tag 1, although soundFormatTag is
    // still 353: it describes the uncompressed sound. Its block is 1 channel x 8 bits / 8 = 1
    // byte, hence 22050 bytes a second.
    TimelineSettings s = GoodSettings();
    s.pictureWidth = 352;
    s.pictureHeight = 288;
    s.sampleRate = 22050;
    s.channels = 1;
    s.bitsPerSample = 8;
    // The formats are results of Validate, so reading them makes sense only after it has
    // succeeded.
    ASSERT_EQ(s.Validate(), 0);
    EXPECT_EQ(s.outputPictureFormat.biSize, 40u);
    EXPECT_EQ(s.outputPictureFormat.biWidth, 352);
    EXPECT_EQ(s.outputPictureFormat.biHeight, 288);
    EXPECT_EQ(s.outputPictureFormat.biPlanes, 1);
    EXPECT_EQ(s.outputPictureFormat.biBitCount, 24);
    EXPECT_EQ(s.outputPictureFormat.biCompression, 0u);
    EXPECT_EQ(s.outputPictureFormat.biSizeImage, 0u);
    EXPECT_EQ(s.outputSoundFormat.wFormatTag, 1);
    EXPECT_EQ(s.outputSoundFormat.nChannels, 1);
    EXPECT_EQ(s.outputSoundFormat.nSamplesPerSec, 22050u);
    EXPECT_EQ(s.outputSoundFormat.wBitsPerSample, 8);
    EXPECT_EQ(s.outputSoundFormat.nBlockAlign, 1);
    EXPECT_EQ(s.outputSoundFormat.nAvgBytesPerSec, 22050u);
    EXPECT_EQ(s.outputSoundFormat.cbSize, 0);
}

TEST(Timeline, ConvertsMillisecondsToFramesAndSamplesRoundingDown) {
    // The result is milliseconds x rate / 1000 without the fraction: 1010 x 15 / 1000 = 15.15
    // gives 15, and 1067 x 15 / 1000 = 16.005 gives 16. The last case would be about 206 billion,
    // far beyond 32 bits.
    EXPECT_EQ(MillisecondsToUnits(1000, 15), 15u);
    EXPECT_EQ(MillisecondsToUnits(1010, 15), 15u);
    EXPECT_EQ(MillisecondsToUnits(1067, 15), 16u);
    EXPECT_EQ(MillisecondsToUnits(10, 44100), 441u);
    EXPECT_EQ(MillisecondsToUnits(0xFFFFFFFFu, 48000), 0xFFFFFFFFu); // saturates instead of wrapping
}

TEST(Timeline, ChecksPictureClipsAndConvertsTheirTimesToFrames) {
    const _CNV_InputFile png = Record(PngPath());
    TimelineDesc d;
    d.settings = GoodSettings();
    // The three clips follow each other without gaps: 0 to 1000 ms, 1000 to 2010 ms, then an empty
    // one at 2010 ms.
    d.pictureTrack.push_back(Picture(CLIPKIND_PNG, &png, 0, 0, 1000));
    d.pictureTrack.push_back(Picture(CLIPKIND_JPEG, &png, 1000, 0, 1010)); // the kind names the source only
    // Start equal to end is a valid range of no length. Both times fall inside a frame, 500 x 15 /
    // 1000 = 7.5, to show the rounding.
    d.pictureTrack.push_back(Picture(CLIPKIND_BMP, &png, 2010, 500, 500));
    CTimeline t;
    // Stops the test on failure, since the converted fields below are filled by a successful
    // preparation.
    ASSERT_EQ(PrepareTimeline(t, d), 0);
    ASSERT_EQ(t.m_pictureTrack.size(), 3u);
    const PictureClip& a = t.m_pictureTrack[0];
    EXPECT_EQ(a.framePosition, 0u);
    EXPECT_EQ(a.frameEnd - a.frameStart, 15u); // 1000 ms at 15 fps
    const PictureClip& b = t.m_pictureTrack[1];
    EXPECT_EQ(b.framePosition, 15u);
    EXPECT_EQ(b.frameEnd - b.frameStart, 15u); // 1010 ms at 15 fps
    // 2010 x 15 / 1000 = 30.15, so the clip begins at frame 30.
    EXPECT_EQ(t.m_pictureTrack[2].framePosition, 30u);
    EXPECT_EQ(t.m_pictureTrack[2].frameStart, 7u);
    EXPECT_EQ(a.formatWord, 0u);
    for (const PictureClip& c : t.m_pictureTrack)
        EXPECT_NE(c.source, nullptr); // each clip keeps its (closed) source
    // 2 channels x 16 bits / 8 = 4 bytes, which shows that the timeline's own copy of the settings
    // was validated.
    EXPECT_EQ(t.m_settings.outputSoundFormat.nBlockAlign, 4);
    EXPECT_EQ(t.m_settings.options, 15u);
}

TEST(Timeline, PictureClipFailuresHaveTheirCodes) {
    const _CNV_InputFile png = Record(PngPath());
    const _CNV_InputFile empty = Record("");
    const _CNV_InputFile missing = Record("C:\\no\\such\\picture.png");
    // The file exists and has a picture's extension, so only its content can make opening fail.
    const _CNV_InputFile text = Record(exiftest::WriteFile("not_a_picture.jpg", {'n', 'o', 'p', 'e'}));
    // Each row spoils one thing and keeps the rest valid, so the code belongs to that fault.
    // Ranges are compared after conversion to frames: 2000 to 1000 ms becomes 30 to 15 and is
    // refused, while 1010 to 1000 ms becomes 15 to 15 and passes.
    struct Case {
        const char* what;
        uint32_t kind;
        const void* record;
        uint32_t start, end;
        int32_t result;
    } cases[] = {
        {"sound kind on the picture track", CLIPKIND_WAVE, &png, 0, 1000, TIMELINE_E_PICTURE_KIND},
        {"unknown kind", 0x40005, &png, 0, 1000, TIMELINE_E_PICTURE_KIND},
        {"no record", CLIPKIND_PNG, nullptr, 0, 1000, TIMELINE_E_PICTURE_NAME},
        {"empty path", CLIPKIND_PNG, &empty, 0, 1000, TIMELINE_E_PICTURE_NAME},
        {"missing file", CLIPKIND_PNG, &missing, 0, 1000, TIMELINE_E_PICTURE_OPEN},
        {"not a picture", CLIPKIND_JPEG, &text, 0, 1000, TIMELINE_E_PICTURE_OPEN},
        {"end before start", CLIPKIND_PNG, &png, 2000, 1000, TIMELINE_E_PICTURE_RANGE},
        {"end within the start's frame", CLIPKIND_PNG, &png, 1010, 1000, 0}, // both 15 frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new timeline for each row, so no clips or sources remain from the row before.
        CTimeline t;
        EXPECT_EQ(PrepareWithPicture(c.kind, c.record, c.start, c.end, t), c.result);
    }
}

// Many pictures are checked two at a time, yet the result is the first failure in clip order and the
// clips after it stay unchecked, as when they are checked one after another.
TEST(Timeline, TheFirstFailingPictureInClipOrderIsReported) {
    const _CNV_InputFile png = Record(PngPath());
    const _CNV_InputFile missing = Record("C:\\no\\such\\picture.png");
    // A failing clip counts as checked, because its source object exists even when its file could
    // not be opened. With a missing file at clip 2 and a bad range at clip 5, clips 0 to 2 have a
    // source, which makes 3. The index 8 matches no clip, as they run from 0 to 7.
    struct Case {
        size_t range, open; // clips failing by their times and by a missing file (8 = none)
        int32_t result;
        size_t checked; // clips with a source afterwards
    } cases[] = {
        {8, 8, 0, 8},
        {5, 2, TIMELINE_E_PICTURE_OPEN, 3},
        {1, 6, TIMELINE_E_PICTURE_RANGE, 2},
        {0, 8, TIMELINE_E_PICTURE_RANGE, 1},
        {8, 7, TIMELINE_E_PICTURE_OPEN, 8},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 10; ++round) { // the two threads meet the failures in varying order
            SCOPED_TRACE(std::to_string(c.range) + " " + std::to_string(c.open));
            // The clip at index range gets start 2000 ms against end 1000 ms, 30 frames against
            // 15, while the clip at index open gets the missing file. The others are valid
            // one-second clips laid end to end.
            TimelineDesc d;
            d.settings = GoodSettings();
            for (size_t i = 0; i < 8; ++i)
                d.pictureTrack.push_back(Picture(CLIPKIND_PNG, i == c.open ? &missing : &png,
                                                 uint32_t(i) * 1000, i == c.range ? 2000 : 0, 1000));
            CTimeline t;
            ASSERT_EQ(PrepareTimeline(t, d), c.result);
            // Later clips must end up without a source even if the other thread could have reached
            // them, so the outcome does not depend on thread timing.
            for (size_t i = 0; i < 8; ++i)
                EXPECT_EQ(t.m_pictureTrack[i].source != nullptr, i < c.checked) << i;
        }
    }
}

TEST(Timeline, SettingsAreValidatedBeforeAnyClipIsOpened) {
    TimelineDesc d;
    d.settings = GoodSettings();
    d.settings.outputPath[0] = '\0';
    d.pictureTrack.push_back(Picture(0x12345, nullptr, 0, 0, 1000)); // would fail with its own code
    CTimeline t;
    EXPECT_EQ(PrepareTimeline(t, d), TIMELINE_E_OUTPUT_PATH);
    // The clip can be indexed although preparation failed, so the copy into the timeline comes
    // before validation. Its empty source shows that checking never reached it.
    EXPECT_EQ(t.m_pictureTrack[0].source, nullptr);
}

TEST(Timeline, RefusesMoreThanTwoSoundTracksAndUnknownSoundKinds) {
    TimelineDesc d;
    d.settings = GoodSettings();
    // The count alone is refused, as no clip has been added to the tracks.
    d.soundTrackCount = 3;
    CTimeline t;
    EXPECT_EQ(PrepareTimeline(t, d), TIMELINE_E_SOUND_TRACKS);

    const _CNV_InputFile png = Record(PngPath());
    // Two picture kinds and an undefined value, each with a readable file, so the kind decides.
    // They go on the second track while the first is empty, which shows that the check goes beyond
    // track 0.
    for (uint32_t kind : {CLIPKIND_PNG, CLIPKIND_MOVIE_VIDEO, 0x20003u}) {
        TimelineDesc s;
        s.settings = GoodSettings();
        s.soundTrackCount = 2;
        s.soundTrack[1].push_back(Sound(kind, &png, 0, 0, 1000));
        CTimeline u;
        EXPECT_EQ(PrepareTimeline(u, s), TIMELINE_E_SOUND_KIND) << kind;
    }
    // Clips of a track beyond the count are neither copied nor checked.
    TimelineDesc s;
    s.settings = GoodSettings();
    s.soundTrackCount = 1;
    // The kind would be refused if this track were looked at, so a result of 0 proves that it was
    // skipped.
    s.soundTrack[1].push_back(Sound(0x999, &png, 0, 0, 1000));
    CTimeline u;
    EXPECT_EQ(PrepareTimeline(u, s), 0);
    EXPECT_TRUE(u.m_soundTrack[1].empty());
}

TEST(Timeline, RunningOutOfMemoryIsReported) {
    const _CNV_InputFile png = Record(PngPath());
    TimelineDesc d;
    d.settings = GoodSettings();
    d.pictureTrack.push_back(Picture(CLIPKIND_PNG, &png, 0, 0, 1000));

    // Built before the flag is set, so that only Assign runs without memory.
    CTimeline copying;
    g_failAllocations = true;
    // The result is kept in a plain integer and the flag cleared before the expectation, because
    // the test framework allocates memory too and would fail along with the code under test.
    const int32_t assigned = copying.Assign(d);
    g_failAllocations = false;
    EXPECT_EQ(assigned, TIMELINE_E_ALLOCATION);

    CTimeline checking; // the copy succeeds, the clip's source cannot be made
    // Assign and OpenTracks are called separately here so that the failure can be placed between
    // copying and opening.
    ASSERT_EQ(checking.Assign(d), 0);
    g_failAllocations = true;
    const int32_t opened = checking.OpenTracks();
    g_failAllocations = false;
    EXPECT_EQ(opened, TIMELINE_E_ALLOCATION);
}

namespace {

// A 16-bit mono PCM WAV file of `samples` samples at `rate`; returns its Windows path.
std::string Wav(const std::string& name, uint32_t rate, uint32_t samples) {
    std::vector<uint8_t> f;
    // Writes the low byte first, as WAV requires, whatever the byte order of the machine.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    // Keeps the low 16 bits of its argument.
    auto u16 = [&](uint32_t v) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    };
    // Copies exactly four characters without the terminator, so "fmt " needs its trailing space.
    auto tag = [&](const char* s) { f.insert(f.end(), s, s + 4); };
    tag("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36, plus the samples. For 4410 samples that is 8856, in a file of
    // 8864 bytes.
    u32(36 + samples * 2);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // Bytes per second, at 2 bytes for each mono sample.
    u32(rate * 2);
    u16(2);
    u16(16);
    tag("data");
    u32(samples * 2);
    // The samples are all zero: the tests look at length and format, not at the sound.
    f.resize(f.size() + samples * 2, 0);
    return exiftest::WriteFile(name, f);
}

int32_t PrepareWithSound(const void* record, uint32_t position, uint32_t start, uint32_t end, CTimeline& t) {
    // The picture track stays empty, so a failure can come only from the sound clip. The track
    // count has to be set, since clips on a track beyond it are ignored.
    TimelineDesc d;
    d.settings = GoodSettings();
    d.soundTrackCount = 1;
    d.soundTrack[0].push_back(Sound(CLIPKIND_WAVE, record, position, start, end));
    return PrepareTimeline(t, d);
}

} // namespace

TEST(Timeline, ChecksSoundClipsAndConvertsTheirTimesToSamples) {
    const _CNV_InputFile wav = Record(Wav("one_second.wav", 44100, 44100));
    CTimeline t;
    ASSERT_EQ(PrepareWithSound(&wav, 10, 10, 20, t), 0);
    const SoundClip& c = t.m_soundTrack[0][0];
    EXPECT_EQ(c.samplePosition, 441u); // 10 ms at 44100 Hz
    EXPECT_EQ(c.sampleStart, 441u);
    EXPECT_EQ(c.sampleEnd, 882u);
    EXPECT_NE(c.source, nullptr);

    // Asked to play past the end of the file: cut to the file's length, no error.
    CTimeline cut;
    // The end of 3000 ms would be sample 132300, but the file holds 44100. The start at sample
    // 22050 lies inside the file, so the range stays valid after the cut.
    ASSERT_EQ(PrepareWithSound(&wav, 0, 500, 3000, cut), 0);
    EXPECT_EQ(cut.m_soundTrack[0][0].sampleEnd, 44100u);
}

TEST(Timeline, SoundClipFailuresHaveTheirCodes) {
    // 4410 samples at 44100 Hz last 100 ms, the limit that the range rows are built around.
    const _CNV_InputFile wav = Record(Wav("short.wav", 44100, 4410));
    const _CNV_InputFile empty = Record("");
    const _CNV_InputFile missing = Record("C:\\no\\such\\sound.wav");
    const _CNV_InputFile png = Record(PngPath());
    // The start is still compared with the end after the cut: 150 ms is sample 6615, past the
    // file's 4410, and is refused. With 50 ms, sample 2205, something is left to play.
    struct Case {
        const char* what;
        const void* record;
        uint32_t start, end;
        int32_t result;
    } cases[] = {
        {"no record", nullptr, 0, 100, TIMELINE_E_SOUND_NAME},
        {"empty path", &empty, 0, 100, TIMELINE_E_SOUND_NAME},
        {"missing file", &missing, 0, 100, TIMELINE_E_SOUND_OPEN},
        {"not a WAV file", &png, 0, 100, TIMELINE_E_SOUND_OPEN},
        {"start after end", &wav, 60, 50, TIMELINE_E_SOUND_RANGE},
        // The file is 100 ms long: the end is cut to it, and a start beyond it is refused.
        {"start beyond the file", &wav, 150, 200, TIMELINE_E_SOUND_RANGE},
        {"end beyond the file", &wav, 50, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTimeline t;
        EXPECT_EQ(PrepareWithSound(c.record, 0, c.start, c.end, t), c.result);
    }
}

TEST(Timeline, MovieClipsAreBoundByTheFilesLength) {
    // 2 s at 15 fps: 30 frames, with sound.
    const std::string avi = vmtest::FfmpegFixture(
        "timeline_2s_15fps.avi", "-f lavfi -i testsrc=s=176x144:r=15 -f lavfi -i sine=r=8000 -t 2 -c:v mjpeg "
                                 "-c:a pcm_s16le");
    const _CNV_InputFile record = Record(win32::PosixToWindowsPath(avi).value_or(""));
    // Unlike sound, a picture range past the end of the movie is refused, not cut: 3000 ms is
    // frame 45 of a movie with 30. The full range up to 2000 ms ends exactly at frame 30 and
    // passes.
    struct Case {
        uint32_t start, end;
        int32_t result;
    } cases[] = {{0, 2000, 0},
                 {500, 1500, 0},
                 {0, 3000, TIMELINE_E_PICTURE_RANGE},
                 {2500, 2600, TIMELINE_E_PICTURE_RANGE},
                 {1000, 500, TIMELINE_E_PICTURE_RANGE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        CTimeline t;
        EXPECT_EQ(PrepareWithPicture(CLIPKIND_MOVIE_VIDEO, &record, c.start, c.end, t), c.result);
    }
    // The movie's sound: an end past the file is cut to its length.
    TimelineDesc d;
    d.settings = GoodSettings();
    d.pictureTrack.push_back(Picture(CLIPKIND_MOVIE_VIDEO, &record, 0, 0, 2000));
    d.soundTrackCount = 1;
    // The movie's sound is recorded at 8000 Hz, but sampleEnd counts at the output rate: 2 s x
    // 44100 = 88200.
    d.soundTrack[0].push_back(Sound(CLIPKIND_MOVIE_SOUND, &record, 0, 0, 5000));
    CTimeline t;
    ASSERT_EQ(PrepareTimeline(t, d), 0);
    EXPECT_EQ(t.m_pictureTrack[0].frameEnd, 30u);
    // The tolerance is 4410 samples, 100 ms, as the sound length found in the file need not match
    // 2 s to the sample.
    EXPECT_NEAR(double(t.m_soundTrack[0][0].sampleEnd), 88200.0, 44100.0 * 0.1);
}
