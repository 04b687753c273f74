// AVI movies and single still pictures converted end to end through the engine, as a host calls it.
#include "Vidmorph.h"

#include "movie_support.h"
#include "support/avifixtures.h"
#include "support/conversion.h"
#include "support/fixtures.h"
#include "win32/paths.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Output = vmtest::OutputRecord;
using vmtest::ProbeNumber;

_CNV_InputFile Input(const std::string& posix, int64_t start = 0, int64_t end = 0, uint32_t mode = 16) {
    return vmtest::InputRecord(posix, start, end, mode);
}

std::string StillJpeg() {
    return vmtest::FfmpegFixture("still_640.jpg", "-f lavfi -i testsrc=s=640x480:d=1 -frames:v 1");
}

std::string SilentAvi() {
    return vmtest::FfmpegFixture(
        "avi_mjpeg_silent.avi", "-f lavfi -i testsrc=s=320x240:r=15:d=2 -c:v mjpeg -q:v 4 -pix_fmt yuvj420p");
}

// Progress is per input: it only goes down where the next input begins; exactly one final report.
void ExpectMonotonicWithOneFinal(const std::vector<_CNV_StatusInfo>& reports, int inputs = 1) {
    ASSERT_FALSE(reports.empty());
    int finals = 0, drops = 0, last = 0;
    for (const auto& r : reports) {
        finals += r.status == 1;
        if (r.status == 0) {
            EXPECT_GE(r.value, 0);
            EXPECT_LE(r.value, 100);
            drops += r.value < last;
            last = r.value;
        }
    }
    EXPECT_LE(drops, inputs - 1);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(reports.back().status, 1);
    EXPECT_EQ(reports.back().value, 100);
}

} // namespace

// An MJPEG AVI with sound, a DV AVI and a JPEG still, one after the other, in both output kinds.
TEST(AviConverter, MixedInputsIntoWmvAndSdVideo) {
    for (bool sd : {false, true}) {
        Output out(sd ? "mixed.asf" : "mixed.wmv", sd);
        std::vector<_CNV_InputFile> inputs = {Input(vmtest::MjpegAviFixture()),
                                              Input(vmtest::DvAviFixture(false)),
                                              Input(StillJpeg(), 0, 20000000)};
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        ASSERT_EQ(created, 0);
        ExpectMonotonicWithOneFinal(reports, 3);
        // 4 s + about 2 s of DV + 2 s of picture.
        const double expected = (inputs[0].endTime + inputs[1].endTime + 20000000) / 1e7;
        std::string v = vmtest::Ffprobe(out.posix, "stream=codec_name,nb_read_frames,duration",
                                        "-count_frames -select_streams v");
        std::string a =
            vmtest::Ffprobe(out.posix, "stream=codec_name,duration,sample_rate", "-select_streams a");
        std::string f = vmtest::Ffprobe(out.posix, "format=duration");
        EXPECT_NE(v.find(sd ? "codec_name=mpeg4" : "codec_name=wmv2"), std::string::npos) << v;
        EXPECT_NE(a.find(sd ? "codec_name=adpcm_g726" : "codec_name=wmav2"), std::string::npos) << a;
        EXPECT_NEAR(ProbeNumber(f, "duration"), expected, 3.0 / 15 + 0.2) << f;
        EXPECT_NEAR(ProbeNumber(v, "nb_read_frames"), expected * 15, 3) << v;
        if (sd) {
            // 100 ms G.726 blocks start at sample indexes divisible by 5: every one is a clean point.
            std::string flags =
                vmtest::RunCommand("ffprobe -v error -select_streams a -show_entries packet=flags -of csv " +
                                   vmtest::ShellQuote(out.posix) + " | sort | uniq -c")
                    .output;
            EXPECT_EQ(flags.find("__"), std::string::npos) << flags;
            EXPECT_NE(flags.find("K_"), std::string::npos) << flags;
            std::vector<unsigned char> d = vmtest::ReadWholeFile(out.posix);
            const unsigned char sdGuid[4] = {0xF3, 0x91, 0x40, 0x54};
            EXPECT_NE(
                std::search(d.begin(), d.begin() + std::min<size_t>(d.size(), 4096), sdGuid, sdGuid + 4),
                d.begin() + std::min<size_t>(d.size(), 4096));
        }
    }
}

