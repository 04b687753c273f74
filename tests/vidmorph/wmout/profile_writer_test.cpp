// The profile builder and writer-input configuration driving the real writer as a conversion does:
// 10 s of bottom-up RGB24 pictures (320x240, 15 fps) with PCM sound (WMA) or G.726 stream samples
// (SD-Video), checked with ffprobe, by the file's ASF objects and by the SD-Video editor.
#include "platform/wmf/wmf_test_util.h"
#include "support/wmstatus.h"
#include "wmout/CSdVideoEditor.h"
#include "wmout/ProfileBuilder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <condition_variable>
#include <mutex>
#include <sstream>

using namespace wmftest;

namespace {

// These give 150 pictures and, at ten blocks per second, 100 sound blocks.
constexpr int kWidth = 320, kHeight = 240, kFps = 15, kSeconds = 10;

// What one conversion keeps between its steps. The records describe the job and receive the input
// numbers, and the advanced interface belongs to the same writer object and is needed for samples
// that are already compressed.
struct Conversion {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    BITMAPINFOHEADER header{};
    ComPtr<IWMWriter> writer;
    ComPtr<IWMWriterAdvanced> advanced;
};

// Job steps 5-9: profile, writer, inputs, output name, begin writing.
void Open(Conversion& c, const std::string& path) {
    AudioDescriptor audio{c.audio.bitrate, c.audio.codec, c.audio.sampleRate, c.audio.channels};
    VideoDescriptor video{c.video.codec, c.video.bitrate, c.video.height,   c.video.width,
                          c.video.fps,   c.video.quality, c.video.secPerKey};
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, BuildProfile(&audio, nullptr, 1, &video, &profile));
    ASSERT_EQ(S_OK, WMCreateWriter(nullptr, &c.writer));
    // The profile must be set before the inputs are configured, and all inputs must be configured
    // before BeginWriting.
    ASSERT_EQ(S_OK, c.writer->SetProfile(profile.Get()));
    ASSERT_EQ(S_OK, c.writer->QueryInterface(IID_IWMWriterAdvanced, reinterpret_cast<void**>(&c.advanced)));
    // A header of 40 bytes for one plane of 24-bit pixels. The positive height marks the rows as
    // bottom-up, which ExpectUprightColours later checks in the decoded picture.
    c.header = {40, static_cast<LONG>(c.video.width), static_cast<LONG>(c.video.height), 1, 24, 0, 0, 0, 0, 0,
                0};
    DWORD videoInput = 0, audioInput = 0;
    ASSERT_EQ(S_OK,
              ConfigureWriterInputs(c.writer.Get(), &c.audio, &c.video, &c.header, &videoInput, &audioInput));
    // The numbers are kept in the records because each WriteSample call has to name its input.
    c.video.inputNumber = videoInput;
    c.audio.inputNumber = audioInput;
    ASSERT_EQ(S_OK, c.writer->SetOutputFilename(WinPath(path).c_str()));
    ASSERT_EQ(S_OK, c.writer->BeginWriting());
}

// Writes picture fi as 320 * 240 * 3 = 230400 bytes of RGB24. Its time is computed from the index
// instead of adding up a rounded duration, so the error never grows: picture 1 is at 666666,
// picture 3 at exactly 2000000.
void WriteFrame(Conversion& c, int fi) {
    ComPtr<INSSBuffer> sample;
    ASSERT_EQ(S_OK, c.writer->AllocateSample(kWidth * kHeight * 3, &sample));
    BYTE* bits = nullptr;
    ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
    FillPicture(bits, kWidth, kHeight, fi);
    ASSERT_EQ(S_OK, c.writer->WriteSample(c.video.inputNumber, static_cast<QWORD>(fi) * 10000000 / kFps, 0,
                                          sample.Get()));
}

