// The writer over FFmpeg: real WMV2/WMA and MPEG-4/G.726 files checked with ffprobe and by their ASF
// objects, packet sizes, input formats and the indexer.
#include "wmf_test_util.h"

#include "support/wmstatus.h"

#include "com/com.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>

using namespace wmftest;

namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 15;

// The defaults describe 150 pictures and 100 sound blocks. Size, frame rate, sample rate and
// channels have to agree with the streams put in the profile, and rate should divide by 10 so that
// a block is exactly 100 ms.
struct Clip {
    int seconds = 10;
    int width = kWidth, height = kHeight, fps = kFps;
    bool sound = true;
    int rate = 44100, channels = 2;
};

// Finds the writer's input of a major type.
DWORD InputOf(IWMWriter* writer, const GUID& type) {
    DWORD count = 0;
    // The checks are EXPECT because the function returns a value. If no input matches, the test is
    // marked as failed and 0 is returned, so the caller goes on with the first input.
    EXPECT_EQ(S_OK, writer->GetInputCount(&count));
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IWMInputMediaProps> props;
        EXPECT_EQ(S_OK, writer->GetInputProps(i, &props));
        GUID t;
        EXPECT_EQ(S_OK, props->GetType(&t));
        if (t == type)
            return i;
    }
    ADD_FAILURE() << "no input of the type";
    return 0;
}

// Writes pictures (and PCM sound when the clip has it) in time order through WriteSample.
void WritePicturesAndSound(IWMWriter* writer, const Clip& clip) {
    // Inputs are looked up by type, so the order in which the streams joined the profile does not
    // matter here. The caller must have called BeginWriting already.
    DWORD video = InputOf(writer, WMMEDIATYPE_Video);
    DWORD audio = clip.sound ? InputOf(writer, WMMEDIATYPE_Audio) : 0;
    // This is the same padded row length as in FillPicture, which writes through the whole buffer.
    const DWORD frameBytes = ((clip.width * 3 + 3) & ~3) * clip.height;
    // One block is 100 ms of sound, for instance 4410 sample frames at 44100 Hz.
    const int block = clip.rate / 10;
    int frames = clip.seconds * clip.fps, blocks = clip.seconds * 10;
    int fi = 0, si = 0;
    while (fi < frames || (clip.sound && si < blocks)) {
        // Each time is worked out from the frame number instead of being added up, so rounding
        // does not pile up: at 15 frames a second the times are 0, 666666, 1333333 and then
        // exactly 2000000.
        QWORD vt = static_cast<QWORD>(fi) * 10000000 / clip.fps;
        QWORD st = static_cast<QWORD>(si) * 1000000;
        // The earlier of the two goes next, and a tie goes to the picture. With the defaults the
        // order starts picture 0, sound 0, picture 666666, sound 1000000, picture 1333333, picture
        // 2000000, sound 2000000. Once the sound has run out, the remaining pictures follow
        // without a comparison.
        if (fi < frames && (!clip.sound || si >= blocks || vt <= st)) {
            ComPtr<INSSBuffer> sample;
            ASSERT_EQ(S_OK, writer->AllocateSample(frameBytes, &sample));
            BYTE* bits = nullptr;
            ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
            FillPicture(bits, clip.width, clip.height, fi);
            ASSERT_EQ(S_OK, writer->WriteSample(video, vt, 0, sample.Get()));
            ++fi;
        } else {
            // The loop condition and the test above leave this branch just the case where the clip
            // has sound and blocks are still due.
            ComPtr<INSSBuffer> sample;
            ASSERT_EQ(S_OK, writer->AllocateSample(block * clip.channels * 2, &sample));
            BYTE* bits = nullptr;
            ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
            // The start sample counts all earlier blocks, which keeps the sine continuous across
            // them.
            FillSine(reinterpret_cast<int16_t*>(bits), block, clip.channels, clip.rate,
                     static_cast<int64_t>(si) * block);
            ASSERT_EQ(S_OK, writer->WriteSample(audio, st, 0, sample.Get()));
            ++si;
        }
    }
}

// Stops short of BeginWriting so that a test can still change the inputs or the packet size, which
// has to happen before writing begins.
ComPtr<IWMWriter> StartWriter(IWMProfile* profile, const std::string& path) {
    ComPtr<IWMWriter> writer;
    EXPECT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    EXPECT_EQ(S_OK, writer->SetProfile(profile));
    EXPECT_EQ(S_OK, writer->SetOutputFilename(WinPath(path).c_str()));
    return writer;
}

std::string Probe(const std::string& path, const std::string& entries, const std::string& extra = "") {
    return vmtest::Ffprobe(path, entries, extra);
}

// The decoded picture at `second` as packed RGB rows, top row first.
std::vector<BYTE> DecodeFrame(const std::string& path, double second, int width, int height) {
    std::ostringstream cmd;
    // With -ss ahead of -i ffmpeg seeks in the input, so the time requested here also has to be
    // reachable by seeking. The picture comes back on standard output, which is why messages are
    // held to errors and standard input is closed to ffmpeg.
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -ss " << second << " -i " << vmtest::ShellQuote(path)
        << " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
    vmtest::CommandResult r = vmtest::RunCommand(cmd.str());
    EXPECT_EQ(0, r.exitCode);
    // rgb24 rows are packed without padding, so 320 x 240 must give exactly 230400 bytes.
    EXPECT_EQ(static_cast<size_t>(width * height * 3), r.output.size());
    return std::vector<BYTE>(r.output.begin(), r.output.end());
}

