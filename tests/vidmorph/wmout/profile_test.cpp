// The profile builder, its stream operations and the writer-input configuration.
#include "platform/wmf/wmf_test_util.h"
#include "wmout/ProfileBuilder.h"

#include <functional>

using namespace wmftest;

namespace {

constexpr DWORD kWmv2 = MAKEFOURCC('W', 'M', 'V', '2');

AudioDescriptor Wma(DWORD bitrate = 64000, DWORD rate = 44100, DWORD channels = 2) {
    return {bitrate, CNV_AUDIO_WMA, rate, channels};
}
// The height comes before the width in this record, so 240, 320 means a picture 320 wide and 240
// high. The last two values are the quality and the seconds between key frames.
VideoDescriptor Video(DWORD fourcc = kWmv2, DWORD fps = 15) {
    return {fourcc, 300000, 240, 320, fps, 80, 5};
}

// Asks twice, as the interface expects: the first call with a null buffer yields the length, the
// second fills a buffer of that length. The flag picks the connection name or the stream name
// through a member pointer, so both share the same steps.
std::u16string StreamName(IWMStreamConfig* config, bool connection) {
    WORD count = 0;
    auto get = connection ? &IWMStreamConfig::GetConnectionName : &IWMStreamConfig::GetStreamName;
    EXPECT_EQ(S_OK, (config->*get)(nullptr, &count));
    std::u16string name(count, 0);
    EXPECT_EQ(S_OK, (config->*get)(name.data(), &count));
    // The reported length includes the terminating null, which would make the comparison with a
    // literal fail if it stayed in the string.
    name.resize(count - 1);
    return name;
}

ComPtr<IWMStreamConfig> StreamByNumber(IWMProfile* profile, WORD number) {
    ComPtr<IWMStreamConfig> config;
    EXPECT_EQ(S_OK, profile->GetStreamByNumber(number, &config));
    return config;
}

// The format block belongs to the buffer that holds the media type, so the returned pointer must
// not be used after the vector is gone.
const WAVEFORMATEX* Wave(const std::vector<BYTE>& type) {
    return reinterpret_cast<const WAVEFORMATEX*>(
        reinterpret_cast<const WM_MEDIA_TYPE*>(type.data())->pbFormat);
}
const VIDEOINFOHEADER* Vih(const std::vector<BYTE>& type) {
    return reinterpret_cast<const VIDEOINFOHEADER*>(
        reinterpret_cast<const WM_MEDIA_TYPE*>(type.data())->pbFormat);
}
const WM_MEDIA_TYPE* Mt(const std::vector<BYTE>& type) {
    return reinterpret_cast<const WM_MEDIA_TYPE*>(type.data());
}

// Sound is stream 1 and the picture stream 2. With a single picture stream there is nothing to
// choose between, so no mutual exclusion is expected.
TEST(BuildProfileTest, WmvWithWmaHasTheFixedLayout) {
    AudioDescriptor audio = Wma();
    VideoDescriptor video = Video();
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, BuildProfile(&audio, nullptr, 1, &video, &profile));

    WMT_VERSION version;
    ASSERT_EQ(S_OK, profile->GetVersion(&version));
    EXPECT_EQ(WMT_VER_7_0, version);
    // On input this is the capacity of the name buffer in characters, so it must match the array
    // below.
    DWORD length = 64;
    WCHAR name[64];
    ASSERT_EQ(S_OK, profile->GetName(name, &length));
    EXPECT_EQ(std::u16string(u"Orvane Lumacore"), std::u16string(name));
    DWORD count = 0;
    ASSERT_EQ(S_OK, profile->GetStreamCount(&count));
    EXPECT_EQ(2u, count);
    DWORD exclusions = 0;
    ASSERT_EQ(S_OK, profile->GetMutualExclusionCount(&exclusions));
    EXPECT_EQ(0u, exclusions);

