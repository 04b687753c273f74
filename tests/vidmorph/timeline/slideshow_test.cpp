// Slideshows: pictures end to end over WAV sound, through the engine and at the timeline level.
#include "timeline/CSlideshowConverter.h"

#include "Vidmorph.h"
#include "support/fixtures.h"
#include "win32/paths.h"
#include "support/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::string Wav(const std::string& name, double seconds, int freq) {
    return vmtest::FfmpegFixture(name, "-f lavfi -i sine=f=" + std::to_string(freq) +
                                           ":d=" + std::to_string(seconds) +
                                           ":sample_rate=44100 -ac 1 -c:a pcm_s16le");
}

std::string Picture(const std::string& name) {
    return vmtest::FfmpegFixture(name, "-f lavfi -i testsrc=s=320x240:d=1 -frames:v 1");
}

_CNV_InputFile PictureRecord(const std::string& posix, int64_t ms) {
    return vmtest::InputRecord(posix, 0, ms * 10000);
}

_CNV_InputAudioFile SoundRecord(const std::string& posix) {
    _CNV_InputAudioFile in{};
    std::strncpy(in.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
    return in;
}

struct Output {
    _VIDMORPH_AUDIO_PARAMS audio{64000, 353, 44100, 2, 16, 0, 0, 0};
    _VIDMORPH_VIDEO_PARAMS video{0x32564D57, 300000, 240, 320, 15, 80, 3, 0, 0, 0};
    _CNV_OutputFile file{};
    std::string posix;
    explicit Output(const std::string& name) {
        posix = vmtest::ScratchDir() + "/" + name;
        std::strncpy(file.filePath, win32::PosixToWindowsPath(posix)->c_str(), 259);
        file.audioParams = &audio;
        file.videoParams = &video;
    }
};

// The clips a slideshow lays out, read from its timeline.
class Inspect : public CSlideshowConverter {
public:
    std::vector<std::pair<uint32_t, uint32_t>> SoundClips() const { // position, length (ms)
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const SoundClip& c : m_timeline.m_soundTrack[0])
            out.push_back({c.position, c.end - c.start});
        return out;
    }
    std::vector<uint32_t> PicturePositions() const {
        std::vector<uint32_t> out;
        for (const PictureClip& c : m_timeline.m_pictureTrack)
            out.push_back(c.position);
        return out;
    }
};

// Peak level in dB of the output's sound between two times.
double PeakDb(const std::string& file, double from, double to) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -ss " + std::to_string(from) + " -to " +
                      std::to_string(to) + " -i " + vmtest::ShellQuote(file) +
                      " -af volumedetect -f null - 2>&1 | grep max_volume";
    std::string out = vmtest::RunCommand(cmd).output;
    size_t at = out.find("max_volume: ");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 12);
}

} // namespace

TEST(Slideshow, LaysOutAndRepeatsTheSoundList) {
    const std::string p = Picture("slide_a.png");
    struct Case {
        std::vector<std::string> sounds;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
        uint32_t pictureMs;
    };
    const Case cases[] = {
        // 1000 ms stay uncovered: not more than a second, left silent.
        {{Wav("s5000.wav", 5.0, 440)}, {{0, 5000}}, 2000},
        // 1500 ms uncovered: the file again from 4500 ms, cut to 1500 ms.
        {{Wav("s4500.wav", 4.5, 440)}, {{0, 4500}, {4500, 1500}}, 2000},
        // A file longer than the pictures is cut to their length.
        {{Wav("s9000.wav", 9.0, 440)}, {{0, 6000}}, 2000},
    };
    for (const Case& c : cases) {
        Output out("layout.wmv");
        std::vector<_CNV_InputFile> pictures(3, PictureRecord(p, c.pictureMs));
        std::vector<_CNV_InputAudioFile> sounds;
        for (const auto& s : c.sounds)
            sounds.push_back(SoundRecord(s));
        Inspect conv;
        ASSERT_EQ(conv.SetupSlideshow(pictures.data(), 3, sounds.data(), static_cast<uint32_t>(sounds.size()),
                                      &out.file, nullptr, nullptr),
                  0);
        EXPECT_EQ(conv.PicturePositions(), (std::vector<uint32_t>{0, c.pictureMs, 2 * c.pictureMs}));
        EXPECT_EQ(conv.SoundClips(), c.expected) << c.sounds[0];
        EXPECT_GT(sounds[0].endTime, 0); // measured into the record
    }
}