void ExpectQuadrantColours(const std::vector<BYTE>& rgb, int width, int height) {
    // The size is settled first because the pixel offsets below are not checked again.
    ASSERT_EQ(static_cast<size_t>(width * height * 3), rgb.size());
    for (int q = 0; q < 4; ++q) {
        // The points sit in the middle of each quadrant's width and near the top or bottom edge,
        // clear of the moving bar. At 320 x 240 they are x 80 or 240 and y 30 or 210, while the
        // bar fills rows 91 to 149.
        int x = (q % 2) ? width * 3 / 4 : width / 4;
        int y = (q / 2) ? height * 7 / 8 : height / 8;
        // Packed rows with the top one first need neither padding nor flipping: the pixel at (80,
        // 30) of a 320-wide picture starts at byte (30 * 320 + 80) * 3 = 29040. The comparison
        // allows a difference of 24 per channel for the lossy codec and the colour conversion.
        const BYTE* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(kQuadrants[q][c], px[c], 24) << "quadrant " << q << " channel " << c;
    }
}

// Reads the number after the first "key=" in ffprobe's text. A missing key gives -1, which no size
// or count can be, so it shows up in the comparison. The search also matches the tail of a longer
// name, so the probe should ask for the wanted entries alone.
int IntValue(const std::string& probe, const std::string& key) {
    auto at = probe.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atoi(probe.c_str() + at + key.size() + 1);
}

// Works as IntValue does, for values with a fraction such as the duration.
double DoubleValue(const std::string& probe, const std::string& key) {
    auto at = probe.find(key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atof(probe.c_str() + at + key.size() + 1);
}

// The average time per frame the header extension states for a stream (its extended stream properties),
// or -1 without them; *fileSizeOk tells whether the file properties' size is the file's size.
int64_t StatedTimePerFrame(const std::string& path, int stream, bool* fileSizeOk) {
    std::vector<unsigned char> f = vmtest::ReadWholeFile(path);
    // Reads eight little-endian bytes, from the highest down. It does no bounds check, so each use
    // relies on the lengths tested before it.
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | f[at + i];
        return v;
    };
    // These are the first four stored bytes of the object identifiers, which are enough to tell
    // the objects apart here.
    const unsigned char fileProps[4] = {0xA1, 0xDC, 0xAB, 0x8C}, extension[4] = {0xB5, 0x03, 0xBF, 0x5F},
                        extended[4] = {0xCB, 0xA5, 0xE6, 0x14};
    int64_t stated = -1;
    *fileSizeOk = false;
    // The header object opens with 30 bytes: identifier 16, size 8, object count 4 and 2 reserved.
    // A shorter file gets a header size of 0, so the loop below does not run.
    const uint64_t header = f.size() >= 30 ? u64(16) : 0;
    for (size_t p = 30; header <= f.size() && p + 24 <= header;) {
        const uint64_t size = u64(p + 16);
        // An object cannot be smaller than its own 24-byte head; a size of 0 would keep the loop
        // on the same spot, and one running past the header would lead to reads outside it.
        if (size < 24 || p + size > header)
            break;
        // The stated file size comes after the 24-byte head and a 16-byte file identifier, at 40
        // to 47, so the object must hold at least 48 bytes.
        if (std::memcmp(&f[p], fileProps, 4) == 0 && size >= 48)
            *fileSizeOk = u64(p + 40) == f.size();
        if (std::memcmp(&f[p], extension, 4) == 0)
            for (size_t q = p + 46; q + 88 <= p + size; q += u64(q + 16)) {
                // Leaves the inner walk before its step, which adds this same size and would stand
                // still on 0. The nested objects start at 46: head 24, reserved 18 and a 4-byte
                // data size.
                if (u64(q + 16) < 24)
                    break;
                // In the extended stream properties the stream number is at 72 and the time per
                // frame at 76; the fixed part ends at 88, which the loop condition has made sure
                // is there.
                if (std::memcmp(&f[q], extended, 4) == 0 && (f[q + 72] | f[q + 73] << 8) == stream)
                    stated = static_cast<int64_t>(u64(q + 76));
            }
        p += size;
    }
    // Still -1 when no extended stream properties name the stream, which the MPEG-4 test expects.
    return stated;
}

// Gives each test a profile manager and an empty profile of its own, so streams added in one test
// do not reach another. If an ASSERT in SetUp fails, gtest skips the test body.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, WMCreateProfileManager(&m_manager));
        ASSERT_EQ(S_OK, m_manager->CreateEmptyProfile(WMT_VER_7_0, &m_profile));
    }
    std::string Out(const std::string& name) { return vmtest::ScratchDir() + "/" + name; }

    ComPtr<IWMProfileManager> m_manager;
    ComPtr<IWMProfile> m_profile;
};

