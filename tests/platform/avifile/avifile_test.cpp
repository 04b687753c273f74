// AVIFile over our RIFF parser: streams and formats of ffmpeg-made files, frame-accurate decoding at the
// own and at smaller sizes, sample reads equal to ffmpeg's PCM, hand-made files (uncompressed DIBs,
// palettes, short indexes, empty chunks, OpenDML parts beyond 4 GB) and damaged files.
#include "avifile/avifile.h"
#include "support/avifixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using vmtest::AviBuilder;

// Opens a file with its first video and first sound stream for the length of a scope. After a
// failed open, hr holds the code and both streams stay null; a stream that the file does not have
// is null as well, so tests check the pointers before use. The streams are released before the
// file they came from.
struct Opened {
    PAVIFILE file = nullptr;
    PAVISTREAM video = nullptr, audio = nullptr;
    HRESULT hr = AVIERR_OK;
    explicit Opened(const std::string& posix) {
        hr = AVIFileOpenA(&file, vmtest::WinPath(posix).c_str(), OF_READ, nullptr);
        if (hr == AVIERR_OK) {
            AVIFileGetStream(file, &video, streamtypeVIDEO, 0);
            AVIFileGetStream(file, &audio, streamtypeAUDIO, 0);
        }
    }
    ~Opened() {
        AVIStreamRelease(video);
        AVIStreamRelease(audio);
        AVIFileRelease(file);
    }
};

// Describes the 24-bit picture a test asks AVIStreamGetFrameOpen for. The fields not set stay 0,
// which for biCompression means BI_RGB. A negative h asks for top-down rows.
BITMAPINFOHEADER Wanted(int w, int h) {
    BITMAPINFOHEADER bi{};
    bi.biSize = 40;
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    return bi;
}

