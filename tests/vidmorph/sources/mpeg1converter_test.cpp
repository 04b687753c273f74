// MPEG-1 program streams converted through the engine and Flowpress: a 25 fps stream with 44.1 kHz
// sound and a VCD-style 29.97 fps one, into WMV and SD-Video, alone and after an AVI input; two
// conversions at once; a stop; damaged inputs.
#include "Vidmorph.h"

#include "platform/medialibs/mpegfixtures.h"
#include "support/conversion.h"
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Output = vmtest::OutputRecord;
using vmtest::ProbeNumber;

// Both times are 0, so the converter has to find the clip's end itself; the tests read it back
// from endTime.
_CNV_InputFile Input(const std::string& posix) {
    return vmtest::InputRecord(posix, 0, 0, 16);
}

// The VCD-style stream's sound is a burst from 1.0 s to 1.5 s, to check the sync.
std::string Mpeg1(bool vcd) {
    // The two expressions around the bar are the left and right channels, both a 1000 Hz tone at
    // half amplitude. The commas inside the functions are escaped because ffmpeg would otherwise
    // take them as separators between filters.
    const std::string burst =
        "aevalsrc='if(between(t\\,1\\,1.5)\\,0.5*sin(1000*2*PI*t)\\,0)|if(between(t\\,1\\,1.5)"
        "\\,0.5*sin(1000*2*PI*t)\\,0)'";
    // Both variants last 3 s and have B pictures, so pictures are stored in another order than
    // they are shown. They differ in size, frame rate and sound.
    return vmtest::FfmpegFixture(
        vcd ? "m1_vcd.mpg" : "m1_pal.mpg",
        "-f lavfi -i \"nullsrc=s=" + std::string(vcd ? "352x240:r=30000/1001" : "352x288:r=25") + ":d=3," +
            vmtest::kFrameNumberPattern + "\" -f lavfi -i \"" + (vcd ? burst : vmtest::kTwoTones) +
            ":s=44100:d=3\" -c:v mpeg1video -b:v 1150k -g 15 -bf 2 -c:a mp2 -b:a 224k -f mpeg");
}

// The time (s) at which the sound of a file first gets loud after `from` seconds.
double SoundOnset(const std::string& posix, double from) {
    // ffmpeg reduces the sound to mono 16-bit samples at 8000 Hz, so a byte offset divided by 2
    // and by 8000 is a time in seconds.
    std::string raw = vmtest::ScratchDir() + "/onset.raw";
    vmtest::RunCommand("ffmpeg -nostdin -v error -y -i " + vmtest::ShellQuote(posix) +
                       " -vn -ac 1 -ar 8000 -f s16le " + vmtest::ShellQuote(raw));
    std::vector<unsigned char> b = vmtest::ReadWholeFile(raw);
    // The start is cut to a whole sample before it is doubled, which keeps the offset even: 0.2 s
    // is sample 1600, byte 3200. A tone at half amplitude peaks near 16000, well above the limit
    // of 3000. The result counts from the start of the file, not from the starting point.
    for (size_t i = size_t(from * 8000) * 2; i + 1 < b.size(); i += 2)
        if (std::abs(int16_t(b[i] | (b[i + 1] << 8))) > 3000)
            return (i / 2) / 8000.0;
    // Sound that never gets loud gives -1, which fails any comparison with an expected onset.
    return -1;
}

// Two seconds at 15 fps, the rate the outputs are checked against, so this input should add 30
// frames in front of the MPEG-1 stream.
std::string Avi() {
    return vmtest::FfmpegFixture("m1_lead.avi", "-f lavfi -i testsrc=s=320x240:r=15:d=2 -f lavfi -i "
                                                "sine=f=440:d=2:sample_rate=44100 -c:v mjpeg -q:v 4 "
                                                "-pix_fmt yuvj420p -c:a pcm_s16le");
}

