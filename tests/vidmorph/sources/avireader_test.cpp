// CAviReader: frames by own and requested formats, raw sound equal to the file's PCM, converted sound
// equal to CSoundConverter's output, counts by bisection, the format checks of Open and its codes.
#include "sources/CAviReader.h"
#include "movie_support.h"
#include "support/avifixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using vmtest::AviBuilder;

TEST(AviReader, MjpegFramesInOwnAndRequestedFormats) {
    CAviReader r;
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(vmtest::MjpegAviFixture()).c_str()), 0);
    // The fixture runs 4 s: 100 frames at 25 fps, and 4 * 44100 = 176400 sound samples, counted
    // once for both channels together. The two lengths of 4000 ms follow from these counts.
    EXPECT_EQ(r.GetFrameCount(), 100);
    EXPECT_EQ(r.GetSampleCount(), 176400);
    EXPECT_EQ(r.GetVideoLengthMs(), 4000);
    EXPECT_EQ(r.GetSoundLengthMs(), 4000);
    int32_t w = 0, h = 0, fps = 0, first = -1;
    EXPECT_EQ(r.GetVideoFormat(&w, &h, &fps, &first), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(fps, 25);
    EXPECT_EQ(first, 0);
    // Times map through the rate: 1000 ms * 25 / 1000 is frame 25. 4040 ms would be frame 101,
    // which lies outside the 100 frames, so the answer is -1 and not the nearest valid frame;
    // FrameToMs refuses the same frame from the other side.
    EXPECT_EQ(r.MsToFrame(1000), 25);
    EXPECT_EQ(r.MsToFrame(4040), -1);
    EXPECT_EQ(r.FrameToMs(101), -1);
    EXPECT_EQ(r.MsToSample(10), 441);

    BITMAPINFOHEADER* dib = nullptr;
    // The order covers neighbouring frames first, then jumps to the middle and to the last frame.
    // The number is read back out of the picture, so a read that lands on a neighbouring frame
    // shows up.
    for (uint32_t n : {0u, 1u, 2u, 50u, 99u}) {
        ASSERT_EQ(r.GetFrame(n, &dib), 0);
        EXPECT_EQ(dib->biWidth, 640);
        EXPECT_EQ(vmtest::FrameNumberOf(dib), int(n));
    }
    EXPECT_EQ(r.GetFrame(100, &dib), -7);
    // dib still held the pointer to frame 99, so this checks that a failed call clears the
    // caller's pointer and leaves no stale frame in it.
    EXPECT_EQ(dib, nullptr);

    // The own rate with first frame k gives file frame n + k; half the rate gives every other frame.
    struct Case {
        double fps;
        int32_t first;
        int32_t count;
        uint32_t n;
        int expect;
    } cases[] = {{25.0, 7, 93, 10, 17}, {12.5, 0, 50, 10, 20}, {12.5, 4, 48, 3, 10}, {50.0, 0, 200, 9, 4}};
    // The file frame is first + n * 25 / fps, rounded down, and the count is (100 - first) * fps /
    // 25. From frame 4 at 12.5 fps there are 96 / 2 = 48 frames, and number 3 is 4 + 6 = 10. At 50
    // fps frames are doubled: number 9 is 4.5, which gives 4.
    for (const Case& c : cases) {
        ASSERT_EQ(r.SetVideoFormat(VideoFrameFormat{352, 288, c.fps, c.first}), 0);
        EXPECT_EQ(r.GetFrameCount(), c.count) << c.fps;
        ASSERT_EQ(r.GetFrame(c.n, &dib), 0);
        EXPECT_EQ(vmtest::FrameNumberOf(dib), c.expect) << c.fps << " " << c.first;
    }
    // The last case left a count of 200; a reset must bring back the file's own 100.
    EXPECT_EQ(r.ResetVideoFormat(), 0);
    EXPECT_EQ(r.GetFrameCount(), 100);
}