TEST_F(WriterTest, Wmv2AndWmaFromRgbAndPcm) {
    // Rate and channels match the defaults of Clip, which is what gets written below.
    AddWma(m_manager.Get(), m_profile.Get(), 44100, 2, 64000);
    AddVideo(m_manager.Get(), m_profile.Get(), MAKEFOURCC('W', 'M', 'V', '2'), kWidth, kHeight, kFps, 400000);
    std::string path = Out("wmv2.wmv");
    ComPtr<IWMWriter> writer = StartWriter(m_profile.Get(), path);
    ASSERT_EQ(S_OK, writer->BeginWriting());
    WritePicturesAndSound(writer.Get(), Clip{});
    ASSERT_EQ(S_OK, writer->EndWriting());

    std::string v =
        Probe(path, "stream=codec_name,width,height,nb_read_frames", "-select_streams v -count_frames");
    EXPECT_NE(std::string::npos, v.find("codec_name=wmv2")) << v;
    EXPECT_EQ(kWidth, IntValue(v, "width"));
    // 10 s at 15 frames a second are 150 pictures; -count_frames makes ffprobe decode the stream,
    // so the number is of pictures decoded and not one read from a header.
    EXPECT_NEAR(150, IntValue(v, "nb_read_frames"), 1) << v;
    std::string a = Probe(path, "stream=codec_name,sample_rate,channels", "-select_streams a");
    EXPECT_NE(std::string::npos, a.find("codec_name=wmav2")) << a;
    EXPECT_EQ(44100, IntValue(a, "sample_rate"));
    EXPECT_EQ(2, IntValue(a, "channels"));
    EXPECT_NEAR(10.0, DoubleValue(Probe(path, "format=duration"), "duration"), 0.2);
    // The header states the picture rate of the Windows Media stream (number 2), and the file size.
    bool sizeOk = false;
    // The expected value is 666666, truncated in the same way as AddVideo sets it in the format.
    EXPECT_EQ(10000000 / kFps, StatedTimePerFrame(path, 2, &sizeOk));
    EXPECT_TRUE(sizeOk);
    // Bottom-up input arrives upright with its colours.
    ExpectQuadrantColours(DecodeFrame(path, 5.0, kWidth, kHeight), kWidth, kHeight);

    // The sound is the sine that went in: decode it and check its level is that of the input.
    vmtest::CommandResult pcm = vmtest::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                                                   vmtest::ShellQuote(path) + " -ss 2 -t 1 -f s16le -ac 1 -");
    ASSERT_EQ(0, pcm.exitCode);
    // s16le is read directly as int16_t, which holds on a little-endian host.
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.output.data());
    double energy = 0;
    size_t n = pcm.output.size() / 2;
    for (size_t i = 0; i < n; ++i)
        energy += double(samples[i]) * samples[i];
    // The divisor is at least 1, so empty output gives a level of 0 and fails the lower bound
    // instead of dividing by zero.
    double rms = std::sqrt(energy / std::max<size_t>(n, 1));
    // Each sine counts half in the mono mix, a peak of 4000 or 2828 rms; two different frequencies
    // add by power, which gives 2828 * 1.414, about 4000.
    EXPECT_GT(rms, 2000); // the mono mix of two 8000-peak sines is about 4000 rms
    EXPECT_LT(rms, 6000);
}

// MPEG-4 pictures with G.726 sound written as stream samples of stream 1, then indexed.
using IndexCallback = vmtest::StatusCollector;

HRESULT Index(const std::string& path, IndexCallback* callback) {
    ComPtr<IWMIndexer> indexer;
    EXPECT_EQ(S_OK, WMCreateIndexer(&indexer));
    // The callback also serves as its own context pointer, so the loop below can check that the
    // pointer comes back unchanged with the statuses.
    HRESULT hr = indexer->StartIndexing(WinPath(path).c_str(), callback, callback);
    // When starting fails there is nothing to wait for: MissingFileFailsAtOnce shows a failed
    // start that reports no status.
    if (FAILED(hr))
        return hr;
    // The callback belongs to the caller and the reports come from another thread, so the wait has
    // to end before the caller lets the callback go.
    hr = callback->WaitClosed();
    for (void* context : callback->Contexts())
        EXPECT_EQ(callback, context);
    return hr;
}

