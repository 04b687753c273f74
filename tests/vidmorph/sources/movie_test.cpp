// Movie sources over CMovieReader: frame n of MJPEG and DV (NTSC, PAL) files shows frame n in the
// letterbox of its size mode, own-format sound is the file's PCM, converted sound is CSoundConverter's,
// and the sources' codes for indexes past the end, wrong counts and options.
#include "sources/CMovieSoundSource.h"
#include "sources/CMovieVideoSource.h"
#include "movie_support.h"
#include "support/avifixtures.h"

#include "VidmorphTypes.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

_CNV_InputFile Record(const std::string& posix) {
    return vmtest::InputRecord(posix);
}

// frames is the count GetLength must report. fps is the rate handed to SetFormat and matches the
// clip's own rate, so output index n stays source frame n. pal has a meaning only together with
// dv.
struct MovieCase {
    const char* name;
    bool dv, pal;
    int frames;
    double fps;
};

// For an MJPEG case c.pal is ignored, as there is only one such fixture.
std::string PathOf(const MovieCase& c) {
    return c.dv ? vmtest::DvAviFixture(c.pal) : vmtest::MjpegAviFixture();
}

const MovieCase kMovies[] = {
    {"mjpeg", false, false, 100, 25.0},
    {"dv ntsc", true, false, 60, 30000.0 / 1001},
    {"dv pal", true, true, 50, 25.0},
};

TEST(MovieSources, EveryFrameShowsItsNumberInTheLetterbox) {
    for (const MovieCase& c : kMovies) {
        SCOPED_TRACE(c.name);
        _CNV_InputFile rec = Record(PathOf(c));
        CMovieVideoSource src;
        ASSERT_GE(src.Open(&rec), 0);
        EXPECT_EQ(src.Reader()->IsLibraryFile(), c.dv);
        // 13 is binary 1101, so bit 1 is clear. The letterbox rows expected below for NTSC DV hold
        // only with that bit off.
        ASSERT_EQ(src.SetOptions(13), 0); // 640 x 480 option off
        VideoFrameFormat own{};
        ASSERT_EQ(src.GetFormat(&own), 0);
        // The source's own width is 640 for MJPEG and 720 for both DV kinds. It is read before
        // SetFormat asks for another size.
        EXPECT_EQ(own.width, 720 - (c.dv ? 0 : 80));
        VideoFrameFormat f{352, 288, c.fps, 0};
        ASSERT_EQ(src.SetFormat(&f), 0);
        uint32_t length = 0;
        ASSERT_EQ(src.GetLength(&length), 0);
        EXPECT_EQ(length, uint32_t(c.frames));
        // Rows of the picture: 640 x 480 fitted width-first (12..275); NTSC DV letterboxed (24..263);
        // PAL DV whole.
        const int top = c.dv ? (c.pal ? 0 : 24) : 12, bottom = c.dv ? (c.pal ? 287 : 263) : 275;
        // The rows follow from the sizes: 640 x 480 fitted to 352 columns gives 352 * 480 / 640 =
        // 264 rows, and (288 - 264) / 2 = 12 stay black on each side, hence 12 to 275. NTSC DV
        // keeps 240 rows with 24 black ones above and below.
        for (uint32_t n = 0; n < length; ++n) {
            // count goes in as the number of frames wanted and comes back as the number delivered,
            // so it is set anew for each read.
            uint32_t count = 1;
            BITMAPINFOHEADER* dib = nullptr;
            ASSERT_EQ(src.Read(n, &count, &dib), 0) << n;
            ASSERT_NE(dib, nullptr);
            ASSERT_EQ(dib->biWidth, 352);
            ASSERT_EQ(dib->biHeight, 288);
            // The number is read in the middle row of the picture, which is 143 for each of the
            // three letterboxes. Any frame repeated or skipped on the way makes n differ here.
            ASSERT_EQ(vmtest::FrameNumberOf(dib, (top + bottom) / 2), int(n));
            if (n % 2 == 1) { // column 0 is white: the picture reaches the rectangle's edges
                EXPECT_TRUE(vmtest::RowHasPicture(dib, top)) << n;
                EXPECT_TRUE(vmtest::RowHasPicture(dib, bottom)) << n;
            }
            // PAL DV fills all 288 rows. Without this guard the first range would end at row -1
            // and the second would begin at 288, outside the frame.
            if (top > 0) {
                EXPECT_TRUE(vmtest::RowsBlack(dib, 0, top - 1)) << n;
                EXPECT_TRUE(vmtest::RowsBlack(dib, bottom + 1, 287)) << n;
            }
        }
        uint32_t count = 1;
        BITMAPINFOHEADER* dib = nullptr;
        // length is the first index past the end. The code is positive, so a caller testing only
        // for negative values would miss it; the count of 0 tells that no frame came.
        EXPECT_EQ(src.Read(length, &count, &dib), 0x20001);
        EXPECT_EQ(count, 0u);
        // A video read takes one frame at a time. A count of 2 is refused with -1 and left as it
        // was, unlike a read past the end, which sets it to 0.
        count = 2;
        EXPECT_EQ(src.Read(0, &count, &dib), -1);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(src.Read(0, nullptr, &dib), -1);
        EXPECT_EQ(src.Close(), 0);
        // A second Close on a closed source must succeed too.
        EXPECT_EQ(src.Close(), 0);
    }
}