    ComPtr<IWMStreamConfig> sound = StreamByNumber(profile.Get(), 1);
    EXPECT_EQ(u"Audio Stream", StreamName(sound.Get(), false));
    EXPECT_EQ(u"Audio", StreamName(sound.Get(), true));
    std::vector<BYTE> st = GetType(sound.Get());
    EXPECT_EQ(WMMEDIATYPE_Audio, Mt(st)->majortype);
    EXPECT_EQ(WaveFormatSubtype(0x0161), Mt(st)->subtype);
    EXPECT_EQ(TRUE, Mt(st)->bFixedSizeSamples);
    EXPECT_EQ(FALSE, Mt(st)->bTemporalCompression);
    EXPECT_EQ(Wave(st)->nBlockAlign, Mt(st)->lSampleSize);
    // The format block is a WAVEFORMATEX of 18 bytes followed by cbSize extra bytes of codec data.
    EXPECT_EQ(18u + Wave(st)->cbSize, Mt(st)->cbFormat);
    EXPECT_EQ(0x0161, Wave(st)->wFormatTag);
    EXPECT_EQ(44100u, Wave(st)->nSamplesPerSec);
    EXPECT_EQ(2, Wave(st)->nChannels);
    DWORD bitrate = 0;
    ASSERT_EQ(S_OK, sound->GetBitrate(&bitrate));
    // The stream's bit rate must agree with the chosen format's own byte rate, not merely with the
    // request. At 8000 bytes per second both are 64000.
    EXPECT_EQ(Wave(st)->nAvgBytesPerSec * 8, bitrate);

    ComPtr<IWMStreamConfig> picture = StreamByNumber(profile.Get(), 2);
    EXPECT_EQ(u"Video Stream", StreamName(picture.Get(), false));
    EXPECT_EQ(u"Video", StreamName(picture.Get(), true));
    ASSERT_EQ(S_OK, picture->GetBitrate(&bitrate));
    EXPECT_EQ(300000u, bitrate);
    std::vector<BYTE> vt = GetType(picture.Get());
    const VIDEOINFOHEADER* vih = Vih(vt);
    EXPECT_EQ(WMFORMAT_VideoInfo, Mt(vt)->formattype);
    EXPECT_EQ(kWmv2, vih->bmiHeader.biCompression);
    EXPECT_EQ(320, vih->rcSource.right);
    EXPECT_EQ(240, vih->rcSource.bottom);
    EXPECT_EQ(320, vih->rcTarget.right);
    EXPECT_EQ(240, vih->rcTarget.bottom);
    EXPECT_EQ(320, vih->bmiHeader.biWidth);
    EXPECT_EQ(240, vih->bmiHeader.biHeight);
    EXPECT_EQ(300000u, vih->dwBitRate);
    // The image size is that of an uncompressed 24-bit picture, 320 * 240 * 3 = 230400 bytes,
    // although the stream itself is compressed.
    EXPECT_EQ(320u * 240 * 3, vih->bmiHeader.biSizeImage);
    // Frame durations count units of 100 ns: 10000000 / 15 = 666666.67, cut to 666666.
    EXPECT_EQ(666666, vih->AvgTimePerFrame);
    ComPtr<IWMVideoMediaProps> vprops;
    // Quality and key frame spacing are not part of the media type, so they are read through this
    // separate interface of the stream.
    ASSERT_EQ(S_OK, picture->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&vprops)));
    DWORD quality = 0;
    LONGLONG spacing = 0;
    ASSERT_EQ(S_OK, vprops->GetQuality(&quality));
    ASSERT_EQ(S_OK, vprops->GetMaxKeyFrameSpacing(&spacing));
    EXPECT_EQ(80u, quality);
    // Five seconds between key frames, in units of 100 ns: 5 * 10000000.
    EXPECT_EQ(50000000, spacing);
}