TEST(AviReader, SoundRawAndConverted) {
    const std::string path = vmtest::MjpegAviFixture();
    const std::vector<uint8_t> pcm = vmtest::PcmOf(path);
    CAviReader r;
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(path).c_str()), 0);
    WAVEFORMATEX own{};
    ASSERT_EQ(r.GetSoundFormatRecord(&own), 0);
    EXPECT_EQ(own.nSamplesPerSec, 44100u);
    EXPECT_EQ(own.nChannels, 2);

    // Own format: one raw read, bit-identical to the file's PCM.
    std::vector<uint8_t> buf(50000 * 4);
    LONG bytes = 0, samples = 0;
    // Positions and counts are in sample frames of 4 bytes here (two channels of 16 bits). The
    // read therefore starts at byte 12345 * 4 of the PCM and covers 50000 * 4 = 200000 bytes.
    ASSERT_EQ(r.ReadSamples(12345, 50000, buf.data(), int32_t(buf.size()), &bytes, &samples), 0);
    ASSERT_EQ(samples, 50000);
    EXPECT_EQ(std::memcmp(buf.data(), pcm.data() + 12345 * 4, 200000), 0);

    // Requested formats: consecutive blocks from the start (24 frames of silence in front) to past the
    // end (silence behind the data) equal the converter's output on the whole signal.
    const WAVEFORMATEX formats[] = {vmtest::Pcm(8000, 16, 1), vmtest::Pcm(48000, 8, 2),
                                    vmtest::Pcm(44100, 16, 2)};
    for (const WAVEFORMATEX& req : formats) {
        ASSERT_EQ(r.SetSoundFormat(req), 0);
        const int32_t total = r.GetSampleCount();
        // The count scales with the rate: 32000 at 8000 Hz and 192000 at 48000 Hz. The product
        // needs 64 bits, as 48000 * 176400 is about 8.5 billion.
        EXPECT_EQ(total, int32_t(uint64_t(req.nSamplesPerSec) * 176400 / 44100));
        const int frameBytes = req.wBitsPerSample / 8 * req.nChannels;
        const int32_t block = int32_t(req.nSamplesPerSec / 10);
        // Three blocks of a tenth of a second follow one another, so a seam between reads would
        // show. The last start is half a block before the end: at 8000 Hz that is 31600, with only
        // 400 of the 800 requested samples left.
        for (int32_t start : {0, block, 2 * block, total - block / 2}) {
            std::vector<uint8_t> out(size_t(block) * frameBytes);
            ASSERT_EQ(r.ReadSamples(start, block, out.data(), int32_t(out.size()), &bytes, &samples), 0);
            const int32_t expectCount = std::min(block, total - start);
            // The count may fall one short of what is left, or run on into the silence behind the
            // data, but may not exceed the request. The expected bytes below are made for the
            // count actually returned, so the comparison covers exactly what the reader delivered.
            ASSERT_GE(samples, expectCount - 1) << start;
            ASSERT_LE(samples, block);
            EXPECT_EQ(bytes, samples * frameBytes);
            std::vector<uint8_t> expect = vmtest::ExpectedConversion(pcm, own, req, start, uint32_t(samples));
            EXPECT_EQ(std::memcmp(out.data(), expect.data(), expect.size()), 0)
                << req.nSamplesPerSec << " at " << start;
        }
    }
    // The own format as a requested one goes through the identity converter: the PCM itself.
    ASSERT_EQ(r.SetSoundFormat(own), 0);
    ASSERT_EQ(r.ReadSamples(0, 1000, buf.data(), int32_t(buf.size()), &bytes, &samples), 0);
    ASSERT_EQ(samples, 1000);
    EXPECT_EQ(std::memcmp(buf.data(), pcm.data(), 4000), 0);
    // The caller's buffer size bounds the converted read.
    ASSERT_EQ(r.ReadSamples(0, 1000, buf.data(), 400, &bytes, &samples), 0);
    // 400 bytes hold 100 frames of 4 bytes, although 1000 were asked for.
    EXPECT_EQ(samples, 100);
}

// Builds a small uncompressed movie whose frames and sound chunks are filled with their own
// number, so one byte tells which frame was read. length goes only into the video stream's header
// and may differ from frames, the number of chunks really written. Callers rely on the order of
// the streams: video is 0, sound is 1.
AviBuilder Small(int frames, int length, std::vector<uint8_t> videoExtra, uint16_t soundExtra) {
    AviBuilder b;
    b.width = 16;
    b.height = 8;
    AviBuilder::Stream v;
    v.type = streamtypeVIDEO;
    v.format = AviBuilder::BitmapFormat(16, 8, 24, BI_RGB, videoExtra);
    v.length = uint32_t(length);
    for (int n = 0; n < frames; ++n)
        v.chunks.push_back(std::vector<uint8_t>(16 * 8 * 3, uint8_t(n)));
    b.streams.push_back(v);
    AviBuilder::Stream a;
    a.type = streamtypeAUDIO;
    a.format = AviBuilder::WaveFormat(8000, 16, 1, soundExtra);
    a.rate = 8000;
    a.sampleSize = 2;
    // A chunk of 640 bytes is 320 samples of 2 bytes, which at 8000 Hz is 40 ms, the time of one
    // picture at 25 fps.
    for (int n = 0; n < frames; ++n)
        a.chunks.push_back(std::vector<uint8_t>(640, uint8_t(n)));
    a.length = uint32_t(frames * 320);
    b.streams.push_back(a);
    return b;
}