// G.726 bytes of a 1 kHz tone, 8000 Hz mono, at `bitrate`, made with libavcodec's encoder.
std::vector<BYTE> G726Tone(int seconds, int bitrate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_G726);
    EXPECT_NE(nullptr, codec);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = 8000;
    // The bit rate sets the code size: 32000 bit/s over 8000 samples a second are 4 bits a sample.
    c->bit_rate = bitrate;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    EXPECT_EQ(0, avcodec_open2(c, codec, nullptr));
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    std::vector<BYTE> out;
    // 800 samples are 100 ms. At 4 bits each they make 400 bytes, the block size used by the test
    // below.
    const int chunk = 800;
    for (int i = 0; i < seconds * 10; ++i) {
        // Size, format and layout are set again on each pass because av_frame_unref clears them,
        // and av_frame_get_buffer needs all three to allocate.
        frame->nb_samples = chunk;
        frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&frame->ch_layout, 1);
        av_frame_get_buffer(frame, 0);
        auto* s = reinterpret_cast<int16_t*>(frame->data[0]);
        for (int k = 0; k < chunk; ++k)
            s[k] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (i * chunk + k) / 8000.0));
        EXPECT_EQ(0, avcodec_send_frame(c, frame));
        // Takes out whatever packets are ready before the next frame is sent; the bytes are
        // copied, so the packet can be released at once.
        while (avcodec_receive_packet(c, pkt) == 0) {
            out.insert(out.end(), pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_frame_unref(frame);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return out;
}

TEST_F(WriterTest, Mpeg4WithG726StreamSamplesIsIndexed) {
    AddG726(m_profile.Get(), 32000);
    AddVideo(m_manager.Get(), m_profile.Get(), MAKEFOURCC('M', 'P', '4', 'S'), 176, 144, kFps, 200000);
    std::string path = Out("sd.asf");
    ComPtr<IWMWriter> writer = StartWriter(m_profile.Get(), path);
    DWORD audio = InputOf(writer.Get(), WMMEDIATYPE_Audio);
    // A null format tells the writer that this input is not to be encoded: its data arrives
    // already compressed through WriteStreamSample. This has to be said before BeginWriting.
    ASSERT_EQ(S_OK, writer->SetInputProps(audio, nullptr));
    ComPtr<IWMWriterAdvanced> advanced;
    ASSERT_EQ(S_OK, writer->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&advanced)));
    ASSERT_EQ(S_OK, writer->BeginWriting());

    const int seconds = 4;
    std::vector<BYTE> g726 = G726Tone(seconds, 32000);
    const size_t blockBytes = 400; // 100 ms at 32 kbit/s
    // 4 s in 40 blocks of 400 bytes are 16000 bytes. The exact match is what keeps the memcpy in
    // the loop inside the vector.
    ASSERT_EQ(seconds * 10 * blockBytes, g726.size());
    DWORD video = InputOf(writer.Get(), WMMEDIATYPE_Video);
    int fi = 0;
    for (int si = 0; si < seconds * 10; ++si) {
        QWORD st = static_cast<QWORD>(si) * 1000000;
        // Writes the pictures due up to the time of this sound block. Block 0 is preceded by
        // picture 0, block 1 by picture 1 at 666666, and block 2 by pictures 2 and 3 at 1333333
        // and 2000000.
        for (; static_cast<QWORD>(fi) * 10000000 / kFps <= st; ++fi) {
            ComPtr<INSSBuffer> sample;
            // No padding term is needed because 176 * 3 = 528 is already a multiple of four.
            ASSERT_EQ(S_OK, writer->AllocateSample(176 * 144 * 3, &sample));
            BYTE* bits = nullptr;
            ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
            FillPicture(bits, 176, 144, fi);
            ASSERT_EQ(S_OK,
                      writer->WriteSample(video, static_cast<QWORD>(fi) * 10000000 / kFps, 0, sample.Get()));
        }
        ComPtr<INSSBuffer> sample;
        ASSERT_EQ(S_OK, writer->AllocateSample(blockBytes, &sample));
        BYTE* bits = nullptr;
        DWORD length = 0;
        // A new sample already has the requested size as its length, so it is filled without a
        // call to SetLength.
        ASSERT_EQ(S_OK, sample->GetBufferAndLength(&bits, &length));
        ASSERT_EQ(blockBytes, length);
        std::memcpy(bits, &g726[si * blockBytes], blockBytes);
        // The first argument is the stream number from the profile, not the input index that
        // WriteSample takes. Every fifth block is marked as a clean point, which is one each half
        // second.
        ASSERT_EQ(S_OK,
                  advanced->WriteStreamSample(1, st, 0, 0, si % 5 == 0 ? WM_SF_CLEANPOINT : 0, sample.Get()));
    }
    // The last sound block starts at 3.9 s, so picture 59 at 39333333 is still due after the loop.
    while (fi < seconds * kFps) {
        ComPtr<INSSBuffer> sample;
        ASSERT_EQ(S_OK, writer->AllocateSample(176 * 144 * 3, &sample));
        BYTE* bits = nullptr;
        ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
        FillPicture(bits, 176, 144, fi);
        ASSERT_EQ(S_OK,
                  writer->WriteSample(video, static_cast<QWORD>(fi) * 10000000 / kFps, 0, sample.Get()));
        ++fi;
    }
    ASSERT_EQ(S_OK, writer->EndWriting());
    // MPEG-4 states its rate in its own headers: the header extension stays as the muxer writes it.
    bool sizeOk = false;
    EXPECT_EQ(-1, StatedTimePerFrame(path, 2, &sizeOk));
    EXPECT_TRUE(sizeOk);

    IndexCallback callback;
    // The checks from here on apply to the indexed file, so a fault brought in by the indexer
    // would show in the probes and the decoded picture as well.
    ASSERT_EQ(S_OK, Index(path, &callback));
    std::vector<WMT_STATUS> statuses = callback.Statuses();
    ASSERT_FALSE(statuses.empty());
    // Other statuses may come in between; just the first and the last are fixed.
    EXPECT_EQ(WMT_OPENED, statuses.front());
    EXPECT_EQ(WMT_CLOSED, statuses.back());

    std::string v = Probe(path, "stream=codec_name,codec_tag_string,width,height,nb_read_frames",
                          "-select_streams v -count_frames");
    EXPECT_NE(std::string::npos, v.find("codec_name=mpeg4")) << v;
    EXPECT_NE(std::string::npos, v.find("codec_tag_string=MP4S")) << v;
    EXPECT_NEAR(seconds * kFps, IntValue(v, "nb_read_frames"), 1) << v;
    std::string a = Probe(path, "stream=codec_name,sample_rate,channels", "-select_streams a");
    EXPECT_NE(std::string::npos, a.find("codec_name=adpcm_g726")) << a;
    EXPECT_EQ(8000, IntValue(a, "sample_rate"));
    EXPECT_EQ(1, IntValue(a, "channels"));
    EXPECT_NEAR(seconds, DoubleValue(Probe(path, "format=duration"), "duration"), 0.2);
    ExpectQuadrantColours(DecodeFrame(path, 2.0, 176, 144), 176, 144);

    std::vector<BYTE> file = vmtest::ReadWholeFile(path);
    // Codec data: sequence header with profile/level, the 5-byte visual object header, then the video
    // object and video object layer start codes.
    std::vector<BYTE> config = VideoCodecData(file);
    // 18 bytes are the 5 of the sequence header and the 13 compared with `vo`, so both comparisons
    // stay inside the data.
    ASSERT_GE(config.size(), 18u);
    const BYTE head[] = {0, 0, 1, 0xB0};
    const BYTE vo[] = {0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20};
    EXPECT_EQ(0, std::memcmp(config.data(), head, 4));
    // Starts at byte 5: byte 4 holds the profile and level, whose value the test leaves open.
    EXPECT_EQ(0, std::memcmp(config.data() + 5, vo, sizeof(vo)));

    // The Simple Index object follows the Data object directly and is the file's end.
    std::vector<AsfObject> top = AsfObjects(file, false);
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(kAsfHeader, top[0].id);
    EXPECT_EQ(kAsfData, top[1].id);
    EXPECT_EQ(kAsfSimpleIndex, top[2].id);
    // The index has to end exactly where the file does, which rules out bytes left behind it.
    EXPECT_EQ(file.size(), top[2].offset + top[2].size);
    // The entry count sits after the head (24), the file identifier (16), the time interval (8)
    // and the largest packet count (4). Entries follow at 56 and take 6 bytes each, a 4-byte
    // packet number and a 2-byte packet count, which the next check relies on.
    uint32_t entries = Le32(&file[top[2].offset + 52]);
    EXPECT_EQ(top[2].size, 56u + 6u * entries);
    EXPECT_GE(entries, static_cast<uint32_t>(seconds - 1));
    // The file size in the file properties counts the index.
    std::vector<AsfObject> header = AsfObjects(file, true);
    // The list is kept in a variable because the pointer found in it must remain valid for the
    // checks below.
    const AsfObject* props = FindObject(header, kAsfFileProperties);
    ASSERT_NE(nullptr, props);
    EXPECT_EQ(file.size(), Le64(&file[props->offset + 40]));
}