// A 24-bit frame whose pixels encode (frame, x, y).
std::vector<uint8_t> RawFrame(int w, int h, int n) {
    // Rows of a DIB are padded to a multiple of 4 bytes: a width of 33 needs 99 bytes and gets a
    // stride of 100.
    int stride = ((w * 3 + 3) / 4) * 4;
    std::vector<uint8_t> f(size_t(stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The bytes are blue, green and red. Each value is cut to 8 bits, so frame numbers and
            // coordinates are distinct only below 256.
            uint8_t* p = &f[size_t(y) * stride + size_t(x) * 3];
            p[0] = uint8_t(n);
            p[1] = uint8_t(x);
            p[2] = uint8_t(y);
        }
    return f;
}

// Builds a file description with uncompressed video and, if samplesPerFrame is not 0, 8000 Hz
// 16-bit mono sound with one chunk for each frame. Samples count up across the chunks, so the
// value of a sample is its own position: with 320 per frame, sample 4 of chunk 2 holds 644.
AviBuilder RawBuilder(int w, int h, int frames, int samplesPerFrame = 0) {
    AviBuilder b;
    b.width = uint32_t(w);
    b.height = uint32_t(h);
    AviBuilder::Stream v;
    v.type = streamtypeVIDEO;
    v.handler = 0;
    v.format = AviBuilder::BitmapFormat(w, h, 24, BI_RGB);
    // The length is a header field apart from the chunk list, so a test can change it afterwards
    // to make the two disagree.
    v.length = uint32_t(frames);
    for (int n = 0; n < frames; ++n)
        v.chunks.push_back(RawFrame(w, h, n));
    b.streams.push_back(v);
    if (samplesPerFrame) {
        AviBuilder::Stream a;
        a.type = streamtypeAUDIO;
        a.format = AviBuilder::WaveFormat(8000, 16, 1);
        a.scale = 1;
        a.rate = 8000;
        // Two bytes for one 16-bit mono sample. A size other than 0 marks a stream whose chunks
        // hold many samples, so a read may begin inside a chunk.
        a.sampleSize = 2;
        for (int n = 0; n < frames; ++n) {
            std::vector<uint8_t> c;
            for (int i = 0; i < samplesPerFrame; ++i)
                AviBuilder::Put16(c, uint16_t(n * samplesPerFrame + i));
            a.chunks.push_back(c);
        }
        a.length = uint32_t(frames * samplesPerFrame);
        b.streams.push_back(a);
    }
    return b;
}

TEST(AviFile, MjpegFileStreamsFormatsAndEveryFrame) {
    Opened f(vmtest::MjpegAviFixture());
    ASSERT_EQ(f.hr, AVIERR_OK);
    ASSERT_NE(f.video, nullptr);
    ASSERT_NE(f.audio, nullptr);
    AVIFILEINFOA fi{};
    ASSERT_EQ(AVIFileInfoA(f.file, &fi, sizeof(fi)), AVIERR_OK);
    EXPECT_EQ(fi.dwWidth, 640u);
    EXPECT_EQ(fi.dwHeight, 480u);
    EXPECT_EQ(fi.dwStreams, 2u);
    AVISTREAMINFOA si{};
    ASSERT_EQ(AVIStreamInfoA(f.video, &si, sizeof(si)), AVIERR_OK);
    EXPECT_EQ(si.fccType, streamtypeVIDEO);
    // The frame rate is a fraction and the writer is free to choose its terms, so only the
    // quotient is checked.
    EXPECT_EQ(si.dwRate / si.dwScale, 25u);
    EXPECT_EQ(AVIStreamStart(f.video), 0);
    EXPECT_EQ(AVIStreamLength(f.video), 100);
    EXPECT_EQ(AVIStreamFindSample(f.video, 99, FIND_ANY | FIND_PREV), 99);
    // Frames run from 0 to 99; a search that starts past the end finds nothing, even with
    // FIND_PREV.
    EXPECT_EQ(AVIStreamFindSample(f.video, 100, FIND_ANY | FIND_PREV), -1);
    // 100 frames at 25 per second last 4 seconds, and 4 * 44100 is 176400.
    EXPECT_EQ(AVIStreamLength(f.audio), 176400);

    BITMAPINFOHEADER bi{};
    LONG size = sizeof(bi);
    ASSERT_EQ(AVIStreamReadFormat(f.video, 0, &bi, &size), AVIERR_OK);
    EXPECT_EQ(bi.biCompression, MAKEFOURCC('M', 'J', 'P', 'G'));
    WAVEFORMATEX wf{};
    size = sizeof(wf);
    // A stored format may be longer than WAVEFORMATEX. The call then reports a small buffer but
    // has still filled what fits, so the fields below are valid with either result.
    HRESULT hr = AVIStreamReadFormat(f.audio, 0, &wf, &size);
    EXPECT_TRUE(hr == AVIERR_OK || hr == AVIERR_BUFFERTOOSMALL);
    EXPECT_EQ(wf.nSamplesPerSec, 44100u);
    EXPECT_EQ(wf.nChannels, 2);

    BITMAPINFOHEADER want = Wanted(640, 480);
    PGETFRAME g = AVIStreamGetFrameOpen(f.video, &want);
    ASSERT_NE(g, nullptr);
    // The number is recovered from the decoded picture itself, so a neighbouring or stale frame is
    // noticed.
    for (int n = 0; n < 100; ++n) {
        auto* dib = static_cast<const BITMAPINFOHEADER*>(AVIStreamGetFrame(g, n));
        ASSERT_NE(dib, nullptr) << n;
        ASSERT_EQ(dib->biWidth, 640);
        ASSERT_EQ(dib->biHeight, 480);
        ASSERT_EQ(dib->biBitCount, 24);
        ASSERT_EQ(vmtest::FrameNumberOf(dib), n);
    }
    // Random order.
    for (int n : {57, 3, 99, 0, 42, 41, 43})
        EXPECT_EQ(vmtest::FrameNumberOf(AVIStreamGetFrame(g, n)), n);
    // A position past the last frame gives null and leaves the decoder usable for closing.
    EXPECT_EQ(AVIStreamGetFrame(g, 100), nullptr);
    EXPECT_EQ(AVIStreamGetFrameClose(g), AVIERR_OK);

    // Quarter size (decoded at reduced resolution) and an odd size (scaled).
    for (auto [w, h] : {std::pair{160, 120}, std::pair{200, 150}}) {
        BITMAPINFOHEADER small = Wanted(w, h);
        PGETFRAME gs = AVIStreamGetFrameOpen(f.video, &small);
        ASSERT_NE(gs, nullptr);
        for (int n : {0, 1, 2, 77, 12}) {
            auto* dib = static_cast<const BITMAPINFOHEADER*>(AVIStreamGetFrame(gs, n));
            ASSERT_NE(dib, nullptr);
            EXPECT_EQ(dib->biWidth, w);
            // biSizeImage counts padded rows: 160 * 3 is 480, times 120 rows is 57600; 200 * 3 is
            // 600, times 150 rows is 90000.
            EXPECT_EQ(dib->biSizeImage, uint32_t(((w * 3 + 3) / 4) * 4 * h));
            EXPECT_EQ(vmtest::FrameNumberOf(dib), n);
        }
        AVIStreamGetFrameClose(gs);
    }
}

TEST(AviFile, SoundReadsEqualTheFilesPcm) {
    std::string path = vmtest::MjpegAviFixture();
    std::vector<uint8_t> pcm = vmtest::PcmOf(path);
    // One sample is a pair of 16-bit values, left and right, and so takes 4 bytes.
    ASSERT_EQ(pcm.size(), 176400u * 4);
    Opened f(path);
    ASSERT_NE(f.audio, nullptr);
    LONG bytes = 0, samples = 0;
    // Size query, then reads that straddle chunks, at the end and past it.
    ASSERT_EQ(AVIStreamRead(f.audio, 1000, 5000, nullptr, 0, &bytes, &samples), AVIERR_OK);
    // With a null buffer the call only reports sizes: 5000 samples of 4 bytes are 20000 bytes.
    EXPECT_EQ(bytes, 20000);
    EXPECT_EQ(samples, 5000);
    // Room for exactly the largest read below, 40000 samples.
    std::vector<uint8_t> buf(40000 * 4);
    for (auto [start, count] : {std::pair{0, 1}, std::pair{1763, 40000}, std::pair{176000, 1000}}) {
        ASSERT_EQ(AVIStreamRead(f.audio, start, count, buf.data(), LONG(buf.size()), &bytes, &samples),
                  AVIERR_OK);
        // A read that runs over the end is cut short: from 176000 only 400 of the 1000 samples
        // remain.
        int expect = std::min(count, 176400 - start);
        ASSERT_EQ(samples, expect);
        ASSERT_EQ(bytes, expect * 4);
        EXPECT_EQ(std::memcmp(buf.data(), pcm.data() + size_t(start) * 4, size_t(bytes)), 0) << start;
    }
    // Starting exactly at the end is no error; the read succeeds with no samples.
    EXPECT_EQ(AVIStreamRead(f.audio, 176400, 10, buf.data(), LONG(buf.size()), &bytes, &samples), AVIERR_OK);
    EXPECT_EQ(samples, 0);
    // Three bytes cannot hold even one 4-byte sample, which is an error and not a short read.
    EXPECT_EQ(AVIStreamRead(f.audio, 0, 10, buf.data(), 3, &bytes, &samples), AVIERR_BUFFERTOOSMALL);
}

TEST(AviFile, DvFramesAtFullAndReducedSizes) {
    for (bool pal : {false, true}) {
        Opened f(vmtest::DvAviFixture(pal));
        ASSERT_EQ(f.hr, AVIERR_OK);
        AVISTREAMINFOA si{};
        AVIStreamInfoA(f.video, &si, sizeof(si));
        EXPECT_EQ(si.fccHandler, MAKEFOURCC('d', 'v', 's', 'd'));
        // PAL has 576 lines at 25 frames per second and NTSC 480 at about 30, so both fixtures
        // last about two seconds.
        int h = pal ? 576 : 480, frames = pal ? 50 : 60;
        EXPECT_EQ(AVIStreamLength(f.video), frames);
        for (int div : {1, 2, 4}) {
            // Divisors 2 and 4 ask for 360 and 180 columns, with the height divided alike, so the
            // picture keeps its shape.
            BITMAPINFOHEADER want = Wanted(720 / div, h / div);
            PGETFRAME g = AVIStreamGetFrameOpen(f.video, &want);
            ASSERT_NE(g, nullptr);
            for (int n : {0, 1, 2, frames - 1, 17})
                EXPECT_EQ(vmtest::FrameNumberOf(AVIStreamGetFrame(g, n)), n) << pal << " " << div;
            AVIStreamGetFrameClose(g);
        }
    }
}

TEST(AviFile, UncompressedFramesExactWithSoundAndShortIndex) {
    // The odd width gives each row one padding byte, so a wrong stride would shift the pixels from
    // the second row on.
    AviBuilder b = RawBuilder(33, 17, 12, 320);
    b.streams[0].length = 15; // the header claims three frames the index does not have
    std::string path = vmtest::ScratchDir() + "/raw.avi";
    b.WriteAvi1(path);
    Opened f(path);
    ASSERT_EQ(f.hr, AVIERR_OK);
    EXPECT_EQ(AVIStreamLength(f.video), 15);
    // Frame 14 lies within the claimed length but has no index entry. The search then gives -1 and
    // does not fall back to frame 11.
    EXPECT_EQ(AVIStreamFindSample(f.video, 14, FIND_ANY | FIND_PREV), -1);
    EXPECT_EQ(AVIStreamFindSample(f.video, 11, FIND_ANY | FIND_PREV), 11);
    // With a null format the frames come out as they are stored here, 24-bit and bottom-up, so
    // they can be compared byte for byte.
    PGETFRAME g = AVIStreamGetFrameOpen(f.video, nullptr);
    ASSERT_NE(g, nullptr);
    for (int n : {0, 5, 11}) {
        // A 24-bit DIB has no colour table, so the pixels start right after the 40-byte header.
        auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(g, n));
        ASSERT_NE(dib, nullptr);
        std::vector<uint8_t> expect = RawFrame(33, 17, n);
        EXPECT_EQ(std::memcmp(dib + 40, expect.data(), expect.size()), 0) << n;
    }
    // The header claims this frame but the file does not hold it, so there is no picture to
    // return.
    EXPECT_EQ(AVIStreamGetFrame(g, 12), nullptr);
    AVIStreamGetFrameClose(g);
    // Top-down output: the first memory row is the picture's top (the last stored row).
    BITMAPINFOHEADER td = Wanted(33, -17);
    g = AVIStreamGetFrameOpen(f.video, &td);
    auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(g, 3));
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib[40 + 2], 16); // red holds y of the stored (bottom-up) row
    AVIStreamGetFrameClose(g);

    LONG bytes = 0, samples = 0;
    std::vector<uint8_t> buf(2000);
    // Each chunk holds 320 samples, so samples 310 to 1009 begin near the end of chunk 0 and
    // finish in chunk 3.
    ASSERT_EQ(AVIStreamRead(f.audio, 310, 700, buf.data(), LONG(buf.size()), &bytes, &samples), AVIERR_OK);
    ASSERT_EQ(samples, 700);
    for (int i = 0; i < 700; ++i)
        ASSERT_EQ(buf[size_t(i) * 2] | (buf[size_t(i) * 2 + 1] << 8), 310 + i);
}

