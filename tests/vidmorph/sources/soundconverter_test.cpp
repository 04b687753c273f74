// PCM conversion: filter construction, the same-rate paths, rate changes measured on tones, and
// block joins.
#include "sources/CSoundConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Format {
    uint32_t rate;
    uint16_t bits;
    uint16_t channels;
};

struct ConverterPtr {
    CSoundConverter* p = nullptr;
    ~ConverterPtr() { CSoundConverter::Destroy(p); }
};

// Stores one 16-bit based sample value in the given width (8-bit as (v >> 8) + 128).
void PutSample(std::vector<uint8_t>& buf, uint16_t bits, int32_t v) {
    if (bits == 8) {
        buf.push_back(uint8_t((v >> 8) + 128));
    } else {
        buf.push_back(uint8_t(v & 0xFF));
        buf.push_back(uint8_t((v >> 8) & 0xFF));
    }
}

int32_t GetSample(const std::vector<uint8_t>& buf, uint16_t bits, size_t index) {
    if (bits == 8) {
        return (int32_t(buf[index]) - 128) * 256;
    }
    return int16_t(uint16_t(buf[2 * index] | (buf[2 * index + 1] << 8)));
}

// Converts target frames [targetPos, targetPos + count) of a signal given per source frame and
// channel, handing the converter exactly the source frames it needs (24 frames of context around
// every position), starting at a possibly negative source index.
std::vector<uint8_t> ConvertSignal(const CSoundConverter* c, Format in, Format out, int64_t targetPos,
                                   uint32_t count, const std::function<int32_t(int64_t, int)>& signal) {
    auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int64_t first = floorDiv(targetPos * in.rate, out.rate) - 24;
    int64_t last = floorDiv((targetPos + count - 1) * in.rate, out.rate) + 24;
    std::vector<uint8_t> src;
    for (int64_t j = first; j <= last; ++j) {
        for (int ch = 0; ch < in.channels; ++ch) {
            PutSample(src, in.bits, signal(j, ch));
        }
    }
    std::vector<uint8_t> dst(size_t(count) * out.channels * out.bits / 8, 0xCD);
    EXPECT_EQ(0, CSoundConverter::Convert(c, src.data(), first, uint32_t(last - first + 1), dst.data(),
                                          targetPos, count));
    return dst;
}

TEST(SoundConverter, CreateBuildsTheFilterForTheReducedRatio) {
    ConverterPtr c;
    ASSERT_EQ(0, CSoundConverter::Create(&c.p, 44100, 16, 2, 8000, 16, 1));
    EXPECT_EQ(80u, c.p->L());
    EXPECT_EQ(441u, c.p->M());
    EXPECT_EQ(24u * 80, c.p->Half());
    EXPECT_EQ(2u * 24 * 80 + 1, c.p->TapCount());
    const double* t = c.p->Table();
    // Centre tap: 2 x fc (window 1 there), fc = 90 % of the target Nyquist frequency.
    const double fc = 0.9 * 0.5 * 8000 / 44100;
    EXPECT_NEAR(2 * fc, t[c.p->Half()], 1e-12);
    for (uint32_t i = 0; i < c.p->TapCount(); ++i) {
        ASSERT_EQ(t[i], t[c.p->TapCount() - 1 - i]) << i;
    }
    // The taps at whole source samples sum to about 1: unit gain at zero frequency.
    for (uint32_t phase : {0u, 17u, 40u}) {
        double sum = 0;
        for (uint32_t i = phase; i < c.p->TapCount(); i += c.p->L()) {
            sum += t[i];
        }
        EXPECT_NEAR(1.0, sum, 0.01) << phase;
    }

    ConverterPtr up;
    ASSERT_EQ(0, CSoundConverter::Create(&up.p, 44100, 16, 2, 48000, 16, 2));
    EXPECT_EQ(160u, up.p->L());
    EXPECT_EQ(147u, up.p->M());
    EXPECT_EQ(48u * 160 + 1, up.p->TapCount());
    EXPECT_DOUBLE_EQ(1.0, up.p->Table()[up.p->Half()]); // fc = 0.5 when the rate rises
}