// The format follows from the bit rate: 24000 bit/s at 8000 samples per second gives 3 bits per
// sample, and 24000 / 8 gives 3000 bytes per second. The format has no extra bytes, so the block
// is exactly 18 bytes long.
TEST(BuildProfileTest, G726At24000) {
    AudioDescriptor audio{24000, CNV_AUDIO_G726, 8000, 1};
    VideoDescriptor video = Video(MAKEFOURCC('M', 'P', '4', 'S'));
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, BuildProfile(&audio, nullptr, 1, &video, &profile));
    ComPtr<IWMStreamConfig> sound = StreamByNumber(profile.Get(), 1);
    std::vector<BYTE> st = GetType(sound.Get());
    EXPECT_EQ(WaveFormatSubtype(69), Mt(st)->subtype);
    // The same subtype written out in full: the format tag 69 is 0x45 and fills the first field,
    // while the other fields are the fixed base shared by wave format subtypes.
    EXPECT_EQ(GUID({0x00000045, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}),
              Mt(st)->subtype);
    EXPECT_EQ(TRUE, Mt(st)->bFixedSizeSamples);
    EXPECT_EQ(TRUE, Mt(st)->bTemporalCompression);
    EXPECT_EQ(1u, Mt(st)->lSampleSize);
    EXPECT_EQ(18u, Mt(st)->cbFormat);
    const WAVEFORMATEX* w = Wave(st);
    EXPECT_EQ(69, w->wFormatTag);
    EXPECT_EQ(1, w->nChannels);
    EXPECT_EQ(8000u, w->nSamplesPerSec);
    EXPECT_EQ(3, w->wBitsPerSample);
    EXPECT_EQ(3000u, w->nAvgBytesPerSec);
    EXPECT_EQ(1, w->nBlockAlign);
    EXPECT_EQ(0, w->cbSize);
    DWORD bitrate = 0;
    ASSERT_EQ(S_OK, sound->GetBitrate(&bitrate));
    EXPECT_EQ(24000u, bitrate);
}

// The WMA search accepts a format whose bit rate is within 249 bit/s of the request (the table's
// 44.1 kHz stereo format runs at 64000 bit/s).
TEST(BuildProfileTest, WmaBitRateTolerance) {
    // The pairs sit on both sides of the limit: 64000 - 63751 = 249 is accepted and 64000 - 63750
    // = 250 is refused, and likewise above 64000.
    struct {
        DWORD requested;
        HRESULT expected;
    } cases[] = {{64000, S_OK},
                 {63751, S_OK},
                 {64249, S_OK},
                 {63750, NS_E_AUDIO_CODEC_NOT_INSTALLED},
                 {64250, NS_E_AUDIO_CODEC_NOT_INSTALLED}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.requested);
        AudioDescriptor audio = Wma(c.requested);
        VideoDescriptor video = Video();
        ComPtr<IWMProfile> profile;
        EXPECT_EQ(c.expected, BuildProfile(&audio, nullptr, 1, &video, &profile));
        // A failed build must leave the output pointer null, so a profile exists exactly when the
        // call succeeded.
        EXPECT_EQ(c.expected == S_OK, static_cast<bool>(profile));
    }
    // A rate or channel count without a format fails the same way.
    AudioDescriptor odd = Wma(64000, 44100, 6);
    ComPtr<IWMProfile> profile;
    // A count of zero with a null picture array passes the argument checks, so the error comes
    // from the search for a sound format.
    EXPECT_EQ(NS_E_AUDIO_CODEC_NOT_INSTALLED, BuildProfile(&odd, nullptr, 0, nullptr, &profile));
}