// A file without pictures gets its index from the sound stream; indexing twice keeps one index.
TEST_F(WriterTest, IndexerAddsIndexToSoundOnlyFileOnce) {
    AddWma(m_manager.Get(), m_profile.Get(), 22050, 1, 32000);
    std::string path = Out("sound.wma");
    ComPtr<IWMWriter> writer = StartWriter(m_profile.Get(), path);
    ASSERT_EQ(S_OK, writer->BeginWriting());
    DWORD audio = InputOf(writer.Get(), WMMEDIATYPE_Audio);
    // 30 blocks of 2205 samples are 3 s at 22050 Hz, the duration checked at the end.
    for (int si = 0; si < 30; ++si) {
        ComPtr<INSSBuffer> sample;
        ASSERT_EQ(S_OK, writer->AllocateSample(2205 * 2, &sample));
        BYTE* bits = nullptr;
        ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
        FillSine(reinterpret_cast<int16_t*>(bits), 2205, 1, 22050, si * 2205);
        ASSERT_EQ(S_OK, writer->WriteSample(audio, static_cast<QWORD>(si) * 1000000, 0, sample.Get()));
    }
    ASSERT_EQ(S_OK, writer->EndWriting());

    for (int run = 0; run < 2; ++run) {
        IndexCallback callback;
        ASSERT_EQ(S_OK, Index(path, &callback));
        std::vector<BYTE> file = vmtest::ReadWholeFile(path);
        std::vector<AsfObject> top = AsfObjects(file, false);
        // Header, data and one index make three objects. An index added a second time would make
        // four on the second run.
        ASSERT_EQ(3u, top.size()) << "run " << run;
        EXPECT_EQ(kAsfSimpleIndex, top[2].id);
        EXPECT_EQ(file.size(), top[2].offset + top[2].size);
        EXPECT_GE(Le32(&file[top[2].offset + 52]), 3u);
    }
    EXPECT_NEAR(3.0, DoubleValue(Probe(path, "format=duration"), "duration"), 0.2);
}

