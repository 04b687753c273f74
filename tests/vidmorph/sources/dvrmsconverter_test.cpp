// DVR-MS recordings converted through the engine into WMV and SD-Video; the converter's graph (filters
// pre-added, renderers detached, G.726 or plain routing), its channel modes, stop position and
// progress reports; damaged and foreign inputs.
#include "Vidmorph.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "dshow/dvrmsfilters.h"
#include "sources/CDvrMsConverter.h"
#include "support/dvrms_fixture.h"
#include "support/conversion.h"
#include "support/fixtures.h"
#include "win32/paths.h"
#include "wmf/wmsdk.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Times are in 100 ns units. An end of 0 leaves the range open, and the probe then writes the
// recording's real end into the record, so 4 s becomes about 40000000.
_CNV_InputFile Input(const std::string& posix, int64_t start = 0, int64_t end = 0, uint32_t mode = 16) {
    return vmtest::InputRecord(posix, start, end, mode);
}

// One picture at `seconds` as 320x240 grey levels.
std::vector<unsigned char> Picture(const std::string& posix, double seconds) {
    // The scratch name is fixed, so a second call overwrites the first picture. That works because
    // the bytes are read back before returning.
    std::string raw = vmtest::ScratchDir() + "/picture.gray";
    // With -ss after the input, ffmpeg decodes from the start and drops frames up to the asked
    // time, so the picture does not depend on where key frames lie. The result is 320 * 240 =
    // 76800 bytes, one per pixel.
    vmtest::RunCommand(
        "ffmpeg -nostdin -v error -y -i " + vmtest::ShellQuote(posix) + " -ss " + std::to_string(seconds) +
        " -frames:v 1 -vsync 0 -vf scale=320:240 -pix_fmt gray -f rawvideo " + vmtest::ShellQuote(raw));
    return vmtest::ReadWholeFile(raw);
}

double MeanDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    // A missing or wrongly sized picture counts as the largest possible difference, so a failed
    // extraction fails the caller's upper limit. It also keeps the division below from running on
    // zero elements.
    if (a.size() != b.size() || a.empty())
        return 255;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

std::string Recording() {
    vmtest::DvrMsFixtureOptions o;
    // The tests that use this recording derive their numbers from its length: 4 s is an end time
    // of 40000000 and, at 15 output frames per second, 60 frames.
    o.seconds = 4;
    return vmtest::DvrMsFixture("dvrms_4s.dvr-ms", o);
}

TEST(DvrMsConverter, RecordingIntoWmvAndSdVideo) {
    // The same recording goes through both output kinds, since the SD-Video route encodes its
    // sound through different filters than the WMV one.
    for (bool sd : {false, true}) {
        SCOPED_TRACE(sd ? "sd" : "wmv");
        Output out(sd ? "out.asf" : "out.wmv", sd);
        std::vector<_CNV_InputFile> inputs = {Input(Recording())};
        // Starting at -1 means a run that never stores a result cannot pass for a successful
        // Create.
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        ASSERT_EQ(created, 0);
        // Fatal on purpose: back() on an empty list is undefined, so nothing below may run without
        // a report.
        ASSERT_FALSE(reports.empty());
        // Status 0 marks progress, 1 a finished job and -1 a failed one; the last report decides
        // the outcome.
        EXPECT_EQ(reports.back().status, 1);
        EXPECT_NEAR(inputs[0].endTime, 40000000, 200000); // the probe fills the caller's record
        // Taken from the probed end, not the nominal 4 s, because the division truncates: 40000000
        // gives 60 frames, while 39900000, still within the tolerance above, gives 59.
        const int frames = int(inputs[0].endTime * 15 / 10000000);
        // With -count_frames ffprobe decodes the stream and counts, so the number does not rest on
        // what the file's header claims.
        std::string v =
            vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
        EXPECT_EQ(int(ProbeNumber(v, "nb_read_frames")), frames) << v;
        // The sound must last as long as the pictures, give or take one output frame (about 67 ms)
        // and a millisecond for rounding.
        std::string a = vmtest::Ffprobe(out.posix, "stream=duration", "-select_streams a");
        EXPECT_NEAR(ProbeNumber(a, "duration"), frames / 15.0, 1.0 / 15 + 0.001) << a;
        // The pictures are the recording's (a wrong size, colour or orientation differs by tens of levels).
        if (!sd) {
            EXPECT_LT(MeanDifference(Picture(out.posix, 2.0), Picture(Recording(), 2.0)), 6.0);
        }
        // Progress: only changes, never 0, 100 before the job's final report.
        int last = 0;
        // The bound leaves out the final report, and writing it as i + 1 avoids the unsigned wrap
        // that size() - 1 would give on an empty list.
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            if (reports[i].status != 0)
                continue;
            EXPECT_NE(reports[i].value, 0);
            // Each value is compared with the one reported just before it, so 20, 20 fails while
            // 20, 21 passes.
            EXPECT_NE(reports[i].value, last);
            last = reports[i].value;
        }
        EXPECT_EQ(last, 100);
    }
}

