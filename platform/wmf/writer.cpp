// The writer: profile, inputs and their properties, output name, begin/end writing, samples.
#include "com/object.h"
#include "ffglue/ffglue.h"
#include "wmf/buffer.h"
#include "wmf/engine.h"

#include <algorithm>

#include <mutex>

namespace wmf {

namespace {

// Properties of one writer input, as GetInputProps hands them out (a copy).
class InputProps final
    : public com::Object<com::Implements<IWMInputMediaProps, IID_IWMInputMediaProps, IID_IWMMediaProps>> {
public:
    // Both arguments are copied into the object, so it stays usable after the writer's inputs are
    // replaced or the writer is gone.
    InputProps(GUID type, std::u16string connection) : m_type(type), m_connection(std::move(connection)) {}

    HRESULT GetType(GUID* p) override {
        if (!p)
            return E_POINTER;
        *p = m_type;
        return S_OK;
    }
    HRESULT GetMediaType(WM_MEDIA_TYPE* type, DWORD* size) override { return m_media.CopyOut(type, size); }
    HRESULT SetMediaType(WM_MEDIA_TYPE* type) override {
        if (!type)
            return E_POINTER;
        // The major type is fixed when the object is made. A caller may change the format within
        // it, but cannot turn an audio input into a video one here.
        if (type->majortype != m_type)
            return NS_E_INVALID_INPUT_FORMAT;
        return m_media.Set(type);
    }
    HRESULT GetConnectionName(WCHAR* name, WORD* count) override {
        return CopyName(m_connection, name, count);
    }
    HRESULT GetGroupName(WCHAR* name, WORD* count) override {
        // Inputs have no group, so the caller gets an empty name through the same copy rules as
        // the connection name.
        return CopyName(std::u16string(), name, count);
    }

    // Lets MakeProps fill in the format directly, without the major type check that SetMediaType
    // applies to callers.
    MediaType& Media() { return m_media; }

private:
    GUID m_type;
    std::u16string m_connection;
    MediaType m_media;
};

// Uncompressed picture formats an input takes, at the stream's size.
const GUID* const kPictureSubtypes[] = {&WMMEDIASUBTYPE_RGB24, &WMMEDIASUBTYPE_RGB32, &WMMEDIASUBTYPE_I420,
                                        &WMMEDIASUBTYPE_IYUV,  &WMMEDIASUBTYPE_YV12,  &WMMEDIASUBTYPE_YUY2};

// Builds an uncompressed format from the stream's picture size and frame time, or 320x240 at about
// 30 frames a second when the stream has no video header. Any subtype other than RGB24, RGB32 and
// YUY2 is sized as 12-bit planar, so a new entry in kPictureSubtypes may need its own branch here.
HRESULT PictureFormat(const StreamData& stream, const GUID& sub, MediaType* out) {
    const VIDEOINFOHEADER* sv = stream.media.Video();
    LONG w = sv ? sv->bmiHeader.biWidth : 320;
    // A negative height marks a top-down picture. The sign is dropped because the sizes below need
    // a positive row count, so the offered format has a positive height.
    LONG h = sv ? (sv->bmiHeader.biHeight < 0 ? -sv->bmiHeader.biHeight : sv->bmiHeader.biHeight) : 240;
    VIDEOINFOHEADER vih{};
    vih.rcSource = {0, 0, w, h};
    vih.rcTarget = vih.rcSource;
    vih.AvgTimePerFrame = sv ? sv->AvgTimePerFrame : 333333;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = w;
    vih.bmiHeader.biHeight = h;
    vih.bmiHeader.biPlanes = 1;
    WORD bits = 24;
    DWORD compression = BI_RGB;
    DWORD image = 0;
    if (sub == WMMEDIASUBTYPE_RGB24) {
        // RGB24 rows are padded to a multiple of four bytes. A width of 321 gives 963 bytes, which
        // becomes 964 per row.
        image = static_cast<DWORD>(((w * 3 + 3) & ~3) * h);
    } else if (sub == WMMEDIASUBTYPE_RGB32) {
        bits = 32;
        image = static_cast<DWORD>(w * 4 * h);
    } else if (sub == WMMEDIASUBTYPE_YUY2) {
        bits = 16;
        // For the YUV subtypes the first field of the GUID is the FOURCC, which is what
        // biCompression expects.
        compression = sub.Data1;
        image = static_cast<DWORD>(w * 2 * h);
    } else {
        bits = 12;
        compression = sub.Data1;
        // One full luma plane plus two chroma planes halved in both directions, with odd sizes
        // rounded up. 321x241 gives 77361 + 2 * 161 * 121 = 116323 bytes.
        image = static_cast<DWORD>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
    }
    vih.bmiHeader.biBitCount = bits;
    vih.bmiHeader.biCompression = compression;
    vih.bmiHeader.biSizeImage = image;
    // Frame time is in 100 ns units, hence the factor 10000000. 320x240 RGB24 is 230400 bytes,
    // which at 333333 units per frame gives 55296055 bits a second. The sum is done in 64 bits and
    // capped to fit the DWORD.
    vih.dwBitRate =
        static_cast<DWORD>(std::min<uint64_t>(0xFFFFFFFFu, static_cast<uint64_t>(image) * 8 * 10000000 /
                                                               static_cast<uint64_t>(vih.AvgTimePerFrame)));
    return out->Set(WMMEDIATYPE_Video, sub, TRUE, FALSE, image, WMFORMAT_VideoInfo, &vih, sizeof(vih));
}

// Keeps the stream's channel count and sample rate, so only the sample width differs between the
// PCM formats offered. Without a wave header it falls back to stereo at 44100 Hz.
HRESULT PcmFormat(const StreamData& stream, WORD bits, MediaType* out) {
    const WAVEFORMATEX* sw = stream.media.Wave();
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = sw ? sw->nChannels : 2;
    wfx.nSamplesPerSec = sw ? sw->nSamplesPerSec : 44100;
    wfx.wBitsPerSample = bits;
    // Bytes for one sample across the channels: stereo at 16 bits gives 2 * 16 / 8 = 4, and at
    // 44100 Hz the byte rate below becomes 176400.
    wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * bits / 8);
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * wfx.nSamplesPerSec;
    return out->Set(WMMEDIATYPE_Audio, WMMEDIASUBTYPE_PCM, TRUE, FALSE, wfx.nBlockAlign,
                    WMFORMAT_WaveFormatEx, &wfx, sizeof(wfx));
}

// Turns a failed allocation during the copy into an HRESULT, so that no exception leaves the COM
// methods that call this.
HRESULT CopyMedia(const MediaType& from, MediaType* to) {
    try {
        *to = from;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Tells whether a stream can be fed uncompressed input: video of any subtype, or audio whose wave
// header carries the WMAUDIO2 tag. For other streams an input offers and accepts just the stream's
// own type.
bool Encodes(const StreamData& stream) {
    if (stream.type == WMMEDIATYPE_Video)
        return true;
    const WAVEFORMATEX* w = stream.media.Wave();
    return stream.type == WMMEDIATYPE_Audio && w && w->wFormatTag == WAVE_FORMAT_WMAUDIO2;
}

// Whether an input can take samples in `media` for `stream`.
bool Accepts(const StreamData& stream, const MediaType& media) {
    // The stream's own format, byte for byte, is accepted for any kind of stream. The sizes are
    // compared before memcmp so that it never reads past the shorter block.
    bool same = media.Sub() == stream.media.Sub() && media.FormatType() == stream.media.FormatType() &&
                media.FormatSize() == stream.media.FormatSize() &&
                std::memcmp(media.Format(), stream.media.Format(), media.FormatSize()) == 0;
    if (same)
        return true;
    if (!Encodes(stream))
        return false;
    if (stream.type == WMMEDIATYPE_Video) {
        const VIDEOINFOHEADER* v = media.Video();
        // Height may be negative, for top-down pictures, down to -8192, while width must be
        // positive. The size is not compared with the stream's, so an input may differ from it.
        if (!v || v->bmiHeader.biWidth <= 0 || v->bmiHeader.biHeight == 0 || v->bmiHeader.biWidth > 8192 ||
            v->bmiHeader.biHeight > 8192 || v->bmiHeader.biHeight < -8192)
            return false;
        for (const GUID* sub : kPictureSubtypes) {
            if (media.Sub() == *sub)
                return true;
        }
        return false;
    }
    // Both the subtype and the format tag must say PCM. Channels and rate need only lie within
    // these ranges and may differ from the stream's.
    const WAVEFORMATEX* w = media.Wave();
    return media.Sub() == WMMEDIASUBTYPE_PCM && w && w->wFormatTag == WAVE_FORMAT_PCM && w->nChannels >= 1 &&
           w->nChannels <= 8 && w->nSamplesPerSec >= 1000 && w->nSamplesPerSec <= 192000 &&
           (w->wBitsPerSample == 8 || w->wBitsPerSample == 16);
}

// Holds the settings for a file and, while writing, the engine that produces it. The order is
// SetProfile, SetOutputFilename, optional SetInputProps, BeginWriting, samples, EndWriting. A
// non-null m_engine is the sole mark that writing is in progress, and calls that would change the
// profile, name, inputs or packet size are then refused. The settings outlive EndWriting, so
// BeginWriting can be called again.
class Writer final : public com::Object<com::Implements<IWMWriter, IID_IWMWriter>,
                                        com::Implements<IWMWriterAdvanced, IID_IWMWriterAdvanced>,
                                        com::Implements<IWMPacketSize, IID_IWMPacketSize>,
                                        com::Implements<IVmEncodeThread, IID_IVmEncodeThread>> {
public:
    Writer() { ffglue::QuietLog(); }
    // Finishes a writing that was begun but never ended. The result of Finish is dropped because a
    // destructor has nobody to report it to.
    ~Writer() override {
        std::shared_ptr<Engine> engine;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            engine = std::move(m_engine);
        }
        if (engine)
            engine->Finish();
    }

    // ---- IWMWriter ----

    HRESULT SetProfile(IWMProfile* profile) override {
        if (!profile)
            return E_POINTER;
        ProfileData data;
        // Everything is read and built in locals first. A failure at any point therefore leaves
        // the previous profile and inputs as they were.
        HRESULT hr = ReadProfile(profile, &data);
        if (FAILED(hr))
            return hr;
        std::vector<InputDef> inputs;
        try {
            for (const StreamData& s : data.streams) {
                // Streams of the same type that share a non-empty connection name are fed by one
                // input. Two video streams both connected to "V" give one input with two stream
                // numbers, while two with empty names give two inputs.
                auto same = std::find_if(inputs.begin(), inputs.end(), [&](const InputDef& in) {
                    return !s.connection.empty() && in.connection == s.connection && in.type == s.type;
                });
                if (same != inputs.end()) {
                    same->streams.push_back(s.number);
                    continue;
                }
                InputDef in;
                in.connection = s.connection;
                in.type = s.type;
                in.streams.push_back(s.number);
                // The first stream of an input sets its default format: RGB24 for video, 16-bit
                // PCM for encoded audio, otherwise the stream's own type. Streams merged later
                // only add their number.
                if (s.type == WMMEDIATYPE_Video)
                    hr = PictureFormat(s, WMMEDIASUBTYPE_RGB24, &in.props);
                else if (Encodes(s))
                    hr = PcmFormat(s, 16, &in.props);
                else
                    hr = CopyMedia(s.media, &in.props);
                if (FAILED(hr))
                    return hr;
                inputs.push_back(std::move(in));
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_engine)
            return NS_E_INVALID_REQUEST;
        // Profile and inputs are replaced together under the lock, because inputs refer to streams
        // by number and Stream() must find each of them. Formats set earlier through SetInputProps
        // are lost here.
        m_profile = std::move(data);
        m_inputs = std::move(inputs);
        m_hasProfile = true;
        return S_OK;
    }

    HRESULT SetOutputFilename(const WCHAR* name) override {
        if (!name)
            return E_POINTER;
        if (!name[0])
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_engine)
            return NS_E_INVALID_REQUEST;
        // The name is only stored at this point. It is turned into a host path when writing
        // begins, so a bad path shows up there.
        return CopyWide(name, &m_outputName);
    }

    HRESULT GetInputCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_hasProfile)
            return NS_E_NOT_CONFIGURED;
        *count = static_cast<DWORD>(m_inputs.size());
        return S_OK;
    }