// A profile manager whose one audio codec lists the given formats (for the choice between formats).
class FakeManager : public IWMProfileManager, public IWMCodecInfo {
public:
    // Makes a real stream configuration by way of a scratch profile and gives it a handmade
    // format. Block alignment and byte rate are what the tests vary. The marker travels in the
    // first extra byte, so a test can tell which format was picked even when all other values are
    // equal.
    void AddFormat(const GUID& formatType, WORD blockAlign, DWORD avgBytes, BYTE marker) {
        ComPtr<IWMProfileManager> real;
        ASSERT_EQ(S_OK, WMCreateProfileManager(&real));
        ComPtr<IWMProfile> scratch;
        ASSERT_EQ(S_OK, real->CreateEmptyProfile(WMT_VER_7_0, &scratch));
        ComPtr<IWMStreamConfig> config;
        ASSERT_EQ(S_OK, scratch->CreateNewStream(WMMEDIATYPE_Audio, &config));
        struct {
            WAVEFORMATEX wfx;
            BYTE extra[2];
        } format{};
        // Tag, channels, sample rate, byte rate, block alignment, bits per sample, and 2 extra
        // bytes. With the 18 bytes of the WAVEFORMATEX the whole block is 20 bytes.
        format.wfx = {0x0161, 2, 44100, avgBytes, blockAlign, 16, 2};
        format.extra[0] = marker;
        WM_MEDIA_TYPE mt{};
        mt.majortype = WMMEDIATYPE_Audio;
        mt.subtype = WaveFormatSubtype(0x0161);
        // The caller sets the format type, which lets a test offer a block that is not declared as
        // a WAVEFORMATEX.
        mt.formattype = formatType;
        mt.cbFormat = sizeof(format);
        mt.pbFormat = reinterpret_cast<BYTE*>(&format);
        SetType(config.Get(), &mt);
        m_formats.push_back(config);
    }

    // Both bases derive from IUnknown, so each answer needs an explicit cast to select the right
    // base pointer. A request for IUnknown is answered through the profile manager side.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IWMCodecInfo) {
            *ppv = static_cast<IWMCodecInfo*>(this);
            return S_OK;
        }
        if (riid == IID_IUnknown || riid == IID_IWMProfileManager) {
            *ppv = static_cast<IWMProfileManager*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the fake lives on a test's stack: no Release may delete it,
    // and references to it need no balancing.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Profiles in these tests come from the real manager, so the fake supplies nothing but codec
    // formats.
    HRESULT CreateEmptyProfile(WMT_VERSION, IWMProfile**) override { return E_NOTIMPL; }
    // One codec for sound and none for any other type. The number of formats below is therefore
    // the whole list to be searched.
    HRESULT GetCodecInfoCount(REFGUID type, DWORD* count) override {
        *count = type == WMMEDIATYPE_Audio ? 1 : 0;
        return S_OK;
    }
    HRESULT GetCodecFormatCount(REFGUID, DWORD, DWORD* count) override {
        *count = static_cast<DWORD>(m_formats.size());
        return S_OK;
    }
    // The index must be below the format count, as it is not checked here. The reference added
    // belongs to the caller, while the vector keeps its own for later searches.
    HRESULT GetCodecFormat(REFGUID, DWORD, DWORD format, IWMStreamConfig** config) override {
        *config = m_formats[format].Get();
        (*config)->AddRef();
        return S_OK;
    }

private:
    std::vector<ComPtr<IWMStreamConfig>> m_formats;
};

// Adds a WMA stream chosen from the fake's formats; returns the chosen format's marker byte.
int ChosenMarker(FakeManager& manager, BOOL hasVideo, HRESULT* hr) {
    // The real manager creates the profile that receives the stream, and the fake one supplies the
    // formats to choose from.
    ComPtr<IWMProfileManager> real;
    EXPECT_EQ(S_OK, WMCreateProfileManager(&real));
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(S_OK, real->CreateEmptyProfile(WMT_VER_7_0, &profile));
    *hr = AddAudioStream(CNV_AUDIO_WMA, 64000, 44100, 2, hasVideo, profile.Get(), &manager);
    // -1 cannot be mistaken for a marker, because a marker is a byte from 0 to 255.
    if (FAILED(*hr))
        return -1;
    std::vector<BYTE> st = GetType(StreamByNumber(profile.Get(), 1).Get());
    // 18 bytes of WAVEFORMATEX plus the 2 extra bytes, which shows that the codec data came along
    // with the format.
    EXPECT_EQ(20u, Mt(st)->cbFormat);
    // Offset 18 is the first byte after the WAVEFORMATEX, where AddFormat stored the marker.
    return Mt(st)->pbFormat[18];
}