// One NTSC clip at two output sizes. At 176 x 144 the picture has 120 rows, half the 240 it gets
// at 352 x 288, so (144 - 120) / 2 = 12 rows stay black on each side.
TEST(MovieSources, NtscDvInModeTwoAndTheSizeOption) {
    _CNV_InputFile rec = Record(vmtest::DvAviFixture(false));
    // 176 x 144: rows 12 to 131 hold the picture.
    {
        CMovieVideoSource src;
        ASSERT_GE(src.Open(&rec), 0);
        VideoFrameFormat f{176, 144, 30000.0 / 1001, 0};
        ASSERT_EQ(src.SetFormat(&f), 0);
        uint32_t count = 1;
        BITMAPINFOHEADER* dib = nullptr;
        // An odd frame is used because column 0 is white only in odd frames, and the edge checks
        // with RowHasPicture need that. Frame 9 below is odd for the same reason.
        ASSERT_EQ(src.Read(7, &count, &dib), 0);
        EXPECT_EQ(dib->biWidth, 176);
        EXPECT_EQ(vmtest::FrameNumberOf(dib, 72), 7);
        EXPECT_TRUE(vmtest::RowsBlack(dib, 0, 11));
        EXPECT_TRUE(vmtest::RowHasPicture(dib, 12));
        EXPECT_TRUE(vmtest::RowHasPicture(dib, 131));
        EXPECT_TRUE(vmtest::RowsBlack(dib, 132, 143));
    }
    // The options word: 15 (bit 1 set) switches the 640 x 480 option on, 13 off.
    for (auto [options, top, bottom] : {std::tuple{15u, 12, 275}, std::tuple{13u, 24, 263}}) {
        // Each options word gets a fresh source, so nothing set in the first pass can carry over
        // into the second.
        CMovieVideoSource src;
        ASSERT_GE(src.Open(&rec), 0);
        // 15 is binary 1111 and 13 is 1101, so the two passes differ in bit 1 alone. With it on,
        // the DV picture takes the 264 rows of a 640 x 480 one instead of 240.
        ASSERT_EQ(src.SetOptions(options), 0);
        VideoFrameFormat f{352, 288, 30000.0 / 1001, 0};
        ASSERT_EQ(src.SetFormat(&f), 0);
        uint32_t count = 1;
        BITMAPINFOHEADER* dib = nullptr;
        ASSERT_EQ(src.Read(9, &count, &dib), 0);
        EXPECT_EQ(vmtest::FrameNumberOf(dib), 9);
        EXPECT_TRUE(vmtest::RowsBlack(dib, 0, top - 1)) << options;
        EXPECT_TRUE(vmtest::RowHasPicture(dib, top)) << options;
        EXPECT_TRUE(vmtest::RowHasPicture(dib, bottom)) << options;
        EXPECT_TRUE(vmtest::RowsBlack(dib, bottom + 1, 287)) << options;
    }
}

