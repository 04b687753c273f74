// Stream configurations and profiles as plain data, shared by the profile objects and the writer.
#pragma once

#include "wmf/internal.h"

#include <string>
#include <vector>

namespace wmf {

struct StreamData {
    GUID type = GUID_NULL; // WMMEDIATYPE_Audio / Video / Script
    WORD number = 0;
    std::u16string name;
    std::u16string connection;
    DWORD bitrate = 0;
    DWORD bufferWindow = 3000; // ms
    MediaType media;
    DWORD quality = 75;                      // video only
    LONGLONG maxKeyFrameSpacing = 100000000; // video only, 100 ns
};

struct ProfileData {
    std::vector<StreamData> streams;
    std::vector<std::pair<GUID, std::vector<WORD>>> exclusions;
    DWORD maxPacketSize = 0; // 0: never set
};

// Reads any IWMStreamConfig (ours or another implementation) through its interfaces.
HRESULT ReadStreamConfig(IWMStreamConfig* config, StreamData* out);
// Reads any IWMProfile through its interfaces (packet size through IWMPacketSize when answered).
HRESULT ReadProfile(IWMProfile* profile, ProfileData* out);

// A new stream configuration object holding a copy of `data`.
HRESULT CreateStreamConfig(const StreamData& data, IWMStreamConfig** out);

// Default file packet size, and whether a requested maximum becomes the file's packet size.
constexpr DWORD kDefaultPacketSize = 3200;
constexpr bool PacketSizeApplies(DWORD size) {
    return size >= 100 && size <= 65536;
}

} // namespace wmf
