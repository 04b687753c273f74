// Quadec and Clipwarden over ffmpeg-made program streams: counts and rates, every frame the right one
// in any order, half-size decoding, sound of frame ranges (channels, sync, a clock that starts at 10 s),
// damaged and foreign files; broken-link starts made by cutting and patching a stream.
#include "medialibs/clipwarden.h"
#include "medialibs/quadec.h"
#include "mpegfixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace {

using vmtest::WinPath;

struct Opened {
    HMPEG2 h = nullptr;
    explicit Opened(const std::string& posix, int32_t* result = nullptr) {
        Mpeg2InitDecoder();
        int32_t r = Mpeg2OpenFile(WinPath(posix).c_str(), &h);
        if (result) {
            *result = r;
        } else {
            EXPECT_EQ(r, QD_OK);
        }
    }
    ~Opened() {
        if (h) {
            EXPECT_EQ(Mpeg2Close(h), QD_OK);
        }
        Mpeg2StopDecoder();
    }
};

// The frame number a decoded frame (24-bit bottom-up, no header) shows.
int NumberOf(const std::vector<uint8_t>& pixels, int w, int h) {
    std::vector<uint8_t> dib(sizeof(BITMAPINFOHEADER) + pixels.size());
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof(bi);
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biBitCount = 24;
    std::memcpy(dib.data(), &bi, sizeof(bi));
    std::memcpy(dib.data() + sizeof(bi), pixels.data(), pixels.size());
    return vmtest::FrameNumberOf(dib.data());
}

size_t Stride(int w) {
    return ((24u * w + 31u) >> 5) * 4u;
}

// Zero crossings per second of one channel of 16-bit stereo PCM: twice the tone's frequency.
double ToneOf(const std::vector<int16_t>& pcm, int channel, int rate) {
    int crossings = 0;
    size_t frames = pcm.size() / 2;
    for (size_t i = 1; i < frames; ++i)
        crossings += (pcm[(i - 1) * 2 + channel] < 0) != (pcm[i * 2 + channel] < 0);
    return crossings * double(rate) / frames / 2;
}

TEST(Quadec, CountsFramesAndReadsThemInAnyOrder) {
    const std::string path = vmtest::Mpeg2Fixture("qd_352x240.mpg", "352x240:r=30000/1001", 3);
    Opened f(path);
    ASSERT_NE(f.h, nullptr);
    EXPECT_NEAR(Mpeg2GetFramesPerSec(f.h), 29.97f, 0.01f);
    EXPECT_EQ(Mpeg2GetFrameCount(f.h), 90u);
    EXPECT_EQ(Mpeg2GetFrameWidth(f.h), 352);
    EXPECT_EQ(Mpeg2GetFrameHeight(f.h), 240);
    EXPECT_EQ(Mpeg2GetAudioSamplingFreq(f.h), 48000u);
    EXPECT_EQ(Mpeg2GetAudioChannelNumber(f.h), 2u);

    std::vector<uint8_t> frame(Stride(352) * 240);
    // Sequential (every frame, every other), then jumps backwards and forwards.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 90; ++i)
        order.push_back(i);
    for (uint32_t i = 0; i < 90; i += 2)
        order.push_back(i);
    for (uint32_t i : {50u, 13u, 14u, 89u, 0u, 61u, 37u, 1u})
        order.push_back(i);
    for (uint32_t i : order) {
        uint32_t index = i;
        ASSERT_EQ(Mpeg2GetVideoData(f.h, 0x2112, &index, frame.data(), 0), QD_OK) << i;
        EXPECT_EQ(index, i);
        ASSERT_EQ(NumberOf(frame, 352, 240), int(i)) << i;
    }
    uint32_t past = 90;
    EXPECT_EQ(Mpeg2GetVideoData(f.h, 0x2112, &past, frame.data(), 0), QD_E_RANGE);
    uint32_t one = 1;
    EXPECT_EQ(Mpeg2GetVideoData(f.h, 0x2112, &one, frame.data(), 100), QD_E_BUFFER);
}

TEST(Quadec, HalfSizeDecodingOfAFullSizeStream) {
    const std::string path = vmtest::Mpeg2Fixture("qd_720x480.mpg", "720x480:r=30000/1001", 1);
    Opened f(path);
    ASSERT_NE(f.h, nullptr);
    EXPECT_EQ(Mpeg2GetFrameWidth(f.h), 720);
    EXPECT_EQ(Mpeg2GetFrameHeight(f.h), 480);
    std::vector<uint8_t> half(Stride(360) * 240), full(Stride(720) * 480);
    for (uint32_t i : {0u, 7u, 20u}) {
        uint32_t index = i;
        ASSERT_EQ(Mpeg2GetVideoData(f.h, 0x4112, &index, half.data(), uint32_t(half.size())), QD_OK);
        EXPECT_EQ(NumberOf(half, 360, 240), int(i));
        ASSERT_EQ(Mpeg2GetVideoData(f.h, 0x2112, &index, full.data(), uint32_t(full.size())), QD_OK);
        EXPECT_EQ(NumberOf(full, 720, 480), int(i));
    }
    // A half-size buffer is too small for a full-size frame.
    uint32_t index = 3;
    EXPECT_EQ(Mpeg2GetVideoData(f.h, 0x2112, &index, half.data(), uint32_t(half.size())), QD_E_BUFFER);
}