    HRESULT GetInputProps(DWORD input, IWMInputMediaProps** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_hasProfile)
            return NS_E_NOT_CONFIGURED;
        if (input >= m_inputs.size())
            return E_INVALIDARG;
        // The caller receives a copy, so editing it has no effect until it is passed back to
        // SetInputProps.
        return MakeProps(m_inputs[input], m_inputs[input].props, out);
    }

    HRESULT SetInputProps(DWORD input, IWMInputMediaProps* props) override {
        MediaType media;
        if (props) {
            // The caller's object is read before the lock is taken, so its code does not run while
            // m_lock is held.
            HRESULT hr = ReadMediaType(props, &media);
            if (FAILED(hr))
                return hr;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_hasProfile)
            return NS_E_NOT_CONFIGURED;
        if (m_engine)
            return NS_E_INVALID_REQUEST;
        if (input >= m_inputs.size())
            return E_INVALIDARG;
        InputDef& in = m_inputs[input];
        // Null properties are a valid request: they mark the input as having no format, and a
        // later call with a real format clears the mark.
        if (!props) {
            in.none = true;
            return S_OK;
        }
        if (media.Major() != in.type)
            return NS_E_INVALID_INPUT_FORMAT;
        // One input may feed several streams, so each must accept the format. Nothing is stored
        // until all have agreed, and a refusal leaves the old format in place.
        for (WORD n : in.streams) {
            if (!Accepts(*Stream(n), media))
                return NS_E_INVALID_INPUT_FORMAT;
        }
        in.props = std::move(media);
        in.none = false;
        return S_OK;
    }

    HRESULT GetInputFormatCount(DWORD input, DWORD* count) override {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_hasProfile)
            return NS_E_NOT_CONFIGURED;
        if (input >= m_inputs.size())
            return E_INVALIDARG;
        // The first stream speaks for the whole input. It exists because SetProfile never creates
        // an input without a stream.
        const StreamData& s = *Stream(m_inputs[input].streams.front());
        if (s.type == WMMEDIATYPE_Video)
            *count = static_cast<DWORD>(sizeof(kPictureSubtypes) / sizeof(kPictureSubtypes[0]));
        else if (Encodes(s))
            *count = 2;
        else
            *count = 1;
        return S_OK;
    }

    // The index means the same as in GetInputFormatCount: for video it picks an entry of
    // kPictureSubtypes, so 0 is RGB24 and 5 is YUY2; for encoded audio 0 is 16-bit and 1 is 8-bit
    // PCM. The input's current format is not changed.
    HRESULT GetInputFormat(DWORD input, DWORD format, IWMInputMediaProps** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        DWORD count = 0;
        HRESULT hr = GetInputFormatCount(input, &count);
        if (FAILED(hr))
            return hr;
        if (format >= count)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_lock);
        const InputDef& in = m_inputs[input];
        const StreamData& s = *Stream(in.streams.front());
        MediaType media;
        if (s.type == WMMEDIATYPE_Video)
            hr = PictureFormat(s, *kPictureSubtypes[format], &media);
        else if (Encodes(s))
            hr = PcmFormat(s, format == 0 ? 16 : 8, &media);
        else
            hr = CopyMedia(s.media, &media);
        if (FAILED(hr))
            return hr;
        return MakeProps(in, media, out);
    }

    HRESULT BeginWriting() override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_engine)
            return NS_E_INVALID_REQUEST;
        if (!m_hasProfile || m_outputName.empty())
            return NS_E_NOT_CONFIGURED;
        EngineConfig config;
        try {
            // The engine gets copies, so the writer keeps its own profile and inputs for a later
            // writing.
            config.profile = m_profile;
            config.inputs = m_inputs;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        config.path = OutputPathToPosix(m_outputName.c_str());
        if (config.path.empty())
            return NS_E_FILE_OPEN_FAILED;
        // A packet size set by the caller wins only if PacketSizeApplies takes it; otherwise the
        // profile's own value is used.
        config.packetSize = PacketSizeApplies(m_maxPacketSize) ? m_maxPacketSize : m_profile.maxPacketSize;
        config.queueDepth = m_queueDepth ? m_queueDepth : DefaultQueueDepth();
        // Open fills m_engine, which puts the writer in its writing state. The lock is held
        // throughout, so a concurrent call that needs it waits until opening has succeeded or
        // failed.
        return Engine::Open(std::move(config), &m_engine);
    }

    HRESULT EndWriting() override {
        std::shared_ptr<Engine> engine;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Moving the pointer out under the lock ends the writing state at once: a second
            // EndWriting finds null and is refused. Finish then runs without the lock, so other
            // calls are not held up by it.
            engine = std::move(m_engine);
        }
        if (!engine)
            return NS_E_INVALID_REQUEST;
        return engine->Finish();
    }

    HRESULT AllocateSample(DWORD size, INSSBuffer** out) override {
        if (!out)
            return E_POINTER;
        *out = SampleBuffer::Create(size);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT WriteSample(DWORD input, QWORD time, DWORD flags, INSSBuffer* sample) override {
        // The local reference keeps the engine alive for the whole call, even if EndWriting on
        // another thread clears m_engine meanwhile.
        std::shared_ptr<Engine> engine = CurrentEngine();
        if (!engine)
            return NS_E_INVALID_REQUEST;
        HRESULT hr;
        // TakeSample must set hr whenever it returns null, since hr has no initial value and is
        // returned in that case.
        SampleBuffer* own = TakeSample(sample, &hr);
        if (!own)
            return hr;
        return engine->WriteInput(input, time, flags, own);
    }

    HRESULT Flush() override { return CurrentEngine() ? S_OK : NS_E_INVALID_REQUEST; }

    // ---- IWMWriterAdvanced ----

    HRESULT SetLiveSource(BOOL live) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_live = live != FALSE;
        return S_OK;
    }
    HRESULT IsRealTime(BOOL* p) override {
        if (!p)
            return E_POINTER;
        *p = FALSE; // file output runs as fast as it is fed
        return S_OK;
    }
    HRESULT GetWriterTime(QWORD* p) override {
        if (!p)
            return E_POINTER;
        // Without a writing in progress the time is 0 and the call still succeeds.
        std::shared_ptr<Engine> engine = CurrentEngine();
        *p = engine ? engine->LatestTime() : 0;
        return S_OK;
    }
    // Addresses a stream by its number instead of an input, and hands on a duration that
    // WriteSample has no argument for. The unnamed argument is ignored.
    HRESULT WriteStreamSample(WORD stream, QWORD time, DWORD, QWORD duration, DWORD flags,
                              INSSBuffer* sample) override {
        std::shared_ptr<Engine> engine = CurrentEngine();
        if (!engine)
            return NS_E_INVALID_REQUEST;
        HRESULT hr;
        SampleBuffer* own = TakeSample(sample, &hr);
        if (!own)
            return hr;
        return engine->WriteStream(stream, time, duration, flags, own);
    }
    HRESULT SetSyncTolerance(DWORD ms) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_syncTolerance = ms;
        return S_OK;
    }
    HRESULT GetSyncTolerance(DWORD* p) override {
        if (!p)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_lock);
        *p = m_syncTolerance;
        return S_OK;
    }

    // ---- IVmEncodeThread ----

    HRESULT EncodeOnOwnThread(DWORD queueDepth) override {
        if (queueDepth == 0 || queueDepth > 256)
            return E_INVALIDARG;
        std::shared_ptr<Engine> engine;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Stored even when nothing is being written, so the next BeginWriting picks it up. A
            // running engine is told as well, after the lock is released.
            m_queueDepth = queueDepth; // for this writing and the next ones
            if (!m_engine)
                return S_OK;
            engine = m_engine;
        }
        return engine->EncodeOnOwnThread(queueDepth);
    }

    // ---- IWMPacketSize ----

    HRESULT GetMaxPacketSize(DWORD* p) override {
        if (!p)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_lock);
        *p = m_maxPacketSize ? m_maxPacketSize : m_profile.maxPacketSize;
        return S_OK;
    }
    HRESULT SetMaxPacketSize(DWORD size) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_engine)
            return NS_E_INVALID_REQUEST;
        // Stored without a range check, since BeginWriting decides whether the size can be used.
        // Zero means no size was set, and GetMaxPacketSize then reports the profile's.
        m_maxPacketSize = size;
        return S_OK;
    }

