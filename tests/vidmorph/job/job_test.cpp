#include "JobTestSupport.h"

#include "Vidmorph.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include "com/com.h"
#include "wmout/CG726Encoder.h"

#include <cstring>
#include <thread>
#include <string>

using namespace jobtest;

namespace {

void SetInput(_CNV_InputFile& in, const std::string& path, int64_t start = 0, int64_t end = 0) {
    std::memset(&in, 0, sizeof in);
    std::strncpy(in.filePath, path.c_str(), sizeof in.filePath - 1);
    in.startTime = start;
    in.endTime = end;
    in.audioChannelMode = 16;
}

int CountFinal(const std::vector<_CNV_StatusInfo>& reports, int status) {
    int n = 0;
    for (const auto& r : reports)
        n += r.status == status;
    return n;
}

} // namespace

TEST(VidmorphInterface, MethodsWithoutAJobReturnNoConversion) {
    CVidmorph engine;
    EXPECT_EQ(static_cast<uint32_t>(engine.Start()), 0x80000102u);
    EXPECT_EQ(static_cast<uint32_t>(engine.Stop()), 0x80000102u);
    EXPECT_EQ(static_cast<uint32_t>(engine.Delete()), 0x80000102u);
    EXPECT_EQ(static_cast<uint32_t>(engine.SetCallback(nullptr, nullptr)), 0x80000102u);
}

TEST(VidmorphInterface, CreateValidatesAndFillsTheCallersRecords) {
    Recorder rec;
    rec.probeLength = 30000000;
    ScopedFactory factory(&rec);
    OutputParams out("unused.wmv");

    _CNV_InputFile inputs[3];
    SetInput(inputs[0], MakeInputFile("ONE.AVI"));
    SetInput(inputs[1], MakeInputFile("two.avi"), 0, 50000000);
    SetInput(inputs[2], "C:\\no\\such\\three.avi");
    CVidmorph engine;
    EXPECT_EQ(engine.Create(inputs, out.output, nullptr, 3), 0x00200001);
    // A failed conversion cannot be started.
    EXPECT_EQ(static_cast<uint32_t>(engine.Start()), 0x80000102u);
    // The failed job stays attached until Delete.
    EXPECT_EQ(static_cast<uint32_t>(engine.Create(inputs, out.output, nullptr, 2)), 0x80000101u);
    EXPECT_EQ(engine.Delete(), 0);

    EXPECT_EQ(engine.Create(inputs, out.output, nullptr, 2), 0);
    EXPECT_STREQ(std::strrchr(inputs[0].filePath, '.'), ".avi"); // lower-cased in the caller's array
    EXPECT_EQ(inputs[0].endTime, 30000000);                      // filled by the probe
    EXPECT_EQ(inputs[1].endTime, 50000000);                      // given, kept
    EXPECT_EQ(static_cast<uint32_t>(engine.Create(inputs, out.output, nullptr, 2)), 0x80000101u);
    EXPECT_EQ(engine.Delete(), 0); // never started: returns at once
}

TEST(VidmorphInterface, UnsupportedKindIsReportedWithItsIndex) {
    Recorder rec;
    ScopedFactory factory(&rec);
    OutputParams out("unused.wmv");
    _CNV_InputFile inputs[2];
    SetInput(inputs[0], MakeInputFile("a.avi"), 0, 10000000);
    SetInput(inputs[1], MakeInputFile("b.txt"), 0, 10000000);
    CVidmorph engine;
    EXPECT_EQ(engine.Create(inputs, out.output, nullptr, 2), (1 << 20) | 2);
}

