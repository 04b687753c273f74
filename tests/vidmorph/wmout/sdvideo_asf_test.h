// Hand-built ASF files for the SD-Video editor tests, written from the ASF object layouts (not from
// the editor's own constants, so the two check each other), and small readers of the result.
#pragma once

#include "support/asf.h"
#include "support/fixtures.h"
#include "win32/paths.h"
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sdtest {

typedef std::vector<uint8_t> Bytes;

inline Bytes Guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
    Bytes g;
    for (int i = 0; i < 4; ++i)
        g.push_back(static_cast<uint8_t>(d1 >> (8 * i)));
    for (int i = 0; i < 2; ++i)
        g.push_back(static_cast<uint8_t>(d2 >> (8 * i)));
    for (int i = 0; i < 2; ++i)
        g.push_back(static_cast<uint8_t>(d3 >> (8 * i)));
    g.insert(g.end(), d4.begin(), d4.end());
    return g;
}

inline const Bytes kHeaderGuid =
    Guid(0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
inline const Bytes kFilePropsGuid =
    Guid(0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
inline const Bytes kStreamPropsGuid =
    Guid(0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
inline const Bytes kVideoGuid =
    Guid(0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
inline const Bytes kAudioGuid =
    Guid(0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B});
inline const Bytes kDataGuid =
    Guid(0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
inline const Bytes kSimpleIndexGuid =
    Guid(0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB});
inline const Bytes kSdMetadataGuid =
    Guid(0x544091F3, 0x7AFB, 0x441E, {0xA7, 0xF4, 0x8F, 0xE2, 0x17, 0xBE, 0xBA, 0x2D});
// Some other header object (a content description), walked over.
inline const Bytes kOtherGuid =
    Guid(0x75B22633, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});

inline void Put(Bytes& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t Get(const Bytes& b, size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
    return v;
}
inline void Append(Bytes& b, uint64_t v, int width) {
    b.resize(b.size() + width);
    Put(b, b.size() - width, v, width);
}
inline void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// Video object layer header bytes after the layer start code: random_accessible_vol 1,
// video_object_type_indication 0x11 (not Simple), then the rest of the layer.
inline Bytes VolBody() {
    return {0x88, 0x88, 0x6D, 0x88, 0x00, 0x7D, 0x05, 0x84, 0x12, 0x14};
}
// Codec data: visual object sequence, visual object and video object with a one-byte payload each, as
// the editor's fixed skips expect, then the video object layer.
inline Bytes FullVolCodecData() {
    Bytes b = {0x00, 0x00, 0x01, 0xB0, 0x08, 0x00, 0x00, 0x01, 0xB5,
               0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20};
    Append(b, VolBody());
    return b;
}
// Codec data that starts directly with the video object and layer start codes.
inline Bytes BareVolCodecData() {
    Bytes b = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20};
    Append(b, VolBody());
    return b;
}

struct AsfLayout {
    uint32_t width = 176;
    uint32_t height = 144;
    uint32_t maxBitrate = 64000;
    Bytes codecData = FullVolCodecData();
    bool video = true;
    bool audio = true;
    bool index = true;
    size_t payloadBytes = 300;
    std::vector<Bytes> extraObjects; // whole extra header objects, placed first
};

inline Bytes Object(const Bytes& guid, const Bytes& body) {
    Bytes o = guid;
    Append(o, 24 + body.size(), 8);
    Append(o, body);
    return o;
}

inline Bytes FilePropertiesObject(uint32_t maxBitrate) {
    Bytes body(80, 0); // file id, file size, dates, counts, durations, preroll, flags, packet sizes
    Put(body, 76, maxBitrate, 4);
    Put(body, 64, 2, 4);   // flags: seekable
    Put(body, 68, 512, 4); // minimum packet size
    Put(body, 72, 512, 4); // maximum packet size
    return Object(kFilePropsGuid, body);
}

inline Bytes StreamPropertiesObject(const Bytes& type, uint16_t stream, const Bytes& typeSpecific) {
    Bytes body = type;
    Append(body, Bytes(16, 0)); // error correction type
    Append(body, 0, 8);         // time offset
    Append(body, typeSpecific.size(), 4);
    Append(body, 0, 4);      // error correction data length
    Append(body, stream, 2); // flags: stream number
    Append(body, 0, 4);      // reserved
    Append(body, typeSpecific);
    return Object(kStreamPropsGuid, body);
}

inline Bytes VideoStreamObject(uint32_t width, uint32_t height, const Bytes& codecData) {
    Bytes ts;
    Append(ts, width, 4);
    Append(ts, height, 4);
    Append(ts, 2, 1);
    Append(ts, 40 + codecData.size(), 2); // format data size
    Append(ts, 40 + codecData.size(), 4); // BITMAPINFOHEADER: biSize
    Append(ts, width, 4);
    Append(ts, height, 4);
    Append(ts, 1, 2);
    Append(ts, 24, 2);
    Append(ts, 0x5334504D, 4); // "MP4S"
    Append(ts, Bytes(20, 0));  // biSizeImage .. biClrImportant
    Append(ts, codecData);
    return StreamPropertiesObject(kVideoGuid, 2, ts);
}

inline Bytes AudioStreamObject() {
    Bytes ts;
    Append(ts, 0x45, 2); // G.726
    Append(ts, 1, 2);
    Append(ts, 8000, 4);
    Append(ts, 4000, 4);
    Append(ts, 1, 2);
    Append(ts, 4, 2);
    Append(ts, 0, 2);
    return StreamPropertiesObject(kAudioGuid, 1, ts);
}

inline Bytes BuildAsf(const AsfLayout& layout) {
    std::vector<Bytes> objects = layout.extraObjects;
    objects.push_back(FilePropertiesObject(layout.maxBitrate));
    if (layout.audio)
        objects.push_back(AudioStreamObject());
    if (layout.video)
        objects.push_back(VideoStreamObject(layout.width, layout.height, layout.codecData));

    Bytes file = kHeaderGuid;
    Append(file, 0, 8);
    Append(file, objects.size(), 4);
    Append(file, 1, 1);
    Append(file, 2, 1);
    for (const Bytes& o : objects)
        Append(file, o);
    Put(file, 16, file.size(), 8);
    const size_t headerSize = file.size();

    Append(file, kDataGuid);
    Append(file, 50 + layout.payloadBytes, 8);
    Append(file, Bytes(16, 0x11)); // file id
    Append(file, 1, 8);            // packets
    Append(file, 0x0101, 2);
    for (size_t i = 0; i < layout.payloadBytes; ++i)
        file.push_back(static_cast<uint8_t>(i * 7 + 3));

    if (layout.index) {
        Bytes body(16, 0x11);
        Append(body, 10000000, 8); // entry interval
        Append(body, 1, 4);        // maximum packet count
        Append(body, 2, 4);        // entries
        Append(body, Bytes(12, 0));
        Append(file, Object(kSimpleIndexGuid, body));
    }
    // File properties file size.
    const size_t fp = 30 + [&] {
        size_t at = 0;
        for (const Bytes& o : layout.extraObjects)
            at += o.size();
        return at;
    }();
    Put(file, fp + 40, file.size(), 8);
    (void)headerSize;
    return file;
}

struct HeaderObject {
    Bytes guid;
    size_t offset;
    uint64_t size;
};

// The header's sub-objects as the file lists them (stops at the first one that does not fit).
inline std::vector<HeaderObject> HeaderObjects(const Bytes& file) {
    std::vector<HeaderObject> out;
    for (const vmtest::AsfObject& o : vmtest::AsfObjects(file, true))
        out.push_back(
            {Bytes(file.begin() + o.offset, file.begin() + o.offset + 16), size_t(o.offset), o.size});
    return out;
}

inline size_t FindObject(const Bytes& file, const Bytes& guid) {
    for (const HeaderObject& o : HeaderObjects(file))
        if (o.guid == guid)
            return o.offset;
    return 0;
}

// The first video stream's codec data (after the BITMAPINFOHEADER).
inline Bytes VideoCodecData(const Bytes& file) {
    for (const HeaderObject& o : HeaderObjects(file)) {
        if (o.guid == kStreamPropsGuid &&
            Bytes(file.begin() + o.offset + 24, file.begin() + o.offset + 40) == kVideoGuid) {
            size_t formatSize = Get(file, o.offset + 87, 2);
            return Bytes(file.begin() + o.offset + 129, file.begin() + o.offset + 89 + formatSize);
        }
    }
    return {};
}

struct VolBits {
    bool found = false;
    int randomAccessible = -1;
    int typeIndication = -1;
};

// Decodes random_accessible_vol and video_object_type_indication after the layer start code.
inline VolBits DecodeVol(const Bytes& codecData) {
    VolBits bits;
    for (size_t i = 0; i + 6 <= codecData.size(); ++i) {
        if (codecData[i] == 0 && codecData[i + 1] == 0 && codecData[i + 2] == 1 &&
            (codecData[i + 3] & 0xF0) == 0x20) {
            const uint32_t v = (codecData[i + 4] << 8) | codecData[i + 5];
            bits.found = true;
            bits.randomAccessible = (v >> 15) & 1;
            bits.typeIndication = (v >> 7) & 0xFF;
            return bits;
        }
    }
    return bits;
}

// A file in the scratch folder with its Windows path.
struct TestFile {
    std::string posix;
    std::string windows;
};

inline TestFile WriteTestFile(const std::string& name, const Bytes& contents) {
    TestFile f;
    f.posix = vmtest::ScratchDir() + "/" + name;
    vmtest::WriteWholeFile(f.posix, contents.data(), contents.size());
    auto w = win32::PosixToWindowsPath(f.posix);
    EXPECT_TRUE(w.has_value());
    f.windows = w.value_or("");
    return f;
}

inline void SetRegDword(const char* key, const char* name, uint32_t v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    uint8_t data[4];
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<uint8_t>(v >> (8 * i));
    EXPECT_EQ(RegSetValueExA(h, name, 0, REG_DWORD, data, 4), ERROR_SUCCESS);
    RegCloseKey(h);
}

inline void SetRegBinary(const char* key, const char* name, const Bytes& v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(h, name, 0, REG_BINARY, v.data(), static_cast<DWORD>(v.size())), ERROR_SUCCESS);
    RegCloseKey(h);
}

inline void CreateRegKey(const char* key) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

} // namespace sdtest
