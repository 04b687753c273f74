// Our output files as readers we did not write see them. For each kind of output the vidmorph command
// makes, libavformat (ffprobe, ffmpeg), GStreamer (asfdemux behind decodebin) and MediaInfo open the
// file, decode it to the end without an error and report the stream facts we asked for; the Simple
// Index leads ffmpeg's seeks to the key frame at or before the time asked, and sound follows at once.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using vmtest::RunCommand;
using vmtest::ShellQuote;

namespace {

const std::string kCli = VM_CLI_PATH;
constexpr double kLength = 11.0; // seconds of every output

struct OutputKind {
    const char* name;
    const char* options; // vidmorph settings besides the output and the inputs
    bool slideshow;
    const char* ffVideo; // libavformat codec names
    const char* ffAudio;
    const char* gstVideo; // GStreamer decoder elements
    const char* gstAudio;
    const char* miVideo; // MediaInfo's video format, video codec id and sound format
    const char* miCodecId;
    const char* miAudio;
    int width, height, fps, rate, channels;
    // GStreamer's decoded caps carry the frame rate only when the file states it: the MPEG-4 layer
    // header does, exactly; for the Windows Media codecs our headers state it as the extended stream
    // properties' average time per frame (in 100 ns units), so the announced rate is that fraction.
    // GStreamer's timing is also checked through the number of frames it decodes over the length.
    bool gstAnnouncesRate;
    bool gstRateFromTimePerFrame;
    // Seconds of sound the encoder puts before the first input sample (one WMA block); the container
    // keeps them at its start, so its length may exceed ours by that much.
    double soundDelay;
};

const OutputKind kKinds[] = {
    {"wmv2_wma", "--vcodec WMV2 --size 176x144 --fps 15 --keyint 2", false, "wmv2", "wmav2", "avdec_wmv2",
     "avdec_wmav2", "WMV2", "WMV2", "WMA", 176, 144, 15, 44100, 2, true, true, 2048.0 / 44100},
    {"wmv1", "--vcodec WMV1 --size 176x144 --fps 15 --keyint 2", false, "wmv1", "wmav2", "avdec_wmv1",
     "avdec_wmav2", "WMV1", "WMV1", "WMA", 176, 144, 15, 44100, 2, true, true, 2048.0 / 44100},
    {"mp43", "--vcodec MP43 --size 176x144 --fps 15 --keyint 2", false, "msmpeg4v3", "wmav2", "avdec_msmpeg4",
     "avdec_wmav2", "MPEG-4 Visual", "MP43", "WMA", 176, 144, 15, 44100, 2, true, true, 2048.0 / 44100},
    {"sdvideo", "--profile 'SD-Video 176x144' --quality normal", false, "mpeg4", "adpcm_g726", "avdec_mpeg4",
     "avdec_g726", "MPEG-4 Visual", "MP4S", "ADPCM", 176, 144, 15, 8000, 1, true, false, 0.0},
    {"slideshow", "--profile 'WMV 320x240' --quality normal", true, "wmv2", "wmav2", "avdec_wmv2",
     "avdec_wmav2", "WMV2", "WMV2", "WMA", 320, 240, 15, 44100, 2, true, true, 2048.0 / 44100},
};

// Test names and messages show the kind by its name.
void PrintTo(const OutputKind& k, std::ostream* os) {
    *os << k.name;
}

// ---- small parsers ----

std::string Field(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size() + 1;
    return text.substr(start, text.find_first_of("\n,", start) - start);
}

double Number(const std::string& s) {
    return s.empty() ? NAN : std::atof(s.c_str());
}

std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

uint64_t Le(const std::vector<unsigned char>& f, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | f.at(at + i);
    return v;
}

// What the file's own objects say: preroll, packet size, where packets start, the Simple Index entries.
struct AsfLayout {
    uint64_t prerollMs = 0;
    uint64_t packetSize = 0;
    uint64_t firstPacket = 0;
    uint64_t interval = 0;
    std::vector<uint32_t> entries;
};

AsfLayout ReadLayout(const std::string& path) {
    static const unsigned char kFileProps[4] = {0xA1, 0xDC, 0xAB, 0x8C};
    static const unsigned char kSimpleIndex[4] = {0x90, 0x08, 0x00, 0x33};
    std::vector<unsigned char> f = vmtest::ReadWholeFile(path);
    AsfLayout l;
    if (f.size() < 80)
        return l;
    uint64_t headerSize = Le(f, 16, 8);
    for (uint64_t pos = 30; pos + 24 <= headerSize && pos + 24 <= f.size();) {
        uint64_t size = Le(f, pos + 16, 8);
        if (size < 24)
            break;
        if (std::equal(kFileProps, kFileProps + 4, f.begin() + pos) && pos + 100 <= f.size()) {
            l.prerollMs = Le(f, pos + 80, 8);
            l.packetSize = Le(f, pos + 92, 4);
        }
        pos += size;
    }
    l.firstPacket = headerSize + 50;
    uint64_t indexAt = headerSize + Le(f, headerSize + 16, 8);
    if (indexAt + 56 <= f.size() && std::equal(kSimpleIndex, kSimpleIndex + 4, f.begin() + indexAt)) {
        l.interval = Le(f, indexAt + 40, 8);
        uint64_t count = Le(f, indexAt + 52, 4);
        for (uint64_t i = 0; i < count && indexAt + 62 + 6 * i <= f.size(); ++i)
            l.entries.push_back(static_cast<uint32_t>(Le(f, indexAt + 56 + 6 * i, 4)));
    }
    return l;
}

struct KeyFrame {
    double time; // seconds, as readers present it (preroll taken off)
    uint64_t pos;
};

std::vector<KeyFrame> KeyFrames(const std::string& path) {
    std::string out =
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,flags "
                   "-of csv=p=0 " +
                   ShellQuote(path))
            .output;
    std::vector<KeyFrame> keys;
    for (const std::string& line : Split(out, '\n')) {
        std::vector<std::string> f = Split(line, ',');
        if (f.size() >= 3 && f[2].find('K') != std::string::npos)
            keys.push_back({std::atof(f[0].c_str()), std::strtoull(f[1].c_str(), nullptr, 10)});
    }
    return keys;
}

