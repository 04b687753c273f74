// MPEG-2 program streams converted through the engine (NTSC with MP2, PAL with AC-3, a camera ".mod"
// clip, a clock that starts at 10 s) into WMV and SD-Video; the frame fitting, decode size, channel
// modes, sound past the end and broken-link starts of the converter itself; damaged inputs.
#include "Vidmorph.h"

#include "platform/medialibs/mpegfixtures.h"
#include "sources/CMpeg2Converter.h"
#include "support/conversion.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Output = vmtest::OutputRecord;
using vmtest::ProbeNumber;

// Times are in units of 100 ns, and an end of 0 leaves the clip's end to the probe. mode picks the
// sound channels; 16 keeps left and right as they are.
_CNV_InputFile Input(const std::string& posix, int64_t start = 0, int64_t end = 0, uint32_t mode = 16) {
    return vmtest::InputRecord(posix, start, end, mode);
}

// Silence except for a 1000 Hz tone in both channels from 1.0 to 1.5 s. Its start can be found
// again in the output to check the sync.
const char* kBurst =
    "aevalsrc='if(between(t\\,1\\,1.5)\\,0.5*sin(1000*2*PI*t)\\,0)|if(between(t\\,1\\,1.5)\\,0.5*"
    "sin(1000*2*PI*t)\\,0)'";

std::string Ntsc() {
    return vmtest::Mpeg2Fixture("m2_ntsc.mpg", "720x480:r=30000/1001", 3);
}
std::string Small() {
    return vmtest::Mpeg2Fixture("m2_352x240.mpg", "352x240:r=30000/1001", 3);
}

// The time (s) at which the sound of a file first gets loud.
double SoundOnset(const std::string& posix) {
    std::string raw = vmtest::ScratchDir() + "/onset.raw";
    vmtest::RunCommand("ffmpeg -nostdin -v error -y -i " + vmtest::ShellQuote(posix) +
                       " -vn -ac 1 -ar 8000 -f s16le " + vmtest::ShellQuote(raw));
    std::vector<unsigned char> b = vmtest::ReadWholeFile(raw);
    // Searches from the very start, so it suits only single clips that begin with silence. A
    // result of -1 means no sample went above 3000.
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        if (std::abs(int16_t(b[i] | (b[i + 1] << 8))) > 3000)
            return (i / 2) / 8000.0;
    return -1;
}

TEST(Mpeg2Converter, ProgramStreamsIntoWmvAndSdVideo) {
    const std::string dir = vmtest::ScratchDir();
    // A camera clip: the same stream under the camera's extension.
    const std::string mod = dir + "/camera.mod";
    // The bytes are copied unchanged, so the name is the only thing that sets this case apart from
    // the plain .mpg stream.
    const std::vector<unsigned char> small = vmtest::ReadWholeFile(Small());
    vmtest::WriteWholeFile(mod, small.data(), small.size());
    struct Case {
        std::string path;
        double seconds; // the clip's length: (frames - 1) / rate
        bool burst;
    } cases[] = {
        {Ntsc(), 89 / 29.97, false},
        {vmtest::Mpeg2Fixture("m2_pal_ac3.mpg", "720x576:r=25", 2, "ac3"), 49 / 25.0, false},
        {mod, 89 / 29.97, false},
        {vmtest::Mpeg2Fixture("m2_offset10.mpg", "352x240:r=30000/1001", 3, "mp2", 48000,
                              "-output_ts_offset 10", kBurst),
         89 / 29.97, true},
    };
    for (const Case& c : cases) {
        for (bool sd : {false, true}) {
            SCOPED_TRACE(c.path + (sd ? " sd" : " wmv"));
            // SD-Video is written at 352 x 288 and WMV at 320 x 240, so each clip goes through
            // both output sizes.
            Output out(sd ? "out.asf" : "out.wmv", sd, sd ? 352 : 320, sd ? 288 : 240);
            std::vector<_CNV_InputFile> inputs = {Input(c.path)};
            int32_t created = -1;
            auto reports = vmtest::RunConversion(inputs, out, &created);
            ASSERT_EQ(created, 0);
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().status, 1);
            // The length is cut to whole milliseconds: 89 / 29.97 = 2.9696 s becomes 2969 ms, or
            // 29690000. At 15 fps that is 44.5, so 44 frames are expected. PAL gives 1960 ms and
            // 29 frames.
            const int64_t length = int64_t(c.seconds * 1000) * 10000;
            EXPECT_EQ(inputs[0].endTime, length); // the probe fills the caller's record
            const int frames = int(length * 15 / 10000000);
            std::string v =
                vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
            EXPECT_EQ(int(ProbeNumber(v, "nb_read_frames")), frames) << v;
            std::string a = vmtest::Ffprobe(out.posix, "stream=duration", "-select_streams a");
            EXPECT_NEAR(ProbeNumber(a, "duration"), frames / 15.0, 1.0 / 15 + 0.001) << a;
            // The stream's clock begins at 10 s, yet the burst must be heard 1.0 s into the
            // output. Times have to be taken relative to the first one in the stream.
            if (c.burst) {
                EXPECT_NEAR(SoundOnset(out.posix), 1.0, 1.0 / 15);
            }
        }
    }
}

