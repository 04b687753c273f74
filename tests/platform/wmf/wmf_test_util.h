// Test helpers for the Windows Media layer: synthetic pictures and sound, profiles made by hand,
// Windows paths for scratch files and ASF inspection.
#pragma once

#include "support/asf.h"
#include "support/fixtures.h"
#include "support/paths.h"
#include "wmf/wmsdk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace wmftest {

// The Windows form of a POSIX path, as the interfaces take it.
inline std::u16string WinPath(const std::string& posix) {
    return vmtest::WidePath(posix);
}

// Quadrant colours of the test picture (R, G, B), top-left, top-right, bottom-left, bottom-right.
constexpr BYTE kQuadrants[4][3] = {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 220, 60}};

// A bottom-up BGR picture (rows DWORD-aligned): four coloured quadrants and a white bar that moves
// with `frame` through the middle band.
inline void FillPicture(BYTE* bits, int width, int height, int frame) {
    // The row length is rounded up to a multiple of four bytes: a width of 160 gives 480 as it is,
    // a width of 162 gives 486 and so 488.
    int stride = (width * 3 + 3) & ~3;
    for (int y = 0; y < height; ++y) { // y counts rows from the top of the picture
        // Row 0 of the picture lands last in memory. The cast comes before the multiplication, so
        // the offset is worked out in size_t.
        BYTE* row = bits + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            // The lower half adds 2 and the right half adds 1, which matches the order of
            // kQuadrants; with an odd size the middle row and column fall to the lower and right
            // side.
            const BYTE* c = kQuadrants[(y >= height / 2) * 2 + (x >= width / 2)];
            // The bar is 16 pixels wide, starts at column frame * 4 and wraps at the right edge.
            // The remainder of a negative number is negative in C++, so width is added before the
            // second remainder: with width 160, frame 50 and x 0, -200 gives -40, then 120, which
            // is outside the bar.
            bool bar =
                y > height * 3 / 8 && y < height * 5 / 8 && ((x - frame * 4) % width + width) % width < 16;
            // The table holds R, G, B and the picture B, G, R, hence the reversed indices.
            row[x * 3 + 0] = bar ? 255 : c[2];
            row[x * 3 + 1] = bar ? 255 : c[1];
            row[x * 3 + 2] = bar ? 255 : c[0];
        }
    }
}

// Interleaved 16-bit sine at 440 Hz (left) / 660 Hz (right), starting at sample `first`.
inline void FillSine(int16_t* out, int frames, int channels, int rate, int64_t first) {
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            double f = c == 0 ? 440.0 : 660.0;
            // The phase comes from the absolute sample number, so blocks written one after another
            // join without a jump as long as the caller advances `first` by the frames already
            // made. The peak of 8000 stays well inside the 16-bit range.
            out[i * channels + c] =
                static_cast<int16_t>(8000 * std::sin(2 * M_PI * f * static_cast<double>(first + i) / rate));
        }
    }
}

// ---- profiles ----

inline ComPtr<IWMStreamConfig> CodecFormat(IWMProfileManager* manager, const GUID& type, DWORD codec,
                                           DWORD format) {
    // The checks are EXPECT because the function returns a value, which gtest's ASSERT macros do
    // not allow.
    ComPtr<IWMCodecInfo> info;
    EXPECT_EQ(S_OK, manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info)));
    ComPtr<IWMStreamConfig> config;
    EXPECT_EQ(S_OK, info->GetCodecFormat(type, codec, format, &config));
    return config;
}

// Asks for the size with a null buffer first, then fetches the type into a buffer of its own.
// Callers read the type and its pbFormat through the returned bytes, so they have to keep the
// vector alive while they use either.
inline std::vector<BYTE> GetType(IUnknown* object) {
    ComPtr<IWMMediaProps> props;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)));
    DWORD size = 0;
    EXPECT_EQ(S_OK, props->GetMediaType(nullptr, &size));
    std::vector<BYTE> buffer(size + 8);
    EXPECT_EQ(S_OK, props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &size));
    return buffer;
}