// Frames of one stream from ffmpeg's framecrc output: time base and (pts, duration) per frame.
struct Frames {
    double unit = 0;
    std::vector<std::pair<int64_t, int64_t>> frames;
    double First() const { return frames.empty() ? NAN : frames.front().first * unit; }
    double Length() const {
        int64_t sum = 0;
        for (auto& f : frames)
            sum += f.second;
        return sum * unit;
    }
};

Frames FramecrcStream(const std::string& out, int stream) {
    Frames r;
    for (const std::string& line : Split(out, '\n')) {
        std::string tb = "#tb " + std::to_string(stream) + ": ";
        if (line.rfind(tb, 0) == 0) {
            std::vector<std::string> nd = Split(line.substr(tb.size()), '/');
            if (nd.size() == 2)
                r.unit = std::atof(nd[0].c_str()) / std::atof(nd[1].c_str());
        } else if (!line.empty() && line[0] != '#') {
            std::vector<std::string> f = Split(line, ',');
            if (f.size() >= 4 && std::atoi(f[0].c_str()) == stream)
                r.frames.emplace_back(std::atoll(f[2].c_str()), std::atoll(f[3].c_str()));
        }
    }
    return r;
}

// ---- making the outputs ----

std::string SourceAvi() {
    return vmtest::FfmpegFixture("interop_source.avi",
                                 "-f lavfi -i testsrc=size=176x144:rate=15:duration=11 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=44100:duration=11 -ac 2 -c:v mjpeg -q:v 5 "
                                 "-pix_fmt yuvj420p -c:a pcm_s16le");
}

// Three pictures of 4, 4 and 3 seconds over a 5-second sound that repeats: 11 seconds.
std::string SlideshowInputs() {
    std::string args;
    const char* seconds[] = {"4", "4", "3"};
    for (int i = 0; i < 3; ++i) {
        std::string pic = vmtest::FfmpegFixture(
            "interop_picture" + std::to_string(i) + ".jpg",
            "-f lavfi -i testsrc=size=320x240:rate=1 -vf hue=h=" + std::to_string(i * 120) + " -frames:v 1");
        args += " --picture " + ShellQuote(pic + ":" + seconds[i]);
    }
    std::string wav = vmtest::FfmpegFixture("interop_sound.wav",
                                            "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=5 "
                                            "-ac 2 -c:a pcm_s16le");
    return args + " --sound " + ShellQuote(wav);
}

std::string MakeOutput(const OutputKind& k) {
    std::string out =
        vmtest::ScratchDir() + "/" + k.name + (std::string(k.ffVideo) == "mpeg4" ? ".asf" : ".wmv");
    std::string cmd = "timeout 120 " + ShellQuote(kCli) + (k.slideshow ? " slideshow" : " convert") +
                      " --progress none -o " + ShellQuote(out) + " " + k.options + " " +
                      (k.slideshow ? SlideshowInputs() : ShellQuote(SourceAvi())) + " 2>&1";
    vmtest::CommandResult r = RunCommand(cmd);
    EXPECT_EQ(0, r.exitCode) << r.output;
    return out;
}