TEST(AviFile, PaletteFramesEmptyChunksAndFormatsWithExtraBytes) {
    AviBuilder b;
    b.width = 8;
    b.height = 2;
    AviBuilder::Stream v;
    v.type = streamtypeVIDEO;
    // Green runs against blue and red is constant, so swapped channels or a wrong palette entry
    // change the colours checked below.
    std::vector<uint8_t> palette(256 * 4);
    for (int i = 0; i < 256; ++i) {
        palette[size_t(i) * 4] = uint8_t(i);           // blue
        palette[size_t(i) * 4 + 1] = uint8_t(255 - i); // green
        palette[size_t(i) * 4 + 2] = 7;                // red
    }
    v.format = AviBuilder::BitmapFormat(8, 2, 8, BI_RGB, palette);
    // Eight pixels of one byte need no padding, so two rows make 16 bytes. Frame n is filled with
    // palette index n * 10.
    for (int n = 0; n < 3; ++n)
        v.chunks.push_back(std::vector<uint8_t>(16, uint8_t(n * 10)));
    v.chunks.push_back({}); // an empty chunk repeats frame 2
    v.length = 4;
    b.streams.push_back(v);
    AviBuilder::Stream a;
    a.type = streamtypeAUDIO;
    a.format = AviBuilder::WaveFormat(8000, 8, 1, 2);
    a.sampleSize = 1;
    a.rate = 8000;
    a.chunks = {std::vector<uint8_t>(100, 0x80)};
    a.length = 100;
    b.streams.push_back(a);
    std::string path = vmtest::ScratchDir() + "/pal.avi";
    b.WriteAvi1(path);

    Opened f(path);
    ASSERT_EQ(f.hr, AVIERR_OK);
    BITMAPINFOHEADER bi{};
    LONG size = sizeof(bi);
    // The stored format includes the palette and does not fit into 40 bytes. The call says so but
    // still delivers the header part.
    EXPECT_EQ(AVIStreamReadFormat(f.video, 0, &bi, &size), AVIERR_BUFFERTOOSMALL);
    EXPECT_EQ(bi.biSize, 40u);
    EXPECT_EQ(size, 40);
    // A null buffer asks for the full size: the header's 40 bytes plus 256 palette entries of 4
    // bytes.
    ASSERT_EQ(AVIStreamReadFormat(f.video, 0, nullptr, &size), AVIERR_OK);
    EXPECT_EQ(size, 40 + 1024);
    // The stored sound format is longer than this structure too, so the read below reports a small
    // buffer.
    WAVEFORMATEX wf{};
    size = sizeof(wf);
    EXPECT_EQ(AVIStreamReadFormat(f.audio, 0, &wf, &size), AVIERR_BUFFERTOOSMALL);

    // Frame 3 has an empty chunk, so a search backwards ends at frame 2 and a search forwards
    // finds nothing. With FIND_SIZE the result is no longer a position but the size of the chunk
    // found, the 16 bytes of frame 2.
    EXPECT_EQ(AVIStreamFindSample(f.video, 3, FIND_ANY | FIND_PREV), 2);
    EXPECT_EQ(AVIStreamFindSample(f.video, 3, FIND_ANY | FIND_NEXT), -1);
    EXPECT_EQ(AVIStreamFindSample(f.video, 3, FIND_ANY | FIND_PREV | FIND_SIZE), 16);
    PGETFRAME g = AVIStreamGetFrameOpen(f.video, nullptr);
    ASSERT_NE(g, nullptr);
    for (int n : {1, 3}) {
        auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(g, n));
        ASSERT_NE(dib, nullptr);
        // Frame 3 shows frame 2 again, so its index is 20, which the palette turns into blue 20,
        // green 235 and red 7.
        int index = n == 3 ? 20 : 10;
        EXPECT_EQ(dib[40], index);
        EXPECT_EQ(dib[41], 255 - index);
        EXPECT_EQ(dib[42], 7);
    }
    AVIStreamGetFrameClose(g);
}