TEST(AviReader, CountsByBisectionAndFormatChecks) {
    struct Case {
        const char* name;
        int frames, length;
        size_t videoExtra;
        uint16_t soundExtra;
        int32_t open;
        int32_t count;
    } cases[] = {
        {"plain", 12, 12, 0, 0, 0, 12},
        {"header longer than the index", 12, 40, 0, 0, 0, 12},
        {"video format with a palette", 12, 12, 64, 0, 0, 12},
        {"sound format with extra bytes", 12, 12, 0, 2, -4, -1},
    };
    for (const Case& c : cases) {
        std::string path = vmtest::ScratchDir() + "/small.avi";
        Small(c.frames, c.length, std::vector<uint8_t>(c.videoExtra, 1), c.soundExtra).WriteAvi1(path);
        CAviReader r;
        EXPECT_EQ(r.OpenPath(vmtest::WinPath(path).c_str()), c.open) << c.name;
        // A refused file must not leave a count behind: after open code -4 the reader answers -1,
        // as a closed one does. In the case with the longer header the answer is the 12 stored
        // frames, not the 40 claimed.
        EXPECT_EQ(r.GetFrameCount(), c.count) << c.name;
        if (c.open == 0) {
            BITMAPINFOHEADER* dib = nullptr;
            ASSERT_EQ(r.GetFrame(uint32_t(c.frames - 1), &dib), 0);
            // The bitmap header is 40 bytes long, so byte 40 is the first pixel byte and must be
            // 11 for the last of 12 frames. In the palette case the extra bytes are all 1, so
            // copying them between header and pixels would fail here.
            EXPECT_EQ(reinterpret_cast<uint8_t*>(dib)[40], c.frames - 1);
            // With the longer header, frame 12 is still below the claimed 40, yet it must be
            // refused because nothing is stored for it.
            EXPECT_EQ(r.GetFrame(uint32_t(c.frames), &dib), -7);
        }
    }
}

TEST(AviReader, OpenCodesAndClosedReader) {
    CAviReader r;
    BITMAPINFOHEADER* dib = nullptr;
    EXPECT_EQ(r.GetFrame(0, &dib), -5);
    EXPECT_EQ(r.GetFrameCount(), -1);
    EXPECT_EQ(r.GetSampleCount(), -1);
    EXPECT_EQ(r.GetVideoInfo(nullptr, nullptr, nullptr, nullptr), -4);
    // The code has its top bit set, so it must be cast to compare equal to the negative int32_t
    // that is returned.
    EXPECT_EQ(r.ReadSamples(0, 1, nullptr, 0, nullptr, nullptr), int32_t(0x8004406D));
    EXPECT_EQ(r.OpenPath("C:\\missing.avi"), -1);
    // A directory gives the same code as a missing file. The text file below can be read but is no
    // AVI, which has a code of its own.
    EXPECT_EQ(r.OpenPath(vmtest::WinPath(vmtest::ScratchDir()).c_str()), -1);
    std::string text = vmtest::ScratchDir() + "/text.avi";
    vmtest::WriteWholeFile(text, "not a movie at all", 18);
    EXPECT_EQ(r.OpenPath(vmtest::WinPath(text).c_str()), -257);
    // No sound: the file opens; sound calls fail.
    AviBuilder b = Small(3, 3, {}, 0);
    b.streams.pop_back();
    std::string path = vmtest::ScratchDir() + "/silent.avi";
    b.WriteAvi1(path);
    // The same reader object is used after three failed opens, so a failure must leave it fit for
    // the next file.
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(path).c_str()), 0);
    EXPECT_EQ(r.GetSampleCount(), -1);
    EXPECT_EQ(r.GetSoundFormat(nullptr, nullptr, nullptr, nullptr), -4);
    EXPECT_EQ(r.ReadSamples(0, 1, nullptr, 0, nullptr, nullptr), int32_t(0x8004406D));
    uint32_t scale = 0, rate = 0;
    // Null is accepted for the values a caller does not want; the other two are still filled in.
    EXPECT_EQ(r.GetVideoInfo(nullptr, nullptr, &scale, &rate), 0);
    EXPECT_EQ(rate / scale, 25u);
    EXPECT_EQ(r.GetVideoFormatRecord(nullptr), -1);
    EXPECT_EQ(r.Close(), 0);
    // After Close the reader answers with the same code as one that was not yet opened.
    EXPECT_EQ(r.GetFrame(0, &dib), -5);
}