TEST(ConversionJob, WritesIndexesAndReportsOnce) {
    Recorder rec;
    ScopedFactory factory(&rec);
    OutputParams out("three.wmv");
    _CNV_InputFile inputs[3];
    SetInput(inputs[0], MakeInputFile("a.avi"), 0, 10000000);
    SetInput(inputs[1], MakeInputFile("b.avi"), 20000000, 25000000);
    SetInput(inputs[2], MakeInputFile("c.avi"), 0, 7000000);
    Reports reports;
    CVidmorph engine;
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFinal(engine, inputs, 3, out.output, reports));
    EXPECT_EQ(engine.Delete(), 0);

    auto all = reports.Snapshot();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(CountFinal(all, 1), 1);
    EXPECT_EQ(CountFinal(all, -1), 0);
    EXPECT_EQ(all.back().status, 1);
    EXPECT_EQ(all.back().value, 100);
    EXPECT_GT(CountFinal(all, 0), 3);
    EXPECT_EQ(rec.timeOffsets, (std::vector<int64_t>{0, 10000000, 15000000}));
    EXPECT_EQ(rec.deletes, 6); // three probe converters at Create, three converters of the run

    std::string probe = vmtest::Ffprobe(out.posixPath, "stream=codec_name:format=duration");
    EXPECT_NE(probe.find("codec_name=wmv2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=wmav2"), std::string::npos) << probe;
    double duration = std::stod(probe.substr(probe.find("duration=") + 9));
    EXPECT_NEAR(duration, 2.2, 0.2);
}

TEST(ConversionJob, TimeOffsetsFollowTheInputLengths) {
    Recorder rec;
    ScopedFactory factory(&rec);
    OutputParams out("offsets.wmv");
    // Inputs of 0.1 s, 0.05 s and 0.07 s, the last one starting 2 s into its file.
    _CNV_InputFile inputs[3];
    SetInput(inputs[0], MakeInputFile("a.avi"), 0, 1000000);
    SetInput(inputs[1], MakeInputFile("b.avi"), 0, 500000);
    SetInput(inputs[2], MakeInputFile("c.avi"), 20000000, 20700000);
    Reports reports;
    CVidmorph engine;
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFinal(engine, inputs, 3, out.output, reports));
    engine.Delete();
    EXPECT_EQ(rec.timeOffsets, (std::vector<int64_t>{0, 1000000, 1500000}));
}

TEST(ConversionJob, FailedRunSendsOnlyTheConvertersReport) {
    Recorder rec;
    rec.failRunAt = 1;
    ScopedFactory factory(&rec);
    OutputParams out("failed.wmv");
    _CNV_InputFile inputs[3];
    for (int i = 0; i < 3; ++i)
        SetInput(inputs[i], MakeInputFile("f" + std::to_string(i) + ".avi"), 0, 2000000);
    Reports reports;
    CVidmorph engine;
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFinal(engine, inputs, 3, out.output, reports));
    EXPECT_EQ(engine.Delete(), 0); // waits for the worker, which has ended
    auto all = reports.Snapshot();
    EXPECT_EQ(CountFinal(all, -1), 1);
    EXPECT_EQ(CountFinal(all, 1), 0);
    EXPECT_EQ(all.back().value, 0x1234);
    EXPECT_EQ(rec.runs, 2);    // the third input never ran
    EXPECT_EQ(rec.deletes, 5); // three probes, two run converters (the failed one by Delete)
}

// A converter that fails without saying so still ends the conversion with one failure report, so the
// host is never left waiting.
TEST(ConversionJob, SilentlyFailedRunIsReportedByTheJob) {
    Recorder rec;
    rec.failSilentlyAt = 0;
    ScopedFactory factory(&rec);
    OutputParams out("silent.wmv");
    _CNV_InputFile inputs[2];
    for (int i = 0; i < 2; ++i)
        SetInput(inputs[i], MakeInputFile("q" + std::to_string(i) + ".avi"), 0, 2000000);
    Reports reports;
    CVidmorph engine;
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFinal(engine, inputs, 2, out.output, reports));
    EXPECT_EQ(engine.Delete(), 0);
    auto all = reports.Snapshot();
    EXPECT_EQ(CountFinal(all, -1), 1);
    EXPECT_EQ(CountFinal(all, 1), 0);
    EXPECT_EQ(rec.runs, 1);
}

TEST(ConversionJob, BadOutputIsReportedByTheWorker) {
    Recorder rec;
    ScopedFactory factory(&rec);
    OutputParams out("badcodec.wmv", 0x5A5A5A5A); // a FourCC no codec carries
    _CNV_InputFile inputs[1];
    SetInput(inputs[0], MakeInputFile("a.avi"), 0, 1000000);
    Reports reports;
    CVidmorph engine;
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFinal(engine, inputs, 1, out.output, reports));
    engine.Delete();
    auto all = reports.Snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, -1);
    EXPECT_EQ(static_cast<uint32_t>(all[0].value), 0xC00D0BC4u);
    EXPECT_EQ(rec.runs, 0);
}