// ---- the readers ----

// Tolerances: one frame for a stream; the container may also hold the sound encoder's delay.
double FrameTolerance(const OutputKind& k) {
    return 1.0 / k.fps + 0.001;
}
double ContainerTolerance(const OutputKind& k) {
    return 1.0 / k.fps + k.soundDelay + 0.001;
}

void CheckLibavformat(const OutputKind& k, const std::string& path) {
    const std::string file = ShellQuote(path);
    const double frame = FrameTolerance(k);
    vmtest::CommandResult decode =
        RunCommand("timeout 60 ffmpeg -nostdin -v error -xerror -i " + file + " -map 0 -f null - 2>&1");
    EXPECT_EQ(0, decode.exitCode);
    EXPECT_EQ("", decode.output);

    // One probe for both streams and the container: sections "[STREAM]...[/STREAM]", then "[FORMAT]".
    std::string probe =
        RunCommand("timeout 60 ffprobe -v error -count_frames -show_entries " +
                   ShellQuote("stream=codec_type,codec_name,width,height,r_frame_rate,"
                              "sample_rate,channels,duration,nb_read_frames:format=duration") +
                   " " + file)
            .output;
    std::string v, a, container;
    for (const std::string& section : Split(probe, '[')) {
        if (section.find("codec_type=video") != std::string::npos && v.empty())
            v = section;
        else if (section.find("codec_type=audio") != std::string::npos && a.empty())
            a = section;
        else if (section.rfind("FORMAT]", 0) == 0)
            container = section;
    }
    EXPECT_EQ(k.ffVideo, Field(v, "codec_name")) << probe;
    EXPECT_EQ(std::to_string(k.width), Field(v, "width"));
    EXPECT_EQ(std::to_string(k.height), Field(v, "height"));
    EXPECT_EQ(std::to_string(k.fps) + "/1", Field(v, "r_frame_rate"));
    EXPECT_NEAR(kLength, Number(Field(v, "duration")), frame);
    EXPECT_NEAR(kLength, Number(Field(v, "nb_read_frames")) / k.fps, frame);
    EXPECT_EQ(k.ffAudio, Field(a, "codec_name")) << probe;
    EXPECT_EQ(std::to_string(k.rate), Field(a, "sample_rate"));
    EXPECT_EQ(std::to_string(k.channels), Field(a, "channels"));
    EXPECT_NEAR(kLength, Number(Field(a, "duration")), frame);
    EXPECT_NEAR(kLength, Number(Field(container, "duration")), ContainerTolerance(k)) << probe;
}