TEST(Quadec, SoundOfFrameRangesKeepsChannelsAndSync) {
    // Left and right tones; a PAL stream with AC-3; a stream whose clock starts at 10 s and whose sound
    // is a burst from 1.0 s to 1.5 s.
    const std::string tones = vmtest::Mpeg2Fixture("qd_352x240.mpg", "352x240:r=30000/1001", 3);
    const std::string pal = vmtest::Mpeg2Fixture("qd_pal_ac3.mpg", "352x288:r=25", 2, "ac3");
    const std::string burst = vmtest::Mpeg2Fixture("qd_offset10.mpg", "352x240:r=30000/1001", 3, "mp2", 48000,
                                                   "-output_ts_offset 10",
                                                   "aevalsrc='if(between(t\\,1\\,1.5)\\,0.5*sin(1000*2*PI*t)"
                                                   "\\,0)|if(between(t\\,1\\,1.5)\\,0.5*sin(1000*2*PI*t)"
                                                   "\\,0)'");
    for (const std::string& path : {tones, pal}) {
        SCOPED_TRACE(path);
        Opened f(path);
        ASSERT_NE(f.h, nullptr);
        const uint32_t rate = Mpeg2GetAudioSamplingFreq(f.h);
        ASSERT_EQ(rate, 48000u);
        const double fps = Mpeg2GetFramesPerSec(f.h);
        std::vector<int16_t> pcm(200000 / 2);
        uint32_t bytes = 200000;
        ASSERT_EQ(Mpeg2GetAudioData(f.h, 10, 25, pcm.data(), &bytes), QD_OK);
        EXPECT_NEAR(bytes, 25 / fps * rate * 4, 8);
        pcm.resize(bytes / 2);
        EXPECT_NEAR(ToneOf(pcm, 0, 48000), 440, 10);
        EXPECT_NEAR(ToneOf(pcm, 1, 48000), 1000, 10);
        // Too small a buffer, a range past the end.
        bytes = 1000;
        EXPECT_EQ(Mpeg2GetAudioData(f.h, 0, 25, pcm.data(), &bytes), QD_E_BUFFER);
        bytes = 200000;
        EXPECT_EQ(Mpeg2GetAudioData(f.h, Mpeg2GetFrameCount(f.h) - 1, 2, pcm.data(), &bytes), QD_E_RANGE);
    }
    Opened f(burst);
    ASSERT_NE(f.h, nullptr);
    EXPECT_EQ(Mpeg2GetFrameCount(f.h), 90u);
    std::vector<uint8_t> frame(Stride(352) * 240);
    uint32_t first = 0;
    ASSERT_EQ(Mpeg2GetVideoData(f.h, 0x2112, &first, frame.data(), 0), QD_OK);
    EXPECT_EQ(NumberOf(frame, 352, 240), 0);
    // Frames 0..59 (2 s) in blocks of 20 frames, read backwards too: the burst starts at 48000.
    std::map<uint32_t, std::vector<int16_t>> blocks;
    for (uint32_t from : {40u, 0u, 20u}) {
        std::vector<int16_t> pcm(200000 / 2);
        uint32_t bytes = 200000;
        ASSERT_EQ(Mpeg2GetAudioData(f.h, from, 20, pcm.data(), &bytes), QD_OK);
        pcm.resize(bytes / 2);
        blocks[from] = pcm;
    }
    std::vector<int16_t> all;
    for (auto& [from, pcm] : blocks)
        all.insert(all.end(), pcm.begin(), pcm.end());
    size_t loud = 0;
    while (loud < all.size() && std::abs(all[loud]) < 2000)
        ++loud;
    EXPECT_NEAR(double(loud / 2), 48000.0, 1601.0);
}