// Without a sound stream the output still has sound: silence for the whole length.
TEST(AviConverter, AviWithoutSoundGetsSilence) {
    Output out("silent.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(SilentAvi())};
    int32_t created = -1;
    auto reports = vmtest::RunConversion(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ExpectMonotonicWithOneFinal(reports);
    std::string a = vmtest::Ffprobe(out.posix, "stream=duration", "-select_streams a");
    EXPECT_NEAR(ProbeNumber(a, "duration"), 2.0, 0.2) << a;
    std::string vol = vmtest::RunCommand("ffmpeg -nostdin -hide_banner -i " + vmtest::ShellQuote(out.posix) +
                                         " -af volumedetect -f null - 2>&1 | grep max_volume")
                          .output;
    EXPECT_NE(vol.find("max_volume: -91"), std::string::npos) << vol;
}

// A zero-length interval is refused by the sound step: the only report is {-1, -1}.
TEST(AviConverter, ZeroLengthIntervalEndsWithMinusOne) {
    Output out("empty.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(StillJpeg(), 10000000, 10000000)};
    int32_t created = -1;
    auto reports = vmtest::RunConversion(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, -1);
    EXPECT_EQ(reports[0].value, -1);
}

TEST(AviConverter, ProbeChecksTheInterval) {
    Output out("probe.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(vmtest::MjpegAviFixture(), 0, 50000000)};
    int32_t created = -1;
    vmtest::RunConversion(inputs, out, &created);
    EXPECT_EQ(created, 8); // the end lies beyond the 4 s file
}

namespace {

// The output's pictures (gray, scaled to w x h, every frame as stored) and its first sound channel at
// `rate`.
std::string DecodedPictures(const std::string& path, int w, int h) {
    return vmtest::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + vmtest::ShellQuote(path) +
                              " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt gray -s " +
                              std::to_string(w) + "x" + std::to_string(h) + " -")
        .output;
}

std::vector<int16_t> DecodedSound(const std::string& path, int rate) {
    std::string s =
        vmtest::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " + vmtest::ShellQuote(path) +
                           " -map 0:a:0 -ac 1 -ar " + std::to_string(rate) + " -f s16le -")
            .output;
    std::vector<int16_t> v(s.size() / 2);
    std::memcpy(v.data(), s.data(), v.size() * 2);
    return v;
}

// Movies with B-frames convert to exactly their length in frames, each output frame showing the
// picture of its time: a flash and a beep at 2 s come out within one frame of each other and of 2 s,
// also from a start time whose nearest key frame in the file is shown after B-frames stored behind it.
TEST(AviConverter, ExactFrameCountAndFlashBeepSync) {
    const std::string flash =
        "-f lavfi -i \"color=black:s=320x240:r=25:d=4,geq=lum='if(between(N\\,50\\,52)\\,235\\,16)'"
        ":cb=128:cr=128\" -f lavfi -i \"aevalsrc='if(between(t\\,2\\,2.2)\\,0.5*sin(1000*2*PI*t)\\,0)'"
        ":s=44100:d=4\" -c:a pcm_s16le ";
    const std::pair<const char*, std::string> sources[] = {
        {"flash_mpeg4_bf.avi", flash + "-c:v mpeg4 -q:v 3 -bf 2 -g 12 -vtag XVID"},
        {"flash_h264_bf.avi", flash + "-c:v libx264 -preset ultrafast -bf 2 -g 12"},
    };
    for (const auto& [name, args] : sources) {
        for (const int skipped : {0, 10}) {
            SCOPED_TRACE(std::string(name) + " from frame " + std::to_string(skipped));
            const int frames = 100 - skipped;
            const double flashTime = (50 - skipped) / 25.0;
            Output out(std::string(name) + ".wmv", false);
            out.video.fps = 25;
            std::vector<_CNV_InputFile> inputs = {Input(vmtest::FfmpegFixture(name, args), skipped * 400000)};
            int32_t created = -1;
            auto reports = vmtest::RunConversion(inputs, out, &created);
            ASSERT_EQ(created, 0);
            ExpectMonotonicWithOneFinal(reports);
            const std::string pictures = DecodedPictures(out.posix, 16, 12);
            ASSERT_EQ(pictures.size(), size_t(frames) * 16 * 12);
            int flashAt = -1;
            for (int n = 0; n < frames && flashAt < 0; ++n)
                if (uint8_t(pictures[size_t(n) * 192 + 6 * 16 + 8]) > 128)
                    flashAt = n;
            EXPECT_EQ(flashAt, 50 - skipped);
            const std::vector<int16_t> sound = DecodedSound(out.posix, 44100);
            EXPECT_NEAR(double(sound.size()) / 44100, frames / 25.0, 0.05);
            // The WMA decoder hands out the codec's delay of 2048 samples first.
            int beepAt = -1;
            for (size_t i = 0; i < sound.size() && beepAt < 0; ++i)
                if (std::abs(sound[i]) > 4000)
                    beepAt = int(i) + 2048;
            EXPECT_NEAR(beepAt / 44100.0, flashAt / 25.0, 1.0 / 25);
            EXPECT_NEAR(beepAt / 44100.0, flashTime, 1.0 / 25);
        }
    }
}

// A damaged movie never hangs the conversion: every frame comes out (a zeroed one, or one whose index
// entry is too short to hold it, repeats the frame before it); a header claiming twelve days for one
// second converts one second.
TEST(AviConverter, DamagedAndInflatedMoviesConvertTheirTrueLength) {
    const std::string damaged = vmtest::DamagedMjpegAvi("damaged.avi", 25, {3, 4, 20});
    std::vector<uint8_t> inflated = vmtest::ReadWholeFile(vmtest::DamagedMjpegAvi("inflated.avi", 25, {}));
    // The video stream header's scale (strh + 28) becomes 2^20 at rate 1.
    auto strh = std::search(inflated.begin(), inflated.end(), "strh", "strh" + 4);
    ASSERT_NE(strh, inflated.end());
    const size_t at = size_t(strh - inflated.begin()) + 8 + 20;
    const uint8_t scale[8] = {0, 0, 0x10, 0, 1, 0, 0, 0};
    std::memcpy(&inflated[at], scale, 8);
    const std::string inflatedPath = vmtest::ScratchDir() + "/inflated_scale.avi";
    vmtest::WriteWholeFile(inflatedPath, inflated.data(), inflated.size());
    const std::string shortEntries = vmtest::ShortChunkRawAvi("short_entries.avi", 25, {0, 9, 10});
    for (const std::string& path : {damaged, shortEntries, inflatedPath}) {
        SCOPED_TRACE(path);
        Output out("damaged.wmv", false);
        out.video.fps = 25;
        std::vector<_CNV_InputFile> inputs = {Input(path)};
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        ASSERT_EQ(created, 0);
        ExpectMonotonicWithOneFinal(reports);
        EXPECT_EQ(inputs[0].endTime, 10000000);
        std::string v =
            vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
        EXPECT_EQ(ProbeNumber(v, "nb_read_frames"), 25) << v;
    }
    // A movie none of whose frames decodes ends with a failure report, not a hang.
    std::vector<int> all(25);
    for (int n = 0; n < 25; ++n)
        all[size_t(n)] = n;
    Output out("undecodable.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(vmtest::DamagedMjpegAvi("undecodable.avi", 25, all))};
    int32_t created = -1;
    auto reports = vmtest::RunConversion(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, -1);
    EXPECT_EQ(
        std::count_if(reports.begin(), reports.end(), [](const _CNV_StatusInfo& r) { return r.status == 1; }),
        0);
}

// Output sizes other than the three frame modes: 640 x 480 into 640 x 480 fills the frame exactly;
// 4:3 into 16:9 gets bars at the sides only. The source is white inside a 16-pixel gray border, so
// every pixel shows whether the picture was cropped, stretched or shrunk: the border must lie along
// the picture's edges at its scaled width, the bars must be black.
TEST(AviConverter, AnyOutputSizeKeepsTheAspect) {
    const std::string source = vmtest::FfmpegFixture(
        "avi_framed_640.avi", "-f lavfi -i \"color=white:s=640x480:r=25:d=1,drawbox=c=gray:t=16\" -c:v mjpeg "
                              "-q:v 2 -pix_fmt yuvj420p");
    struct Case {
        int w, h;
        int barLeft; // columns of black at each side
    } cases[] = {{640, 480, 0}, {640, 360, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w * 1000 + c.h);
        Output out("sized.wmv", false);
        out.video.width = uint32_t(c.w);
        out.video.height = uint32_t(c.h);
        out.video.bitrate = 2000000;
        std::vector<_CNV_InputFile> inputs = {Input(source)};
        int32_t created = -1;
        vmtest::RunConversion(inputs, out, &created);
        ASSERT_EQ(created, 0);
        const std::string pictures = DecodedPictures(out.posix, c.w, c.h);
        ASSERT_GE(pictures.size(), size_t(c.w) * c.h);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pictures.data()) +
                           (pictures.size() / (c.w * c.h) / 2) * c.w * c.h;
        // Every pixel more than `slack` pixels from an edge of the layout (codec and filter blur).
        const int slack = 3;
        const int border = 16 * c.h / 480;
        int wrong = 0;
        std::string first;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int v = p[size_t(y) * c.w + size_t(x)];
                const int inside = std::min({x - c.barLeft, c.w - c.barLeft - 1 - x, y, c.h - 1 - y});
                bool ok = true;
                if (inside < -slack)
                    ok = v < 40; // bar
                else if (inside >= 0 && inside < border - slack)
                    ok = v > 80 && v < 180; // the source's border
                else if (inside >= border + slack)
                    ok = v > 200; // the white inside
                if (!ok && wrong++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y) + "=" + std::to_string(v);
            }
        EXPECT_EQ(wrong, 0) << "first at " << first;
    }
}

// Type-1 DV brings its sound (inside the DV frames); DV without sound converts with silence.
TEST(AviConverter, DvType1SoundAndDvWithoutSound) {
    const std::string silentDv = vmtest::FfmpegFixture(
        "avi_dv_nosound.avi", "-f lavfi -i \"nullsrc=s=720x576:r=25:d=1," + vmtest::kFrameNumberPattern +
                                  "\" -c:v dvvideo -pix_fmt yuv420p");
    const std::pair<std::string, bool> cases[] = {{vmtest::DvType1AviFixture(), true}, {silentDv, false}};
    for (const auto& [path, loud] : cases) {
        SCOPED_TRACE(path);
        Output out("dv.wmv", false);
        std::vector<_CNV_InputFile> inputs = {Input(path)};
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        ASSERT_EQ(created, 0);
        ExpectMonotonicWithOneFinal(reports);
        std::string vol =
            vmtest::RunCommand("ffmpeg -nostdin -hide_banner -i " + vmtest::ShellQuote(out.posix) +
                               " -af volumedetect -f null - 2>&1 | grep max_volume")
                .output;
        // The tone's louder channel peaks at half of full scale (-6 dB).
        if (loud)
            EXPECT_NEAR(std::atof(vol.c_str() + vol.find(':') + 1), -6.0, 1.5) << vol;
        else
            EXPECT_NE(vol.find("max_volume: -91"), std::string::npos) << vol;
    }
}

} // namespace

namespace {

// Compressed sound (a format with extra bytes) is refused with its own probe result.
TEST(AviConverter, CompressedSoundIsRefusedAsSuch) {
    Output out("mp2.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(vmtest::FfmpegFixture(
        "avi_mp2_sound.avi",
        "-f lavfi -i testsrc=s=64x48:r=25:d=1 -f lavfi -i sine=r=44100:d=1 -c:v mjpeg -c:a mp2"))};
    int32_t created = -1;
    vmtest::RunConversion(inputs, out, &created);
    EXPECT_EQ(created, 11);
}

} // namespace