TEST(AddAudioStreamTest, BlockAlignChoiceFollowsPictureStream) {
    // Both list orders are tried, so a choice that merely took the first or the last candidate
    // would fail in one of them.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        FakeManager manager;
        // The marker stays tied to the alignment in either order: 2 stands for 2048 and 4 for
        // 4096.
        manager.AddFormat(WMFORMAT_WaveFormatEx, reversed ? 4096 : 2048, 8000, reversed ? 4 : 2);
        manager.AddFormat(WMFORMAT_WaveFormatEx, reversed ? 2048 : 4096, 8000, reversed ? 2 : 4);
        manager.AddFormat(WMFORMAT_WaveFormatEx, 1024, 9000, 9); // 72000 bit/s: no candidate
        HRESULT hr;
        // With a picture stream the smallest block alignment wins, without one the largest. Both
        // calls search the same list, so only the flag makes the difference.
        EXPECT_EQ(2, ChosenMarker(manager, TRUE, &hr));
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(4, ChosenMarker(manager, FALSE, &hr));
        EXPECT_EQ(S_OK, hr);
    }
}

TEST(AddAudioStreamTest, EqualBlockAlignTakesTheLaterFormat) {
    FakeManager manager;
    // Both formats fit equally well and differ only in their marker. The later one must win in
    // both directions, so a tie replaces the earlier choice whether small or large blocks are
    // preferred.
    manager.AddFormat(WMFORMAT_WaveFormatEx, 2048, 8000, 1);
    manager.AddFormat(WMFORMAT_WaveFormatEx, 2048, 8000, 2);
    HRESULT hr;
    EXPECT_EQ(2, ChosenMarker(manager, TRUE, &hr));
    EXPECT_EQ(2, ChosenMarker(manager, FALSE, &hr));
}

TEST(AddAudioStreamTest, FormatWithoutWaveFormatExStopsTheSearch) {
    FakeManager manager;
    // The second format would fit, but the first has another format type. That ends the search
    // with an error instead of being passed over.
    manager.AddFormat(WMFORMAT_VideoInfo, 2048, 8000, 1);
    manager.AddFormat(WMFORMAT_WaveFormatEx, 2048, 8000, 2);
    HRESULT hr;
    // Only the status matters here: on failure the marker is just -1.
    ChosenMarker(manager, TRUE, &hr);
    EXPECT_EQ(E_FAIL, hr);
}

TEST(BuildProfileTest, ArgumentChecks) {
    AudioDescriptor audio = Wma();
    // Thirteen entries are one more than the accepted maximum, and the array really holds them
    // all, so the refusal below is about the count alone.
    std::vector<VideoDescriptor> videos(13, Video());
    ComPtr<IWMProfile> profile;
    // In turn: no sound description, no place for the result, no pictures despite a count of 1,
    // and too many pictures.
    EXPECT_EQ(E_INVALIDARG, BuildProfile(nullptr, nullptr, 1, videos.data(), &profile));
    EXPECT_EQ(E_INVALIDARG, BuildProfile(&audio, nullptr, 1, videos.data(), nullptr));
    EXPECT_EQ(E_INVALIDARG, BuildProfile(&audio, nullptr, 1, nullptr, &profile));
    EXPECT_EQ(E_INVALIDARG, BuildProfile(&audio, nullptr, 13, videos.data(), &profile));
    EXPECT_FALSE(profile);

    // Twelve are accepted and grouped under one bit-rate exclusion of streams 2..13.
    ASSERT_EQ(S_OK, BuildProfile(&audio, nullptr, 12, videos.data(), &profile));
    DWORD count = 0;
    ASSERT_EQ(S_OK, profile->GetStreamCount(&count));
    EXPECT_EQ(13u, count);
    // The count variable is used again, now for exclusions: all the picture streams share a single
    // one.
    ASSERT_EQ(S_OK, profile->GetMutualExclusionCount(&count));
    ASSERT_EQ(1u, count);
    ComPtr<IWMMutualExclusion> exclusion;
    ASSERT_EQ(S_OK, profile->GetMutualExclusion(0, &exclusion));
    GUID type;
    ASSERT_EQ(S_OK, exclusion->GetType(&type));
    EXPECT_EQ(CLSID_WMMUTEX_Bitrate, type);
    WORD numbers[16];
    // On input the capacity of the array, on output the number of streams written to it.
    WORD n = 16;
    ASSERT_EQ(S_OK, exclusion->GetStreams(numbers, &n));
    ASSERT_EQ(12, n);
    // Stream 1 is the sound, so the picture at index i has stream number i + 2: index 0 is stream
    // 2 and index 11 is stream 13.
    for (WORD i = 0; i < n; ++i)
        EXPECT_EQ(i + 2, numbers[i]);
}