// Names of the graph's filters.
std::vector<std::u16string> FilterNames(IGraphBuilder* graph) {
    std::vector<std::u16string> names;
    IEnumFilters* e = nullptr;
    // An empty list makes the checks for required filters fail, so a missing graph cannot slip
    // through the checks for absent ones.
    if (!graph || FAILED(graph->EnumFilters(&e)))
        return names;
    IBaseFilter* f = nullptr;
    // The fetched count may be null only because one filter is asked for at a time. Each filter
    // handed out carries a reference, which the end of the loop body gives back.
    while (e->Next(1, &f, nullptr) == S_OK) {
        FILTER_INFO info;
        if (SUCCEEDED(f->QueryFilterInfo(&info))) {
            names.push_back(info.achName);
            // QueryFilterInfo adds a reference to the graph it reports; keeping it would hold the
            // graph alive after the converter closes.
            if (info.pGraph)
                info.pGraph->Release();
        }
        f->Release();
    }
    e->Release();
    return names;
}

bool Has(const std::vector<std::u16string>& names, const char16_t* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The converter set up on its own, with a writer that never begins writing.
struct Prepared {
    CDvrMsConverter conv;
    IWMWriter* writer = nullptr;
    IWMWriterAdvanced* advanced = nullptr;
    LONG result = -1;
    // The order matters: COM comes first, then Probe fills in the record, and Setup receives that
    // same record together with the new writer.
    Prepared(const std::string& posix, uint32_t mode, bool sd, int64_t end = 0) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Output out("unused.wmv", sd);
        _CNV_InputFile in = Input(posix, 0, end, mode);
        EXPECT_EQ(conv.Probe(&in), 0);
        EXPECT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
        writer->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&advanced));
        // The result is kept, not checked here, because one channel mode is expected to be refused
        // and the tests judge the code themselves.
        result = conv.Setup(&in, &out.file, writer, advanced);
    }
    ~Prepared() {
        // Close must come first, while the writer pointers are still held and COM is still up. The
        // member conv is destroyed only after this body, which is after CoUninitialize.
        conv.Close();
        if (advanced)
            advanced->Release();
        if (writer)
            writer->Release();
        CoUninitialize();
    }
};