void CheckGstreamer(const OutputKind& k, const std::string& path) {
    const std::string file = ShellQuote(path);
    const double frame = FrameTolerance(k);
    // Everything is read from files GStreamer writes itself, never from the property notes gst-launch
    // prints as they arrive: the decoded pictures as YUV4MPEG (its header holds the negotiated size and
    // rate), the decoded sound as WAV (rate and channels) and the pipeline graphs gst-launch dumps at its
    // state changes, which show the decoders decodebin chose once the pipeline has prerolled.
    const std::string dir = vmtest::ScratchDir() + "/gst";
    std::filesystem::create_directories(dir + "/graphs");
    const std::string y4m = dir + "/decoded.y4m", wav = dir + "/decoded.wav";
    const std::string env = "GST_REGISTRY=" + ShellQuote(std::string(VM_FIXTURE_DIR) + "/gst-registry.bin") +
                            " XDG_CACHE_HOME=" + ShellQuote(vmtest::PrefixDir()) +
                            " GST_DEBUG_DUMP_DOT_DIR=" + ShellQuote(dir + "/graphs") + " ";
    vmtest::CommandResult r = RunCommand(
        env + "timeout 60 gst-launch-1.0 filesrc location=" + file +
        " ! decodebin name=d d. ! video/x-raw ! queue ! videoconvert ! video/x-raw,format=I420 ! y4menc ! "
        "filesink location=" +
        ShellQuote(y4m) + " d. ! audio/x-raw ! queue ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! " +
        "filesink location=" + ShellQuote(wav) + " 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("ERROR")) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("WARNING")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Got EOS")) << r.output;

    std::string graphs;
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/graphs")) {
        std::vector<unsigned char> g = vmtest::ReadWholeFile(entry.path().string());
        graphs.append(g.begin(), g.end());
    }
    // An element's node is labelled with its type name, a backslash and "n", then its own name.
    for (const char* decoder : {k.gstVideo, k.gstAudio}) {
        EXPECT_NE(std::string::npos, graphs.find("label=\"" + std::string(decoder) + "\\n"))
            << "no " << decoder << " in the graphs";
    }

    // "YUV4MPEG2 W176 H144 F15:1 ...", then "FRAME" and one I420 picture per frame.
    std::vector<unsigned char> pictures = vmtest::ReadWholeFile(y4m);
    const std::string header(pictures.begin(),
                             std::find(pictures.begin(), pictures.end(), static_cast<unsigned char>('\n')));
    long width = 0, height = 0, num = 0, den = 0;
    for (const std::string& token : Split(header, ' ')) {
        if (token.size() > 1 && token[0] == 'W')
            width = std::atol(token.c_str() + 1);
        else if (token.size() > 1 && token[0] == 'H')
            height = std::atol(token.c_str() + 1);
        else if (token.size() > 1 && token[0] == 'F')
            std::sscanf(token.c_str(), "F%ld:%ld", &num, &den);
    }
    ASSERT_LT(header.size(), pictures.size());
    ASSERT_EQ(0u, header.rfind("YUV4MPEG2 ", 0)) << header;
    EXPECT_EQ(k.width, width) << header;
    EXPECT_EQ(k.height, height) << header;
    if (k.gstAnnouncesRate && !k.gstRateFromTimePerFrame) {
        EXPECT_EQ(k.fps, num) << header;
        EXPECT_EQ(1, den) << header;
    } else if (k.gstAnnouncesRate) {
        ASSERT_GT(den, 0) << header;
        EXPECT_NEAR(static_cast<double>(num) / den, k.fps, k.fps * 1e-5) << header;
    }
    // Each picture is "FRAME\n" and the decoder's buffer, which may carry row padding: the records are
    // as long as the distance between the first two, and each must begin with its marker.
    const std::string marker = "FRAME";
    const size_t first = header.size() + 1;
    auto found = std::search(pictures.begin() + static_cast<std::ptrdiff_t>(first) + 1, pictures.end(),
                             marker.begin(), marker.end());
    ASSERT_NE(pictures.end(), found) << "fewer than two pictures";
    const size_t record = static_cast<size_t>(found - pictures.begin()) - first;
    ASSERT_GE(record, static_cast<size_t>(width * height * 3 / 2));
    EXPECT_EQ(0u, (pictures.size() - first) % record);
    size_t frames = 0;
    for (size_t at = first; at + record <= pictures.size(); at += record, ++frames)
        ASSERT_TRUE(
            std::equal(marker.begin(), marker.end(), pictures.begin() + static_cast<std::ptrdiff_t>(at)))
            << "picture " << frames;
    EXPECT_NEAR(kLength, static_cast<double>(frames) / k.fps, frame);

    // The WAV header's format chunk, then its data chunk.
    std::vector<unsigned char> sound = vmtest::ReadWholeFile(wav);
    ASSERT_GE(sound.size(), 44u);
    ASSERT_EQ("WAVEfmt ", std::string(sound.begin() + 8, sound.begin() + 16));
    EXPECT_EQ(static_cast<uint64_t>(k.channels), Le(sound, 22, 2));
    EXPECT_EQ(static_cast<uint64_t>(k.rate), Le(sound, 24, 4));
    size_t data = 12;
    while (data + 8 <= sound.size() && std::string(sound.begin() + data, sound.begin() + data + 4) != "data")
        data += 8 + Le(sound, data + 4, 4);
    ASSERT_LE(data + 8, sound.size()) << "no data chunk";
    const double samples = static_cast<double>(sound.size() - data - 8) / (2 * k.channels);
    EXPECT_NEAR(kLength, samples / k.rate, frame);
}

void CheckMediaInfo(const OutputKind& k, const std::string& path) {
    const std::string file = ShellQuote(path);
    const double frame = FrameTolerance(k), container = ContainerTolerance(k);
    auto inform = [&](const std::string& section) {
        std::string out =
            RunCommand("timeout 60 mediainfo " + ShellQuote("--Inform=" + section) + " " + file).output;
        return Split(out.substr(0, out.find('\n')), '|');
    };
    std::vector<std::string> g = inform("General;%Format%|%Duration%");
    std::vector<std::string> v = inform("Video;%Format%|%CodecID%|%Width%|%Height%|%FrameRate%|%Duration%");
    std::vector<std::string> a = inform("Audio;%Format%|%SamplingRate%|%Channels%|%Duration%");
    ASSERT_EQ(2u, g.size());
    ASSERT_EQ(6u, v.size());
    ASSERT_EQ(4u, a.size());
    EXPECT_EQ("Windows Media", g[0]);
    EXPECT_NEAR(kLength, Number(g[1]) / 1000, container);
    EXPECT_EQ(k.miVideo, v[0]);
    EXPECT_EQ(k.miCodecId, v[1]);
    EXPECT_EQ(std::to_string(k.width), v[2]);
    EXPECT_EQ(std::to_string(k.height), v[3]);
    EXPECT_NEAR(k.fps, Number(v[4]), 0.001);
    EXPECT_NEAR(kLength, Number(v[5]) / 1000, frame);
    EXPECT_EQ(k.miAudio, a[0]);
    EXPECT_EQ(std::to_string(k.rate), a[1]);
    EXPECT_EQ(std::to_string(k.channels), a[2]);
    EXPECT_NEAR(kLength, Number(a[3]) / 1000, frame);
}