TEST(AviFile, OpenDmlPartsBeyondFourGigabytes) {
    AviBuilder b = RawBuilder(16, 8, 9, 100);
    std::string path = vmtest::ScratchDir() + "/odml.avi";
    b.WriteOpenDml(path, 3, 0xC0000000ull); // two sparse 3 GB gaps: the last part starts past 6 GB
    // Makes sure the file really is that large: two gaps of 0xC0000000 bytes are 6 GB, more than a
    // 32-bit offset can reach, so an offset cut to 32 bits would miss the last part.
    ASSERT_GT(std::filesystem::file_size(path), 6ull << 30);
    Opened f(path);
    ASSERT_EQ(f.hr, AVIERR_OK);
    // The lengths cover all the parts together, 9 frames and 9 * 100 samples, and not just the
    // first part.
    EXPECT_EQ(AVIStreamLength(f.video), 9);
    EXPECT_EQ(AVIStreamLength(f.audio), 900);
    PGETFRAME g = AVIStreamGetFrameOpen(f.video, nullptr);
    ASSERT_NE(g, nullptr);
    for (int n = 0; n < 9; ++n) {
        auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(g, n));
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(dib[40], n);
    }
    AVIStreamGetFrameClose(g);
    // Exactly 900 samples of 2 bytes, so one read has to gather the sound from all the parts.
    std::vector<uint8_t> buf(1800);
    LONG bytes = 0, samples = 0;
    ASSERT_EQ(AVIStreamRead(f.audio, 0, 900, buf.data(), LONG(buf.size()), &bytes, &samples), AVIERR_OK);
    ASSERT_EQ(samples, 900);
    for (int i = 0; i < 900; ++i)
        ASSERT_EQ(buf[size_t(i) * 2] | (buf[size_t(i) * 2 + 1] << 8), i);
}