TEST(DvrMsConverter, ChannelModesAndRouting) {
    // The last case, mode 3, is refused by Setup; its channel mode of -1 is a filler that is not
    // compared.
    struct Case {
        uint32_t mode;
        bool sd;
        LONG result;
        int channelMode;
    } cases[] = {{16, false, 0, 0}, {2, true, 0, 4},  {1, false, 0, 3},
                 {8, true, 0, 3},   {4, false, 0, 0}, {3, false, E_FAIL, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Prepared s(Recording(), c.mode, c.sd);
        EXPECT_EQ(s.result, c.result);
        // After a refused Setup there is no finished graph to inspect.
        if (c.result != 0)
            continue;
        std::vector<std::u16string> names = FilterNames(s.conv.Graph());
        EXPECT_TRUE(Has(names, u"OrvaMpeg2VDec"));
        EXPECT_TRUE(Has(names, u"SinSound"));
        EXPECT_TRUE(Has(names, u"ASFWriter"));
        EXPECT_FALSE(Has(names, u"DirectSound"));
        EXPECT_FALSE(Has(names, u"VideoMixingRenderer"));
        // Comparing with the flag checks both directions: SD-Video must have the ACM and G726Enc
        // filters, and plain WMV must not.
        EXPECT_EQ(Has(names, u"ACM"), c.sd);
        EXPECT_EQ(Has(names, u"G726Enc"), c.sd);
        IBaseFilter* f = nullptr;
        ASSERT_EQ(s.conv.Graph()->FindFilterByName(u"SinSound", &f), S_OK);
        ISinSound* sin = nullptr;
        ASSERT_EQ(f->QueryInterface(IID_ISinSound, reinterpret_cast<void**>(&sin)), S_OK);
        // The call's own result is not checked, but -1 matches no expected mode, so a value left
        // unset still fails.
        int mode = -1;
        sin->GetChannelMode(&mode);
        EXPECT_EQ(mode, c.channelMode);
        sin->Release();
        // The pointer is reused for the next lookup, so this reference has to be returned first.
        f->Release();
        // Both inputs of the writer filter are fed.
        ASSERT_EQ(s.conv.Graph()->FindFilterByName(u"ASFWriter", &f), S_OK);
        for (const char16_t* pin : {u"Video", u"Audio"}) {
            IPin* p = nullptr;
            IPin* peer = nullptr;
            ASSERT_EQ(f->FindPin(pin, &p), S_OK);
            EXPECT_EQ(p->ConnectedTo(&peer), S_OK);
            // An unconnected pin yields no peer; the check above then reports the failure and this
            // guard avoids a null call.
            if (peer)
                peer->Release();
            p->Release();
        }
        f->Release();
    }
}

TEST(DvrMsConverter, ProbeAndStopPositionOfAMinute) {
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 60;
    o.width = 176;
    o.height = 120;
    std::string path = vmtest::DvrMsFixture("dvrms_60s_small.dvr-ms", o);
    _CNV_InputFile in = Input(path);
    CDvrMsConverter probe;
    ASSERT_EQ(probe.Probe(&in), 0);
    EXPECT_NEAR(in.endTime, 600000000, 200000);
    in.endTime = 600000000;
    Prepared s(path, 16, false, 600000000);
    EXPECT_EQ(s.result, 0);
    // The stop position lies 5 s behind the requested end: 600000000 + 50000000 = 650000000.
    EXPECT_EQ(s.conv.StopPosition(), 650000000);
    // A range past the recording.
    _CNV_InputFile late = Input(path, 610000000);
    // This range starts at 61 s of a 60 s recording. The next one starts at 0 but ends at 61 s, so
    // both bounds are tested against the real length.
    EXPECT_EQ(probe.Probe(&late), CDvrMsConverter::kOutOfRange);
    _CNV_InputFile longer = Input(path, 0, 610000000);
    EXPECT_EQ(probe.Probe(&longer), CDvrMsConverter::kOutOfRange);
}

// The sound of an output file as 16-bit stereo at 8000 Hz; the tone of one channel in Hz.
double Tone(const std::string& posix, int channel) {
    std::string raw = vmtest::ScratchDir() + "/tone.raw";
    vmtest::RunCommand("ffmpeg -nostdin -v error -y -i " + vmtest::ShellQuote(posix) +
                       " -vn -ac 2 -ar 8000 -f s16le " + vmtest::ShellQuote(raw));
    std::vector<unsigned char> b = vmtest::ReadWholeFile(raw);
    // One frame is two 16-bit samples, hence 4 bytes.
    size_t frames = b.size() / 4;
    // Joins the little-endian bytes, and the cast restores the sign that the crossing count
    // depends on. Channel 0 uses bytes 0 and 1 of a frame, channel 1 bytes 2 and 3.
    auto at = [&](size_t i) { return int16_t(b[i * 4 + channel * 2] | (b[i * 4 + channel * 2 + 1] << 8)); };
    int crossings = 0;
    // Looks only at seconds 1 to 3, away from the start of the sound. A 440 Hz tone changes sign
    // 1760 times there, and 1760 / 4 = 440. Sound that ends early gives too low a tone, and none
    // gives 0.
    for (size_t i = 8000; i + 1 < frames && i < 24000; ++i)
        crossings += (at(i) < 0) != (at(i + 1) < 0);
    return crossings / 4.0; // two crossings per period, two seconds
}

TEST(DvrMsConverter, ChannelModeReachesTheFile) {
    struct Case {
        uint32_t mode;
        // The recording has 440 Hz on the left and 880 Hz on the right. Mode 1 must put the left
        // tone on both sides, and mode 16 must keep them apart.
        double left, right;
    } cases[] = {{1, 440, 440}, {16, 440, 880}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Output out("tone.wmv", false);
        std::vector<_CNV_InputFile> inputs = {Input(Recording(), 0, 0, c.mode)};
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        ASSERT_EQ(created, 0);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().status, 1);
        EXPECT_NEAR(Tone(out.posix, 0), c.left, 10);
        EXPECT_NEAR(Tone(out.posix, 1), c.right, 10);
    }
}

