// The timeline cursor: frames from the current picture clip, gaps, sound blocks over seams and gaps,
// and mixing of two sound tracks.
#include "timeline/CTimelineCursor.h"
#include "vidmorph/timeline/timeline_doubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace timelinetest;

namespace {

// The position a fake picture source read, from the frame it handed out.
uint32_t FramePosition(const void* frame) {
    return (uint32_t) static_cast<const BITMAPINFOHEADER*>(frame)->biXPelsPerMeter;
}

std::vector<int16_t> Read16(CTimelineCursor& cursor, uint32_t index, uint32_t count, uint32_t channels = 1) {
    std::vector<int16_t> out(count * channels, 0x5555);
    uint32_t n = count;
    EXPECT_EQ(cursor.ReadSound(index, &n, out.data()), 0);
    EXPECT_EQ(n, count);
    return out;
}

} // namespace

TEST(TimelineCursor, ReadsFramesOfTheCurrentPictureWithoutReopening) {
    Log first, second;
    CTimeline t;
    Settings(t, 44100, 2, 16);
    AddPicture(t, CLIPKIND_JPEG, 0, 0, 15, std::make_unique<FakeVideoSource>(&first));
    AddPicture(t, CLIPKIND_MOVIE_VIDEO, 15, 40, 50, std::make_unique<FakeVideoSource>(&second));
    CTimelineCursor cursor;
    cursor.Reset(&t);
    EXPECT_EQ(cursor.GetFrameCount(), 25u);

    for (uint32_t i = 0; i < 25; ++i) {
        uint32_t n = 1;
        const void* frame = nullptr;
        ASSERT_EQ(cursor.ReadFrame(i, &n, &frame), 0) << i;
        EXPECT_EQ(n, 1u);
        // Inside a clip, timeline frame i is source frame start + (i - position).
        EXPECT_EQ(FramePosition(frame), i < 15 ? i : 40 + (i - 15));
    }
    EXPECT_EQ(first.opens, 1);
    EXPECT_EQ(first.reads, 15);
    EXPECT_EQ(first.closes, 1); // closed when the index left its span
    EXPECT_EQ(second.opens, 1);
    EXPECT_TRUE(second.open);
    EXPECT_EQ(second.videoFormat.width, 320);
    EXPECT_EQ(second.videoFormat.height, 240);
    EXPECT_EQ(second.videoFormat.fps, 15.0);
    EXPECT_EQ(second.options, 15u);

    uint32_t n = 1;
    const void* frame = nullptr;
    EXPECT_EQ(cursor.ReadFrame(25, &n, &frame), CURSOR_ENDED);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(second.open);

    // Reset closes the current clip; reading the first frame again reopens the first clip.
    n = 1;
    ASSERT_EQ(cursor.ReadFrame(3, &n, &frame), 0);
    cursor.Reset(&t);
    EXPECT_FALSE(first.open);
    EXPECT_EQ(first.opens, 2);
}

TEST(TimelineCursor, ReportsPictureGapsAndSkipsThem) {
    Log a, b, bad;
    CTimeline t;
    Settings(t, 8000, 1, 16);
    AddPicture(t, CLIPKIND_PNG, 0, 0, 5, std::make_unique<FakeVideoSource>(&a));
    AddPicture(t, CLIPKIND_PNG, 10, 0, 5, std::make_unique<FakeVideoSource>(&b));
    AddPicture(t, CLIPKIND_PNG, 20, 0, 5, std::make_unique<FakeVideoSource>(&bad, true));
    CTimelineCursor cursor;
    cursor.Reset(&t);

    uint32_t n = 1;
    const void* frame = nullptr;
    EXPECT_EQ(cursor.ReadFrame(7, &n, &frame), CURSOR_GAP);
    EXPECT_EQ(n, 0u);
    uint32_t next = 7;
    EXPECT_EQ(cursor.NextFrameStart(&next), 0);
    EXPECT_EQ(next, 10u);
    n = 1;
    EXPECT_EQ(cursor.ReadFrame(next, &n, &frame), 0);
    next = 10; // a picture beginning exactly here: unchanged
    EXPECT_EQ(cursor.NextFrameStart(&next), 0);
    EXPECT_EQ(next, 10u);

    // A source that cannot open fails the read.
    n = 1;
    EXPECT_EQ(cursor.ReadFrame(21, &n, &frame), -1);
    EXPECT_EQ(n, 0u);
    next = 21;
    EXPECT_EQ(cursor.NextFrameStart(&next), CURSOR_ENDED);

    // Refused arguments leave the count alone.
    n = 2;
    EXPECT_EQ(cursor.ReadFrame(0, &n, &frame), -1);
    EXPECT_EQ(n, 2u);
    n = 1;
    EXPECT_EQ(cursor.ReadFrame(0, &n, nullptr), -1);
}

