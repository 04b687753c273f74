// A prepared timeline of real pictures and a WAV file read through the cursor, as the conversion loop
// reads it: frames in the output size from each picture in turn, sound with silence after the file.
#include "timeline/CTimelineCursor.h"
#include "platform/imaging/picture_files.h"
#include "win32/paths.h"

#include "VidmorphTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace picturetest;

namespace {

_CNV_InputFile Record(const std::string& windowsPath) {
    _CNV_InputFile r = {};
    std::strncpy(r.filePath, windowsPath.c_str(), sizeof(r.filePath) - 1);
    return r;
}

// 8-bit mono WAV at 8000 Hz whose sample i is (i % 100) + 20.
std::string Ramp8(const std::string& name, uint32_t samples) {
    std::vector<uint8_t> f;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint32_t v) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    };
    auto tag = [&](const char* s) { f.insert(f.end(), s, s + 4); };
    tag("RIFF");
    u32(36 + samples);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(8000);
    u16(1);
    u16(8);
    tag("data");
    u32(samples);
    for (uint32_t i = 0; i < samples; ++i)
        f.push_back(uint8_t(i % 100 + 20));
    return exiftest::WriteFile(name, f);
}

PictureClip Picture(uint32_t kind, const void* record, uint32_t position, uint32_t end) {
    PictureClip c;
    c.kind = kind;
    c.record = record;
    c.position = position;
    c.end = end;
    return c;
}

} // namespace

TEST(SlideshowRead, FramesAndSoundComeThroughTheCursor) {
    const _CNV_InputFile png = Record(win32::PosixToWindowsPath(Pattern("png")).value_or(""));
    const _CNV_InputFile turned = Record(ExifPattern("slideshow_turned.jpg", 6));
    const _CNV_InputFile wav = Record(Ramp8("ramp.wav", 4000)); // 500 ms

    TimelineDesc d;
    std::strcpy(d.settings.outputPath, "C:\\show.wmv");
    d.settings.pictureWidth = 160;
    d.settings.pictureHeight = 120;
    d.settings.frameRate = 10;
    d.settings.soundFormatTag = 353;
    d.settings.sampleRate = 8000;
    d.settings.channels = 1;
    d.settings.bitsPerSample = 8;
    d.settings.options = 15;
    d.pictureTrack.push_back(Picture(CLIPKIND_PNG, &png, 0, 500));
    d.pictureTrack.push_back(Picture(CLIPKIND_JPEG, &turned, 500, 500));
    d.soundTrackCount = 1;
    SoundClip s;
    s.kind = CLIPKIND_WAVE;
    s.record = &wav;
    s.end = 0xFFFFFFFFu / 1000; // to the end of the file: cut to its length
    d.soundTrack[0].push_back(std::move(s));
    CTimeline t;
    ASSERT_EQ(PrepareTimeline(t, d), 0);

    CTimelineCursor cursor;
    cursor.Reset(&t);
    ASSERT_EQ(cursor.GetFrameCount(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        uint32_t n = 1;
        const void* dib = nullptr;
        ASSERT_EQ(cursor.ReadFrame(i, &n, &dib), 0) << i;
        BITMAPINFOHEADER h;
        std::memcpy(&h, dib, sizeof(h));
        EXPECT_EQ(h.biWidth, 160);
        EXPECT_EQ(h.biHeight, 120);
        if (i < 5) { // the landscape pattern fills the frame
            EXPECT_EQ(ColourName(DibPixel(dib, 20, 20)), 'R');
            EXPECT_EQ(ColourName(DibPixel(dib, 20, 100)), 'G');
        } else { // turned upright: a portrait 90 x 120 between bars of 35 columns
            EXPECT_EQ(ColourName(DibPixel(dib, 20, 60)), 'K');
            EXPECT_EQ(ColourName(DibPixel(dib, 50, 20)), 'G');
            EXPECT_EQ(ColourName(DibPixel(dib, 110, 20)), 'R');
        }
    }
    uint32_t n = 1;
    const void* dib = nullptr;
    EXPECT_EQ(cursor.ReadFrame(10, &n, &dib), CURSOR_ENDED);

    // Sound in 100 ms blocks: the ramp for 500 ms, then 8-bit silence.
    std::vector<uint8_t> block(800);
    for (uint32_t si = 0; si < 8000; si += 800) {
        uint32_t count = 800;
        ASSERT_EQ(cursor.ReadSound(si, &count, block.data()), 0);
        for (uint32_t i = 0; i < 800; ++i) {
            const uint32_t at = si + i;
            ASSERT_EQ(block[i], at < 4000 ? at % 100 + 20 : 0x80) << at;
        }
    }
}