// Sound follows its sample times: a gap is filled with silence, an overlap is cut off, so later sound
// stays in step with the pictures.
TEST_F(WriterTest, SoundFollowsSampleTimes) {
    AddWma(m_manager.Get(), m_profile.Get(), 22050, 1, 32000);
    std::string path = Out("gap.wma");
    ComPtr<IWMWriter> writer = StartWriter(m_profile.Get(), path);
    ASSERT_EQ(S_OK, writer->BeginWriting());
    // `time` places the block on the clock while `first` sets where the sine starts, so the two
    // can be given separately. Input 0 is the sound, the one stream in this profile. A failed
    // ASSERT leaves just the lambda.
    auto write = [&](QWORD time, int frames, int64_t first) {
        ComPtr<INSSBuffer> sample;
        ASSERT_EQ(S_OK, writer->AllocateSample(frames * 2, &sample));
        BYTE* bits = nullptr;
        ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
        FillSine(reinterpret_cast<int16_t*>(bits), frames, 1, 22050, first);
        ASSERT_EQ(S_OK, writer->WriteSample(0, time, 0, sample.Get()));
    };
    for (int si = 0; si < 10; ++si) // 0 .. 1 s
        write(static_cast<QWORD>(si) * 1000000, 2205, si * 2205);
    for (int si = 20; si < 29; ++si) // 2 .. 2.9 s after a gap of 1 s
        write(static_cast<QWORD>(si) * 1000000, 2205, si * 2205);
    // The sound so far ends at 2.9 s and this block starts at 2.85 s. The overlap is 1102.5
    // samples, hence the rounded 1103 in the start sample, which keeps the sine in phase with what
    // is already written.
    write(28500000, 2205 * 2, 28 * 2205 + 1103); // 2.85 .. 3.05 s: its first 50 ms overlap
    ASSERT_EQ(S_OK, writer->EndWriting());

    vmtest::CommandResult pcm = vmtest::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                                                   vmtest::ShellQuote(path) + " -f s16le -ac 1 -");
    ASSERT_EQ(0, pcm.exitCode);
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.output.data());
    size_t n = pcm.output.size() / 2;
    // The expected length is about 67253 samples with a tolerance of 1323. Leaving out the silent
    // second would cost 22050 samples and fail here.
    EXPECT_NEAR(3.05 * 22050, static_cast<double>(n), 0.06 * 22050);
    auto rms = [&](double from, double to) {
        double energy = 0;
        // The end is clipped to the samples there are. A span that lies wholly behind them gives
        // 0, so the loud checks fail on output that is too short.
        size_t a = static_cast<size_t>(from * 22050), b = std::min(n, static_cast<size_t>(to * 22050));
        for (size_t i = a; i < b; ++i)
            energy += double(samples[i]) * samples[i];
        return b > a ? std::sqrt(energy / (b - a)) : 0.0;
    };
    // The spans keep 0.2 s away from each change between sound and silence, where a lossy codec
    // may smear one into the other. A sine with a peak of 8000 has an rms of about 5657, so 3000
    // is a loose lower bound.
    EXPECT_GT(rms(0.2, 0.8), 3000);
    EXPECT_LT(rms(1.2, 1.8), 100);
    EXPECT_GT(rms(2.2, 2.8), 3000);
}

// The writer, reader, profile manager and indexer are also classes of the COM class table.
TEST(ClassTableTest, ObjectsComeFromCoCreateInstance) {
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ComPtr<IWMWriterAdvanced> advanced;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_VmWMWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IWMWriterAdvanced,
                                     reinterpret_cast<void**>(&advanced)));
    ComPtr<IWMCodecInfo> info;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_VmWMProfileManager, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IWMCodecInfo, reinterpret_cast<void**>(&info)));
    ComPtr<IWMIndexer> indexer;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_VmWMIndexer, nullptr, CLSCTX_INPROC_SERVER, IID_IWMIndexer,
                                     reinterpret_cast<void**>(&indexer)));
    ComPtr<IWMReaderAdvanced> reader;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_VmWMReader, nullptr, CLSCTX_INPROC_SERVER, IID_IWMReaderAdvanced,
                                     reinterpret_cast<void**>(&reader)));
    // Starts as a non-null value, so the check below proves that the refused call cleared it.
    void* none = &none;
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              CoCreateInstance(CLSID_VmWMReader, info.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &none));
    EXPECT_EQ(none, nullptr);
    // The pointers are released by hand because their destructors would run after CoUninitialize,
    // when the objects should already be gone.
    advanced.Reset();
    info.Reset();
    indexer.Reset();
    reader.Reset();
    CoUninitialize();
}

// The error comes back from StartIndexing itself and the callback hears nothing, which is why
// Index returns on a failure without waiting.
TEST(IndexerTest, MissingFileFailsAtOnce) {
    ComPtr<IWMIndexer> indexer;
    ASSERT_EQ(S_OK, WMCreateIndexer(&indexer));
    IndexCallback callback;
    EXPECT_EQ(NS_E_FILE_NOT_FOUND, indexer->StartIndexing(WinPath(vmtest::ScratchDir() + "/none.asf").c_str(),
                                                          &callback, &callback));
    EXPECT_TRUE(callback.Statuses().empty());
}