// The converter's own steps on a decoder it set up, without a writer.
struct Prepared {
    CMpeg2Converter conv;
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    _CNV_OutputFile out{};
    LONG setup = -1;
    Prepared(const std::string& path, uint32_t width, uint32_t height, uint32_t mode = 16) {
        audio = {64000, 353, 48000, 2, 16, 0, 0, 0};
        // Height stands before width in this record, the reverse of the constructor's arguments.
        video = {0x32564D57, 500000, height, width, 15, 80, 3, 0, 0, 0};
        out.audioParams = &audio;
        out.videoParams = &video;
        _CNV_InputFile in = Input(path, 0, 0, mode);
        EXPECT_EQ(conv.Probe(&in), 0);
        setup = conv.Setup(&in, &out, nullptr, nullptr);
    }
};

bool RowIsBlack(const std::vector<BYTE>& frame, uint32_t width, uint32_t row) {
    // Rows of 24-bit pixels are padded to a multiple of 4 bytes. 352 pixels take 1056 bytes and
    // 320 take 960, so neither needs padding. Only the pixel bytes are compared below.
    const uint32_t stride = ((3 * width + 3) >> 2) * 4;
    for (uint32_t x = 0; x < width * 3; ++x)
        if (frame[size_t(row) * stride + x] != 0)
            return false;
    return true;
}

TEST(Mpeg2Converter, FitsFramesAndChoosesTheDecodeSize) {
    // The buffer sizes show the decoded picture: 1080 * 240 is 360 x 240 at 3 bytes a pixel, half
    // of 720 x 480 each way, while 1056 * 240 is the full 352 x 240. The output size changes
    // neither. At 352 x 288 the picture takes 264 rows, leaving 12 black on each side.
    struct Case {
        std::string path;
        uint32_t width, height;
        uint32_t flags, bufferSize;
        uint32_t blackRows; // at the top and the bottom
    } cases[] = {
        {Ntsc(), 352, 288, 0x4112, 1080 * 240, 12},
        {Ntsc(), 320, 240, 0x4112, 1080 * 240, 0},
        {Small(), 352, 288, 0x2112, 1056 * 240, 12},
        {Small(), 320, 240, 0x2112, 1056 * 240, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.width));
        Prepared p(c.path, c.width, c.height);
        ASSERT_EQ(p.setup, 0);
        EXPECT_EQ(p.conv.DecodeFlags(), c.flags);
        EXPECT_EQ(p.conv.DecodeBufferSize(), c.bufferSize);
        const uint32_t stride = ((3 * c.width + 3) >> 2) * 4;
        // The frame starts as zeros, so a row that is not black afterwards must have been written
        // by ProduceFrame.
        std::vector<BYTE> frame(size_t(stride) * c.height, 0);
        ASSERT_TRUE(p.conv.PrepareConversion());
        ASSERT_EQ(p.conv.ProduceFrame(5, frame.data()), 0);
        for (uint32_t row = 0; row < c.height; ++row) {
            // With blackRows at 0 both conditions are false for every row, so the whole frame has
            // to show picture.
            const bool band = row < c.blackRows || row >= c.height - c.blackRows;
            ASSERT_EQ(RowIsBlack(frame, c.width, row), band) << row;
        }
    }
}