TEST(AviFile, OpenFailures) {
    PAVIFILE file = nullptr;
    EXPECT_EQ(AVIFileOpenA(&file, "C:\\no such file.avi", OF_READ, nullptr), AVIERR_FILEOPEN);
    std::string text = vmtest::ScratchDir() + "/text.avi";
    // A well-formed RIFF header whose form type is WAVE: the file can be opened and read, but it
    // is not an AVI. The length is passed because the text contains zero bytes.
    vmtest::WriteWholeFile(text, "RIFF\x04\0\0\0WAVE", 12);
    EXPECT_EQ(AVIFileOpenA(&file, vmtest::WinPath(text).c_str(), OF_READ, nullptr), AVIERR_BADFORMAT);
    EXPECT_EQ(file, nullptr);
    // A file without sound has no sound stream.
    AviBuilder b = RawBuilder(4, 4, 2);
    std::string path = vmtest::ScratchDir() + "/nosound.avi";
    b.WriteAvi1(path);
    Opened f(path);
    ASSERT_EQ(f.hr, AVIERR_OK);
    EXPECT_EQ(f.audio, nullptr);
    PAVISTREAM s = nullptr;
    EXPECT_EQ(AVIFileGetStream(f.file, &s, streamtypeAUDIO, 0), AVIERR_NODATA);
}