TEST(TimelineCursor, ReadsAcrossTheSeamOfTwoSoundClipsInOneBlock) {
    Log a, b;
    CTimeline t;
    Settings(t, 44100, 2, 16);
    // Clip A plays its samples 0..99 at 0..99; clip B its samples 50..149 at 100..199.
    AddSound(t, 0, 0, 0, 100, std::make_unique<FakeSoundSource>(&a, 1000, 1000));
    AddSound(t, 0, 100, 50, 150, std::make_unique<FakeSoundSource>(&b, 5000, 1000));
    CTimelineCursor cursor;
    cursor.Reset(&t);

    std::vector<int16_t> out = Read16(cursor, 90, 20, 2);
    for (uint32_t i = 0; i < 20; ++i) {
        const int16_t want = i < 10 ? int16_t(1090 + i) : int16_t(5050 + (i - 10));
        EXPECT_EQ(out[2 * i], want) << i;
        EXPECT_EQ(out[2 * i + 1], want) << i;
    }
    EXPECT_EQ(a.closes, 1);
    EXPECT_FALSE(a.open);
    EXPECT_TRUE(b.open);
    EXPECT_EQ(b.soundFormat.wFormatTag, 0);
    EXPECT_EQ(b.soundFormat.nChannels, 2);
    EXPECT_EQ(b.soundFormat.nSamplesPerSec, 44100u);
    EXPECT_EQ(b.soundFormat.wBitsPerSample, 16);
    EXPECT_EQ(b.soundFormat.nBlockAlign, 0);

    // The next block goes on in B without reopening it, then runs into silence after the end.
    out = Read16(cursor, 110, 100, 2);
    EXPECT_EQ(out[0], 5060);
    EXPECT_EQ(out[2 * 89], 5149);
    EXPECT_EQ(out[2 * 90], 0);
    EXPECT_EQ(out[2 * 99 + 1], 0);
    EXPECT_EQ(b.opens, 1);
    EXPECT_FALSE(b.open);
}

TEST(TimelineCursor, FillsGapsWithSilenceOfTheSampleWidth) {
    for (uint8_t bits : {uint8_t(16), uint8_t(8)}) {
        SCOPED_TRACE(int(bits));
        Log a, b;
        CTimeline t;
        Settings(t, 8000, 1, bits);
        AddSound(t, 0, 100, 0, 50, std::make_unique<FakeSoundSource>(&a, 10, 50));
        AddSound(t, 0, 200, 0, 50, std::make_unique<FakeSoundSource>(&b, 20, 50));
        CTimelineCursor cursor;
        cursor.Reset(&t);
        const uint8_t silence = bits == 8 ? 0x80 : 0x00;
        const uint32_t size = bits / 8;

        std::vector<uint8_t> out(400 * size, 0x33);
        uint32_t n = 50;
        ASSERT_EQ(cursor.ReadSound(0, &n, out.data()), 0); // before the first clip
        EXPECT_EQ(n, 50u);
        for (uint32_t i = 0; i < 50 * size; ++i)
            ASSERT_EQ(out[i], silence) << i;
        EXPECT_EQ(a.opens, 0); // a gap opens nothing

        // 80..239: silence, clip A (its samples 0..49), silence, clip B's first 40 samples.
        std::fill(out.begin(), out.end(), 0x33);
        n = 160;
        ASSERT_EQ(cursor.ReadSound(80, &n, out.data()), 0);
        auto sample = [&](uint32_t i) {
            if (bits == 8)
                return int(out[i]);
            int16_t v;
            std::memcpy(&v, &out[2 * i], 2);
            return int(v);
        };
        for (uint32_t i = 0; i < 160; ++i) {
            const uint32_t at = 80 + i;
            int want = bits == 8 ? 0x80 : 0;
            if (at >= 100 && at < 150)
                want = 10 + int(at - 100);
            if (at >= 200)
                want = 20 + int(at - 200);
            ASSERT_EQ(sample(i), want) << at;
        }
        // After the last clip: silence, and the cursor finds no more sound.
        n = 100;
        ASSERT_EQ(cursor.ReadSound(300, &n, out.data()), 0);
        for (uint32_t i = 0; i < 100 * size; ++i)
            ASSERT_EQ(out[i], silence) << i;
        uint32_t next = 120;
        EXPECT_EQ(cursor.NextSoundStart(&next), 0);
        EXPECT_EQ(next, 120u);
        next = 160;
        EXPECT_EQ(cursor.NextSoundStart(&next), 0);
        EXPECT_EQ(next, 200u);
        next = 250;
        EXPECT_EQ(cursor.NextSoundStart(&next), CURSOR_ENDED);
        EXPECT_EQ(next, 0xFFFFFFFFu);
    }
}