// The maximum packet size becomes the file's packet size when it lies in 100..65536.
TEST_F(WriterTest, MaxPacketSizeBecomesFilePacketSize) {
    // 100 and 65536 are the two ends of the accepted range, while 99 and 65537 lie just outside
    // and end up as 3200. The last case sets the size on the writer instead of the profile.
    struct Case {
        DWORD requested;
        DWORD expected;
        bool onWriter;
    } cases[] = {{100, 100, false},
                 {65536, 65536, false},
                 {99, 3200, false},
                 {65537, 3200, false},
                 {1000, 1000, true}};
    AddWma(m_manager.Get(), m_profile.Get(), 22050, 1, 32000);
    AddVideo(m_manager.Get(), m_profile.Get(), MAKEFOURCC('W', 'M', 'V', '2'), 160, 120, 10, 100000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ComPtr<IWMPacketSize> packet;
        ASSERT_EQ(S_OK, m_profile->QueryInterface(IID_IWMPacketSize, reinterpret_cast<void**>(&packet)));
        // All cases share one profile, so the size has to be set each time; 0 takes away the
        // previous case's 65537 before the writer gets its own value.
        ASSERT_EQ(S_OK, packet->SetMaxPacketSize(c.onWriter ? 0 : c.requested));
        std::string path = Out("packet" + std::to_string(c.requested) + ".wmv");
        ComPtr<IWMWriter> writer = StartWriter(m_profile.Get(), path);
        if (c.onWriter) {
            ComPtr<IWMPacketSize> writerPacket;
            ASSERT_EQ(S_OK,
                      writer->QueryInterface(IID_IWMPacketSize, reinterpret_cast<void**>(&writerPacket)));
            // Comes after SetProfile, which StartWriter has called, and before BeginWriting.
            ASSERT_EQ(S_OK, writerPacket->SetMaxPacketSize(c.requested));
        }
        ASSERT_EQ(S_OK, writer->BeginWriting());
        // The clip repeats the size, rates and channel count of the streams added above.
        Clip clip;
        clip.seconds = 1;
        clip.width = 160;
        clip.height = 120;
        clip.fps = 10;
        clip.rate = 22050;
        clip.channels = 1;
        WritePicturesAndSound(writer.Get(), clip);
        ASSERT_EQ(S_OK, writer->EndWriting());
        std::vector<BYTE> file = vmtest::ReadWholeFile(path);
        std::vector<AsfObject> header = AsfObjects(file, true);
        const AsfObject* props = FindObject(header, kAsfFileProperties);
        ASSERT_NE(nullptr, props);
        // 92 and 96 are the smallest and the largest packet size in the file properties; they are
        // equal because the packets have a fixed size.
        EXPECT_EQ(c.expected, Le32(&file[props->offset + 92]));
        EXPECT_EQ(c.expected, Le32(&file[props->offset + 96]));
        // Every packet has that size and the file still decodes.
        std::vector<AsfObject> top = AsfObjects(file, false);
        const AsfObject* data = FindObject(top, kAsfData);
        ASSERT_NE(nullptr, data);
        // The packets start after 50 bytes: head 24, file identifier 16, packet count 8 and 2
        // reserved. What remains must divide evenly by the packet size.
        EXPECT_EQ(0u, (data->size - 50) % c.expected);
        EXPECT_NE(std::string::npos, Probe(path, "stream=codec_name").find("wmv2"));
    }
}

// A Windows output name lands behind the platform's drive map.
TEST_F(WriterTest, OutputNameFollowsDriveMap) {
    AddVideo(m_manager.Get(), m_profile.Get(), MAKEFOURCC('W', 'M', 'V', '1'), 160, 120, 10, 100000);
    ComPtr<IWMWriter> writer;
    ASSERT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    ASSERT_EQ(S_OK, writer->SetProfile(m_profile.Get()));
    // The name is already in Windows form, so StartWriter, which converts a POSIX path, is not
    // used here.
    ASSERT_EQ(S_OK, writer->SetOutputFilename(u"C:\\drive.wmv"));
    ASSERT_EQ(S_OK, writer->BeginWriting());
    Clip clip;
    clip.seconds = 1;
    clip.width = 160;
    clip.height = 120;
    clip.fps = 10;
    // The profile has no sound stream, and looking for a sound input would fail the test.
    clip.sound = false;
    WritePicturesAndSound(writer.Get(), clip);
    ASSERT_EQ(S_OK, writer->EndWriting());
    std::string posix = vmtest::PrefixDir() + "/drives/c/drive.wmv";
    ASSERT_TRUE(std::filesystem::exists(posix));
    EXPECT_NE(std::string::npos, Probe(posix, "stream=codec_name").find("codec_name=wmv1"));
}