TEST(SoundConverter, FormatsItCannotConvertAreRefusedByConvert) {
    EXPECT_EQ(-1, CSoundConverter::Create(nullptr, 8000, 16, 1, 8000, 16, 1));
    // Created (a reader opens such files), but Convert writes nothing and reports failure.
    const Format bad[][2] = {
        {{0, 16, 1}, {8000, 16, 1}},      {{8000, 16, 1}, {0, 16, 1}},    {{0, 16, 1}, {0, 16, 2}},
        {{8000, 24, 1}, {8000, 16, 1}},   {{8000, 16, 0}, {8000, 16, 1}}, {{8000, 16, 1}, {8000, 16, 6}},
        {{8000, 16, 1}, {8000, 12, 1}},   {{44100, 4, 2}, {8000, 16, 1}}, {{22050, 4, 1}, {22050, 4, 1}},
        {{22050, 16, 0}, {22050, 16, 0}}, {{0, 0, 0}, {0, 0, 0}},
    };
    std::vector<uint8_t> src(4096, 0x11);
    for (const auto& f : bad) {
        ConverterPtr c;
        ASSERT_EQ(0, CSoundConverter::Create(&c.p, f[0].rate, f[0].bits, f[0].channels, f[1].rate, f[1].bits,
                                             f[1].channels));
        std::vector<uint8_t> dst(64, 0xCD);
        EXPECT_EQ(-1, CSoundConverter::Convert(c.p, src.data(), 0, 100, dst.data(), 0, 4))
            << f[0].rate << "/" << f[0].bits << "/" << f[0].channels;
        EXPECT_EQ(std::vector<uint8_t>(64, 0xCD), dst);
    }
    EXPECT_EQ(-1, CSoundConverter::Convert(nullptr, src.data(), 0, 100, src.data(), 0, 1));

    // Equal formats of whole-byte samples at equal rates are still copied: 24-bit stereo.
    ConverterPtr c;
    ASSERT_EQ(0, CSoundConverter::Create(&c.p, 48000, 24, 2, 48000, 24, 2));
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = uint8_t(i);
    }
    std::vector<uint8_t> dst(6 * 5);
    EXPECT_EQ(0, CSoundConverter::Convert(c.p, src.data(), -24, 53, dst.data(), 0, 5));
    EXPECT_EQ(0, std::memcmp(dst.data(), src.data() + 24 * 6, dst.size()));
}

TEST(SoundConverter, SameFormatCopiesAfterTheContext) {
    ConverterPtr c;
    ASSERT_EQ(0, CSoundConverter::Create(&c.p, 8000, 16, 1, 8000, 16, 1));
    std::vector<uint8_t> src(2 * (24 + 10 + 24));
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = uint8_t(i * 7 + 3);
    }
    std::vector<uint8_t> dst(20, 0xCD);
    EXPECT_EQ(0, CSoundConverter::Convert(c.p, src.data(), 500, 58, dst.data(), 1234, 10));
    EXPECT_EQ(0, std::memcmp(dst.data(), src.data() + 48, 20));
}