TEST(Mpeg1Converter, ProgramStreamsAloneAndAfterAnAvi) {
    for (bool vcd : {false, true}) {
        for (bool sd : {false, true}) {
            for (bool joined : {false, true}) {
                // Of the joined runs only PAL into WMV and VCD into SD-Video remain, which makes
                // six conversions in all.
                if (joined && vcd != sd)
                    continue; // joined: one stream into each output kind
                SCOPED_TRACE(std::string(vcd ? "vcd" : "pal") + (sd ? " sd" : " wmv") +
                             (joined ? " joined" : ""));
                Output out(sd ? "m1.asf" : "m1.wmv", sd);
                std::vector<_CNV_InputFile> inputs;
                if (joined)
                    inputs.push_back(Input(Avi()));
                inputs.push_back(Input(Mpeg1(vcd)));
                int32_t created = -1;
                auto reports = vmtest::RunConversion(inputs, out, &created);
                ASSERT_EQ(created, 0);
                ASSERT_FALSE(reports.empty());
                EXPECT_EQ(reports.back().status, 1) << reports.back().value;
                // Flowpress's finished report arrives as progress 100; only the job says "finished".
                int finished = 0, hundreds = 0;
                // Status 1 is the end of the whole job and must come exactly once. Progress 100
                // has status 0 and may come more than once, since polling can report it as well.
                for (const auto& r : reports) {
                    finished += r.status == 1;
                    hundreds += r.status == 0 && r.value == 100;
                }
                EXPECT_EQ(finished, 1);
                EXPECT_GE(hundreds, 1);
                int frames = 0;
                // Times are in units of 100 ns, so a clip of 20000000 gives 20000000 * 15 /
                // 10000000 = 30 frames. Each input is rounded down on its own before adding,
                // because the inputs are converted one after the other.
                for (const auto& in : inputs) {
                    ASSERT_GT(in.endTime, 0); // filled by the probe
                    frames += int((in.endTime - in.startTime) * 15 / 10000000);
                }
                std::string v =
                    vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
                EXPECT_EQ(int(ProbeNumber(v, "nb_read_frames")), frames) << v;
                std::string a = vmtest::Ffprobe(out.posix, "stream=duration", "-select_streams a");
                // The sound may differ from the picture by at most one output frame, plus a
                // millisecond for rounding in the reported duration.
                EXPECT_NEAR(ProbeNumber(a, "duration"), frames / 15.0, 1.0 / 15 + 0.001) << a;
                if (vcd) {
                    // lead is where the MPEG-1 part begins in the output. The search starts 0.2 s
                    // after it, so the end of the AVI's steady tone is not taken for the burst,
                    // which is due 1.0 s into the part.
                    const double lead = joined ? inputs[0].endTime / 1e7 : 0.0;
                    EXPECT_NEAR(SoundOnset(out.posix, lead + 0.2), lead + 1.0, 1.0 / 15);
                }
            }
        }
    }
}