private:
    std::shared_ptr<Engine> CurrentEngine() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_engine;
    }
    // Reads m_profile, so the caller must hold m_lock and must not keep the pointer after
    // releasing it, as SetProfile replaces the streams.
    const StreamData* Stream(WORD number) const {
        for (const StreamData& s : m_profile.streams) {
            if (s.number == number)
                return &s;
        }
        return nullptr;
    }
    static HRESULT MakeProps(const InputDef& in, const MediaType& media, IWMInputMediaProps** out) {
        InputProps* props = nullptr;
        try {
            props = new (std::nothrow) InputProps(in.type, in.connection);
            if (props)
                props->Media() = media;
        } catch (const std::bad_alloc&) {
            // Copying the format can throw after the object exists, and Release then frees it. If
            // the constructor throws instead, props is still null and there is nothing to free.
            if (props)
                props->Release();
            props = nullptr;
        }
        if (!props)
            return E_OUTOFMEMORY;
        *out = props;
        return S_OK;
    }
    std::mutex m_lock;
    bool m_hasProfile = false;
    ProfileData m_profile;
    std::vector<InputDef> m_inputs;
    std::u16string m_outputName;
    DWORD m_maxPacketSize = 0;
    unsigned m_queueDepth = 0; // 0: DefaultQueueDepth()
    DWORD m_syncTolerance = 3000;
    bool m_live = false;
    std::shared_ptr<Engine> m_engine;
};

} // namespace

} // namespace wmf

HRESULT WMCreateWriter(IUnknown*, IWMWriter** ppWriter) {
    if (!ppWriter)
        return E_POINTER;
    *ppWriter = new (std::nothrow) wmf::Writer();
    return *ppWriter ? S_OK : E_OUTOFMEMORY;
}

#include "com/com.h"

namespace {
// Makes the same class available by its class ID, as a second way to obtain a writer besides
// WMCreateWriter.
com::ClassRegistration s_writerClass(CLSID_VmWMWriter, &com::CreateInstance<wmf::Writer>,
                                     "Windows Media writer");
} // namespace