TEST(BuildProfileTest, UnknownFourCCFailsBeforeAnyWriter) {
    AudioDescriptor audio = Wma();
    VideoDescriptor video = Video(MAKEFOURCC('X', 'V', 'I', 'D'));
    // A plain pointer that starts as null shows that the failed call hands out no profile.
    IWMProfile* profile = nullptr;
    EXPECT_EQ(static_cast<HRESULT>(0xC00D0BC4), BuildProfile(&audio, nullptr, 1, &video, &profile));
    EXPECT_EQ(nullptr, profile);
}

TEST(BuildProfileTest, FrameDurationFromFps) {
    // Each duration is 10000000 / fps with the fraction cut off; for 7 frames per second,
    // 1428571.43 becomes 1428571.
    for (auto [fps, duration] : {std::pair<DWORD, LONGLONG>{30, 333333}, {15, 666666}, {7, 1428571}}) {
        // Codec 1 adds no sound stream. The picture still gets number 2, as the lookup below
        // relies on, so stream numbers do not close up when the sound is left out.
        AudioDescriptor audio{0, 1, 0, 0};
        VideoDescriptor video = Video(kWmv2, fps);
        ComPtr<IWMProfile> profile;
        ASSERT_EQ(S_OK, BuildProfile(&audio, nullptr, 1, &video, &profile));
        // The temporary type buffer lives until the end of the full expression, so the header
        // pointer is still valid when the duration is read.
        EXPECT_EQ(duration, Vih(GetType(StreamByNumber(profile.Get(), 2).Get()))->AvgTimePerFrame);
    }
    // No frame duration exists for 0 frames per second.
    AudioDescriptor audio = Wma();
    VideoDescriptor video = Video(kWmv2, 0);
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(E_INVALIDARG, BuildProfile(&audio, nullptr, 1, &video, &profile));
}

TEST(BuildProfileTest, ScriptStreamFollowsThePictures) {
    AudioDescriptor audio = Wma();
    VideoDescriptor videos[2] = {Video(), Video(MAKEFOURCC('W', 'M', 'V', '1'))};
    DWORD script = 8000;
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, BuildProfile(&audio, &script, 2, videos, &profile));
    // Sound is stream 1 and the two pictures are 2 and 3, which makes the script stream number 4.
    ComPtr<IWMStreamConfig> config = StreamByNumber(profile.Get(), 4);
    EXPECT_EQ(u"Script Stream", StreamName(config.Get(), false));
    EXPECT_EQ(u"Script", StreamName(config.Get(), true));
    DWORD bitrate = 0;
    ASSERT_EQ(S_OK, config->GetBitrate(&bitrate));
    EXPECT_EQ(8000u, bitrate);
    std::vector<BYTE> t = GetType(config.Get());
    EXPECT_EQ(WMMEDIATYPE_Script, Mt(t)->majortype);
    EXPECT_EQ(GUID_NULL, Mt(t)->subtype);
    EXPECT_EQ(WMFORMAT_Script, Mt(t)->formattype);
    // A script format consists of a single GUID, hence 16 bytes.
    ASSERT_EQ(16u, Mt(t)->cbFormat);
    EXPECT_EQ(WMSCRIPTTYPE_TwoStrings, reinterpret_cast<const WMSCRIPTFORMAT*>(Mt(t)->pbFormat)->scriptType);
}

// ---- writer inputs ----

struct JobRecords {
    _VIDMORPH_AUDIO_PARAMS audio{};
    _VIDMORPH_VIDEO_PARAMS video{};
    BITMAPINFOHEADER header{};
};