// Damaged copies of real and hand-made files: every call must stay inside the file and give AVIERR_*
// codes or short results, never crash (run under AddressSanitizer in CI).
TEST(AviFile, DamagedFilesNeverCrash) {
    // Three seeds and four kinds of damage are picked by the round number. As 3 and 4 share no
    // factor, every pairing comes up once in 12 rounds.
    std::vector<std::vector<uint8_t>> seeds;
    {
        AviBuilder b = RawBuilder(6, 4, 5, 50);
        std::string p = vmtest::ScratchDir() + "/seed1.avi";
        b.WriteAvi1(p);
        seeds.push_back(vmtest::ReadWholeFile(p));
        // The path can be used again because the bytes of the first file are already in memory.
        b.WriteOpenDml(p, 2, 0);
        seeds.push_back(vmtest::ReadWholeFile(p));
    }
    {
        std::vector<uint8_t> mj = vmtest::ReadWholeFile(vmtest::MjpegAviFixture());
        // The headers, the first frames and the index region matter; keep the file whole.
        seeds.push_back(std::move(mj));
    }
    av_log_set_level(AV_LOG_QUIET); // the decoders report every damaged frame
    // The fixed seed repeats the same damage in each run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(1234);
    std::string path = vmtest::ScratchDir() + "/damaged.avi";
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> d = seeds[size_t(round) % seeds.size()];
        // In a large file nearly all bytes are picture data, so damage is mostly kept to the first
        // 12000 bytes, where the headers are.
        const bool big = d.size() > 100000;
        switch (round % 4) {
        case 0: // truncation
            d.resize(std::uniform_int_distribution<size_t>(0, d.size())(rng));
            break;
        case 1: // a size or count field set to an absurd value
        case 2: {
            size_t limit = big ? std::min<size_t>(d.size(), 12000) : d.size();
            // Rounded down to a multiple of 4, so the value tends to replace one field and not
            // parts of two. With fewer than 4 bytes the position is 0 and the check before the
            // copy skips the write.
            size_t at =
                std::uniform_int_distribution<size_t>(0, limit >= 4 ? limit - 4 : 0)(rng) & ~size_t(3);
            static const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x10000, 3};
            uint32_t v = values[std::uniform_int_distribution<int>(0, 6)(rng)];
            if (at + 4 <= d.size())
                std::memcpy(&d[at], &v, 4);
            // Applies to every second round of case 2. The index of a plain AVI stands at the end
            // of the file, and a size above 40000 keeps the subtraction below from wrapping.
            if (big && round % 8 == 2 && d.size() > 40000) { // damage the trailing index too
                size_t tail = d.size() - 1 - std::uniform_int_distribution<size_t>(0, 20000)(rng);
                tail &= ~size_t(3);
                if (tail + 4 <= d.size())
                    std::memcpy(&d[tail], &v, 4);
            }
            break;
        }
        default: // random bytes
            for (int i = 0; i < 8; ++i) {
                size_t limit = big ? std::min<size_t>(d.size(), 12000) : d.size();
                // With no bytes, limit - 1 would wrap to a huge range, so an empty copy is left as
                // it is.
                if (limit)
                    d[std::uniform_int_distribution<size_t>(0, limit - 1)(rng)] = uint8_t(rng());
            }
        }
        vmtest::WriteWholeFile(path, d.data(), d.size());
        Opened f(path);
        if (f.hr != AVIERR_OK) {
            // A damaged file may be refused, but only with one of these codes.
            EXPECT_TRUE(f.hr == AVIERR_BADFORMAT || f.hr == AVIERR_FILEREAD || f.hr == AVIERR_MEMORY) << f.hr;
            continue;
        }
        ++opened;
        AVIFILEINFOA fi;
        AVIFileInfoA(f.file, &fi, sizeof(fi));
        for (PAVISTREAM s : {f.video, f.audio}) {
            if (!s)
                continue;
            LONG len = AVIStreamLength(s), start = AVIStreamStart(s);
            EXPECT_GE(len, 0);
            std::vector<uint8_t> fmt(64);
            LONG size = LONG(fmt.size());
            AVIStreamReadFormat(s, 0, fmt.data(), &size);
            std::vector<uint8_t> buf(1 << 16);
            LONG bytes, samples;
            // First, middle and last sample, and one past the end. For an empty stream the third
            // position lies before the start, which the calls must also withstand.
            for (LONG p : {start, start + len / 2, start + len - 1, start + len})
                AVIStreamRead(s, p, 100, buf.data(), LONG(buf.size()), &bytes, &samples);
            AVIStreamFindSample(s, start + len - 1, FIND_ANY | FIND_PREV);
        }
        if (f.video) {
            // The width is capped so that an absurd value in a damaged header cannot ask for a
            // huge picture: 0xFFFFFFFF becomes 65.
            BITMAPINFOHEADER want = Wanted(int(std::min<DWORD>(fi.dwWidth, 64)) + 1, 9);
            PGETFRAME g = AVIStreamGetFrameOpen(f.video, &want);
            // A damaged format may leave nothing to decode with, so null is an accepted result
            // here.
            if (g) {
                LONG len = AVIStreamLength(f.video);
                for (LONG p : {0, 1, len / 2, len - 1})
                    AVIStreamGetFrame(g, p);
                AVIStreamGetFrameClose(g);
            }
        }
    }
    // If almost all copies were refused at opening, the reads above would hardly run and the test
    // would show little.
    EXPECT_GT(opened, 50);
}

} // namespace