// Entry n of the Simple Index stands for n seconds on the payloads' timeline, preroll included: it holds
// the packet of the last key frame at or before n seconds minus the preroll (the first key frame before
// that). libavformat seeks on exactly that reading: a seek to T goes to entry floor(T + preroll) and
// decodes from there, so it lands on that entry's key frame, at or before T, and drops what lies
// before T. For SD-Video output this also shows that the finishing step kept the index valid.
void CheckIndexAndSeeks(const OutputKind& k, const std::string& path) {
    const std::string file = ShellQuote(path);

    const AsfLayout layout = ReadLayout(path);
    const std::vector<KeyFrame> keys = KeyFrames(path);
    ASSERT_GE(keys.size(), 3u) << "too few key frames to tell seeks apart";
    ASSERT_EQ(10000000u, layout.interval) << "no Simple Index behind the data";
    ASSERT_GT(layout.packetSize, 0u);
    const double preroll = layout.prerollMs / 1000.0;
    auto keyBefore = [&](double t) { // last key frame at or before t (the first one when none)
        const KeyFrame* found = &keys.front();
        for (const KeyFrame& key : keys) {
            if (key.time <= t + 1e-6)
                found = &key;
        }
        return *found;
    };

    EXPECT_GE(layout.entries.size(), static_cast<size_t>(std::ceil(keys.back().time + preroll)));
    for (size_t n = 0; n < layout.entries.size(); ++n) {
        const KeyFrame key = keyBefore(static_cast<double>(n) - preroll);
        EXPECT_EQ((key.pos - layout.firstPacket) / layout.packetSize, layout.entries[n]) << "entry " << n;
    }

    for (double t : {2.0, 5.0, 9.0}) {
        SCOPED_TRACE("seek to " + std::to_string(t));
        const double expected = keyBefore(std::floor(t + preroll + 1e-6) - preroll).time;
        ASSERT_LE(expected, t);
        // Where the seek lands: the first picture decoded when nothing is dropped.
        std::string landing =
            RunCommand("timeout 60 ffmpeg -nostdin -v error -ss " + std::to_string(t) +
                       " -noaccurate_seek -copyts -i " + file + " -map 0:v:0 -frames:v 1 -f framecrc - 2>&1")
                .output;
        EXPECT_NEAR(expected, FramecrcStream(landing, 0).First(), 0.5 / k.fps + 0.002) << landing;
        // What a user gets: pictures and sound from the time asked, for the second asked.
        std::string cut = RunCommand("timeout 60 ffmpeg -nostdin -v error -ss " + std::to_string(t) + " -i " +
                                     file + " -t 1 -map 0:v:0 -map 0:a:0 -f framecrc - 2>&1")
                              .output;
        Frames pictures = FramecrcStream(cut, 0), sound = FramecrcStream(cut, 1);
        EXPECT_NEAR(0.0, pictures.First(), 1.0 / k.fps) << cut;
        EXPECT_GE(pictures.frames.size(), static_cast<size_t>(k.fps - 1)) << cut;
        EXPECT_NEAR(0.0, sound.First(), 0.01) << cut;
        EXPECT_NEAR(1.0, sound.Length(), 0.1) << cut;
    }
}

class ReadersTest : public ::testing::TestWithParam<OutputKind> {};

// One output per process (each test runs in its own), read by every reader.
TEST_P(ReadersTest, ReadersDecodeAgreeOnTheStreamsAndSeekByTheIndex) {
    const OutputKind& k = GetParam();
    const std::string path = MakeOutput(k);
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("libavformat");
        CheckLibavformat(k, path);
    }
    {
        SCOPED_TRACE("GStreamer");
        CheckGstreamer(k, path);
    }
    {
        SCOPED_TRACE("MediaInfo");
        CheckMediaInfo(k, path);
    }
    {
        SCOPED_TRACE("index and seeking");
        CheckIndexAndSeeks(k, path);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReadersTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<OutputKind>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