// Only G.726 gets its own values, 32000 bit/s at 8000 Hz in mono. Any other codec, including 1 for
// no sound stream, gets the 44.1 kHz stereo values. The 16 bits per sample describe the PCM input
// and not the compressed stream.
JobRecords Records(DWORD audioCodec) {
    JobRecords r;
    r.audio.bitrate = audioCodec == CNV_AUDIO_G726 ? 32000 : 64000;
    r.audio.codec = audioCodec;
    r.audio.sampleRate = audioCodec == CNV_AUDIO_G726 ? 8000 : 44100;
    r.audio.channels = audioCodec == CNV_AUDIO_G726 ? 1 : 2;
    r.audio.bitsPerSample = 16;
    r.video = {kWmv2, 300000, 240, 320, 15, 80, 5, 0, 0, 0};
    r.header.biSize = 40;
    r.header.biWidth = 320;
    r.header.biHeight = 240;
    r.header.biPlanes = 1;
    // An uncompressed 24-bit picture; the positive height means that its rows run from bottom to
    // top.
    r.header.biBitCount = 24;
    return r;
}

// Builds the profile from the same records that later configure the inputs, so the two cannot
// disagree. The profile has to be set before the inputs are queried, because the writer derives
// its inputs from the profile's streams.
ComPtr<IWMWriter> WriterFor(const JobRecords& r) {
    AudioDescriptor audio{r.audio.bitrate, r.audio.codec, r.audio.sampleRate, r.audio.channels};
    VideoDescriptor video{r.video.codec, r.video.bitrate, r.video.height,   r.video.width,
                          r.video.fps,   r.video.quality, r.video.secPerKey};
    ComPtr<IWMProfile> profile;
    EXPECT_EQ(S_OK, BuildProfile(&audio, nullptr, 1, &video, &profile));
    ComPtr<IWMWriter> writer;
    EXPECT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    EXPECT_EQ(S_OK, writer->SetProfile(profile.Get()));
    return writer;
}

std::vector<BYTE> InputType(IWMWriter* writer, DWORD input) {
    ComPtr<IWMInputMediaProps> props;
    EXPECT_EQ(S_OK, writer->GetInputProps(input, &props));
    return GetType(props.Get());
}

TEST(ConfigureWriterInputsTest, WmaGetsPcmAndPicturesGetRgb24) {
    JobRecords r = Records(CNV_AUDIO_WMA);
    ComPtr<IWMWriter> writer = WriterFor(r);
    // 99 is no input number of this writer, so both values must have been written by the call.
    DWORD videoInput = 99, audioInput = 99;
    ASSERT_EQ(S_OK,
              ConfigureWriterInputs(writer.Get(), &r.audio, &r.video, &r.header, &videoInput, &audioInput));
    // Inputs are counted from 0 and streams from 1: stream 1 is fed by input 0, and stream 2 by
    // input 1.
    EXPECT_EQ(0u, audioInput);
    EXPECT_EQ(1u, videoInput);

    std::vector<BYTE> a = InputType(writer.Get(), audioInput);
    EXPECT_EQ(WMMEDIASUBTYPE_PCM, Mt(a)->subtype);
    EXPECT_EQ(TRUE, Mt(a)->bFixedSizeSamples);
    EXPECT_EQ(FALSE, Mt(a)->bTemporalCompression);
    // The integer quotient of the bit rate and the sample rate, which is 1 for these values.
    EXPECT_EQ(64000u / 44100, Mt(a)->lSampleSize);
    EXPECT_EQ(18u, Mt(a)->cbFormat);
    const WAVEFORMATEX* w = Wave(a);
    EXPECT_EQ(1, w->wFormatTag);
    EXPECT_EQ(2, w->nChannels);
    EXPECT_EQ(44100u, w->nSamplesPerSec);
    // 2 channels of 16 bits make 4 bytes per sample frame, and 44100 * 4 = 176400 bytes per
    // second.
    EXPECT_EQ(4, w->nBlockAlign);
    EXPECT_EQ(176400u, w->nAvgBytesPerSec);
    EXPECT_EQ(16, w->wBitsPerSample);
    EXPECT_EQ(18, w->cbSize);

    std::vector<BYTE> v = InputType(writer.Get(), videoInput);
    EXPECT_EQ(WMMEDIASUBTYPE_RGB24, Mt(v)->subtype);
    EXPECT_EQ(TRUE, Mt(v)->bFixedSizeSamples);
    EXPECT_EQ(0u, Mt(v)->lSampleSize);
    // A VIDEOINFOHEADER has 48 bytes before its BITMAPINFOHEADER, which adds 40.
    EXPECT_EQ(88u, Mt(v)->cbFormat);
    const VIDEOINFOHEADER* vih = Vih(v);
    EXPECT_EQ(320, vih->rcSource.right);
    EXPECT_EQ(240, vih->rcTarget.bottom);
    // The bit rate of the uncompressed pictures, 27648000 bit/s, and not the 300000 of the
    // compressed stream.
    EXPECT_EQ(240u * 320 * 15 * 24, vih->dwBitRate);
    EXPECT_EQ(666666, vih->AvgTimePerFrame);
    // The caller's bitmap header must arrive unchanged in every byte, with the fields left at zero
    // still zero.
    EXPECT_EQ(0, std::memcmp(&vih->bmiHeader, &r.header, sizeof(BITMAPINFOHEADER)));
}