TEST(DvrMsConverter, DamagedAndForeignInputsEndWithACode) {
    const std::string dir = vmtest::ScratchDir();
    // Truncated in the middle of the data.
    std::vector<unsigned char> whole = vmtest::ReadWholeFile(Recording());
    const std::string truncated = dir + "/truncated.dvr-ms";
    // Half the bytes keep the header and the first part of the data, so there is still something
    // to convert.
    vmtest::WriteWholeFile(truncated, whole.data(), whole.size() / 2);
    // Sound only.
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 2;
    o.video = false;
    const std::string soundOnly = vmtest::DvrMsFixture("dvrms_sound_only.dvr-ms", o);
    // An ordinary ASF file under the recording's extension.
    const std::string foreign = dir + "/foreign.dvr-ms";
    std::string made = vmtest::FfmpegFixture(
        "dvrms_foreign.asf", "-f lavfi -i testsrc=size=160x120:rate=15 -t 2 -c:v wmv2 -f asf");
    std::vector<unsigned char> asf = vmtest::ReadWholeFile(made);
    vmtest::WriteWholeFile(foreign, asf.data(), asf.size());
    // The same with sound, which the general decoders would play through.
    const std::string foreignSound = dir + "/foreign_sound.dvr-ms";
    made = vmtest::FfmpegFixture("dvrms_foreign_sound.wmv",
                                 "-f lavfi -i testsrc=size=160x120:rate=15 -f lavfi -i "
                                 "sine=f=440:sample_rate=44100 -t 2 -c:v wmv2 -c:a wmav2 -f asf");
    asf = vmtest::ReadWholeFile(made);
    vmtest::WriteWholeFile(foreignSound, asf.data(), asf.size());
    // A header only.
    const std::string header = dir + "/header.dvr-ms";
    vmtest::WriteWholeFile(header, whole.data(), 600);
    // Each input has two acceptable ends: refusal at Create with a code, or a job whose final
    // report carries the expected status.
    for (const std::string& path : {truncated, soundOnly, foreign, foreignSound, header}) {
        SCOPED_TRACE(path);
        Output out("bad.wmv", false);
        std::vector<_CNV_InputFile> inputs = {Input(path)};
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        // Not a recording: the file source refuses it, and Create gives that code (file format invalid).
        if (path == foreign || path == foreignSound) {
            // The code has its top bit set and is negative as int32_t, so it is compared as
            // unsigned.
            EXPECT_EQ(static_cast<uint32_t>(created), 0x8004022Fu);
        }
        if (created != 0)
            continue; // refused at Create with a code
        ASSERT_FALSE(reports.empty());
        if (path == truncated)
            EXPECT_EQ(reports.back().status, 1); // what is there is converted
        else
            EXPECT_EQ(reports.back().status, -1);
    }
}

