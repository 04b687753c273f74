/*
 * Holds the fixed lists of video codecs and audio formats, and looks up or converts their entries.
 * Audio entries are worked out at compile time from rate, channels and bit rate, and
 * MakeWmaWaveFormat turns one into a complete wave format. Table order is also enumeration order,
 * so inserting an entry shifts the index of those after it.
 */
#include "wmf/codecs.h"

#include <array>
#include <cstring>

namespace wmf {

const VideoCodecEntry kVideoCodecs[] = {
    {MAKEFOURCC('W', 'M', 'V', '1'), "wmv1", u"Windows Media Video 7"},
    {MAKEFOURCC('W', 'M', 'V', '2'), "wmv2", u"Windows Media Video 8"},
    {MAKEFOURCC('M', 'P', '4', 'S'), "mpeg4", u"ISO MPEG-4 Video"},
    {MAKEFOURCC('M', '4', 'S', '2'), "mpeg4", u"ISO MPEG-4 Video (M4S2)"},
    {MAKEFOURCC('M', 'P', '4', '3'), "msmpeg4", u"MPEG-4 Video V3"},
};
const size_t kVideoCodecCount = sizeof(kVideoCodecs) / sizeof(kVideoCodecs[0]);

// Matches the exact FourCC, letter case included. On null, OpenVideo reports the codec as not
// installed. MP4S and M4S2 share one encoder name, so that name cannot serve as a key.
const VideoCodecEntry* FindVideoCodec(DWORD fourcc) {
    for (size_t i = 0; i < kVideoCodecCount; ++i) {
        if (kVideoCodecs[i].fourcc == fourcc)
            return &kVideoCodecs[i];
    }
    return nullptr;
}

namespace {

constexpr DWORD FrameLength(DWORD rate) {
    return rate <= 16000 ? 512 : rate <= 22050 ? 1024 : 2048;
}

constexpr WmaFormatEntry Entry(DWORD rate, WORD channels, DWORD bitrate) {
    DWORD frame = FrameLength(rate);
    // The division rounds down: 128000 bit/s at 44100 Hz gives 128000 x 2048 / 352800 = 743 bytes
    // per block, beside 16000 bytes per second. OpenAudio refuses a stream whose block align
    // differs from the one the opened encoder reports.
    WORD align =
        static_cast<WORD>(static_cast<uint64_t>(bitrate) * frame / (static_cast<uint64_t>(rate) * 8));
    return WmaFormatEntry{rate, channels, bitrate, align, bitrate / 8};
}

// The table: sample rate, channels, nominal bit rate. The encoder needs at least 24000 bit/s.
constexpr std::array<WmaFormatEntry, 44> kTable = {
    Entry(8000, 1, 24000),   Entry(8000, 2, 24000),   Entry(8000, 2, 32000),   Entry(11025, 1, 24000),
    Entry(11025, 1, 32000),  Entry(11025, 2, 24000),  Entry(11025, 2, 32000),  Entry(16000, 1, 24000),
    Entry(16000, 1, 32000),  Entry(16000, 2, 24000),  Entry(16000, 2, 32000),  Entry(16000, 2, 48000),
    Entry(22050, 1, 24000),  Entry(22050, 1, 32000),  Entry(22050, 1, 48000),  Entry(22050, 2, 32000),
    Entry(22050, 2, 48000),  Entry(22050, 2, 64000),  Entry(32000, 1, 32000),  Entry(32000, 1, 48000),
    Entry(32000, 2, 32000),  Entry(32000, 2, 48000),  Entry(32000, 2, 64000),  Entry(32000, 2, 96000),
    Entry(44100, 1, 32000),  Entry(44100, 1, 48000),  Entry(44100, 1, 64000),  Entry(44100, 2, 32000),
    Entry(44100, 2, 48000),  Entry(44100, 2, 64000),  Entry(44100, 2, 80000),  Entry(44100, 2, 96000),
    Entry(44100, 2, 128000), Entry(44100, 2, 160000), Entry(44100, 2, 192000), Entry(48000, 1, 32000),
    Entry(48000, 1, 48000),  Entry(48000, 1, 64000),  Entry(48000, 2, 48000),  Entry(48000, 2, 64000),
    Entry(48000, 2, 96000),  Entry(48000, 2, 128000), Entry(48000, 2, 160000), Entry(48000, 2, 192000),
};

} // namespace

const WmaFormatEntry* const kWmaFormats = kTable.data();
const size_t kWmaFormatCount = kTable.size();

DWORD WmaFrameLength(DWORD sampleRate) {
    return FrameLength(sampleRate);
}

const BYTE kWmaExtra[kWmaExtraSize] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0};

WmaWaveFormat MakeWmaWaveFormat(const WmaFormatEntry& entry) {
    WmaWaveFormat f{};
    f.wfx.wFormatTag = WAVE_FORMAT_WMAUDIO2;
    f.wfx.nChannels = entry.channels;
    f.wfx.nSamplesPerSec = entry.sampleRate;
    f.wfx.nAvgBytesPerSec = entry.avgBytesPerSec;
    f.wfx.nBlockAlign = entry.blockAlign;
    f.wfx.wBitsPerSample = 16;
    // Counts only the bytes behind the WAVEFORMATEX, not the structure itself, so it must match
    // the size of `extra`.
    f.wfx.cbSize = kWmaExtraSize;
    std::memcpy(f.extra, kWmaExtra, kWmaExtraSize);
    return f;
}

} // namespace wmf