TEST(SoundConverter, SameRateWidthAndChannelRules) {
    struct Case {
        Format in, out;
        std::vector<uint8_t> src; // one frame (after the context)
        std::vector<uint8_t> expect;
    };
    const Case cases[] = {
        // 8-bit 128 is 0 in 16 bits, and 0 in 16 bits is 128 in 8 bits.
        {{8000, 8, 1}, {8000, 16, 1}, {128}, {0x00, 0x00}},
        {{8000, 16, 1}, {8000, 8, 1}, {0x00, 0x00}, {128}},
        {{8000, 8, 1}, {8000, 16, 1}, {255}, {0x00, 0x7F}},
        {{8000, 16, 1}, {8000, 8, 1}, {0x00, 0x80}, {0}},   // -32768
        {{8000, 16, 1}, {8000, 8, 1}, {0xFF, 0xFF}, {127}}, // -1 >> 8 = -1
        // Two channels to one: integer average truncated toward zero.
        {{8000, 16, 2}, {8000, 16, 1}, {3, 0, 0, 0}, {1, 0}},
        {{8000, 16, 2}, {8000, 16, 1}, {0xFD, 0xFF, 0, 0}, {0xFF, 0xFF}}, // -3, 0 -> -1
        {{8000, 8, 2}, {8000, 8, 1}, {255, 0}, {127}},
        {{8000, 8, 2}, {8000, 16, 1}, {200, 100}, {0x00, 0x16}}, // 150 -> (150 - 128) x 256
        // One channel to two: duplicated.
        {{8000, 16, 1}, {8000, 16, 2}, {0x34, 0x12}, {0x34, 0x12, 0x34, 0x12}},
        {{8000, 8, 1}, {8000, 8, 2}, {17}, {17, 17}},
        {{8000, 16, 2}, {8000, 8, 2}, {0x00, 0x7F, 0x00, 0x81}, {255, 1}},
    };
    for (const Case& k : cases) {
        ConverterPtr c;
        ASSERT_EQ(0, CSoundConverter::Create(&c.p, k.in.rate, k.in.bits, k.in.channels, k.out.rate,
                                             k.out.bits, k.out.channels));
        // 24 frames of context of a different value on each side.
        std::vector<uint8_t> src(k.src.size() * 24, 0x55);
        src.insert(src.end(), k.src.begin(), k.src.end());
        src.insert(src.end(), k.src.size() * 24, 0x55);
        std::vector<uint8_t> dst(k.expect.size(), 0xCD);
        EXPECT_EQ(0, CSoundConverter::Convert(c.p, src.data(), -24, 49, dst.data(), 0, 1));
        EXPECT_EQ(k.expect, dst) << k.in.bits << "/" << k.in.channels << " -> " << k.out.bits << "/"
                                 << k.out.channels;
    }
}

// RMS of a 16-bit (or 8-bit) mono/left channel over a range of frames.
double Rms(const std::vector<uint8_t>& buf, Format f, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) {
        double v = GetSample(buf, f.bits, i * f.channels);
        sum += v * v;
    }
    return std::sqrt(sum / double(to - from));
}

double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

TEST(SoundConverter, DownsamplingKeepsThePassbandAndRemovesAliases) {
    const Format in{44100, 16, 2}, out{8000, 16, 1};
    ConverterPtr c;
    ASSERT_EQ(0,
              CSoundConverter::Create(&c.p, in.rate, in.bits, in.channels, out.rate, out.bits, out.channels));
    const double amplitude = 16000;
    auto tone = [&](double hz) {
        return [=](int64_t j, int) {
            return int32_t(std::lround(amplitude * std::sin(2 * kPi * hz * j / 44100)));
        };
    };
    const double inputRms = amplitude / std::sqrt(2.0);

    // 8000 whole output samples = 1 s, a whole number of periods of both tones.
    std::vector<uint8_t> pass = ConvertSignal(c.p, in, out, 0, 8000, tone(1000));
    double passDb = Db(Rms(pass, out, 0, 8000) / inputRms);
    // Measured: 1 kHz at -0.0005 dB (required: within 0.2 dB).
    EXPECT_LT(std::fabs(passDb), 0.01) << passDb;

    std::vector<uint8_t> stop = ConvertSignal(c.p, in, out, 0, 8000, tone(6000));
    double stopDb = Db(Rms(stop, out, 0, 8000) / inputRms);
    // Measured: 6 kHz at -67.9 dB (required: at least 40 dB down): the 2 kHz alias is removed.
    EXPECT_LT(stopDb, -65.0) << stopDb;

    // Stereo to mono averages the two channel sums: opposite channels cancel.
    auto opposite = [&](int64_t j, int ch) { return (ch == 0 ? 1 : -1) * tone(1000)(j, 0); };
    std::vector<uint8_t> cancelled = ConvertSignal(c.p, in, out, 0, 800, opposite);
    EXPECT_LT(Rms(cancelled, out, 0, 800), 1.0);
}