// Damaged files (truncated, absurd sizes and counts) give the reader's codes and never crash; run under
// AddressSanitizer in CI.
TEST(AviReader, DamagedFilesGiveReaderCodes) {
    // Decoding damaged frames would flood the test output with messages. The level holds for the
    // whole process, so it also applies to tests run later in it.
    av_log_set_level(AV_LOG_QUIET);
    std::vector<std::vector<uint8_t>> seeds;
    std::string seedPath = vmtest::ScratchDir() + "/seed.avi";
    Small(6, 6, {}, 0).WriteAvi1(seedPath);
    seeds.push_back(vmtest::ReadWholeFile(seedPath));
    std::vector<uint8_t> mjpeg = vmtest::ReadWholeFile(vmtest::MjpegAviFixture());
    mjpeg.resize(120000); // headers and the first frames; the index is gone
    seeds.push_back(mjpeg);
    const std::set<int32_t> openCodes = {0, -1, -4, -257, -258, -259, -260, int32_t(0xFF000001)};
    // The fixed seed repeats the same damage on each run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(99);
    std::string path = vmtest::ScratchDir() + "/damaged.avi";
    int opened = 0;
    for (int round = 0; round < 150; ++round) {
        // Seeds alternate by round % 2 and the kind of damage goes by round % 3, so both seeds
        // meet both kinds: 25 truncations and 50 overwrites each.
        std::vector<uint8_t> d = seeds[size_t(round) % seeds.size()];
        if (round % 3 == 0) {
            d.resize(std::uniform_int_distribution<size_t>(0, d.size())(rng));
        } else {
            // Limits of signed and unsigned 32-bit fields, plus small counts that are plausible
            // but wrong.
            static const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 7};
            for (int i = 0; i < 3; ++i) {
                // The range stays within the first 4000 bytes, where the headers are, and ends 4
                // bytes early so that the write fits. The offset need not be aligned, so a value
                // may straddle two fields; memcpy allows that.
                size_t at =
                    std::uniform_int_distribution<size_t>(0, std::min<size_t>(d.size(), 4000) - 4)(rng);
                uint32_t v = values[std::uniform_int_distribution<int>(0, 5)(rng)];
                std::memcpy(&d[at], &v, 4);
            }
        }
        vmtest::WriteWholeFile(path, d.data(), d.size());
        CAviReader r;
        int32_t code = r.OpenPath(vmtest::WinPath(path).c_str());
        ASSERT_TRUE(openCodes.count(code)) << code;
        if (code != 0)
            continue;
        ++opened;
        const int32_t frames = r.GetFrameCount();
        // The last value is one past the end. With a count of 0, frames - 1 is -1 and reaches
        // GetFrame as 0xFFFFFFFF, which must give a code like any other bad index.
        for (int32_t n : {0, frames / 2, frames - 1, frames}) {
            BITMAPINFOHEADER* dib = nullptr;
            int32_t g = r.GetFrame(uint32_t(n), &dib);
            EXPECT_TRUE(g == 0 || g == -7) << g;
        }
        std::vector<uint8_t> buf(8000);
        LONG bytes = 0, samples = 0;
        // The results of the sound calls are not checked, as the damage may have removed the
        // sound; the calls only have to return. The first read uses the file's own format, the
        // second goes through the converter.
        r.ReadSamples(0, 100, buf.data(), int32_t(buf.size()), &bytes, &samples);
        r.SetSoundFormat(vmtest::Pcm(8000, 16, 1));
        r.ReadSamples(10, 1000, buf.data(), int32_t(buf.size()), &bytes, &samples);
    }
    // Without this the test would also pass if Open refused every file and the reads were not
    // reached.
    EXPECT_GT(opened, 10);
}

} // namespace