// Pictures and sound blocks of 100 ms in time order; `writeSound` writes block si at time st.
template <class SoundWriter> void WriteClip(Conversion& c, SoundWriter writeSound) {
    // Merges the two sequences by time and lets a picture go first on a tie. The clip begins with
    // picture 0 at 0, sound 0 at 0, picture 1 at 666666, sound 1 at 1000000 and picture 2 at
    // 1333333.
    int fi = 0, si = 0;
    while (fi < kSeconds * kFps || si < kSeconds * 10) {
        QWORD vt = static_cast<QWORD>(fi) * 10000000 / kFps, st = static_cast<QWORD>(si) * 1000000;
        // A picture is due when one is left and either the sound is used up or the picture is not
        // later than the next sound block. Otherwise sound must be left, because the loop
        // condition holds.
        if (fi < kSeconds * kFps && (si >= kSeconds * 10 || vt <= st)) {
            WriteFrame(c, fi++);
        } else {
            writeSound(si, st);
            ++si;
        }
        // A fatal assertion only leaves the function it stands in, so the loop has to check for
        // it; otherwise it would go on writing after a failed sample.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

// Reads the number after the first "key=" in the probe text. A missing key gives -1, which no
// expected value here can match.
int IntValue(const std::string& probe, const std::string& key) {
    auto at = probe.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(probe.c_str() + at + key.size() + 1);
}
double Duration(const std::string& path) {
    std::string p = vmtest::Ffprobe(path, "format=duration");
    auto at = p.find("duration=");
    // 9 is the length of "duration=", so the conversion starts at the first digit.
    return at == std::string::npos ? -1 : std::atof(p.c_str() + at + 9);
}

// Decodes one picture from the middle of the clip and compares one pixel in each quadrant with its
// source colour. Swapped rows or swapped colour channels would put wrong values at these places.
void ExpectUprightColours(const std::string& path) {
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -ss 5 -i " << vmtest::ShellQuote(path)
        << " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
    vmtest::CommandResult r = vmtest::RunCommand(cmd.str());
    ASSERT_EQ(0, r.exitCode);
    // The size is checked first because the pixel offsets below index straight into the output.
    ASSERT_EQ(static_cast<size_t>(kWidth * kHeight * 3), r.output.size());
    for (int q = 0; q < 4; ++q) {
        // The low bit of q selects left or right and the high bit top or bottom. Quadrant 3 is
        // read at x = 240, y = 210, well away from the borders between colours.
        int x = (q % 2) ? kWidth * 3 / 4 : kWidth / 4;
        int y = (q / 2) ? kHeight * 7 / 8 : kHeight / 8;
        const auto* px = reinterpret_cast<const BYTE*>(&r.output[(static_cast<size_t>(y) * kWidth + x) * 3]);
        // The codec is lossy, so each channel may differ by up to 24.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(kQuadrants[q][ch], px[ch], 24) << "quadrant " << q << " channel " << ch;
    }
}

std::string Out(const std::string& name) {
    return vmtest::ScratchDir() + "/" + name;
}

TEST(ProfileWriterTest, Wmv2WithWma) {
    Conversion c;
    c.audio = {64000, CNV_AUDIO_WMA, 44100, 2, 16, 0, 0, 0};
    c.video = {MAKEFOURCC('W', 'M', 'V', '2'), 400000, kHeight, kWidth, kFps, 80, 5, 0, 0, 0};
    std::string path = Out("wmv2.wmv");
    Open(c, path);
    // 100 ms at 44100 Hz. Each sample frame has two channels of 2 bytes, so a block is 4410 * 4 =
    // 17640 bytes.
    const int block = 4410;
    WriteClip(c, [&](int si, QWORD st) {
        ComPtr<INSSBuffer> sample;
        ASSERT_EQ(S_OK, c.writer->AllocateSample(block * 4, &sample));
        BYTE* bits = nullptr;
        ASSERT_EQ(S_OK, sample->GetBuffer(&bits));
        // The start position counts all sample frames written so far, which keeps the tone
        // continuous from one block to the next.
        FillSine(reinterpret_cast<int16_t*>(bits), block, 2, 44100, static_cast<int64_t>(si) * block);
        ASSERT_EQ(S_OK, sample->SetLength(block * 4));
        ASSERT_EQ(S_OK, c.writer->WriteSample(c.audio.inputNumber, st, 0, sample.Get()));
    });
    // The file is complete only after this call, so it must come before any probing.
    ASSERT_EQ(S_OK, c.writer->EndWriting());

    std::string v =
        vmtest::Ffprobe(path, "stream=codec_name,nb_read_frames", "-select_streams v -count_frames");
    EXPECT_NE(std::string::npos, v.find("codec_name=wmv2")) << v;
    EXPECT_NEAR(kSeconds * kFps, IntValue(v, "nb_read_frames"), 1) << v;
    std::string a =
        vmtest::Ffprobe(path, "stream=codec_name,sample_rate,channels,bit_rate", "-select_streams a");
    EXPECT_NE(std::string::npos, a.find("codec_name=wmav2")) << a;
    EXPECT_EQ(44100, IntValue(a, "sample_rate"));
    EXPECT_EQ(2, IntValue(a, "channels"));
    // The same tolerance with which the profile builder accepts a WMA format.
    EXPECT_NEAR(64000, IntValue(a, "bit_rate"), 249);
    EXPECT_NEAR(kSeconds, Duration(path), 0.2);
    ExpectUprightColours(path);
}

using IndexDone = vmtest::StatusCollector;

// 100 ms of a 1 kHz tone as G.726 at 32 kbit/s, encoder state kept across blocks.
class G726Blocks {
public:
    // 32000 bit/s at 8000 Hz gives 4 bits per sample. The context stays open for the object's
    // whole life because G.726 is adaptive: each code depends on the samples before it.
    G726Blocks() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_G726);
        m_ctx = avcodec_alloc_context3(codec);
        m_ctx->sample_rate = 8000;
        m_ctx->bit_rate = 32000;
        m_ctx->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&m_ctx->ch_layout, 1);
        EXPECT_EQ(0, avcodec_open2(m_ctx, codec, nullptr));
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~G726Blocks() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    // Encodes the next 800 samples, which is 100 ms, and returns their codes: 800 * 4 / 8 = 400
    // bytes. The calls must follow the order of the blocks in the file, since both the tone and
    // the encoder state move on.
    std::vector<BYTE> Next() {
        m_frame->nb_samples = 800;
        m_frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&m_frame->ch_layout, 1);
        // The frame was cleared by the unref at the end of the previous call, so its size, format
        // and layout are set again and a new buffer is requested each time.
        av_frame_get_buffer(m_frame, 0);
        auto* s = reinterpret_cast<int16_t*>(m_frame->data[0]);
        for (int k = 0; k < 800; ++k, ++m_n)
            s[k] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * m_n / 8000.0));
        std::vector<BYTE> out;
        EXPECT_EQ(0, avcodec_send_frame(m_ctx, m_frame));
        // One frame may yield any number of packets, so packets are collected until the encoder
        // has none ready.
        while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
            out.insert(out.end(), m_packet->data, m_packet->data + m_packet->size);
            av_packet_unref(m_packet);
        }
        av_frame_unref(m_frame);
        return out;
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    // Samples produced so far, never reset, so the phase of the tone carries over between blocks.
    int64_t m_n = 0;
};