TEST(SoundConverter, UpsamplingAndEightBitPaths) {
    struct Case {
        Format in, out;
        double passLimitDb;
    };
    // Measured at 500 Hz: +0.0001, +0.0030, -0.0110 and -0.0154 dB (8-bit paths add their quantisation).
    const Case cases[] = {
        {{8000, 16, 1}, {44100, 16, 2}, 0.01},
        {{11025, 8, 2}, {8000, 16, 1}, 0.05},
        {{22050, 16, 1}, {8000, 8, 1}, 0.1},
        {{8000, 8, 1}, {11025, 8, 2}, 0.1},
    };
    for (const Case& k : cases) {
        ConverterPtr c;
        ASSERT_EQ(0, CSoundConverter::Create(&c.p, k.in.rate, k.in.bits, k.in.channels, k.out.rate,
                                             k.out.bits, k.out.channels));
        const double amplitude = 16000;
        auto tone = [&](int64_t j, int) {
            return int32_t(std::lround(amplitude * std::sin(2 * kPi * 500.0 * j / k.in.rate)));
        };
        std::vector<uint8_t> out = ConvertSignal(c.p, k.in, k.out, 0, k.out.rate, tone);
        double db = Db(Rms(out, k.out, 0, k.out.rate) / (amplitude / std::sqrt(2.0)));
        EXPECT_LT(std::fabs(db), k.passLimitDb) << k.in.rate << " -> " << k.out.rate << ": " << db;
        if (k.out.channels == 2) {
            for (uint32_t i = 0; i < k.out.rate; ++i) {
                ASSERT_EQ(GetSample(out, k.out.bits, 2 * i), GetSample(out, k.out.bits, 2 * i + 1));
            }
        }
    }

    // 8-bit silence (128) stays silence through the filter in both widths.
    for (uint16_t outBits : {uint16_t(8), uint16_t(16)}) {
        ConverterPtr c;
        ASSERT_EQ(0, CSoundConverter::Create(&c.p, 11025, 8, 1, 8000, outBits, 1));
        std::vector<uint8_t> out =
            ConvertSignal(c.p, {11025, 8, 1}, {8000, outBits, 1}, 3, 50, [](int64_t, int) { return 0; });
        for (size_t i = 0; i < 50; ++i) {
            ASSERT_EQ(0, GetSample(out, outBits, i));
        }
    }
}

TEST(SoundConverter, LoudInputClampsInsteadOfWrapping) {
    // A full-scale square wave overshoots at its edges; the result must saturate, not wrap.
    ConverterPtr c;
    ASSERT_EQ(0, CSoundConverter::Create(&c.p, 8000, 16, 1, 44100, 16, 1));
    auto square = [](int64_t j, int) { return (j / 20) % 2 == 0 ? 32767 : -32768; };
    std::vector<uint8_t> out = ConvertSignal(c.p, {8000, 16, 1}, {44100, 16, 1}, 0, 2000, square);
    int clampedHigh = 0, clampedLow = 0;
    for (size_t i = 0; i < 2000; ++i) {
        int32_t v = GetSample(out, 16, i);
        clampedHigh += v == 32767;
        clampedLow += v == -32768;
        if (i > 0) {
            // No jump across the whole range between neighbours (a wrap would make one).
            ASSERT_LT(std::abs(v - GetSample(out, 16, i - 1)), 40000) << i;
        }
    }
    EXPECT_GT(clampedHigh, 0);
    EXPECT_GT(clampedLow, 0);
}