TEST(MovieSources, SoundOwnFormatIsThePcmAndConversionsMatchTheConverter) {
    for (const MovieCase& c : kMovies) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(c);
        const std::vector<uint8_t> pcm = vmtest::PcmOf(path);
        _CNV_InputFile rec = Record(path);
        CMovieSoundSource src;
        ASSERT_GE(src.Open(&rec), 0);
        WAVEFORMATEX own{};
        ASSERT_EQ(src.GetFormat(&own), 0);
        const uint32_t rate = c.dv ? 48000 : 44100;
        EXPECT_EQ(own.nSamplesPerSec, rate);
        EXPECT_EQ(own.nChannels, 2);
        // The own format is 16-bit stereo, so one sample frame takes 4 bytes.
        const uint32_t totalOwn = uint32_t(pcm.size() / 4);

        // The first entry equals the source's own format and must come through unchanged. The
        // other two change the rate together with the channel count or the sample width.
        const WAVEFORMATEX formats[] = {vmtest::Pcm(rate, 16, 2), vmtest::Pcm(8000, 16, 1),
                                        vmtest::Pcm(22050, 8, 2)};
        for (const WAVEFORMATEX& req : formats) {
            ASSERT_EQ(src.SetFormat(&req), 0);
            uint32_t length = 0;
            ASSERT_EQ(src.GetLength(&length), 0);
            // Lengths count sample frames at the requested rate, rounded down. The product needs
            // 64 bits: four seconds at 44100 Hz give 44100 * 176400 = 7779240000, which no longer
            // fits in 32.
            EXPECT_EQ(length, uint32_t(uint64_t(req.nSamplesPerSec) * totalOwn / rate));
            const int frameBytes = req.wBitsPerSample / 8 * req.nChannels;
            // A tenth of a second: 800 sample frames at 8000 Hz, 2205 at 22050. The first three
            // reads follow on from each other; the fourth jumps ahead to a position that is not a
            // multiple of the block.
            const uint32_t block = req.nSamplesPerSec / 10;
            // Consecutive blocks from the start, and one in the middle.
            for (uint32_t start : {0u, block, 2 * block, 7 * block + 13}) {
                std::vector<uint8_t> out(size_t(block) * frameBytes);
                uint32_t count = block;
                ASSERT_EQ(src.Read(start, &count, out.data()), 0) << start;
                ASSERT_EQ(count, block);
                if (req.nSamplesPerSec == rate && req.wBitsPerSample == 16 && req.nChannels == 2) {
                    EXPECT_EQ(std::memcmp(out.data(), pcm.data() + size_t(start) * 4, out.size()), 0)
                        << start;
                } else {
                    // Rate conversion depends on where the read starts, so the expected bytes are
                    // computed for the same start and count instead of being cut from one long
                    // conversion.
                    std::vector<uint8_t> expect = vmtest::ExpectedConversion(pcm, own, req, start, count);
                    EXPECT_EQ(std::memcmp(out.data(), expect.data(), expect.size()), 0)
                        << req.nSamplesPerSec << " at " << start;
                }
            }
            uint32_t count = 10;
            std::vector<uint8_t> out(10 * 4);
            // Sound has its own code for a read at the end, 0x40001, where video gives 0x20001.
            // Both set the count to 0.
            EXPECT_EQ(src.Read(length, &count, out.data()), 0x40001);
            EXPECT_EQ(count, 0u);
        }
        EXPECT_EQ(src.SetOptions(15), 0);
        EXPECT_EQ(src.Read(0, nullptr, nullptr), -1);
    }
}

TEST(MovieSources, TypeOneDvFramesAndSound) {
    _CNV_InputFile rec = Record(vmtest::DvType1AviFixture());
    CMovieVideoSource v;
    ASSERT_GE(v.Open(&rec), 0);
    EXPECT_TRUE(v.Reader()->IsLibraryFile());
    VideoFrameFormat f{352, 288, 30000.0 / 1001, 0};
    ASSERT_EQ(v.SetFormat(&f), 0);
    uint32_t length = 0;
    ASSERT_EQ(v.GetLength(&length), 0);
    // The length may be one short of the 60 frames of the other NTSC clip, so the checks below use
    // the reported length and not a fixed number.
    EXPECT_GE(length, 59u);
    for (uint32_t n : {0u, 13u, length - 1}) {
        uint32_t count = 1;
        BITMAPINFOHEADER* dib = nullptr;
        ASSERT_EQ(v.Read(n, &count, &dib), 0);
        EXPECT_EQ(vmtest::FrameNumberOf(dib), int(n));
    }
    CMovieSoundSource s;
    ASSERT_GE(s.Open(&rec), 0);
    WAVEFORMATEX req = vmtest::Pcm(8000, 16, 1);
    ASSERT_EQ(s.SetFormat(&req), 0);
    // The video length is saved first, because the next call overwrites length with the number of
    // sound sample frames.
    const uint32_t frames = length;
    ASSERT_EQ(s.GetLength(&length), 0);
    // Sound and picture must last equally long: 60 frames are 60 * 1001 / 30000 = 2.002 s, or
    // 16016 sample frames at 8000 Hz, give or take 2.
    EXPECT_NEAR(double(length), frames * 1001.0 / 30000 * 8000, 2.0);
    std::vector<uint8_t> out(800 * 2);
    uint32_t count = 800;
    ASSERT_EQ(s.Read(4000, &count, out.data()), 0);
    EXPECT_EQ(count, 800u);
    int peak = 0;
    // Two little-endian bytes make one sample. The cast to int16_t restores the sign before the
    // absolute value is taken.
    for (size_t i = 0; i < out.size(); i += 2)
        peak = std::max(peak, std::abs(int(int16_t(out[i] | (out[i + 1] << 8)))));
    EXPECT_GT(peak, 8000); // the tone is there
}