namespace {

uint64_t Le(const std::vector<unsigned char>& d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | d[at + i];
    return v;
}

} // namespace

// An SD-Video job ends indexed, with the video object layer marked Simple Object type and the SD
// metadata object (registry defaults) as the last header object.
TEST(ConversionJob, SdVideoOutputIsPostProcessed) {
    Recorder rec;
    ScopedFactory factory(&rec);
    OutputParams out("sd.asf");
    out.MakeSdVideo();
    _CNV_InputFile inputs[1];
    SetInput(inputs[0], MakeInputFile("sd.avi"), 0, 10000000);
    Reports reports;
    CVidmorph engine;
    char key[] = "SOFTWARE\\Test\\SDProfileObject"; // absent: the defaults apply
    ASSERT_NO_FATAL_FAILURE(StartAndWaitFinal(engine, inputs, 1, out.output, reports, key));
    engine.Delete();
    auto all = reports.Snapshot();
    ASSERT_EQ(all.back().status, 1) << all.back().value;

    std::string probe = vmtest::Ffprobe(out.posixPath, "stream=codec_name,codec_tag_string,sample_rate");
    EXPECT_NE(probe.find("codec_name=mpeg4"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_tag_string=MP4S"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=adpcm_g726"), std::string::npos) << probe;

    std::vector<unsigned char> d = vmtest::ReadWholeFile(out.posixPath);
    ASSERT_GT(d.size(), 100u);
    const uint32_t count = static_cast<uint32_t>(Le(d, 24, 4));
    size_t pos = 30, last = 0, video = 0, fileProps = 0;
    for (uint32_t i = 0; i < count; ++i) {
        last = pos;
        if (Le(d, pos, 4) == 0xB7DC0791u && Le(d, pos + 24, 4) == 0xBC19EFC0u)
            video = pos;
        if (Le(d, pos, 4) == 0x8CABDCA1u)
            fileProps = pos;
        pos += Le(d, pos + 16, 8);
    }
    EXPECT_EQ(pos, Le(d, 16, 8)); // the header size covers every object
    ASSERT_EQ(Le(d, last, 4), 0x544091F3u);
    EXPECT_EQ(Le(d, last + 16, 8), 42u + 5u);
    EXPECT_EQ(Le(d, last + 24, 4), 1u);  // major version
    EXPECT_EQ(Le(d, last + 28, 4), 0u);  // minor version
    EXPECT_EQ(Le(d, last + 32, 2), 49u); // 320x240
    EXPECT_EQ(Le(d, last + 34, 4), 5u);
    EXPECT_EQ(std::vector<unsigned char>(d.begin() + last + 42, d.begin() + last + 47),
              (std::vector<unsigned char>{0x00, 0x80, 0x45, 0x00, 0x00}));
    // The object layer start code and, behind it, the random-access bit and object type 1.
    ASSERT_NE(video, 0u);
    size_t codec = video + 129, end = video + 89 + Le(d, video + 87, 2);
    size_t vol = 0;
    for (size_t i = codec; i + 5 < end; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0x20) {
            vol = i + 4;
            break;
        }
    }
    ASSERT_NE(vol, 0u);
    const unsigned bits = (d[vol] << 8) | d[vol + 1];
    EXPECT_EQ((bits >> 7) & 0xFF, 1u); // video_object_type_indication
    // The file size field was grown with the object.
    ASSERT_NE(fileProps, 0u);
    EXPECT_EQ(Le(d, fileProps + 40, 8), d.size());
}

// The G.726 encoder joins the single-threaded apartment the worker then enters, and undoes only its
// own initialisation: a thread of the other apartment kind keeps its COM as it was.
TEST(ConversionJob, G726EncoderKeepsTheThreadsApartment) {
    std::thread([] {
        {
            CG726Encoder encoder;
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE); // the worker's call
            CoUninitialize();
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); // nothing left behind
        CoUninitialize();
    }).join();
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            CG726Encoder encoder;
            EXPECT_EQ(encoder.Setup(8000, 1, 24), S_OK);
            encoder.Stop();
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE); // still initialised
        CoUninitialize();
        CoUninitialize();
    }).join();
}