TEST(Mpeg2Converter, ChannelModesAndSoundPastTheEnd) {
    // Estimates a channel's frequency from its sign changes, two per period. Over 24000 sample
    // frames a 440 Hz tone changes sign about 440 times: 440 * 48000 / 24000 / 2 = 440.
    auto tone = [](const std::vector<int16_t>& pcm, int channel) {
        int crossings = 0;
        for (size_t i = 1; i < pcm.size() / 2; ++i)
            crossings += (pcm[(i - 1) * 2 + channel] < 0) != (pcm[i * 2 + channel] < 0);
        return crossings * 48000.0 / (pcm.size() / 2) / 2;
    };
    // The source has 440 Hz on the left and 1000 Hz on the right. Modes 1 and 8 put the left
    // channel on both sides, 2 the right one, and 4 and 16 keep the two apart.
    struct Case {
        uint32_t mode;
        double left, right;
    } cases[] = {{1, 440, 440}, {8, 440, 440}, {2, 1000, 1000}, {4, 440, 1000}, {16, 440, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Prepared p(Small(), 320, 240, c.mode);
        ASSERT_EQ(p.setup, 0);
        ASSERT_TRUE(p.conv.PrepareConversion());
        std::vector<int16_t> pcm(48000 * 2);
        // Position and length count sample frames at 48000 Hz: half a second from 0.25 s on. The
        // buffer is larger than that, so it is cut to the filled part before the tones are
        // measured.
        p.conv.ProduceSound(12000, 24000, reinterpret_cast<BYTE*>(pcm.data()));
        pcm.resize(24000 * 2);
        EXPECT_NEAR(tone(pcm, 0), c.left, 10);
        EXPECT_NEAR(tone(pcm, 1), c.right, 10);
        // Past the end of the 3 s source: silence.
        std::vector<int16_t> late(48000 * 2, 77);
        // The buffer was filled with 77, so the zeros must come from ProduceSound. Leaving the
        // buffer untouched past the end would fail.
        p.conv.ProduceSound(48000 * 4, 48000, reinterpret_cast<BYTE*>(late.data()));
        EXPECT_TRUE(std::all_of(late.begin(), late.end(), [](int16_t s) { return s == 0; }));
    }
}

TEST(Mpeg2Converter, BrokenLinkStartAndInterval) {
    // Cut in front of the second GOP: two leading B pictures cannot be decoded.
    const std::vector<unsigned char> whole = vmtest::ReadWholeFile(Small());
    // Looks for the second GOP start code, 00 00 01 B8. gop stays 0 if there is none.
    size_t gop = 0;
    for (int seen = 0, i = 0; i + 4 < int(whole.size()); ++i)
        if (whole[i] == 0 && whole[i + 1] == 0 && whole[i + 2] == 1 && whole[i + 3] == 0xB8 && seen++ == 1) {
            gop = size_t(i);
            break;
        }
    // Goes back to the nearest pack start code, 00 00 01 BA, so the cut file begins with a whole
    // pack as a program stream should. Reaching 0 means no usable cut was found, and the assertion
    // below stops the test.
    while (gop > 0 &&
           !(whole[gop] == 0 && whole[gop + 1] == 0 && whole[gop + 2] == 1 && whole[gop + 3] == 0xBA))
        --gop;
    ASSERT_GT(gop, 0u);
    const std::string cut = vmtest::ScratchDir() + "/cut.mod";
    vmtest::WriteWholeFile(cut, whole.data() + gop, whole.size() - gop);
    // Two frames at 30000 / 1001 fps last 0.0667333 s, which rounds to 667333 units of 100 ns.
    const int64_t broken = int64_t(2 * 10000000.0 * 1001 / 30000 + 0.5);
    // A result of 8 means the requested interval reaches outside the clip. The third case shows
    // that the start is moved even then; a start past the clip is left as the caller gave it.
    struct Case {
        int64_t start, end;
        LONG result;
        int64_t startAfter;
    } cases[] = {
        {0, 0, 0, broken},            // moved past the broken pictures
        {10000000, 0, 0, 10000000},   // already later: kept
        {0, 900000000, 8, broken},    // the end lies past the clip
        {900000000, 0, 8, 900000000}, // the start lies past the clip
    };
    for (const Case& c : cases) {
        CMpeg2Converter conv;
        _CNV_InputFile in = Input(cut, c.start, c.end);
        EXPECT_EQ(conv.Probe(&in), c.result);
        EXPECT_EQ(in.startTime, c.startAfter);
        // An end is looked at only where the probe had to fill it in. The clip without its first
        // GOP must still run for more than 2 s.
        if (c.result == 0 && c.end == 0) {
            EXPECT_GT(in.endTime, 20000000);
        }
    }
}

TEST(Mpeg2Converter, DamagedInputsEndWithACode) {
    const std::string dir = vmtest::ScratchDir();
    std::vector<unsigned char> zeros(32768, 0);
    // An MPEG-2 pack header with nothing but zeros behind it: it begins like a program stream but
    // holds neither picture nor sound.
    const unsigned char pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
    std::memcpy(zeros.data(), pack, sizeof(pack));
    vmtest::WriteWholeFile(dir + "/zeros.mpg", zeros.data(), zeros.size());
    const std::string soundOnly = vmtest::FfmpegFixture(
        "m2_soundonly.mpg", "-f lavfi -i sine=f=440:d=1:sample_rate=48000 -c:a mp2 -f vob");
    std::vector<unsigned char> half = vmtest::ReadWholeFile(Small());
    half.resize(half.size() / 2 + 333);
    vmtest::WriteWholeFile(dir + "/half.mpg", half.data(), half.size());
    for (const std::string& path : {dir + "/zeros.mpg", soundOnly}) {
        Output out("bad.wmv", false);
        std::vector<_CNV_InputFile> inputs = {Input(path)};
        // created starts at 0 here, the value that means success, so the check below passes only
        // if Create really reported a failure. Where success is expected the tests start from -1.
        int32_t created = 0;
        vmtest::RunConversion(inputs, out, &created);
        EXPECT_NE(created, 0) << path;
    }
    // A truncated file converts what it holds.
    Output out("half.wmv", false);
    // Unlike the two files above, which Create must refuse, this one has a usable beginning, so
    // the job must be accepted and end with status 1.
    std::vector<_CNV_InputFile> inputs = {Input(dir + "/half.mpg")};
    int32_t created = -1;
    auto reports = vmtest::RunConversion(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, 1);
}

} // namespace
