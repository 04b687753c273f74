// Profile manager with codec information, profiles, stream configurations and mutual exclusions.
#include "com/object.h"
#include "wmf/codecs.h"
#include "wmf/profile_internal.h"

#include <algorithm>
#include <memory>

namespace wmf {

namespace {

// The list of stream kinds this code accepts: CreateNewStream refuses others at once, and
// Profile::Check refuses them when a configuration made elsewhere is added.
bool IsStreamType(const GUID& type) {
    return type == WMMEDIATYPE_Audio || type == WMMEDIATYPE_Video || type == WMMEDIATYPE_Script;
}

// ---- stream configuration ----

class StreamConfig final
    : public com::Object<com::Implements<IWMStreamConfig, IID_IWMStreamConfig>,
                         com::Implements<IWMVideoMediaProps, IID_IWMVideoMediaProps, IID_IWMMediaProps>> {
public:
    // Takes the data by value and keeps it as its own, so a configuration handed out by a profile
    // is a detached copy: its setters change nothing in the profile until AddStream or
    // ReconfigStream reads the object back.
    explicit StreamConfig(StreamData data) : m_data(std::move(data)) {}

    // The video properties for a video stream only; the media properties for every stream.
    void* FindInterface(REFIID riid) override {
        // ReadStreamConfig takes a refusal of this interface to mean that there are no quality and
        // key frame values to read, so an audio or script stream must not answer it.
        if (riid == IID_IWMVideoMediaProps && m_data.type != WMMEDIATYPE_Video)
            return nullptr;
        return Object::FindInterface(riid);
    }

    // IWMStreamConfig
    HRESULT GetStreamType(GUID* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.type;
        return S_OK;
    }
    HRESULT GetStreamNumber(WORD* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.number;
        return S_OK;
    }
    HRESULT SetStreamNumber(WORD n) override {
        // Number 0 is the state of a fresh StreamData and is refused here, so a stream from
        // CreateNewStream has to be numbered before Profile::Check lets it in.
        if (n < 1 || n > 63)
            return E_INVALIDARG;
        m_data.number = n;
        return S_OK;
    }
    // CopyName counts the terminator: a name of three characters asks for 4, an empty one for 1.
    // ReadStreamConfig depends on this when it cuts the last unit off again.
    HRESULT GetStreamName(WCHAR* name, WORD* count) override { return CopyName(m_data.name, name, count); }
    HRESULT SetStreamName(const WCHAR* name) override {
        if (!name)
            return E_POINTER;
        return CopyWide(name, &m_data.name);
    }
    HRESULT GetConnectionName(WCHAR* name, WORD* count) override {
        return CopyName(m_data.connection, name, count);
    }
    HRESULT SetConnectionName(const WCHAR* name) override {
        if (!name)
            return E_POINTER;
        return CopyWide(name, &m_data.connection);
    }
    HRESULT GetBitrate(DWORD* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.bitrate;
        return S_OK;
    }
    HRESULT SetBitrate(DWORD b) override {
        m_data.bitrate = b;
        return S_OK;
    }
    HRESULT GetBufferWindow(DWORD* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.bufferWindow;
        return S_OK;
    }
    HRESULT SetBufferWindow(DWORD ms) override {
        m_data.bufferWindow = ms;
        return S_OK;
    }

    // IWMMediaProps
    HRESULT GetType(GUID* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.type;
        return S_OK;
    }
    HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) override {
        return m_data.media.CopyOut(type, size);
    }
    HRESULT SetMediaType(WM_MEDIA_TYPE* type) override {
        if (!type)
            return E_POINTER;
        // The kind of stream is fixed at creation. A media type of another major type would break
        // the match between media.Major() and type that Profile::Check demands.
        if (type->majortype != m_data.type)
            return E_INVALIDARG;
        return m_data.media.Set(type);
    }