TEST(ProfileWriterTest, Mp4sWithG726StreamSamples) {
    Conversion c;
    c.audio = {32000, CNV_AUDIO_G726, 8000, 1, 16, 0, 0, 0};
    c.video = {CNV_VIDEO_MP4S, 384000, kHeight, kWidth, kFps, 80, 2, 0, 0, 0};
    std::string path = Out("sd.asf");
    Open(c, path);
    G726Blocks g726;
    WriteClip(c, [&](int si, QWORD st) {
        std::vector<BYTE> bytes = g726.Next();
        ASSERT_EQ(400u, bytes.size());
        ComPtr<INSSBuffer> sample;
        ASSERT_EQ(S_OK, c.writer->AllocateSample(static_cast<DWORD>(bytes.size()), &sample));
        BYTE* data = nullptr;
        DWORD length = 0;
        ASSERT_EQ(S_OK, sample->GetBufferAndLength(&data, &length));
        // A newly allocated sample reports its full size as its length.
        ASSERT_EQ(bytes.size(), length);
        ASSERT_EQ(S_OK, sample->SetLength(length));
        std::memcpy(data, bytes.data(), length);
        // This call takes the stream number 1 and not an input number: the bytes are already
        // compressed and go into the stream without passing a codec. Every fifth block, so one
        // each half second, is marked as a clean point.
        ASSERT_EQ(S_OK, c.advanced->WriteStreamSample(1, st, 0, 0, si % 5 == 0 ? WM_SF_CLEANPOINT : 0,
                                                      sample.Get()));
    });
    ASSERT_EQ(S_OK, c.writer->EndWriting());

    // Job step 16: index and wait for WMT_CLOSED.
    {
        ComPtr<IWMIndexer> indexer;
        ASSERT_EQ(S_OK, WMCreateIndexer(&indexer));
        // The indexer reports to this object from its own thread, so it must stay alive until the
        // closing status has arrived. The file is inspected only after that.
        IndexDone done;
        ASSERT_EQ(S_OK, indexer->StartIndexing(WinPath(path).c_str(), &done, nullptr));
        ASSERT_EQ(S_OK, done.WaitClosed());
    }

    std::string v = vmtest::Ffprobe(path, "stream=codec_name,codec_tag_string,nb_read_frames",
                                    "-select_streams v -count_frames");
    EXPECT_NE(std::string::npos, v.find("codec_name=mpeg4")) << v;
    EXPECT_NE(std::string::npos, v.find("codec_tag_string=MP4S")) << v;
    EXPECT_NEAR(kSeconds * kFps, IntValue(v, "nb_read_frames"), 1) << v;
    std::string a = vmtest::Ffprobe(path, "stream=codec_name,sample_rate,channels", "-select_streams a");
    EXPECT_NE(std::string::npos, a.find("codec_name=adpcm_g726")) << a;
    EXPECT_EQ(8000, IntValue(a, "sample_rate"));
    EXPECT_EQ(1, IntValue(a, "channels"));
    EXPECT_NEAR(kSeconds, Duration(path), 0.2);
    ExpectUprightColours(path);

    std::vector<BYTE> file = vmtest::ReadWholeFile(path);
    // The sound stream carries the profile's G.726 format.
    for (const AsfObject& o : AsfObjects(file, true)) {
        // An ASF object starts with a 16-byte GUID and an 8-byte size, so the stream type is found
        // at offset 24.
        if (o.id == kAsfStreamProperties && GuidAt(file, o.offset + 24) == kAsfAudioMedia) {
            // The flags follow at offset 72, after two GUIDs, the time offset and two lengths.
            // Their low seven bits are the stream number.
            EXPECT_EQ(1, Le16(&file[o.offset + 72]) & 0x7F);
            // Two bytes of flags and four reserved bytes later comes the type-specific data, for
            // sound a WAVEFORMATEX.
            const BYTE* w = &file[o.offset + 78];
            EXPECT_EQ(69, Le16(w));
            EXPECT_EQ(1, Le16(w + 2));
            EXPECT_EQ(8000u, Le32(w + 4));
            // 32000 bit/s are 4000 bytes per second.
            EXPECT_EQ(4000u, Le32(w + 8));
        }
    }
    // Video object layer header in the accepted form: [00 00 01 B0 pl 00 00 01 B5 09] 00 00 01 00 ...
    // 00 00 01 20.
    std::vector<BYTE> config = VideoCodecData(file);
    // The longest accepted form needs 10 bytes of prefix and 8 bytes of start codes.
    ASSERT_GE(config.size(), 18u);
    size_t at = 0;
    // The prefix is optional and recognised by its fourth byte. Its profile byte at index 4 may
    // have any value, so the comparison resumes at index 5, and the layer codes then begin at
    // index 10 instead of 0.
    if (config[3] == 0xB0) {
        const BYTE vo[] = {0, 0, 1, 0xB5, 0x09};
        ASSERT_EQ(0, std::memcmp(&config[5], vo, sizeof(vo)));
        at = 10;
    }
    const BYTE layer[] = {0, 0, 1, 0x00, 0, 0, 1, 0x20};
    EXPECT_EQ(0, std::memcmp(&config[at], layer, sizeof(layer)));
    // The Simple Index object follows the Data object directly.
    std::vector<AsfObject> top = AsfObjects(file, false);
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(kAsfData, top[1].id);
    EXPECT_EQ(kAsfSimpleIndex, top[2].id);
    // The index starts at the very byte where the data object ends, with nothing in between.
    EXPECT_EQ(top[1].offset + top[1].size, top[2].offset);
    // Offset 52 holds the number of index entries; a clip of 10 seconds must have at least 9.
    EXPECT_GE(Le32(&file[top[2].offset + 52]), static_cast<uint32_t>(kSeconds - 1));

    // The SD-Video editor accepts the real output and rewrites its video object layer.
    const std::u16string wide = WinPath(path); // ASCII: the temporary prefix's path
    std::string ansi(wide.begin(), wide.end());
    CSdVideoEditor editor;
    ASSERT_EQ(0, editor.Open(ansi.c_str(), SDVIDEO_MODE_UPDATE));
    EXPECT_EQ(0, editor.RewriteVideoObjectLayer());
    // The editor has to be closed before the file is read again, so that the comparison sees the
    // finished result.
    EXPECT_EQ(0, editor.Close());
    std::vector<BYTE> edited = VideoCodecData(vmtest::ReadWholeFile(path));
    // The rewrite must keep the length of the codec data, as the objects behind it would otherwise
    // move.
    ASSERT_EQ(config.size(), edited.size());
    // The 8-bit type field straddles two bytes: its upper seven bits are the low bits of this
    // byte, and its last bit is the top bit of the next. The value 1 therefore leaves zeros here
    // and sets 0x80 there.
    EXPECT_EQ(config[at + 8] & 0x80, edited[at + 8]); // random access flag kept, type bits cleared
    EXPECT_EQ(0x80, edited[at + 9] & 0x80);           // video object type indication 1
    // The rewritten file still decodes.
    EXPECT_NEAR(kSeconds * kFps,
                IntValue(vmtest::Ffprobe(path, "stream=nb_read_frames", "-select_streams v -count_frames"),
                         "nb_read_frames"),
                1);
}

} // namespace