TEST(Quadec, RefusesWhatIsNotAProgramStreamWithVideo) {
    const std::string good = vmtest::Mpeg2Fixture("qd_352x240.mpg", "352x240:r=30000/1001", 3);
    const std::string dir = vmtest::ScratchDir();
    // A pack header followed by zeros, and one followed by noise.
    std::vector<uint8_t> zeros(64 * 1024, 0), noise(64 * 1024);
    const uint8_t pack[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
    std::memcpy(zeros.data(), pack, sizeof(pack));
    uint32_t x = 12345;
    for (auto& b : noise)
        b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    std::memcpy(noise.data(), pack, sizeof(pack));
    vmtest::WriteWholeFile(dir + "/zeros.mpg", zeros.data(), zeros.size());
    vmtest::WriteWholeFile(dir + "/noise.mpg", noise.data(), noise.size());
    const std::string soundOnly = vmtest::FfmpegFixture(
        "qd_soundonly.mpg", "-f lavfi -i sine=f=440:d=1:sample_rate=48000 -c:a mp2 -f vob");
    struct Case {
        std::string path;
        int32_t result;
    } cases[] = {{dir + "/zeros.mpg", QD_E_NOVIDEO},
                 {dir + "/noise.mpg", QD_E_NOVIDEO},
                 {soundOnly, QD_E_NOVIDEO},
                 {dir + "/missing.mpg", QD_E_OPEN}};
    for (const Case& c : cases) {
        int32_t r = 0;
        Opened f(c.path, &r);
        EXPECT_EQ(r, c.result) << c.path;
        EXPECT_EQ(f.h, nullptr);
    }
    // Calls on a closed or unknown handle are refused.
    EXPECT_EQ(Mpeg2Close(nullptr), QD_E_PARAM);
    EXPECT_EQ(Mpeg2GetFrameCount(reinterpret_cast<HMPEG2>(&x)), 0u);
    HMPEG2 h = nullptr;
    EXPECT_EQ(Mpeg2OpenFile(WinPath(good).c_str(), &h), QD_E_NOTSTARTED);

    // A file cut in the middle: what is there can be read, the rest is refused, nothing hangs.
    std::vector<uint8_t> bytes = vmtest::ReadWholeFile(good);
    bytes.resize(bytes.size() / 2 + 777);
    vmtest::WriteWholeFile(dir + "/cut.mpg", bytes.data(), bytes.size());
    Opened cut(dir + "/cut.mpg");
    ASSERT_NE(cut.h, nullptr);
    const uint32_t n = Mpeg2GetFrameCount(cut.h);
    EXPECT_GT(n, 30u);
    EXPECT_LT(n, 70u);
    std::vector<uint8_t> frame(Stride(352) * 240);
    int decoded = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t index = i;
        if (Mpeg2GetVideoData(cut.h, 0x2112, &index, frame.data(), 0) == QD_OK)
            decoded += NumberOf(frame, 352, 240) == int(index);
    }
    EXPECT_GE(decoded, int(n) - 2);
    std::vector<int16_t> pcm(100000);
    uint32_t soundBytes = 200000;
    EXPECT_EQ(Mpeg2GetAudioData(cut.h, n - 20, 20, pcm.data(), &soundBytes), QD_OK);
}

// Offset of the n-th GOP header in a stream.
size_t GopHeader(const std::vector<uint8_t>& b, int n) {
    for (size_t i = 0; i + 8 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB8 && n-- == 0)
            return i;
    return 0;
}

TEST(Clipwarden, ReportsTheFirstCleanPictureOfABrokenStart) {
    const std::string path = vmtest::Mpeg2Fixture("qd_352x240.mpg", "352x240:r=30000/1001", 3);
    const std::string dir = vmtest::ScratchDir();
    const std::vector<uint8_t> whole = vmtest::ReadWholeFile(path);
    int64_t t = -1;
    EXPECT_EQ(Clipwarden_CheckBrokenLink(WinPath(path).c_str(), &t), 0);
    EXPECT_EQ(t, 0);

    // The first GOP header patched: broken_link set, and open (closed_gop cleared).
    std::vector<uint8_t> patched = whole;
    const size_t gop = GopHeader(patched, 0);
    ASSERT_GT(gop, 0u);
    patched[gop + 7] |= 0x20;
    vmtest::WriteWholeFile(dir + "/broken.mpg", patched.data(), patched.size());
    t = -1;
    EXPECT_NE(Clipwarden_CheckBrokenLink(WinPath(dir + "/broken.mpg").c_str(), &t), 0);
    EXPECT_EQ(t, 0); // its I picture is shown first

    // Cut in front of the second GOP: an open GOP whose two leading B pictures lost their reference.
    const size_t second = GopHeader(whole, 1);
    size_t packStart = second;
    while (packStart > 0 && !(whole[packStart] == 0 && whole[packStart + 1] == 0 &&
                              whole[packStart + 2] == 1 && whole[packStart + 3] == 0xBA))
        --packStart;
    std::vector<uint8_t> cut(whole.begin() + packStart, whole.end());
    vmtest::WriteWholeFile(dir + "/cut.mpg", cut.data(), cut.size());
    t = -1;
    EXPECT_NE(Clipwarden_CheckBrokenLink(WinPath(dir + "/cut.mpg").c_str(), &t), 0);
    EXPECT_NEAR(double(t), 2 * 10000000.0 * 1001 / 30000, 1.0);
    // The same GOP marked closed is clean.
    cut[second - packStart + 7] |= 0x40;
    vmtest::WriteWholeFile(dir + "/closed.mpg", cut.data(), cut.size());
    EXPECT_EQ(Clipwarden_CheckBrokenLink(WinPath(dir + "/closed.mpg").c_str(), &t), 0);
    EXPECT_EQ(Clipwarden_CheckBrokenLink(WinPath(dir + "/missing.mpg").c_str(), &t), 0);
}

} // namespace