    // IWMVideoMediaProps
    HRESULT GetMaxKeyFrameSpacing(LONGLONG* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.maxKeyFrameSpacing;
        return S_OK;
    }
    HRESULT SetMaxKeyFrameSpacing(LONGLONG t) override {
        // Time in 100 ns units, so the default of 100000000 is ten seconds. Zero is accepted.
        if (t < 0)
            return E_INVALIDARG;
        m_data.maxKeyFrameSpacing = t;
        return S_OK;
    }
    HRESULT GetQuality(DWORD* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.quality;
        return S_OK;
    }
    HRESULT SetQuality(DWORD q) override {
        if (q > 100)
            return E_INVALIDARG;
        m_data.quality = q;
        return S_OK;
    }

private:
    StreamData m_data;
};

// ---- mutual exclusion ----

class MutualExclusion final
    : public com::Object<com::Implements<IWMMutualExclusion, IID_IWMMutualExclusion, IID_IWMStreamList>> {
public:
    // Keeps the stream numbers in the order they were added. The constructor takes its list
    // unchecked, while AddStream tests range and duplicates; the profile therefore creates
    // exclusions with an empty list and fills them through AddStream.
    MutualExclusion(GUID type, std::vector<WORD> streams) : m_type(type), m_streams(std::move(streams)) {}

    HRESULT GetStreams(WORD* numbers, WORD* count) override {
        if (!count)
            return E_POINTER;
        WORD needed = static_cast<WORD>(m_streams.size());
        if (!numbers) {
            *count = needed;
            return S_OK;
        }
        // With a short buffer nothing is copied and *count is raised to the number needed, so the
        // caller can allocate and call again.
        if (*count < needed) {
            *count = needed;
            return ASF_E_BUFFERTOOSMALL;
        }
        std::copy(m_streams.begin(), m_streams.end(), numbers);
        *count = needed;
        return S_OK;
    }
    HRESULT AddStream(WORD n) override {
        if (n < 1 || n > 63)
            return E_INVALIDARG;
        if (std::find(m_streams.begin(), m_streams.end(), n) != m_streams.end())
            return NS_E_INVALID_REQUEST;
        try {
            m_streams.push_back(n);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT RemoveStream(WORD n) override {
        auto it = std::find(m_streams.begin(), m_streams.end(), n);
        if (it == m_streams.end())
            return NS_E_INVALID_REQUEST;
        m_streams.erase(it);
        return S_OK;
    }
    HRESULT GetType(GUID* p) override {
        if (!p)
            return E_POINTER;
        *p = m_type;
        return S_OK;
    }
    HRESULT SetType(REFGUID type) override {
        m_type = type;
        return S_OK;
    }

private:
    GUID m_type;
    std::vector<WORD> m_streams;
};

// Works through the interface alone, so the object may come from another implementation. It asks
// for the count, sizes the vector and then fetches the numbers. On failure *out may be partly
// filled, which is why the callers read into a local pair.
HRESULT ReadExclusion(IWMMutualExclusion* me, std::pair<GUID, std::vector<WORD>>* out) {
    HRESULT hr = me->GetType(&out->first);
    if (FAILED(hr))
        return hr;
    WORD count = 0;
    hr = me->GetStreams(nullptr, &count);
    if (FAILED(hr))
        return hr;
    try {
        out->second.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // With no streams data() may be null, and a null array would turn this into a second size
    // query. The call is skipped and the success of the first one stands.
    if (count)
        hr = me->GetStreams(out->second.data(), &count);
    return hr;
}

// ---- profile ----

class Profile final : public com::Object<com::Implements<IWMProfile, IID_IWMProfile>,
                                         com::Implements<IWMPacketSize, IID_IWMPacketSize>> {
public:
    // The profile stores plain data, not COM objects: what comes in is read into StreamData or a
    // list of numbers, and what goes out is a new object built from them. No reference to a
    // caller's object is kept, and two calls for the same stream give two separate copies.
    explicit Profile(WMT_VERSION version) : m_version(version) {}

    HRESULT GetVersion(WMT_VERSION* p) override {
        if (!p)
            return E_POINTER;
        *p = m_version;
        return S_OK;
    }
    HRESULT GetName(WCHAR* name, DWORD* count) override { return CopyName(m_name, name, count); }
    HRESULT SetName(const WCHAR* name) override {
        if (!name)
            return E_POINTER;
        return CopyWide(name, &m_name);
    }
    HRESULT GetDescription(WCHAR* text, DWORD* count) override {
        return CopyName(m_description, text, count);
    }
    HRESULT SetDescription(const WCHAR* text) override {
        if (!text)
            return E_POINTER;
        return CopyWide(text, &m_description);
    }
    HRESULT GetStreamCount(DWORD* p) override {
        if (!p)
            return E_POINTER;
        *p = static_cast<DWORD>(m_data.streams.size());
        return S_OK;
    }
    HRESULT GetStream(DWORD index, IWMStreamConfig** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (index >= m_data.streams.size())
            return E_INVALIDARG;
        return CreateStreamConfig(m_data.streams[index], out);
    }
    HRESULT GetStreamByNumber(WORD number, IWMStreamConfig** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        auto it = Find(number);
        if (it == m_data.streams.end())
            return NS_E_INVALID_STREAM;
        return CreateStreamConfig(*it, out);
    }
    HRESULT RemoveStream(IWMStreamConfig* config) override {
        if (!config)
            return E_POINTER;
        // The number alone identifies the stream; the other settings of the object passed in need
        // not match the stored ones.
        WORD number = 0;
        HRESULT hr = config->GetStreamNumber(&number);
        if (FAILED(hr))
            return hr;
        return RemoveStreamByNumber(number);
    }
    HRESULT RemoveStreamByNumber(WORD number) override {
        auto it = Find(number);
        if (it == m_data.streams.end())
            return NS_E_INVALID_STREAM;
        m_data.streams.erase(it);
        // The number has to leave the exclusions too, since AddMutualExclusion admits only numbers
        // of existing streams. Removing stream 2 turns {1, 2, 3} into {1, 3}. An exclusion that
        // ends up empty stays in the list and still counts.
        for (auto& ex : m_data.exclusions)
            ex.second.erase(std::remove(ex.second.begin(), ex.second.end(), number), ex.second.end());
        return S_OK;
    }
    HRESULT AddStream(IWMStreamConfig* config) override {
        if (!config)
            return E_POINTER;
        // Everything is read and checked in a local record before the profile is touched, so a
        // failing getter or a refused value leaves the profile unchanged.
        StreamData data;
        HRESULT hr = ReadStreamConfig(config, &data);
        if (FAILED(hr))
            return hr;
        hr = Check(data);
        if (FAILED(hr))
            return hr;
        // Numbers are unique within a profile. Find stops at the first match, so a second stream
        // with the same number could not be reached by number.
        if (Find(data.number) != m_data.streams.end())
            return NS_E_INVALID_STREAM;
        try {
            m_data.streams.push_back(std::move(data));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT ReconfigStream(IWMStreamConfig* config) override {
        if (!config)
            return E_POINTER;
        StreamData data;
        HRESULT hr = ReadStreamConfig(config, &data);
        if (FAILED(hr))
            return hr;
        hr = Check(data);
        if (FAILED(hr))
            return hr;
        // The number picks the entry to replace, so a stream cannot be renumbered this way: a
        // changed number either finds nothing or overwrites the other stream that has it. The
        // entry keeps its place in the list, so stream indexes stay as they were.
        auto it = Find(data.number);
        if (it == m_data.streams.end())
            return NS_E_INVALID_STREAM;
        *it = std::move(data);
        return S_OK;
    }
    HRESULT CreateNewStream(REFGUID type, IWMStreamConfig** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!IsStreamType(type))
            return E_INVALIDARG;
        // The number stays 0 and bitrate, buffer window, quality and key frame spacing keep the
        // defaults of StreamData. The media type gets its major type at once, so that it agrees
        // with data.type even before a format is set. The stream joins the profile only through
        // AddStream.
        StreamData data;
        data.type = type;
        HRESULT hr = data.media.Set(type, GUID_NULL, FALSE, FALSE, 0, GUID_NULL, nullptr, 0);
        if (FAILED(hr))
            return hr;
        return CreateStreamConfig(data, out);
    }
    HRESULT GetMutualExclusionCount(DWORD* p) override {
        if (!p)
            return E_POINTER;
        *p = static_cast<DWORD>(m_data.exclusions.size());
        return S_OK;
    }
    HRESULT GetMutualExclusion(DWORD index, IWMMutualExclusion** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (index >= m_data.exclusions.size())
            return E_INVALIDARG;
        // Built empty and filled through the checking AddStream. If a number is refused, the
        // half-built object is released and *out stays null.
        auto* me = new (std::nothrow) MutualExclusion(GUID_NULL, {});
        if (!me)
            return E_OUTOFMEMORY;
        me->SetType(m_data.exclusions[index].first);
        for (WORD n : m_data.exclusions[index].second) {
            HRESULT hr = me->AddStream(n);
            if (FAILED(hr)) {
                me->Release();
                return hr;
            }
        }
        *out = me;
        return S_OK;
    }
    HRESULT RemoveMutualExclusion(IWMMutualExclusion* me) override {
        if (!me)
            return E_POINTER;
        std::pair<GUID, std::vector<WORD>> data;
        HRESULT hr = ReadExclusion(me, &data);
        if (FAILED(hr))
            return hr;
        // Matched by value, as the profile keeps no object to compare with: the type and the
        // numbers must be equal, in the same order. An exclusion stored as {1, 2} is not found by
        // {2, 1}.
        auto it = std::find(m_data.exclusions.begin(), m_data.exclusions.end(), data);
        if (it == m_data.exclusions.end())
            return NS_E_INVALID_REQUEST;
        m_data.exclusions.erase(it);
        return S_OK;
    }
    HRESULT AddMutualExclusion(IWMMutualExclusion* me) override {
        if (!me)
            return E_POINTER;
        std::pair<GUID, std::vector<WORD>> data;
        HRESULT hr = ReadExclusion(me, &data);
        if (FAILED(hr))
            return hr;
        // Each number must belong to a stream of this profile, so streams have to be added before
        // their exclusions. This cannot be tested earlier, because an exclusion object knows no
        // profile.
        for (WORD n : data.second) {
            if (Find(n) == m_data.streams.end())
                return NS_E_INVALID_STREAM;
        }
        try {
            m_data.exclusions.push_back(std::move(data));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    // The new exclusion has the type GUID_NULL and no streams, and is not part of the profile
    // until it is passed to AddMutualExclusion.
    HRESULT CreateNewMutualExclusion(IWMMutualExclusion** out) override {
        if (!out)
            return E_POINTER;
        *out = new (std::nothrow) MutualExclusion(GUID_NULL, {});
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    // IWMPacketSize
    HRESULT GetMaxPacketSize(DWORD* p) override {
        if (!p)
            return E_POINTER;
        *p = m_data.maxPacketSize;
        return S_OK;
    }
    HRESULT SetMaxPacketSize(DWORD size) override {
        m_data.maxPacketSize = size;
        return S_OK;
    }

private:
    // A linear search. The iterator does not survive a push_back or erase on streams, so it has to
    // be used at once.
    std::vector<StreamData>::iterator Find(WORD number) {
        return std::find_if(m_data.streams.begin(), m_data.streams.end(),
                            [number](const StreamData& s) { return s.number == number; });
    }
    // The rules for a stream to enter the profile, applied after reading because a foreign
    // object's setters may be laxer than those of StreamConfig. Number 64 or an audio stream
    // carrying a video media type is refused; name, bitrate and format block are not looked at.
    static HRESULT Check(const StreamData& data) {
        if (data.number < 1 || data.number > 63 || !IsStreamType(data.type))
            return NS_E_INVALID_STREAM;
        if (data.media.Major() != data.type)
            return NS_E_INVALID_STREAM;
        return S_OK;
    }

    WMT_VERSION m_version;
    std::u16string m_name;
    std::u16string m_description;
    ProfileData m_data;
};

// ---- profile manager and codec information ----

HRESULT VideoFormat(const VideoCodecEntry& codec, StreamData* out) {
    constexpr LONG kWidth = 320, kHeight = 240;
    VIDEOINFOHEADER vih{};
    vih.rcSource = {0, 0, kWidth, kHeight};
    vih.rcTarget = vih.rcSource;
    vih.dwBitRate = 300000;
    vih.AvgTimePerFrame = 333333;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = kWidth;
    vih.bmiHeader.biHeight = kHeight;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = codec.fourcc;
    // The size of the picture uncompressed: 320 * 240 * 3 = 230400 bytes. A row of 960 bytes is
    // already a multiple of four, so no padding has to be added.
    vih.bmiHeader.biSizeImage = kWidth * kHeight * 3;
    out->type = WMMEDIATYPE_Video;
    out->bitrate = vih.dwBitRate;
    // Compressed pictures vary in size and build on earlier ones, hence no fixed sample size,
    // temporal compression on and a sample size of 0.
    return out->media.Set(WMMEDIATYPE_Video, WaveFormatSubtype(codec.fourcc), FALSE, TRUE, 0,
                          WMFORMAT_VideoInfo, &vih, sizeof(vih));
}

HRESULT AudioFormat(const WmaFormatEntry& entry, StreamData* out) {
    WmaWaveFormat wf = MakeWmaWaveFormat(entry);
    out->type = WMMEDIATYPE_Audio;
    // The table counts bytes and StreamData counts bits: 16000 bytes a second become 128000. The
    // block size serves as the fixed sample size below.
    out->bitrate = entry.avgBytesPerSec * 8;
    return out->media.Set(WMMEDIATYPE_Audio, WaveFormatSubtype(WAVE_FORMAT_WMAUDIO2), TRUE, FALSE,
                          entry.blockAlign, WMFORMAT_WaveFormatEx, &wf, sizeof(wf));
}

// Holds no data of its own: profiles start empty, and the codec methods answer from constant
// tables. A video codec has one format, while audio has one codec with a table of formats. The
// count, format, name and description methods must keep to the same index ranges, or a caller
// walking the counts would run into E_INVALIDARG.
class ProfileManager final
    : public com::Object<com::Implements<IWMProfileManager, IID_IWMProfileManager>,
                         com::Implements<IWMCodecInfo2, IID_IWMCodecInfo2, IID_IWMCodecInfo>> {
public:
    HRESULT CreateEmptyProfile(WMT_VERSION version, IWMProfile** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (version != WMT_VER_4_0 && version != WMT_VER_7_0 && version != WMT_VER_8_0 &&
            version != WMT_VER_9_0)
            return E_INVALIDARG;
        *out = new (std::nothrow) Profile(version);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetCodecInfoCount(REFGUID type, DWORD* count) override {
        if (!count)
            return E_POINTER;
        if (type == WMMEDIATYPE_Video)
            *count = static_cast<DWORD>(kVideoCodecCount);
        else if (type == WMMEDIATYPE_Audio)
            *count = 1;
        else
            return E_INVALIDARG;
        return S_OK;
    }
    HRESULT GetCodecFormatCount(REFGUID type, DWORD codec, DWORD* count) override {
        if (!count)
            return E_POINTER;
        if (type == WMMEDIATYPE_Video && codec < kVideoCodecCount)
            *count = 1;
        else if (type == WMMEDIATYPE_Audio && codec == 0)
            *count = static_cast<DWORD>(kWmaFormatCount);
        else
            return E_INVALIDARG;
        return S_OK;
    }
    HRESULT GetCodecFormat(REFGUID type, DWORD codec, DWORD format, IWMStreamConfig** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        StreamData data;
        HRESULT hr;
        // The indexes are tested before a table is touched. The resulting stream has number 0, so
        // the caller must number it before adding it to a profile.
        if (type == WMMEDIATYPE_Video && codec < kVideoCodecCount && format == 0)
            hr = VideoFormat(kVideoCodecs[codec], &data);
        else if (type == WMMEDIATYPE_Audio && codec == 0 && format < kWmaFormatCount)
            hr = AudioFormat(kWmaFormats[format], &data);
        else
            return E_INVALIDARG;
        if (FAILED(hr))
            return hr;
        return CreateStreamConfig(data, out);
    }
    HRESULT GetCodecName(REFGUID type, DWORD codec, WCHAR* name, DWORD* count) override {
        // An unknown kind or index is reported before count is looked at; a null count is caught
        // inside CopyName.
        if (type == WMMEDIATYPE_Video && codec < kVideoCodecCount)
            return CopyName(kVideoCodecs[codec].name, name, count);
        if (type == WMMEDIATYPE_Audio && codec == 0)
            return CopyName(u"Windows Media Audio V2", name, count);
        return E_INVALIDARG;
    }
    HRESULT GetCodecFormatDesc(REFGUID type, DWORD codec, DWORD format, IWMStreamConfig** config, WCHAR* desc,
                               DWORD* count) override {
        std::u16string text;
        if (type == WMMEDIATYPE_Audio && codec == 0 && format < kWmaFormatCount) {
            const WmaFormatEntry& e = kWmaFormats[format];
            // Integer division keeps whole thousands: 128000 bits a second at 44100 Hz with two
            // channels reads "128 kbps, 44 kHz, stereo".
            std::string s = std::to_string(e.nominalBitrate / 1000) + " kbps, " +
                            std::to_string(e.sampleRate / 1000) + " kHz, " +
                            (e.channels == 1 ? "mono" : "stereo");
            // The text is pure ASCII, so each char becomes one UTF-16 unit of the same value.
            text.assign(s.begin(), s.end());
        } else if (type == WMMEDIATYPE_Video && codec < kVideoCodecCount && format == 0) {
            text = kVideoCodecs[codec].name;
        } else {
            return E_INVALIDARG;
        }
        // The configuration is optional; null asks for the text alone. A call with a pointer
        // creates a new object even when desc is null for a size query, so the pointer belongs in
        // one of the two calls only.
        if (config) {
            HRESULT hr = GetCodecFormat(type, codec, format, config);
            if (FAILED(hr))
                return hr;
        }
        return CopyName(text, desc, count);
    }
};

} // namespace

HRESULT CreateStreamConfig(const StreamData& data, IWMStreamConfig** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    StreamConfig* config = nullptr;
    try {
        // The nothrow form covers the memory of the object itself. Copying `data` into the
        // constructor's by-value parameter allocates strings and vectors and may throw, hence the
        // catch; both cases end as E_OUTOFMEMORY.
        config = new (std::nothrow) StreamConfig(data);
    } catch (const std::bad_alloc&) {
        config = nullptr;
    }
    if (!config)
        return E_OUTOFMEMORY;
    *out = config;
    return S_OK;
}

HRESULT ReadStreamConfig(IWMStreamConfig* config, StreamData* out) {
    // The getters run as a chain in which the first failure stops the rest. *out is filled on the
    // way and may be incomplete on failure, so callers pass a local record and drop it.
    HRESULT hr = config->GetStreamType(&out->type);
    if (SUCCEEDED(hr))
        hr = config->GetStreamNumber(&out->number);
    if (SUCCEEDED(hr))
        hr = config->GetBitrate(&out->bitrate);
    if (SUCCEEDED(hr))
        hr = config->GetBufferWindow(&out->bufferWindow);
    // Serves both names by taking the getter as a member pointer. The count includes the
    // terminator: "abc" reports 4, four units are fetched and the resize to 3 drops the
    // terminator. An empty name reports 1 and ends with length 0; a count of 0 skips the second
    // call.
    auto readName = [&](auto getter, std::u16string* target) -> HRESULT {
        WORD count = 0;
        HRESULT r = (config->*getter)(nullptr, &count);
        if (FAILED(r))
            return r;
        try {
            target->assign(count, 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (count) {
            r = (config->*getter)(target->data(), &count);
            target->resize(count ? count - 1 : 0);
        }
        return r;
    };
    if (SUCCEEDED(hr))
        hr = readName(&IWMStreamConfig::GetStreamName, &out->name);
    if (SUCCEEDED(hr))
        hr = readName(&IWMStreamConfig::GetConnectionName, &out->connection);
    if (FAILED(hr))
        return hr;

    ComPtr<IWMMediaProps> props;
    hr = config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
    if (FAILED(hr))
        return hr;
    DWORD size = 0;
    hr = props->GetMediaType(nullptr, &size);
    if (FAILED(hr))
        return hr;
    std::vector<BYTE> buffer;
    try {
        // Room for a whole record even if the reported size is smaller, plus 8 bytes: moving the
        // start to an address aligned to 8 costs at most 7, so `size` bytes still fit behind it.
        buffer.assign(std::max<DWORD>(size, sizeof(WM_MEDIA_TYPE)) + 8, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The record needs the alignment of its pointers: place it at an aligned start inside the buffer.
    void* raw = buffer.data();
    size_t space = buffer.size();
    auto* type = static_cast<WM_MEDIA_TYPE*>(std::align(alignof(WM_MEDIA_TYPE), size, raw, space));
    if (!type)
        return E_OUTOFMEMORY;
    hr = props->GetMediaType(type, &size);
    if (FAILED(hr))
        return hr;
    // The record's format pointer may lead into `buffer`, so Set has to copy the bytes while the
    // buffer is still alive.
    hr = out->media.Set(type);
    if (FAILED(hr))
        return hr;

    ComPtr<IWMVideoMediaProps> video;
    // A refusal is no error: a stream other than video has no such properties, and quality and key
    // frame spacing then keep the values *out came with.
    if (SUCCEEDED(config->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&video)))) {
        hr = video->GetQuality(&out->quality);
        if (SUCCEEDED(hr))
            hr = video->GetMaxKeyFrameSpacing(&out->maxKeyFrameSpacing);
    }
    return hr;
}

// Appends to the lists of *out without clearing them, so the caller passes a fresh ProfileData. A
// failure midway returns at once and leaves what was read so far in it.
HRESULT ReadProfile(IWMProfile* profile, ProfileData* out) {
    DWORD count = 0;
    HRESULT hr = profile->GetStreamCount(&count);
    if (FAILED(hr))
        return hr;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IWMStreamConfig> config;
        hr = profile->GetStream(i, &config);
        if (FAILED(hr))
            return hr;
        StreamData data;
        hr = ReadStreamConfig(config.Get(), &data);
        if (FAILED(hr))
            return hr;
        try {
            out->streams.push_back(std::move(data));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    DWORD exclusions = 0;
    hr = profile->GetMutualExclusionCount(&exclusions);
    if (FAILED(hr))
        return hr;
    for (DWORD i = 0; i < exclusions; ++i) {
        ComPtr<IWMMutualExclusion> me;
        hr = profile->GetMutualExclusion(i, &me);
        if (FAILED(hr))
            return hr;
        std::pair<GUID, std::vector<WORD>> data;
        hr = ReadExclusion(me.Get(), &data);
        if (FAILED(hr))
            return hr;
        try {
            out->exclusions.push_back(std::move(data));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    ComPtr<IWMPacketSize> packet;
    // The packet size is optional, so neither a missing interface nor a failing getter spoils the
    // result; maxPacketSize then keeps its initial value.
    if (SUCCEEDED(profile->QueryInterface(IID_IWMPacketSize, reinterpret_cast<void**>(&packet))))
        packet->GetMaxPacketSize(&out->maxPacketSize);
    return S_OK;
}

} // namespace wmf

HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager) {
    if (!ppProfileManager)
        return E_POINTER;
    *ppProfileManager = new (std::nothrow) wmf::ProfileManager();
    return *ppProfileManager ? S_OK : E_OUTOFMEMORY;
}

#include "com/com.h"

namespace {
// A second way to the same class, by class id instead of through WMCreateProfileManager. The
// registration is a static object, so it is constructed without any call from this code.
com::ClassRegistration s_profileManagerClass(CLSID_VmWMProfileManager,
                                             &com::CreateInstance<wmf::ProfileManager>,
                                             "Windows Media profile manager");
} // namespace
