// ASF/WMV inputs converted through the engine as a host calls it: the output frame grid, letterboxing,
// sound and its sync, the probe, joined inputs and damaged files. Outputs are measured with ffprobe and
// by decoding them with the ffmpeg command.
#include "Vidmorph.h"

#include "sources/CAsfConverter.h"
#include "sources/CAsfReaderCallback.h"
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

using Collected = vmtest::StatusReports;
using Output = vmtest::OutputRecord;
using vmtest::ProbeNumber;

_CNV_InputFile Input(const std::string& posix, int64_t start = 0, int64_t end = 0, uint32_t mode = 16) {
    return vmtest::InputRecord(posix, start, end, mode);
}

void ExpectFinished(const std::vector<_CNV_StatusInfo>& reports) {
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(1, reports.back().status);
    EXPECT_EQ(100, reports.back().value);
    for (const auto& r : reports)
        EXPECT_NE(-1, r.status) << "failure " << std::hex << r.value;
}

// The mean luma of every decoded picture, in order (no pictures added or dropped by the decoding).
std::vector<uint8_t> FrameLumas(const std::string& path) {
    vmtest::CommandResult r =
        vmtest::RunCommand("ffmpeg -nostdin -v error -i " + vmtest::ShellQuote(path) +
                           " -vf scale=1:1:flags=area -fps_mode passthrough -f rawvideo -pix_fmt gray -");
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

// The first decoded picture as gray bytes of width x height.
std::vector<uint8_t> FirstPicture(const std::string& path) {
    vmtest::CommandResult r = vmtest::RunCommand("ffmpeg -nostdin -v error -i " + vmtest::ShellQuote(path) +
                                                 " -frames:v 1 -f rawvideo -pix_fmt gray -");
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

// What a decoded output holds: the mean luma and presentation time of every picture, and its sound as
// 8000 Hz mono.
struct Decoded {
    std::vector<uint8_t> lumas;
    std::vector<double> pts;
    std::vector<int16_t> pcm;

    explicit Decoded(const std::string& path) {
        lumas = FrameLumas(path);
        std::string times = vmtest::RunCommand("ffprobe -v error -select_streams v -show_entries "
                                               "frame=pts_time -of csv=p=0 " +
                                               vmtest::ShellQuote(path))
                                .output;
        for (size_t at = 0; at < times.size();) {
            size_t end = times.find('\n', at);
            if (end == std::string::npos)
                end = times.size();
            if (end > at)
                pts.push_back(std::atof(times.substr(at, end - at).c_str()));
            at = end + 1;
        }
        std::string raw = vmtest::RunCommand("ffmpeg -nostdin -v error -i " + vmtest::ShellQuote(path) +
                                             " -vn -f s16le -ac 1 -ar 8000 -")
                              .output;
        pcm.resize(raw.size() / 2);
        std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    }

    double SoundLength() const { return static_cast<double>(pcm.size()) / 8000.0; }
    // Time (s) of the first sound sample louder than a fifth of full scale at or after `from`, or -1.
    double SoundOnset(double from = 0) const {
        for (size_t i = static_cast<size_t>(from * 8000); i < pcm.size(); ++i) {
            if (std::abs(pcm[i]) > 6000)
                return static_cast<double>(i) / 8000.0;
        }
        return -1;
    }
    // Presentation time (s) of the first picture brighter than mid-gray at or after `from`, or -1.
    double PictureOnset(double from = 0) const {
        for (size_t i = 0; i < lumas.size() && i < pts.size(); ++i) {
            if (pts[i] >= from - 1e-6 && lumas[i] > 128)
                return pts[i];
        }
        return -1;
    }
    // How far the picture leads the sound in a file of the pattern below.
    double Skew(double from = 0) const { return PictureOnset(from) - SoundOnset(from); }
};

// A picture that turns from black to white and a tone that starts, both at 1 s of 2 s.
const std::string kSyncVideo =
    "-f lavfi -i 'nullsrc=s=160x120:r=30:d=2,geq=lum=if(gte(T\\,1)\\,235\\,16):cb=128:cr=128' ";
const std::string kSyncSound =
    "-f lavfi -i 'aevalsrc=if(gte(t\\,1)\\,0.7*sin(2*PI*1000*t)\\,0):s=22050:d=2' ";

std::string SyncWmv(const char* codec) {
    return vmtest::FfmpegFixture(std::string("asf_sync160_") + codec + ".wmv",
                                 kSyncVideo + kSyncSound + "-c:v " + codec + " -c:a wmav2 -b:a 32k");
}

std::string SyncAvi() {
    return vmtest::FfmpegFixture("asf_sync160_source.avi",
                                 kSyncVideo + kSyncSound + "-c:v mjpeg -q:v 4 -c:a pcm_s16le");
}

// The pattern (in sync in its AVI) written by the AVI converter into an output kind: our own SD-Video
// input, and the picture/sound skew the writer itself gives that output kind.
std::string SyncThroughAviConverter(bool sdVideo) {
    static std::string made[2];
    if (!made[sdVideo].empty())
        return made[sdVideo];
    Output out(sdVideo ? "own_sdvideo.asf" : "own_wmv.wmv", sdVideo, 160, 120);
    std::vector<_CNV_InputFile> inputs = {Input(SyncAvi())};
    int32_t created = -1;
    ExpectFinished(vmtest::RunConversion(inputs, out, &created));
    EXPECT_EQ(0, created);
    made[sdVideo] = out.posix;
    return made[sdVideo];
}

std::string SyncSdVideo() {
    return SyncThroughAviConverter(true);
}

double ReferenceSkew(bool sdVideo) {
    static double skew[2] = {-100, -100};
    if (skew[sdVideo] == -100)
        skew[sdVideo] = Decoded(SyncThroughAviConverter(sdVideo)).Skew();
    return skew[sdVideo];
}

TEST(AsfConverter, LetterboxGeometry) {
    struct Case {
        int sw, sh, tw, th, mode, lw, lh;
    } cases[] = {
        {640, 480, 320, 180, 2, 240, 180}, // 4:3 into 16:9: bars of 40 pixels left and right
        {640, 360, 320, 240, 1, 320, 180}, // 16:9 into 4:3: bars of 30 lines above and below
        {640, 480, 320, 240, 0, 320, 240},
        {4000, 1, 320, 240, 0, 320, 240}, // a picture that would vanish keeps the frame
    };
    for (const Case& c : cases) {
        int mode = -1, lw = 0, lh = 0;
        CAsfReaderCallback::ComputeLetterbox(c.sw, c.sh, c.tw, c.th, &mode, &lw, &lh);
        EXPECT_EQ(c.mode, mode) << c.sw << "x" << c.sh;
        EXPECT_EQ(c.lw, lw);
        EXPECT_EQ(c.lh, lh);
    }
}

// Pictures measured on the output: bars are black, the picture between them is white.
TEST(AsfConverter, LetterboxBarsOnRealOutput) {
    struct Case {
        const char* name;
        const char* size;
        uint32_t tw, th;
        bool sideBars;
        int bar;
    } cases[] = {
        {"lb_43.wmv", "640x480", 320, 180, true, 40},
        {"lb_169.wmv", "640x360", 320, 240, false, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = vmtest::FfmpegFixture(
            c.name, std::string("-f lavfi -i color=white:s=") + c.size +
                        ":r=15:d=1 -f lavfi -i sine=frequency=500:sample_rate=22050:d=1 -c:v wmv2 -c:a wmav2 "
                        "-b:a 32k");
        Output out(std::string("out_") + c.name, false, c.tw, c.th);
        std::vector<_CNV_InputFile> inputs = {Input(source)};
        int32_t created = -1;
        ExpectFinished(vmtest::RunConversion(inputs, out, &created));
        std::vector<uint8_t> pic = FirstPicture(out.posix);
        ASSERT_EQ(static_cast<size_t>(c.tw * c.th), pic.size());
        auto at = [&](uint32_t x, uint32_t y) { return static_cast<int>(pic[y * c.tw + x]); };
        const uint32_t mid = c.sideBars ? c.th / 2 : c.tw / 2;
        const int inner = 6; // keep clear of the codec's blurring at the edges
        for (int i = 0; i < c.bar - inner; ++i) {
            if (c.sideBars) {
                EXPECT_LT(at(i, mid), 40) << "x " << i;
                EXPECT_LT(at(c.tw - 1 - i, mid), 40) << "x " << c.tw - 1 - i;
            } else {
                EXPECT_LT(at(mid, i), 40) << "y " << i;
                EXPECT_LT(at(mid, c.th - 1 - i), 40) << "y " << c.th - 1 - i;
            }
        }
        for (int i = c.bar + inner; i < static_cast<int>(c.sideBars ? c.tw : c.th) - c.bar - inner; ++i)
            EXPECT_GT(c.sideBars ? at(i, mid) : at(mid, i), 200) << i;
    }
}

// The output frame grid: a 30 fps source into 15 drops every second picture; 15 into 30 repeats each.
TEST(AsfConverter, FrameGridDropsAndRepeats) {
    std::string fast = vmtest::FfmpegFixture(
        "grid30.wmv", "-f lavfi -i 'nullsrc=s=160x120:r=30:d=2,geq=lum=16+N*3:cb=128:cr=128' -f lavfi -i "
                      "sine=frequency=500:sample_rate=22050:d=2 -c:v wmv2 -q:v 2 -c:a wmav2 -b:a 32k");
    std::string slow = vmtest::FfmpegFixture(
        "grid15.wmv", "-f lavfi -i 'nullsrc=s=160x120:r=15:d=2,geq=lum=16+N*6:cb=128:cr=128' -f lavfi -i "
                      "sine=frequency=500:sample_rate=22050:d=2 -c:v wmv2 -q:v 2 -c:a wmav2 -b:a 32k");
    struct Case {
        std::string source;
        uint32_t fps;
        int perSource;   // output pictures per source picture
        size_t pictures; // on the output
    } cases[] = {{fast, 15, 1, 31}, {slow, 30, 2, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        Output out("grid_out_" + std::to_string(c.fps) + ".wmv", false, 160, 120, c.fps);
        std::vector<_CNV_InputFile> inputs = {Input(c.source)};
        int32_t created = -1;
        ExpectFinished(vmtest::RunConversion(inputs, out, &created));
        std::vector<uint8_t> lumas = FrameLumas(out.posix);
        // 30 pictures of 2 s (the first at 46 ms): half of them, or each twice.
        EXPECT_EQ(c.pictures, lumas.size());
        // Between the first and the last picture, each output picture is one source step (6 levels at
        // 15 fps) further on for a drop, or shows the same source picture twice in a row for a repeat.
        int steps = 0, same = 0;
        for (size_t i = 2; i + 2 < lumas.size(); ++i) {
            int d = lumas[i + 1] - lumas[i];
            if (std::abs(d - 6) <= 2)
                ++steps;
            else if (std::abs(d) <= 1)
                ++same;
            else
                ADD_FAILURE() << "picture " << i << " luma " << int(lumas[i]) << " -> " << int(lumas[i + 1]);
        }
        if (c.perSource == 1) {
            EXPECT_EQ(0, same);
        } else {
            EXPECT_NEAR(steps, same, 2);
        }
    }
}

// ffmpeg-made WMV1 and WMV2 with WMA, and an SD-Video file of our own writer, each into WMV and into
// SD-Video: frame count, duration, sound present and in sync with the picture. No WMV3 source is among
// them: the ffmpeg command decodes WMV3 but cannot encode it, so no such file can be made here.
TEST(AsfConverter, EndToEndIntoBothOutputKinds) {
    struct Case {
        std::string name;
        std::string source;
    } sources[] = {{"wmv1", SyncWmv("wmv1")}, {"wmv2", SyncWmv("wmv2")}, {"sdvideo", SyncSdVideo()}};
    for (const Case& s : sources) {
        for (bool sd : {false, true}) {
            SCOPED_TRACE(s.name + (sd ? " -> SD-Video" : " -> WMV"));
            std::vector<_CNV_InputFile> inputs = {Input(s.source)};
            Output out("e2e_" + s.name + (sd ? ".asf" : ".wmv"), sd, 160, 120);
            int32_t created = -1;
            std::vector<_CNV_StatusInfo> reports = vmtest::RunConversion(inputs, out, &created);
            ASSERT_EQ(0, created);
            ExpectFinished(reports);
            const double length = static_cast<double>(inputs[0].endTime) / 1e7;
            EXPECT_NEAR(2.0, length, 0.1);

            // Every slot of the output grid has its picture; the sound lasts as long.
            Decoded d(out.posix);
            EXPECT_EQ(static_cast<size_t>(std::ceil(length * 15 - 1e-6)), d.lumas.size());
            ASSERT_FALSE(d.pts.empty());
            EXPECT_NEAR(length, d.pts.back() + 1.0 / 15 - d.pts.front(), 1.0 / 15);
            EXPECT_NEAR(length, d.SoundLength(), 1.0 / 15);

            // In sync: the picture turns white as the tone starts, as in the same pattern written
            // from an AVI (the writer's own picture/sound offset for the output kind set aside).
            ASSERT_GT(d.SoundOnset(), 0.5);
            EXPECT_NEAR(ReferenceSkew(sd), d.Skew(), 1.0 / 15 + 0.005);
        }
    }
}

// A WMV after an AVI in one job: both parts present, the WMV's sound starts where its picture does.
TEST(AsfConverter, JoinedAfterAnAviInput) {
    std::string avi = vmtest::FfmpegFixture("asf_join_first.avi",
                                            "-f lavfi -i testsrc=s=160x120:r=15:d=1 -f lavfi -i anullsrc=d=1 "
                                            "-c:v mjpeg -q:v 4 -c:a pcm_s16le");
    for (bool sd : {false, true}) {
        SCOPED_TRACE(sd ? "SD-Video" : "WMV");
        std::vector<_CNV_InputFile> wmvOnly = {Input(SyncWmv("wmv2"))};
        Output single(sd ? "alone.asf" : "alone.wmv", sd, 160, 120);
        int32_t created = -1;
        ExpectFinished(vmtest::RunConversion(wmvOnly, single, &created));

        std::vector<_CNV_InputFile> inputs = {Input(avi), Input(SyncWmv("wmv2"))};
        Output out(sd ? "joined.asf" : "joined.wmv", sd, 160, 120);
        ExpectFinished(vmtest::RunConversion(inputs, out, &created));
        ASSERT_EQ(0, created);
        const double first = static_cast<double>(inputs[0].endTime) / 1e7;
        const double length = first + static_cast<double>(inputs[1].endTime) / 1e7;
        Decoded d(out.posix), alone(single.posix);
        EXPECT_NEAR(length * 15, static_cast<double>(d.lumas.size()), 1.0);
        EXPECT_NEAR(length, d.SoundLength(), 1.0 / 15);
        // The WMV part begins where the AVI part ends: its pattern comes that much later than alone,
        // picture and tone alike.
        EXPECT_NEAR(first, d.PictureOnset(first) - alone.PictureOnset(), 1.0 / 15 + 0.005);
        EXPECT_NEAR(alone.Skew(), d.Skew(first), 1.0 / 15 + 0.005);
    }
}

// A range inside the file: the grid starts at the range, nothing lands before the input's place.
TEST(AsfConverter, RangeInsideTheFile) {
    std::vector<_CNV_InputFile> inputs = {Input(SyncWmv("wmv2"), 5000000, 15000000)};
    Output out("range.wmv", false, 160, 120);
    int32_t created = -1;
    ExpectFinished(vmtest::RunConversion(inputs, out, &created));
    ASSERT_EQ(0, created);
    Decoded d(out.posix);
    EXPECT_NEAR(15.0, static_cast<double>(d.lumas.size()), 1.0);
    EXPECT_NEAR(1.0, d.SoundLength(), 1.0 / 15);
    // The pattern turns white 0.5 s into the range.
    EXPECT_NEAR(0.5, d.PictureOnset() - d.pts.front(), 1.0 / 15 + 0.005);
}

TEST(AsfConverter, ProbeAnswers) {
    std::string mpegSound = vmtest::FfmpegFixture(
        "asf_mp2.asf", "-f lavfi -i testsrc=s=160x120:r=15:d=1 -f lavfi -i sine=d=1 -c:v wmv2 -c:a mp2");
    std::string noVideo = vmtest::FfmpegFixture("asf_novideo.asf", "-f lavfi -i sine=d=1 -c:a wmav2");
    std::string good = SyncWmv("wmv2");
    struct Case {
        std::string path;
        int64_t start, end;
        LONG expected;
    } cases[] = {
        {mpegSound, 0, 0, 2},    // MPEG audio is not a sound this converter takes
        {noVideo, 0, 0, E_FAIL}, // no pictures to convert
        {good, 30000000, 0, 8},  // start behind the end
        {good, 0, 30000000, 8},  // end behind the end
        {good, 5000000, 15000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
        _CNV_InputFile in = Input(c.path, c.start, c.end);
        CAsfConverter converter;
        EXPECT_EQ(c.expected, converter.Probe(&in));
    }
    _CNV_InputFile in = Input(good);
    CAsfConverter converter;
    ASSERT_EQ(0, converter.Probe(&in));
    EXPECT_NEAR(20000000.0, static_cast<double>(in.endTime), 700000.0);
}

// Damaged inputs end in a refusal at Create, a failure report or a (shortened) finished file; never in
// a hang or crash.
TEST(AsfConverter, DamagedInputs) {
    std::vector<unsigned char> good = vmtest::ReadWholeFile(SyncWmv("wmv2"));
    ASSERT_GT(good.size(), 10000u);
    std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() * 6 / 10);
    std::vector<unsigned char> header = good;
    for (size_t i = 40; i < 400; ++i)
        header[i] ^= 0xA5;
    // The Data object claims a thousand times the packets it holds.
    std::vector<unsigned char> packets = good;
    const unsigned char dataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    size_t data = 0;
    for (size_t i = 0; i + 16 < packets.size() && !data; ++i) {
        if (std::memcmp(packets.data() + i, dataGuid, 16) == 0)
            data = i;
    }
    ASSERT_NE(0u, data);
    uint64_t count = 0;
    std::memcpy(&count, packets.data() + data + 40, 8);
    count *= 1000;
    std::memcpy(packets.data() + data + 40, &count, 8);

    std::vector<unsigned char> noVideo =
        vmtest::ReadWholeFile(vmtest::FfmpegFixture("asf_novideo.asf", "-f lavfi -i sine=d=1 -c:a wmav2"));

    struct Case {
        const char* name;
        const std::vector<unsigned char>* bytes;
    } cases[] = {{"trunc.wmv", &truncated},
                 {"badheader.wmv", &header},
                 {"packets.wmv", &packets},
                 {"novideo.wmv", &noVideo}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = vmtest::ScratchDir() + "/" + c.name;
        vmtest::WriteWholeFile(path, c.bytes->data(), c.bytes->size());
        for (bool sd : {false, true}) {
            std::vector<_CNV_InputFile> inputs = {Input(path)};
            Output out(std::string("damaged_") + (sd ? "sd_" : "wmv_") + c.name, sd);
            int32_t created = -1;
            auto started = std::chrono::steady_clock::now();
            std::vector<_CNV_StatusInfo> reports = vmtest::RunConversion(inputs, out, &created);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
            if (created != 0)
                continue;
            ASSERT_FALSE(reports.empty());
            const _CNV_StatusInfo& last = reports.back();
            EXPECT_TRUE(last.status == 1 || last.status == -1);
            if (last.status == 1) {
                double duration = ProbeNumber(vmtest::Ffprobe(out.posix, "format=duration"), "duration");
                EXPECT_GT(duration, 0.0);
                EXPECT_LT(duration, 2.2);
            }
        }
    }
}

// Two conversions at once share the named event of the converter; each must still see its own end.
TEST(AsfConverter, TwoConversionsAtOnce) {
    std::string source = SyncWmv("wmv2");
    std::vector<std::thread> threads;
    std::vector<size_t> frames(2);
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            std::vector<_CNV_InputFile> inputs = {Input(source)};
            Output out("parallel_" + std::to_string(i) + ".wmv", i == 1, 160, 120);
            int32_t created = -1;
            ExpectFinished(vmtest::RunConversion(inputs, out, &created));
            frames[i] = FrameLumas(out.posix).size();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(31u, frames[0]); // 2.042 s on a 15 fps grid
    EXPECT_EQ(31u, frames[1]);
}

} // namespace

namespace {

// A stop while the reader delivers: the converter wakes, stops the reader and ends without a failure;
// the job sends no final report.
TEST(AsfConverter, StopDuringConversion) {
    std::string source = vmtest::FfmpegFixture(
        "asf_long.wmv",
        "-f lavfi -i testsrc=s=160x120:r=30:d=20 -f lavfi -i sine=d=20 -c:v wmv2 -c:a wmav2 -b:a 32k");
    std::vector<_CNV_InputFile> inputs = {Input(source)};
    Output out("stopped.wmv", false, 160, 120);
    Collected c;
    CVidmorph engine;
    ASSERT_EQ(0, engine.Create(inputs.data(), out.file, nullptr, 1));
    engine.SetCallback(&Collected::Callback, &c);
    ASSERT_EQ(0, engine.Start());
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (!c.all.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(0, engine.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    engine.Delete();
    std::lock_guard<std::mutex> guard(c.lock);
    ASSERT_FALSE(c.all.empty());
    for (const auto& r : c.all) {
        EXPECT_NE(1, r.status);
        EXPECT_NE(-1, r.status);
    }
    EXPECT_LT(c.all.back().value, 100);
}

} // namespace

namespace {

// A writer that takes every sample but fails the picture writes.
class FailingPictureWriter : public IWMWriter, public IWMWriterAdvanced {
public:
    HRESULT QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT SetProfile(IWMProfile*) override { return S_OK; }
    HRESULT SetOutputFilename(const WCHAR*) override { return S_OK; }
    HRESULT GetInputCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetInputProps(DWORD, IWMInputMediaProps**) override { return E_NOTIMPL; }
    HRESULT SetInputProps(DWORD, IWMInputMediaProps*) override { return E_NOTIMPL; }
    HRESULT GetInputFormatCount(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetInputFormat(DWORD, DWORD, IWMInputMediaProps**) override { return E_NOTIMPL; }
    HRESULT BeginWriting() override { return S_OK; }
    HRESULT EndWriting() override { return S_OK; }
    HRESULT AllocateSample(DWORD, INSSBuffer**) override { return E_NOTIMPL; }
    HRESULT WriteSample(DWORD input, QWORD, DWORD, INSSBuffer*) override {
        ++(input == 1 ? pictures : sounds);
        return input == 1 ? NS_E_FILE_WRITE : S_OK;
    }
    HRESULT Flush() override { return S_OK; }
    HRESULT SetLiveSource(BOOL) override { return S_OK; }
    HRESULT IsRealTime(BOOL*) override { return E_NOTIMPL; }
    HRESULT GetWriterTime(QWORD*) override { return E_NOTIMPL; }
    HRESULT WriteStreamSample(WORD, QWORD, DWORD, QWORD, DWORD, INSSBuffer*) override { return S_OK; }
    HRESULT SetSyncTolerance(DWORD) override { return S_OK; }
    HRESULT GetSyncTolerance(DWORD*) override { return E_NOTIMPL; }

    std::atomic<int> pictures{0}, sounds{0};
};

// A failed picture write turns that picture's progress report into status 7; the conversion goes on.
TEST(AsfConverter, FailedWritesReportStatus7) {
    _CNV_InputFile in = Input(SyncWmv("wmv2"));
    Output out("unused.wmv", false, 160, 120);
    out.audio.inputNumber = 0;
    out.video.inputNumber = 1;
    CAsfConverter converter;
    ASSERT_EQ(0, converter.Probe(&in));
    FailingPictureWriter writer;
    ASSERT_EQ(0, converter.Setup(&in, &out.file, &writer, &writer));
    Collected c;
    ASSERT_EQ(0, converter.SetCallback(&Collected::Callback, &c));
    EXPECT_EQ(0, converter.Run());
    EXPECT_EQ(0, converter.Close());
    EXPECT_EQ(31, writer.pictures.load());
    EXPECT_GT(writer.sounds.load(), 10);
    std::lock_guard<std::mutex> guard(c.lock);
    int sevens = 0;
    for (const auto& r : c.all)
        sevens += r.status == 7;
    EXPECT_EQ(31, sevens);
}

} // namespace