TEST(ConfigureWriterInputsTest, NoSoundStreamLeavesInputsUnconfigured) {
    JobRecords r = Records(1);
    ComPtr<IWMWriter> writer = WriterFor(r);
    DWORD inputs = 0;
    ASSERT_EQ(S_OK, writer->GetInputCount(&inputs));
    ASSERT_EQ(1u, inputs);
    // Taken before the call, so that the test can show the writer's own default type is left in
    // place.
    std::vector<BYTE> before = InputType(writer.Get(), 0);
    DWORD videoInput = 99, audioInput = 99;
    EXPECT_EQ(S_OK,
              ConfigureWriterInputs(writer.Get(), &r.audio, &r.video, &r.header, &videoInput, &audioInput));
    // Both numbers are set to 0 even though only one input exists, so the sound number names no
    // sound input in this case.
    EXPECT_EQ(0u, videoInput);
    EXPECT_EQ(0u, audioInput);
    std::vector<BYTE> after = InputType(writer.Get(), 0);
    ASSERT_EQ(before.size(), after.size());
    // Only the format blocks are compared, since the structure in front holds a pointer that
    // differs from one buffer to the other.
    EXPECT_EQ(0, std::memcmp(Mt(before)->pbFormat, Mt(after)->pbFormat, Mt(before)->cbFormat));
    // The rate of the RGB24 pictures is absent, which confirms that the picture input was not
    // configured either.
    EXPECT_NE(240u * 320 * 15 * 24, Vih(after)->dwBitRate);
}

// A writer whose inputs include one of another kind: the enumeration fails with E_FAIL.
TEST(ConfigureWriterInputsTest, ScriptInputFailsTheEnumeration) {
    JobRecords r = Records(CNV_AUDIO_WMA);
    AudioDescriptor audio{r.audio.bitrate, r.audio.codec, r.audio.sampleRate, r.audio.channels};
    VideoDescriptor video{kWmv2, 300000, 240, 320, 15, 80, 5};
    // The script stream gives the writer a third input that is neither sound nor picture.
    DWORD script = 1000;
    ComPtr<IWMProfile> profile;
    ASSERT_EQ(S_OK, BuildProfile(&audio, &script, 1, &video, &profile));
    ComPtr<IWMWriter> writer;
    ASSERT_EQ(S_OK, WMCreateWriter(nullptr, &writer));
    ASSERT_EQ(S_OK, writer->SetProfile(profile.Get()));
    DWORD videoInput = 99, audioInput = 99;
    EXPECT_EQ(E_FAIL,
              ConfigureWriterInputs(writer.Get(), &r.audio, &r.video, &r.header, &videoInput, &audioInput));
}

} // namespace