TEST(MovieSources, UnreadableFilesAndEmptySources) {
    _CNV_InputFile missing = Record("/no/such/movie.avi");
    CMovieVideoSource v;
    CMovieSoundSource s;
    EXPECT_LT(v.Open(&missing), 0);
    EXPECT_LT(s.Open(&missing), 0);
    EXPECT_EQ(v.GetLength(nullptr), -1);
    EXPECT_EQ(s.GetLength(nullptr), -1);
    // Close reports success even though Open failed, so callers can clean up without checking
    // first.
    EXPECT_EQ(v.Close(), 0);
    EXPECT_EQ(s.Close(), 0);
    uint32_t count = 1;
    BITMAPINFOHEADER* dib = nullptr;
    // A source without a file answers like one read past its end: index 0 already lies beyond zero
    // frames.
    EXPECT_EQ(v.Read(0, &count, &dib), 0x20001);
}

} // namespace

// A frame that cannot be decoded (zeroed, or an index entry too short to hold it) shows the last good
// frame, black before the first; the source always delivers. Only a clip none of whose frames decodes
// fails, with a code.
TEST(MovieSources, UndecodableFramesRepeatTheLastGoodOne) {
    // bad lists the frames that cannot be decoded. Each list begins with frame 0, so the black
    // picture before the first good frame is covered too.
    struct Case {
        std::string path;
        int frames;
        std::vector<int> bad;
    } cases[] = {
        {vmtest::DamagedMjpegAvi("zeroed.avi", 25, {0, 1, 7, 24}), 25, {0, 1, 7, 24}},
        {vmtest::ShortChunkRawAvi("short.avi", 12, {0, 5, 6}), 12, {0, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        _CNV_InputFile rec = Record(c.path);
        CMovieVideoSource src;
        ASSERT_GE(src.Open(&rec), 0);
        VideoFrameFormat f{352, 288, 25.0, 0};
        ASSERT_EQ(src.SetFormat(&f), 0);
        // shown is the frame number expected on screen. In the first clip frames 0 and 1 are
        // black, 2 shows 2, 7 repeats 6 and 24 repeats 23; in the second, 5 and 6 both repeat 4.
        int shown = -1; // black before the first good frame
        for (int n = 0; n < c.frames; ++n) {
            uint32_t count = 1;
            BITMAPINFOHEADER* dib = nullptr;
            // A bad frame is still a full success for the caller: code 0, a count of 1 and a
            // picture of the requested size.
            ASSERT_EQ(src.Read(uint32_t(n), &count, &dib), 0) << n;
            ASSERT_EQ(count, 1u);
            ASSERT_NE(dib, nullptr);
            ASSERT_EQ(dib->biWidth, 352);
            if (std::find(c.bad.begin(), c.bad.end(), n) == c.bad.end())
                shown = n;
            // The number is looked for between the left and right edges of the reader's target
            // rectangle, so the check also holds for a picture that does not fill the whole width.
            if (shown < 0)
                EXPECT_TRUE(vmtest::RowsBlack(dib, 0, 287)) << n;
            else
                EXPECT_EQ(vmtest::FrameNumberOf(dib, 144, src.Reader()->DestRect().left,
                                                src.Reader()->DestRect().right),
                          shown)
                    << n;
        }
    }
    // Nothing decodes: a failure code, not a frame and not a gap.
    _CNV_InputFile rec = Record(
        vmtest::DamagedMjpegAvi("all_zeroed.avi", 25, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                       13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
    CMovieVideoSource src;
    ASSERT_GE(src.Open(&rec), 0);
    VideoFrameFormat f{352, 288, 25.0, 0};
    ASSERT_EQ(src.SetFormat(&f), 0);
    uint32_t count = 1;
    BITMAPINFOHEADER* dib = nullptr;
    // Index 3 lies inside the clip, so the failure comes from decoding. Its negative code keeps it
    // apart from the positive 0x20001 for reads past the end.
    const int32_t r = src.Read(3, &count, &dib);
    EXPECT_LT(r, 0);
    EXPECT_EQ(count, 0u);
}