TEST(Mpeg1Converter, TwoConversionsAtOnceMatchEachAlone) {
    // The hashes are taken over decoded frames, so differences in the container do not matter. The
    // header lines starting with # are dropped before comparing.
    auto md5 = [](const std::string& posix) {
        return vmtest::RunCommand("ffmpeg -nostdin -v error -i " + vmtest::ShellQuote(posix) +
                                  " -f framemd5 - | grep -v '^#'")
            .output;
    };
    Output alone("alone.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(Mpeg1(false))};
    int32_t created = -1;
    vmtest::RunConversion(inputs, alone, &created);
    ASSERT_EQ(created, 0);
    Output a("a.wmv", false), b("b.wmv", false);
    // Each conversion gets its own input record and output, since the engine writes the clip's end
    // time back into the record it is given.
    std::vector<_CNV_InputFile> inA = {Input(Mpeg1(false))}, inB = {Input(Mpeg1(false))};
    int32_t ca = -1, cb = -1;
    // The thread works on local variables by reference. It must be joined before cb is read and
    // before this function ends.
    std::thread other([&] { vmtest::RunConversion(inB, b, &cb); });
    vmtest::RunConversion(inA, a, &ca);
    other.join();
    ASSERT_EQ(ca, 0);
    ASSERT_EQ(cb, 0);
    const std::string reference = md5(alone.posix);
    // If ffmpeg failed for all three files, the empty results would compare equal; this check
    // rules that out.
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(md5(a.posix), reference);
    EXPECT_EQ(md5(b.posix), reference);
}

// Flowpress's progress reads 100 before its finished report has been relayed; the host holds that
// report for a while. Polling must end at 100 on the worker thread, and the worker must still wait for
// the relayed report before the job goes on to its "finished".
TEST(Mpeg1Converter, PollingReachesHundredThenWaitsForFinished) {
    struct Report {
        int32_t status, value;
        std::thread::id thread;
        std::chrono::steady_clock::time_point entered, left;
    };
    struct Held {
        std::mutex lock;
        std::vector<Report> all;
        std::atomic<bool> done{false};
        // The callback runs on more than one thread. It takes the time before and after the wait,
        // and locks only to store the report, so a held report does not block the other thread's
        // callbacks. Reports are therefore stored in the order they leave, not the order they
        // enter.
        static void Callback(_CNV_StatusInfo* info, void* self) {
            auto* h = static_cast<Held*>(self);
            Report r{
                info->status, info->value, std::this_thread::get_id(), std::chrono::steady_clock::now(), {}};
            // Every progress report of 100 is held, whether it comes from polling or from the
            // relay. The thread ids tell them apart afterwards.
            if (info->status == 0 && info->value == 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            r.left = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> guard(h->lock);
            h->all.push_back(r);
            if (info->status == 1 || info->status == -1)
                h->done = true;
        }
    } held;
    Output out("held.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(Mpeg1(false))};
    CVidmorph engine;
    ASSERT_EQ(engine.Create(inputs.data(), out.file, nullptr, 1), 0);
    engine.SetCallback(&Held::Callback, &held);
    ASSERT_EQ(engine.Start(), 0);
    // Waits at most 12000 * 10 ms, which is two minutes. If no final report comes by then, the
    // status check below fails instead of the test hanging.
    for (int i = 0; i < 12000 && !held.done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine.Delete();
    std::lock_guard<std::mutex> guard(held.lock);
    ASSERT_FALSE(held.all.empty());
    // The last stored report has to be the final one. Its thread is the worker's, and it serves
    // below to sort the reports of 100.
    const Report finished = held.all.back();
    ASSERT_EQ(finished.status, 1);
    const Report* polled = nullptr;  // 100 read by the worker's polling
    const Report* relayed = nullptr; // Flowpress's finished, relayed from its own thread
    // If one side reported 100 several times, the last one counts. The pointers stay valid because
    // nothing is added to the vector any more.
    for (const Report& r : held.all) {
        if (r.status != 0 || r.value != 100)
            continue;
        (r.thread == finished.thread ? polled : relayed) = &r;
    }
    ASSERT_NE(relayed, nullptr);
    ASSERT_NE(polled, nullptr);
    EXPECT_LT(polled->entered, relayed->left);  // polling reached 100 while the relay was held
    EXPECT_GE(finished.entered, relayed->left); // and the worker waited for it
}

TEST(Mpeg1Converter, StopDeletesTheTemporaryFile) {
    const std::string temp = vmtest::PrefixDir() + "/drives/c/temp.asf";
    std::filesystem::create_directories(vmtest::PrefixDir() + "/drives/c");
    // The file is made beforehand, so its absence at the end shows a real deletion even if the
    // conversion stops before writing anything there.
    vmtest::WriteWholeFile(temp, "x", 1);
    Output out("stopped.wmv", false);
    std::vector<_CNV_InputFile> inputs = {Input(Mpeg1(true))};
    int32_t created = -1;
    auto reports = vmtest::RunConversion(inputs, out, &created, 100);
    ASSERT_EQ(created, 0);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Mpeg1Converter, DamagedInputsNeverHang) {
    const std::string dir = vmtest::ScratchDir();
    std::vector<unsigned char> garbage(65536);
    uint32_t x = 99;
    // A generator with a fixed seed gives the same garbage in each run, so a failure can be
    // repeated. The multiplication wraps at 32 bits and the top byte is used.
    for (auto& b : garbage)
        b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    // A pack start code followed by an MPEG-1 pack header makes the file begin like a program
    // stream, so the garbage behind it gets as far as the parser.
    const unsigned char pack[] = {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1};
    std::memcpy(garbage.data(), pack, sizeof(pack));
    vmtest::WriteWholeFile(dir + "/garbage.mpg", garbage.data(), garbage.size());
    const std::string soundOnly = vmtest::FfmpegFixture(
        "m1_soundonly.mpg", "-f lavfi -i sine=f=440:d=1:sample_rate=44100 -c:a mp2 -f mpeg");
    std::vector<unsigned char> half = vmtest::ReadWholeFile(Mpeg1(false));
    // The odd number of extra bytes makes it likely that the cut falls inside a packet and not
    // between two.
    half.resize(half.size() / 2 + 555);
    vmtest::WriteWholeFile(dir + "/half.mpg", half.data(), half.size());
    for (const std::string& path : {dir + "/garbage.mpg", soundOnly, dir + "/half.mpg"}) {
        SCOPED_TRACE(path);
        Output out("bad.wmv", false);
        std::vector<_CNV_InputFile> inputs = {Input(path)};
        int32_t created = -1;
        auto reports = vmtest::RunConversion(inputs, out, &created);
        // Refused by Create, or ended by a final report: never a hang.
        if (created == 0) {
            ASSERT_FALSE(reports.empty());
            EXPECT_TRUE(reports.back().status == 1 || reports.back().status == -1);
        }
    }
}

} // namespace