TEST(Slideshow, TwoShortFilesAlternateUnderLongPictures) {
    Output out("alternate.wmv");
    std::vector<_CNV_InputFile> pictures(5, PictureRecord(Picture("slide_a.png"), 2000));
    std::vector<_CNV_InputAudioFile> sounds = {SoundRecord(Wav("a1.wav", 1.0, 440)),
                                               SoundRecord(Wav("b1.wav", 1.0, 880))};
    Inspect conv;
    ASSERT_EQ(conv.SetupSlideshow(pictures.data(), 5, sounds.data(), 2, &out.file, nullptr, nullptr), 0);
    auto clips = conv.SoundClips();
    ASSERT_EQ(clips.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(clips[i], (std::pair<uint32_t, uint32_t>{i * 1000, 1000}));
}

// A sound file is measured again once it changed: the second setup sees the new file's length, even
// where the first one measured the same path a moment before.
TEST(Slideshow, AChangedSoundFileIsMeasuredAgain) {
    const std::string one = Wav("remeasure_1.wav", 1.0, 440), three = Wav("remeasure_3.wav", 3.0, 440);
    const std::string path = vmtest::ScratchDir() + "/remeasure.wav";
    std::vector<_CNV_InputFile> pictures(2, PictureRecord(Picture("slide_a.png"), 2000));
    Output out("remeasure.wmv");
    int64_t lengths[2] = {};
    for (int round = 0; round < 2; ++round) {
        const std::vector<unsigned char> bytes = vmtest::ReadWholeFile(round ? three : one);
        vmtest::WriteWholeFile(path, bytes.data(), bytes.size());
        std::vector<_CNV_InputAudioFile> sounds = {SoundRecord(path)};
        Inspect conv;
        ASSERT_EQ(conv.SetupSlideshow(pictures.data(), 2, sounds.data(), 1, &out.file, nullptr, nullptr), 0);
        lengths[round] = sounds[0].endTime;
    }
    EXPECT_NEAR(1e7, static_cast<double>(lengths[0]), 2e5);
    EXPECT_NEAR(3e7, static_cast<double>(lengths[1]), 2e5);
}

TEST(Slideshow, RefusalsAndCodes) {
    Output out("refused.wmv");
    const std::string p = Picture("slide_a.png");
    std::vector<_CNV_InputAudioFile> sounds = {SoundRecord(Wav("s5000.wav", 5.0, 440))};
    {
        Inspect conv; // no pictures
        EXPECT_EQ(conv.SetupSlideshow(nullptr, 0, sounds.data(), 1, &out.file, nullptr, nullptr),
                  SLIDESHOW_E_NO_PICTURES);
    }
    {
        std::vector<_CNV_InputFile> pictures = {PictureRecord(p, 1000)};
        std::strcat(pictures[0].filePath, ".GIF");
        Inspect conv;
        EXPECT_EQ(conv.SetupSlideshow(pictures.data(), 1, sounds.data(), 1, &out.file, nullptr, nullptr), -1);
    }
    {
        std::vector<_CNV_InputFile> pictures = {PictureRecord(p, 1000)};
        std::vector<_CNV_InputAudioFile> late = {SoundRecord(Wav("s5000.wav", 5.0, 440))};
        late[0].endTime = 60000000; // beyond the file's 5 s
        Inspect conv;
        EXPECT_EQ(conv.SetupSlideshow(pictures.data(), 1, late.data(), 1, &out.file, nullptr, nullptr), -1);
    }
    {
        // Clips of zero length never cover the pictures: the list is not repeated forever.
        std::vector<_CNV_InputFile> pictures = {PictureRecord(p, 5000)};
        std::vector<_CNV_InputAudioFile> empty = {SoundRecord(Wav("s5000.wav", 5.0, 440))};
        empty[0].startTime = empty[0].endTime = 20000000;
        Inspect conv;
        EXPECT_EQ(conv.SetupSlideshow(pictures.data(), 1, empty.data(), 1, &out.file, nullptr, nullptr), 0);
        EXPECT_EQ(conv.SoundClips().size(), 1u);
    }
    // Through the engine: a missing sound file is reported with its own index.
    CVidmorph engine;
    std::vector<_CNV_InputFile> pictures = {PictureRecord(p, 1000)};
    std::vector<_CNV_InputAudioFile> missing = {SoundRecord(Wav("s5000.wav", 5.0, 440)),
                                                SoundRecord("/no/such.wav")};
    EXPECT_EQ(engine.CreateWithAudio(pictures.data(), 1, missing.data(), 2, out.file, nullptr),
              (1 << 20) | 1);
    EXPECT_EQ(engine.Delete(), 0);
}

namespace {

struct Done {
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<_CNV_StatusInfo> all;
    static void Callback(_CNV_StatusInfo* info, void* self) {
        auto* d = static_cast<Done*>(self);
        std::lock_guard<std::mutex> guard(d->lock);
        d->all.push_back(*info);
        if (info->status == 1 || info->status == -1)
            d->done = true;
    }
};

void RunSlideshow(std::vector<_CNV_InputFile>& pictures, std::vector<_CNV_InputAudioFile>& sounds,
                  Output& out, Done& done) {
    CVidmorph engine;
    ASSERT_EQ(engine.CreateWithAudio(pictures.data(), static_cast<unsigned long>(pictures.size()),
                                     sounds.data(), static_cast<unsigned long>(sounds.size()), out.file,
                                     nullptr),
              0);
    engine.SetCallback(&Done::Callback, &done);
    ASSERT_EQ(engine.Start(), 0);
    for (int i = 0; i < 12000 && !done.done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine.Delete();
    ASSERT_TRUE(done.done.load());
    ASSERT_EQ(done.all.back().status, 1) << done.all.back().value;
}

} // namespace

// Three pictures of 2 s over a 5 s sound: a 6 s file whose last second is silent.
TEST(Slideshow, ThroughTheEngineTheLastSecondIsSilent) {
    Output out("show.wmv");
    const std::string p = Picture("slide_a.png");
    std::vector<_CNV_InputFile> pictures(3, PictureRecord(p, 2000));
    std::vector<_CNV_InputAudioFile> sounds = {SoundRecord(Wav("s5000.wav", 5.0, 440))};
    Done done;
    RunSlideshow(pictures, sounds, out, done);
    std::string f = vmtest::Ffprobe(out.posix, "format=duration");
    EXPECT_NEAR(std::atof(f.c_str() + f.find('=') + 1), 6.0, 0.2) << f;
    std::string v = vmtest::Ffprobe(out.posix, "stream=nb_read_frames", "-count_frames -select_streams v");
    EXPECT_NEAR(std::atof(v.c_str() + v.find('=') + 1), 90, 1) << v;
    const double playing = PeakDb(out.posix, 1.0, 4.5);
    const double tail = PeakDb(out.posix, 5.2, 6.0);
    EXPECT_GT(playing, -24.0); // the sine source plays at 1/8 of full scale, -18 dB
    EXPECT_LT(tail, -60.0);    // silence (the encoder leaves only a faint residue)
}

// Without sound files the pictures run over silence.
TEST(Slideshow, NoSoundFilesRunsWithSilence) {
    Output out("mute.wmv");
    std::vector<_CNV_InputFile> pictures(2, PictureRecord(Picture("slide_a.png"), 1000));
    std::vector<_CNV_InputAudioFile> sounds(1);
    Done done;
    CVidmorph engine;
    ASSERT_EQ(engine.CreateWithAudio(pictures.data(), 2, sounds.data(), 0, out.file, nullptr), 0);
    engine.SetCallback(&Done::Callback, &done);
    ASSERT_EQ(engine.Start(), 0);
    for (int i = 0; i < 12000 && !done.done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    engine.Delete();
    ASSERT_TRUE(done.done.load());
    EXPECT_EQ(done.all.back().status, 1);
    EXPECT_LT(PeakDb(out.posix, 0, 2), -60.0);
}