// A failed ASSERT leaves this function alone: the test is marked as failed, but the calling helper
// carries on with its next step.
inline void SetType(IUnknown* object, WM_MEDIA_TYPE* type) {
    ComPtr<IWMMediaProps> props;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)));
    ASSERT_EQ(S_OK, props->SetMediaType(type));
}

// A video stream (number 2) of the given FourCC, size, frame rate and bit rate.
inline void AddVideo(IWMProfileManager* manager, IWMProfile* profile, DWORD fourcc, int width, int height,
                     int fps, DWORD bitrate, WORD number = 2) {
    ComPtr<IWMCodecInfo> info;
    ASSERT_EQ(S_OK, manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info)));
    DWORD codecs = 0;
    ASSERT_EQ(S_OK, info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs));
    for (DWORD c = 0; c < codecs; ++c) {
        // Format 0 of each codec serves as the template; its compression code decides whether the
        // codec is the wanted one, and the rest is overwritten below.
        ComPtr<IWMStreamConfig> config = CodecFormat(manager, WMMEDIATYPE_Video, c, 0);
        std::vector<BYTE> buffer = GetType(config.Get());
        auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        if (vih->bmiHeader.biCompression != fourcc)
            continue;
        vih->rcSource = {0, 0, width, height};
        vih->rcTarget = vih->rcSource;
        vih->bmiHeader.biWidth = width;
        vih->bmiHeader.biHeight = height;
        // The size is that of 24-bit rows without padding: 320 x 240 gives 230400.
        vih->bmiHeader.biSizeImage = width * height * 3;
        vih->dwBitRate = bitrate;
        // Times are in units of 100 ns and the division truncates: 15 frames a second give 666666.
        vih->AvgTimePerFrame = 10000000 / fps;
        // The edits so far are in the local buffer, so the type has to be set back before the
        // stream joins the profile.
        SetType(config.Get(), type);
        ASSERT_EQ(S_OK, config->SetStreamNumber(number));
        ASSERT_EQ(S_OK, config->SetStreamName(u"Video Stream"));
        ASSERT_EQ(S_OK, config->SetConnectionName(u"Video"));
        ASSERT_EQ(S_OK, config->SetBitrate(bitrate));
        ASSERT_EQ(S_OK, profile->AddStream(config.Get()));
        return;
    }
    FAIL() << "no codec for the FourCC";
}

// A sound stream (number 1) of the WMA table entry matching rate, channels and nominal bit rate.
inline void AddWma(IWMProfileManager* manager, IWMProfile* profile, DWORD rate, WORD channels,
                   DWORD bitrate) {
    DWORD formats = 0;
    ComPtr<IWMCodecInfo> info;
    ASSERT_EQ(S_OK, manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info)));
    ASSERT_EQ(S_OK, info->GetCodecFormatCount(WMMEDIATYPE_Audio, 0, &formats));
    for (DWORD f = 0; f < formats; ++f) {
        ComPtr<IWMStreamConfig> config = CodecFormat(manager, WMMEDIATYPE_Audio, 0, f);
        std::vector<BYTE> buffer = GetType(config.Get());
        auto* wfx =
            reinterpret_cast<WAVEFORMATEX*>(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data())->pbFormat);
        // The table's byte rate need not be exactly the nominal one: for 32000 any nAvgBytesPerSec
        // from 3969 to 4031 fits. Both sides are cast to int since an unsigned difference would
        // wrap below zero. The first fitting entry is taken, with its format left unchanged.
        if (wfx->nSamplesPerSec != rate || wfx->nChannels != channels ||
            std::abs(static_cast<int>(wfx->nAvgBytesPerSec * 8) - static_cast<int>(bitrate)) >= 250)
            continue;
        ASSERT_EQ(S_OK, config->SetStreamNumber(1));
        ASSERT_EQ(S_OK, config->SetStreamName(u"Audio Stream"));
        ASSERT_EQ(S_OK, config->SetConnectionName(u"Audio"));
        ASSERT_EQ(S_OK, profile->AddStream(config.Get()));
        return;
    }
    FAIL() << "no WMA format";
}