TEST_F(WriterTest, CallsOutOfOrderAndBadFormatsAreRefused) {
    AddWma(m_manager.Get(), m_profile.Get(), 44100, 2, 64000);
    AddVideo(m_manager.Get(), m_profile.Get(), MAKEFOURCC('W', 'M', 'V', '2'), 160, 120, 10, 100000);
    ComPtr<IWMWriter> writer;
    ASSERT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    DWORD count = 0;
    // The inputs come from the profile, so before SetProfile there is nothing to count.
    EXPECT_EQ(NS_E_NOT_CONFIGURED, writer->GetInputCount(&count));
    EXPECT_EQ(NS_E_NOT_CONFIGURED, writer->BeginWriting());
    ASSERT_EQ(S_OK, writer->SetProfile(m_profile.Get()));
    ASSERT_EQ(S_OK, writer->GetInputCount(&count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(NS_E_NOT_CONFIGURED, writer->BeginWriting()); // no output name

    ComPtr<INSSBuffer> sample;
    // Samples can be allocated before writing begins. This one is kept at 16 bytes and used again
    // below, where it is far too short for a picture.
    ASSERT_EQ(S_OK, writer->AllocateSample(16, &sample));
    DWORD max = 0;
    EXPECT_EQ(S_OK, sample->GetMaxLength(&max));
    EXPECT_EQ(16u, max);
    EXPECT_EQ(E_INVALIDARG, sample->SetLength(17));
    // The profile is set but BeginWriting has not succeeded yet, so both writing and ending are
    // refused.
    EXPECT_EQ(NS_E_INVALID_REQUEST, writer->WriteSample(0, 0, 0, sample.Get()));
    EXPECT_EQ(NS_E_INVALID_REQUEST, writer->EndWriting());

    // A sound format on the picture input and a 12-bit PCM format are refused.
    DWORD audio = InputOf(writer.Get(), WMMEDIATYPE_Audio);
    DWORD video = InputOf(writer.Get(), WMMEDIATYPE_Video);
    ComPtr<IWMInputMediaProps> props;
    ASSERT_EQ(S_OK, writer->GetInputProps(audio, &props));
    std::vector<BYTE> pcm = GetType(props.Get());
    auto* pcmType = reinterpret_cast<WM_MEDIA_TYPE*>(pcm.data());
    EXPECT_EQ(WMMEDIASUBTYPE_PCM, pcmType->subtype);
    ComPtr<IWMInputMediaProps> videoProps;
    ASSERT_EQ(S_OK, writer->GetInputProps(video, &videoProps));
    // The wrong major type is refused by the properties object itself. The 12-bit format below
    // gets past SetMediaType and is refused when SetInputProps hands it to the writer.
    EXPECT_EQ(NS_E_INVALID_INPUT_FORMAT, videoProps->SetMediaType(pcmType));
    // pbFormat is edited in the bytes held by `pcm`, so the change is part of the type set on the
    // next line.
    reinterpret_cast<WAVEFORMATEX*>(pcmType->pbFormat)->wBitsPerSample = 12;
    ASSERT_EQ(S_OK, props->SetMediaType(pcmType));
    EXPECT_EQ(NS_E_INVALID_INPUT_FORMAT, writer->SetInputProps(audio, props.Get()));

    // An output folder that does not exist fails BeginWriting, and the writer can be set up again.
    ASSERT_EQ(S_OK, writer->SetOutputFilename(WinPath(Out("missing/dir/x.wmv")).c_str()));
    EXPECT_TRUE(FAILED(writer->BeginWriting()));
    // After the failed start a new name is enough; the profile set earlier still counts.
    ASSERT_EQ(S_OK, writer->SetOutputFilename(WinPath(Out("again.wmv")).c_str()));
    ASSERT_EQ(S_OK, writer->BeginWriting());
    EXPECT_EQ(NS_E_INVALID_REQUEST, writer->BeginWriting());
    EXPECT_EQ(NS_E_INVALID_REQUEST, writer->SetProfile(m_profile.Get()));
    // The writer has two inputs, 0 and 1, so 7 is out of range.
    EXPECT_EQ(E_INVALIDARG, writer->WriteSample(7, 0, 0, sample.Get()));
    // A picture shorter than its format is refused at once and writing goes on.
    EXPECT_EQ(NS_E_INVALID_INPUT_FORMAT, writer->WriteSample(video, 0, 0, sample.Get()));
    ComPtr<INSSBuffer> picture;
    // 160 * 3 = 480 needs no padding, so this is a full picture. It is left unfilled since just
    // the result of the call matters.
    ASSERT_EQ(S_OK, writer->AllocateSample(160 * 120 * 3, &picture));
    EXPECT_EQ(S_OK, writer->WriteSample(video, 0, 0, picture.Get()));
    ComPtr<IWMWriterAdvanced> advanced;
    ASSERT_EQ(S_OK, writer->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&advanced)));
    // Stream numbers come from the profile, which has 1 for the sound and 2 for the pictures.
    EXPECT_EQ(NS_E_INVALID_STREAM, advanced->WriteStreamSample(9, 0, 0, 0, 0, sample.Get()));
    // Ending still succeeds, so the refused calls above have not put the writer into a failed
    // state.
    ASSERT_EQ(S_OK, writer->EndWriting());
}

} // namespace