TEST(SoundConverter, SplitCallsAreBitIdenticalToOneCall) {
    const Format formats[][2] = {
        {{44100, 16, 2}, {8000, 16, 1}},
        {{8000, 8, 1}, {44100, 16, 2}},
        {{44100, 16, 2}, {48000, 8, 2}},
    };
    for (const auto& f : formats) {
        ConverterPtr c;
        ASSERT_EQ(0, CSoundConverter::Create(&c.p, f[0].rate, f[0].bits, f[0].channels, f[1].rate, f[1].bits,
                                             f[1].channels));
        auto noise = [](int64_t j, int ch) {
            uint32_t x = uint32_t(j * 2654435761u + ch * 40503u);
            x ^= x >> 13;
            return int32_t(x % 50000) - 25000;
        };
        // Starting at a negative target position as well as a positive one.
        for (int64_t p : {int64_t(-37), int64_t(12345)}) {
            const uint32_t n = 333;
            std::vector<uint8_t> whole = ConvertSignal(c.p, f[0], f[1], p, 2 * n, noise);
            std::vector<uint8_t> first = ConvertSignal(c.p, f[0], f[1], p, n, noise);
            std::vector<uint8_t> second = ConvertSignal(c.p, f[0], f[1], p + n, n, noise);
            first.insert(first.end(), second.begin(), second.end());
            EXPECT_EQ(whole, first) << f[0].rate << " -> " << f[1].rate << " at " << p;
        }
    }
}

// Every output frame is the sum, in table order, of every L-th coefficient from its phase on times the
// source frames from the first one inside the window; the sum is truncated and clamped to 16 bits.
TEST(SoundConverter, EveryFrameIsItsWindowsSumInTableOrder) {
    const Format formats[][2] = {
        {{48000, 16, 2}, {44100, 16, 2}},
        {{44100, 16, 2}, {8000, 16, 1}},
        {{22050, 16, 1}, {44100, 16, 2}},
    };
    auto noise = [](int64_t j, int ch) {
        uint32_t x = uint32_t(j * 2246822519u + ch * 3266489917u);
        x ^= x >> 15;
        return int32_t(x % 65536) - 32768;
    };
    for (const auto& f : formats) {
        ConverterPtr c;
        ASSERT_EQ(0, CSoundConverter::Create(&c.p, f[0].rate, f[0].bits, f[0].channels, f[1].rate, f[1].bits,
                                             f[1].channels));
        const int64_t L = c.p->L(), M = c.p->M(), half = c.p->Half(), taps = c.p->TapCount();
        for (int64_t p : {int64_t(-5), int64_t(7919)}) {
            for (uint32_t count : {1u, 3u, 4u, 6u, 9u}) { // whole groups of four and the rest
                const std::vector<uint8_t> got = ConvertSignal(c.p, f[0], f[1], p, count, noise);
                for (uint32_t k = 0; k < count; ++k) {
                    const int64_t P = (p + k) * M - half;
                    const int64_t phase = ((L - P % L) % L + L) % L;
                    const int64_t q = (P + phase) / L;
                    double sum[2] = {0.0, 0.0};
                    for (int ch = 0; ch < f[0].channels; ++ch) {
                        for (int64_t t = phase, j = q; t < taps; t += L, ++j)
                            sum[ch] += noise(j, ch) * c.p->Table()[t];
                    }
                    if (f[0].channels == 1)
                        sum[1] = sum[0];
                    for (int ch = 0; ch < f[1].channels; ++ch) {
                        const double value = f[1].channels == 1 ? (sum[0] + sum[1]) * 0.5 : sum[ch];
                        const int32_t expected = int32_t(std::clamp(value, -32768.0, 32767.0));
                        EXPECT_EQ(GetSample(got, f[1].bits, k * f[1].channels + ch), expected)
                            << f[0].rate << " -> " << f[1].rate << " at " << p + k << " channel " << ch;
                    }
                }
            }
        }
    }
}

} // namespace