// Files with B-frames store pictures in decode order: frame n is still the picture shown n-th, read
// by jumps on a fresh decoder, in order, backwards and by jumps, at the own and at a reduced size.
// Key frames of open groups are shown after the B-frames that follow them in the file.
TEST(AviFile, BFramesComeInPresentationOrder) {
    // Two seconds at 25 frames per second make the 50 frames expected below. The encoder options
    // allow 2 or 3 B-frames in a row and at most 12 frames from one key frame to the next.
    const std::string pattern =
        "-f lavfi -i \"nullsrc=s=160x120:r=25:d=2," + vmtest::kFrameNumberPattern + "\" ";
    const std::pair<const char*, std::string> files[] = {
        {"avi_mpeg4_bf.avi", pattern + "-c:v mpeg4 -q:v 3 -bf 2 -g 12 -vtag XVID"},
        {"avi_h264_bf.avi", pattern + "-c:v libx264 -preset ultrafast -bf 2 -g 12 -x264-params b-adapt=0"},
        {"avi_h264_bf_open.avi",
         pattern + "-c:v libx264 -preset ultrafast -bf 3 -g 12 -x264-params b-adapt=0:open-gop=1"},
    };
    // A missing picture becomes -2, which equals no wanted number, so it shows up as a mismatch
    // and is not read through a null pointer.
    auto number = [](const void* dib) { return dib ? vmtest::FrameNumberOf(dib) : -2; };
    for (const auto& [name, args] : files) {
        SCOPED_TRACE(name);
        Opened f(vmtest::FfmpegFixture(name, args));
        ASSERT_EQ(f.hr, AVIERR_OK);
        ASSERT_EQ(AVIStreamLength(f.video), 50);
        for (int w : {160, 80}) {
            BITMAPINFOHEADER want = Wanted(w, w * 3 / 4);
            PGETFRAME g = AVIStreamGetFrameOpen(f.video, &want);
            ASSERT_NE(g, nullptr);
            // The first read lands in the middle of the file, so the decoder has to find a
            // starting point without having seen earlier frames.
            for (int n : {37, 13, 25})
                EXPECT_EQ(number(AVIStreamGetFrame(g, n)), n) << w;
            for (int n = 0; n < 50; ++n)
                ASSERT_EQ(number(AVIStreamGetFrame(g, n)), n) << w;
            // 13, 12 and 11 step backwards over the end of a 12-frame group, where decode order
            // and display order differ.
            for (int n : {49, 13, 12, 11, 1, 37, 0, 25})
                EXPECT_EQ(number(AVIStreamGetFrame(g, n)), n) << w;
            AVIStreamGetFrameClose(g);
        }
    }
}