namespace {

// A-law and mu-law sound is read as 16-bit PCM equal to what ffmpeg decodes; any other tag without
// extra bytes makes a file without sound (never played as PCM).
TEST(AviReader, CompandedSoundIsExpandedOtherTagsAreNoSound) {
    for (const char* codec : {"pcm_alaw", "pcm_mulaw"}) {
        SCOPED_TRACE(codec);
        const std::string path =
            vmtest::FfmpegFixture(std::string("avi_") + codec + ".avi",
                                  std::string("-f lavfi -i testsrc=s=64x48:r=25:d=1 -f lavfi -i "
                                              "\"sine=f=440:r=8000:d=1\" -c:v mjpeg -c:a ") +
                                      codec);
        const std::vector<uint8_t> pcm = vmtest::PcmOf(path);
        ASSERT_EQ(pcm.size(), 16000u);
        CAviReader r;
        ASSERT_EQ(r.OpenPath(vmtest::WinPath(path).c_str()), 0);
        ASSERT_TRUE(r.HasSoundStream());
        uint16_t channels = 0, bits = 0;
        uint32_t rate = 0, avg = 0;
        ASSERT_EQ(r.GetSoundFormat(&channels, &rate, &avg, &bits), 0);
        // The file stores one byte per sample, but the reader reports the expanded format: 16 bits
        // and 8000 * 2 = 16000 bytes per second. Callers can size their buffers from these values.
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(avg, 16000u);
        EXPECT_EQ(r.GetSampleCount(), 8000);
        std::vector<uint8_t> buf(16000);
        LONG bytes = 0, samples = 0;
        ASSERT_EQ(r.ReadSamples(0, 8000, buf.data(), int32_t(buf.size()), &bytes, &samples), 0);
        ASSERT_EQ(samples, 8000);
        ASSERT_EQ(bytes, 16000);
        EXPECT_EQ(buf, pcm);
        // Converted reads start from the expanded PCM too.
        ASSERT_EQ(r.SetSoundFormat(vmtest::Pcm(16000, 16, 2)), 0);
        ASSERT_EQ(r.ReadSamples(0, 1000, buf.data(), int32_t(buf.size()), &bytes, &samples), 0);
        EXPECT_EQ(samples, 1000);
        const std::vector<uint8_t> expect = vmtest::ExpectedConversion(pcm, vmtest::Pcm(8000, 16, 1, false),
                                                                       vmtest::Pcm(16000, 16, 2), 0, 1000);
        EXPECT_EQ(std::memcmp(buf.data(), expect.data(), expect.size()), 0);
    }
    AviBuilder b = Small(12, 12, {}, 0);
    // This is the low byte of the format tag, the first field of the record. The rest still
    // describes 8000 Hz, 16 bits, mono, so the tag alone must make the reader drop the sound.
    b.streams[1].format[0] = 0x50; // MPEG audio, no extra bytes
    const std::string path = vmtest::ScratchDir() + "/mpeg_sound.avi";
    b.WriteAvi1(path);
    CAviReader r;
    // Unlike a format with extra bytes, which fails the open with -4, this one costs only the
    // sound; the 12 pictures remain readable.
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(path).c_str()), 0);
    EXPECT_FALSE(r.HasSoundStream());
    EXPECT_EQ(r.GetSampleCount(), -1);
    EXPECT_EQ(r.GetFrameCount(), 12);
}

// A picture rate the file cannot mean (one frame in 12 days) is replaced by the main header's frame
// time: the length is that of the frames the file holds.
TEST(AviReader, AbsurdPictureRateFallsBackToTheMainHeader) {
    AviBuilder b = Small(25, 25, {}, 0);
    b.streams[0].scale = 1048576;
    b.streams[0].rate = 1;
    const std::string path = vmtest::ScratchDir() + "/inflated.avi";
    b.WriteAvi1(path);
    CAviReader r;
    ASSERT_EQ(r.OpenPath(vmtest::WinPath(path).c_str()), 0);
    EXPECT_EQ(r.GetFrameCount(), 25);
    // 25 frames at the main header's 40 ms make 1000 ms; at the stream's own rate they would last
    // about 300 days.
    EXPECT_EQ(r.GetVideoLengthMs(), 1000);
}

} // namespace