// A 20 s recording at full size whose picture turns white and whose sound beeps at 12 s: the written
// file has every frame and the flash and the beep within one output frame of each other.
TEST(DvrMsConverter, TwentySecondsInSync) {
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 20;
    // The doubled backslash reaches ffmpeg as a single one and escapes the comma, which would
    // otherwise end the filter inside between().
    o.videoSource =
        "color=c=black:s=720x480:r=30000/1001,drawbox=c=white:t=fill:enable='between(t\\,12\\,12.5)',"
        "format=yuv420p";
    // The bar separates the two channels' expressions. Both beep at 1000 Hz with half amplitude,
    // about 16000 in 16-bit samples and far above the threshold of 3000 used below.
    o.soundGraph = "aevalsrc='if(between(t\\,12\\,12.5)\\,0.5*sin(1000*2*PI*t)\\,0)|"
                   "if(between(t\\,12\\,12.5)\\,0.5*sin(1000*2*PI*t)\\,0)':s=48000[s]";
    const std::string path = vmtest::DvrMsFixture("dvrms_20s_sync.dvr-ms", o);
    Output out("sync.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(path)};
    int32_t created = -1;
    auto reports = vmtest::RunConversion(inputs, out, &created);
    ASSERT_EQ(created, 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().status, 1);
    const int frames = int(inputs[0].endTime * 15 / 10000000);
    // Exactly 300 requires a probed end of at least 200000000; one unit less would truncate to
    // 299.
    EXPECT_EQ(frames, 300);
    std::string v = vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
    EXPECT_EQ(int(ProbeNumber(v, "nb_read_frames")), frames) << v;
    // The first bright frame.
    std::string raw = vmtest::ScratchDir() + "/sync.gray";
    // With -vsync 0 frames are neither repeated nor dropped, so a frame's index divided by 15 is
    // its time. Each frame is 32 * 24 = 768 bytes.
    vmtest::RunCommand("ffmpeg -nostdin -v error -y -i " + vmtest::ShellQuote(out.posix) +
                       " -vsync 0 -vf scale=32:24 -pix_fmt gray -f rawvideo " + vmtest::ShellQuote(raw));
    std::vector<unsigned char> g = vmtest::ReadWholeFile(raw);
    double flash = -1;
    for (size_t i = 0; i + 768 <= g.size(); i += 768) {
        // Offset 384 + 16 is row 12, column 16, the middle of the picture. The flash should first
        // show in frame 180, and 180 / 15 = 12.0 s.
        if (g[i + 384 + 16] > 128) {
            flash = (i / 768) / 15.0;
            break;
        }
    }
    // The first loud sound.
    std::string pcm = vmtest::ScratchDir() + "/sync.raw";
    vmtest::RunCommand("ffmpeg -nostdin -v error -y -i " + vmtest::ShellQuote(out.posix) +
                       " -vn -ac 1 -ar 8000 -f s16le " + vmtest::ShellQuote(pcm));
    std::vector<unsigned char> b = vmtest::ReadWholeFile(pcm);
    double beep = -1;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        // Samples are mono at 8000 Hz, so a beep at 12 s starts near sample 96000. With none
        // found, beep stays at -1 and fails the check below.
        if (std::abs(int16_t(b[i] | (b[i + 1] << 8))) > 3000) {
            beep = (i / 2) / 8000.0;
            break;
        }
    }
    EXPECT_NEAR(flash, 12.0, 1.0 / 15 + 0.001);
    EXPECT_NEAR(beep, 12.0, 1.0 / 15 + 0.001);
    // Needed besides the two checks above: a flash one frame early and a beep one frame late would
    // each pass alone, yet lie two frames apart.
    EXPECT_NEAR(flash, beep, 1.0 / 15 + 0.001);
}

} // namespace