// A G.726 sound stream (number 1): 8000 Hz mono at `bitrate`.
inline void AddG726(IWMProfile* profile, DWORD bitrate) {
    ComPtr<IWMStreamConfig> config;
    ASSERT_EQ(S_OK, profile->CreateNewStream(WMMEDIATYPE_Audio, &config));
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_G726_ADPCM;
    wfx.nChannels = 1;
    wfx.nSamplesPerSec = 8000;
    // At 32000 bit/s this is 4000 bytes a second, and wBitsPerSample below becomes 4.
    wfx.nAvgBytesPerSec = bitrate / 8;
    wfx.nBlockAlign = 1;
    wfx.wBitsPerSample = static_cast<WORD>(bitrate / 8000);
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Audio;
    mt.subtype = WaveFormatSubtype(WAVE_FORMAT_G726_ADPCM);
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = TRUE;
    mt.lSampleSize = 1;
    mt.formattype = WMFORMAT_WaveFormatEx;
    mt.cbFormat = sizeof(wfx);
    // mt points at the local wfx, so both have to be in scope until SetType returns.
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
    SetType(config.Get(), &mt);
    ASSERT_EQ(S_OK, config->SetStreamNumber(1));
    ASSERT_EQ(S_OK, config->SetStreamName(u"Audio Stream"));
    ASSERT_EQ(S_OK, config->SetConnectionName(u"Audio"));
    ASSERT_EQ(S_OK, config->SetBitrate(bitrate));
    ASSERT_EQ(S_OK, profile->AddStream(config.Get()));
}

// ---- ASF inspection ----

using vmtest::AsfObject;
using vmtest::AsfObjects;
using vmtest::GuidAt;

inline uint16_t Le16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Le32(const BYTE* p) {
    // The top byte is widened to unsigned before the shift, as a value of 0x80 or more shifted by
    // 24 does not fit a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const BYTE* p) {
    return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

constexpr GUID kAsfHeader = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
constexpr GUID kAsfData = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
// The first three fields are stored little-endian in a file, so this identifier begins there with
// the bytes A1 DC AB 8C, which is what StatedTimePerFrame in writer_test.cpp compares.
constexpr GUID kAsfFileProperties = {
    0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kAsfStreamProperties = {
    0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kAsfVideoMedia = {
    0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
constexpr GUID kAsfAudioMedia = {
    0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
constexpr GUID kAsfSimpleIndex = {
    0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};

inline const AsfObject* FindObject(const std::vector<AsfObject>& objects, const GUID& id) {
    return vmtest::FindAsfObject(objects, id);
}
// Rejects a temporary list, as in FindObject(AsfObjects(f, true), id): its elements would be gone
// before the returned pointer could be used.
const AsfObject* FindObject(std::vector<AsfObject>&&, const GUID&) = delete;

// Codec-specific bytes behind the BITMAPINFOHEADER of the first video stream's properties.
inline std::vector<BYTE> VideoCodecData(const std::vector<BYTE>& f) {
    for (const AsfObject& o : AsfObjects(f, true)) {
        // The stream type follows the object's 16-byte identifier and 8-byte size, hence offset
        // 24.
        if (o.id == kAsfStreamProperties && GuidAt(f, o.offset + 24) == kAsfVideoMedia) {
            // The type-specific data starts at 78 with width, height and a flag byte (4 + 4 + 1),
            // which puts the format size at 87 and the BITMAPINFOHEADER at 89. That header takes
            // 40 bytes, so the codec data starts at 129 and is formatSize - 40 long; a format size
            // of 40 gives an empty result.
            uint16_t formatSize = Le16(&f[o.offset + 87]);
            const BYTE* start = &f[o.offset + 129];
            return std::vector<BYTE>(start, start + (formatSize - 40));
        }
    }
    return {};
}

} // namespace wmftest