TEST(TimelineCursor, WithoutSoundTracksEveryBlockIsSilence) {
    CTimeline t;
    Settings(t, 8000, 2, 8);
    CTimelineCursor cursor;
    cursor.Reset(&t);
    std::vector<uint8_t> out(20, 0);
    uint32_t n = 10;
    ASSERT_EQ(cursor.ReadSound(0, &n, out.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(20, 0x80));
    n = 0;
    EXPECT_EQ(cursor.ReadSound(0, &n, out.data()), -1); // a block of nothing is refused
    EXPECT_EQ(cursor.ReadSound(0, nullptr, out.data()), -1);
}

TEST(TimelineCursor, MixesTwoTracksAtHalfWeight) {
    Log a, b;
    CTimeline t;
    Settings(t, 8000, 1, 16);
    // Track 1: values 1000.., track 2: values -3001.. from sample 10 on.
    AddSound(t, 0, 0, 0, 100, std::make_unique<FakeSoundSource>(&a, 1000, 100));
    AddSound(t, 1, 10, 0, 100, std::make_unique<FakeSoundSource>(&b, -3001, 100));
    CTimelineCursor cursor;
    cursor.Reset(&t);
    std::vector<int16_t> out = Read16(cursor, 0, 20);
    EXPECT_EQ(out[0], 500);            // track 2 silent: trunc(1000 x 0.5)
    EXPECT_EQ(out[10], 505 + (-1500)); // trunc(1010 x 0.5) + trunc(-3001 x 0.5), toward zero
    EXPECT_EQ(out[11], 505 + (-1500)); // 1011 -> 505, -3000 -> -1500
    EXPECT_EQ(a.opens, 1);
    EXPECT_EQ(b.opens, 1);
}

TEST(TimelineCursor, MixingWrapsAroundAndTruncates) {
    // Two 8-bit silences at 50 % each stay silence; full-scale bytes lose their halves' fractions.
    const uint8_t one[4] = {0x80, 0xFF, 0x01, 0x00};
    const uint8_t two[4] = {0x80, 0xFF, 0x01, 0xFF};
    MixInput inputs[2] = {{one, 50}, {two, 50}};
    uint8_t out8[4];
    ASSERT_EQ(MixSound(inputs, 2, out8, 8, 4), 0);
    EXPECT_EQ(out8[0], 0x80);
    EXPECT_EQ(out8[1], 0xFE); // 127 + 127
    EXPECT_EQ(out8[2], 0x00);
    EXPECT_EQ(out8[3], 0x7F);

    // 16 bits at full weight: no clamping, 16-bit wrap-around.
    const int16_t p[2] = {30000, -30000};
    const int16_t q[2] = {30000, -30000};
    MixInput full[2] = {{p, 100}, {q, 100}};
    int16_t out16[2];
    ASSERT_EQ(MixSound(full, 2, out16, 16, 4), 0);
    EXPECT_EQ(out16[0], int16_t(60000 - 65536));
    EXPECT_EQ(out16[1], int16_t(-60000 + 65536));
}

TEST(TimelineCursor, AFailingSoundReadFailsTheBlock) {
    Log a;
    CTimeline t;
    Settings(t, 8000, 1, 16);
    AddSound(t, 0, 0, 0, 100, std::make_unique<FakeSoundSource>(&a, 0, 100, true));
    CTimelineCursor cursor;
    cursor.Reset(&t);
    std::vector<int16_t> out(10);
    uint32_t n = 10;
    EXPECT_EQ(cursor.ReadSound(0, &n, out.data()), -1);
    EXPECT_EQ(n, 0u);
}

TEST(TimelineCursor, DestructionClosesTheCurrentClips) {
    Log pic, snd;
    CTimeline t;
    Settings(t, 8000, 1, 16);
    AddPicture(t, CLIPKIND_BMP, 0, 0, 10, std::make_unique<FakeVideoSource>(&pic));
    AddSound(t, 0, 0, 0, 100, std::make_unique<FakeSoundSource>(&snd, 0, 100));
    {
        CTimelineCursor cursor;
        cursor.Reset(&t);
        uint32_t n = 1;
        const void* frame = nullptr;
        ASSERT_EQ(cursor.ReadFrame(0, &n, &frame), 0);
        Read16(cursor, 0, 10);
        EXPECT_TRUE(pic.open);
        EXPECT_TRUE(snd.open);
    }
    EXPECT_FALSE(pic.open);
    EXPECT_FALSE(snd.open);
    EXPECT_EQ(pic.closes, 1);
    EXPECT_EQ(snd.closes, 1);
}
