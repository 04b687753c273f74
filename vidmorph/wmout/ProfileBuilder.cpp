/*
 * Builds a Windows Media Format profile stream by stream and sets the input formats of a writer.
 * BuildProfile creates the profile manager and an empty profile and hands both to the stream
 * helpers. Each helper creates or picks a stream configuration, fills it through ConfigureStream
 * and only then adds it to the profile. Stream numbers tie the steps together: 1 is kept for
 * sound, video starts at 2 and script follows the last video, so the video grouping must use the
 * same numbering. HRESULT chaining stops at the first failure. ConfigureWriterInputs is separate
 * and works on the inputs that a writer reports.
 */
#include "wmout/ProfileBuilder.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The u prefix yields 16-bit units whatever the width of wchar_t, which an L literal would not
// guarantee.
const WCHAR kProfileName[] = u"Orvane Lumacore";
const WCHAR kAudioStreamName[] = u"Audio Stream";
const WCHAR kAudioConnection[] = u"Audio";
const WCHAR kVideoStreamName[] = u"Video Stream";
const WCHAR kVideoConnection[] = u"Video";
const WCHAR kScriptStreamName[] = u"Script Stream";
const WCHAR kScriptConnection[] = u"Script";

// Serves both as the smallest format block accepted as a WAVEFORMATEX and as the offset at which
// the extra bytes begin. A plain sizeof could be larger if the structure were not packed.
constexpr WORD kWaveFormatSize = 18; // WAVEFORMATEX without extra bytes
// 48 bytes of rectangles, rates and frame time plus the 40 bytes of BITMAPINFOHEADER.
constexpr DWORD kVideoInfoSize = 88; // VIDEOINFOHEADER

// A media type fetched from a media-properties interface, in a buffer of its own.
struct FetchedType {
    // 64-bit elements give the structure and its pointers suitable alignment, which a plain byte
    // array would not promise by its type.
    std::unique_ptr<uint64_t[]> storage;
    // Points into storage and owns nothing. Moving a FetchedType keeps the heap block at its
    // address, so the pointer stays valid in the destination.
    WM_MEDIA_TYPE* type = nullptr;
};

// Uses the two-call pattern: a null buffer asks for the size, the second call fills the buffer.
// The size covers the format block as well as the structure, so pbFormat is usable only while
// out->storage lives. On failure the contents of *out must not be read.
HRESULT FetchMediaType(IUnknown* object, FetchedType* out) {
    ComPtr<IWMMediaProps> props;
    HRESULT hr = object->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
    if (FAILED(hr))
        return hr;
    DWORD size = 0;
    hr = props->GetMediaType(nullptr, &size);
    if (FAILED(hr))
        return hr;
    // A smaller size could not hold even the fixed structure that callers read through out->type.
    if (size < sizeof(WM_MEDIA_TYPE))
        return E_FAIL;
    // Rounds up to whole 8-byte elements: 90 bytes give 97 / 8 = 12 elements, or 96 bytes.
    out->storage.reset(new (std::nothrow) uint64_t[(size + 7) / 8]);
    if (!out->storage)
        return E_OUTOFMEMORY;
    out->type = reinterpret_cast<WM_MEDIA_TYPE*>(out->storage.get());
    return props->GetMediaType(out->type, &size);
}

// The WAVEFORMATEX of a media type when its format type says so and the block holds one.
const WAVEFORMATEX* WaveOf(const WM_MEDIA_TYPE* type) {
    // Checks the format type before the block is interpreted, and its length before any field is
    // read. The result points into the media type's own block and must not outlive it.
    if (type->formattype != WMFORMAT_WaveFormatEx || type->cbFormat < kWaveFormatSize || !type->pbFormat)
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
}

// Describes G.726 directly instead of searching the installed codecs, so it needs no profile
// manager. The media type points at the local wfx, which therefore has to live until
// ConfigureStream returns.
HRESULT AddG726Stream(DWORD bitrate, DWORD sampleRate, DWORD channels, IWMProfile* profile) {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_G726_ADPCM;
    wfx.nChannels = static_cast<WORD>(channels);
    wfx.nSamplesPerSec = sampleRate;
    // Bits per sample come from the bit rate at 8000 samples per second: 32000 / 8000 = 4 bits,
    // and 8000 * 4 / 8 = 4000 bytes per second. Multiplied by 8 for ConfigureStream, that is 32000
    // bit/s again.
    wfx.nAvgBytesPerSec = sampleRate * (bitrate / 8000) / 8;
    wfx.nBlockAlign = 1;
    wfx.wBitsPerSample = static_cast<WORD>(bitrate / 8000);
    wfx.cbSize = 0;

    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Audio;
    mt.subtype = WaveFormatSubtype(WAVE_FORMAT_G726_ADPCM);
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = TRUE;
    mt.lSampleSize = 1;
    mt.formattype = WMFORMAT_WaveFormatEx;
    mt.cbFormat = kWaveFormatSize;
    mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);

    ComPtr<IWMStreamConfig> config;
    HRESULT hr = profile->CreateNewStream(WMMEDIATYPE_Audio, &config);
    if (SUCCEEDED(hr))
        hr = ConfigureStream(config.Get(), 1, kAudioStreamName, kAudioConnection, wfx.nAvgBytesPerSec * 8,
                             &mt);
    if (SUCCEEDED(hr))
        hr = profile->AddStream(config.Get());
    return hr;
}

// Walks every format of every audio codec, keeps a copy of the best match and builds a new stream
// from it. Any failing query ends the search with an error, even if a match was already found.
HRESULT AddWmaStream(DWORD bitrate, DWORD sampleRate, DWORD channels, BOOL hasVideo, IWMProfile* profile,
                     IWMProfileManager* manager) {
    ComPtr<IWMCodecInfo> info;
    HRESULT hr = manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info));
    if (FAILED(hr))
        return hr;
    DWORD codecs = 0;
    hr = info->GetCodecInfoCount(WMMEDIATYPE_Audio, &codecs);
    if (FAILED(hr))
        return hr;

    // The winner's complete WAVEFORMATEX: 18 bytes and its extra bytes.
    std::unique_ptr<BYTE[]> winner;
    // Size of the block in winner; it becomes cbFormat, so both must be updated together.
    WORD winnerSize = 0;
    for (DWORD c = 0; c < codecs; ++c) {
        DWORD formats = 0;
        hr = info->GetCodecFormatCount(WMMEDIATYPE_Audio, c, &formats);
        if (FAILED(hr))
            return hr;
        for (DWORD f = 0; f < formats; ++f) {
            ComPtr<IWMStreamConfig> config;
            hr = info->GetCodecFormat(WMMEDIATYPE_Audio, c, f, &config);
            if (FAILED(hr))
                return hr;
            FetchedType fetched;
            hr = FetchMediaType(config.Get(), &fetched);
            if (FAILED(hr))
                return hr;
            // This test comes before the codec tag is examined, so one audio format without a
            // usable WAVEFORMATEX ends the whole search. The video search skips such entries
            // instead.
            if (fetched.type->formattype != WMFORMAT_WaveFormatEx)
                return E_FAIL;
            const WAVEFORMATEX* wfx = WaveOf(fetched.type);
            if (!wfx)
                return E_FAIL;
            // Signed 64-bit arithmetic lets the difference go below zero without wrapping. For a
            // request of 64000 bit/s, 8031 bytes per second give 64248 and a difference of 248,
            // which is accepted; 8032 bytes give 256, which is not.
            long long difference = static_cast<long long>(wfx->nAvgBytesPerSec) * 8 - bitrate;
            if (wfx->wFormatTag != WAVE_FORMAT_WMAUDIO2 || wfx->nSamplesPerSec != sampleRate ||
                wfx->nChannels != channels || difference >= 250 || difference <= -250)
                continue;
            if (winner) {
                WORD best = reinterpret_cast<const WAVEFORMATEX*>(winner.get())->nBlockAlign;
                // With video the smallest block alignment wins, without video the largest.
                // Equality counts as better, so among equal candidates the one enumerated last is
                // kept.
                bool better = hasVideo ? wfx->nBlockAlign <= best : wfx->nBlockAlign >= best;
                if (!better)
                    continue;
            }
            // The extra bytes the format declares, as far as its block really holds them.
            WORD extra =
                static_cast<WORD>(std::min<DWORD>(wfx->cbSize, fetched.type->cbFormat - kWaveFormatSize));
            // A copy is needed because wfx points into fetched, which is destroyed at the end of
            // this iteration. The subtraction above cannot wrap, since WaveOf accepted only blocks
            // of at least 18 bytes.
            winner.reset(new (std::nothrow) BYTE[kWaveFormatSize + extra]);
            if (!winner)
                return E_OUTOFMEMORY;
            std::memcpy(winner.get(), wfx, kWaveFormatSize + extra);
            // Makes the copy describe itself: if cbSize says 10 but the block has 24 bytes, only 6
            // extra bytes are copied, cbSize becomes 6 and winnerSize 24.
            reinterpret_cast<WAVEFORMATEX*>(winner.get())->cbSize = extra;
            winnerSize = static_cast<WORD>(kWaveFormatSize + extra);
        }
    }
    if (!winner)
        return NS_E_AUDIO_CODEC_NOT_INSTALLED;

    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(winner.get());
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Audio;
    mt.subtype = WaveFormatSubtype(wfx->wFormatTag);
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    // One block is the unit of compressed sound, so the fixed sample size equals the block
    // alignment of the chosen format.
    mt.lSampleSize = wfx->nBlockAlign;
    mt.formattype = WMFORMAT_WaveFormatEx;
    mt.cbFormat = winnerSize;
    mt.pbFormat = winner.get();

    ComPtr<IWMStreamConfig> config;
    hr = profile->CreateNewStream(WMMEDIATYPE_Audio, &config);
    if (SUCCEEDED(hr))
        hr = ConfigureStream(config.Get(), 1, kAudioStreamName, kAudioConnection, wfx->nAvgBytesPerSec * 8,
                             &mt);
    if (SUCCEEDED(hr))
        hr = profile->AddStream(config.Get());
    return hr;
}

} // namespace

// Fills in a stream configuration but does not add it to a profile; the caller does that
// afterwards. The media type goes through a separate interface of the same object and is set last.
// A failure part way leaves the earlier settings in the configuration.
HRESULT ConfigureStream(IWMStreamConfig* config, WORD streamNumber, const WCHAR* streamName,
                        const WCHAR* connectionName, DWORD bitrate, WM_MEDIA_TYPE* mediaType) {
    HRESULT hr = config->SetStreamNumber(streamNumber);
    if (SUCCEEDED(hr))
        hr = config->SetStreamName(streamName);
    if (SUCCEEDED(hr))
        hr = config->SetConnectionName(connectionName);
    if (SUCCEEDED(hr))
        hr = config->SetBitrate(bitrate);
    if (FAILED(hr))
        return hr;
    ComPtr<IWMMediaProps> props;
    hr = config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props));
    if (SUCCEEDED(hr))
        hr = props->SetMediaType(mediaType);
    return hr;
}

// Dispatches on the wave format tag. Only the Windows Media branch needs the manager and hasVideo,
// the latter to choose between block sizes. An unknown tag counts as success and leaves stream
// number 1 unused.
HRESULT AddAudioStream(DWORD codecTag, DWORD bitrate, DWORD sampleRate, DWORD channels, BOOL hasVideo,
                       IWMProfile* profile, IWMProfileManager* manager) {
    switch (codecTag) {
    case WAVE_FORMAT_G726_ADPCM:
        return AddG726Stream(bitrate, sampleRate, channels, profile);
    case WAVE_FORMAT_WMAUDIO2:
        return AddWmaStream(bitrate, sampleRate, channels, hasVideo, profile, manager);
    default:
        return S_OK; // no sound stream
    }
}

// Takes the first installed video format whose compression code equals fourcc, overwrites its
// size, rate and timing fields, and adds the result under streamNumber. Fields not written here
// keep the values the codec supplied.
HRESULT AddVideoStream(IWMProfile* profile, IWMProfileManager* manager, WORD streamNumber, DWORD fourcc,
                       DWORD bitrate, DWORD width, DWORD height, DWORD fps, DWORD quality, DWORD secPerKey) {
    if (fps == 0)
        return E_INVALIDARG; // no frame duration exists for 0 frames per second
    ComPtr<IWMCodecInfo> info;
    HRESULT hr = manager->QueryInterface(IID_IWMCodecInfo, reinterpret_cast<void**>(&info));
    if (FAILED(hr))
        return hr;
    DWORD codecs = 0;
    hr = info->GetCodecInfoCount(WMMEDIATYPE_Video, &codecs);
    if (FAILED(hr))
        return hr;

    ComPtr<IWMStreamConfig> kept;
    FetchedType keptType;
    // The break below leaves only the inner loop; the test of kept ends the search over codecs.
    for (DWORD c = 0; c < codecs && !kept; ++c) {
        DWORD formats = 0;
        hr = info->GetCodecFormatCount(WMMEDIATYPE_Video, c, &formats);
        if (FAILED(hr))
            return hr;
        for (DWORD f = 0; f < formats; ++f) {
            ComPtr<IWMStreamConfig> config;
            hr = info->GetCodecFormat(WMMEDIATYPE_Video, c, f, &config);
            if (FAILED(hr))
                return hr;
            FetchedType fetched;
            hr = FetchMediaType(config.Get(), &fetched);
            if (FAILED(hr))
                return hr;
            const WM_MEDIA_TYPE* mt = fetched.type;
            // The length and pointer tests must precede the cast in the next condition, which
            // reads bmiHeader from the block.
            if (mt->formattype != WMFORMAT_VideoInfo || mt->cbFormat < kVideoInfoSize || !mt->pbFormat)
                continue;
            if (reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biCompression != fourcc)
                continue;
            kept = config;
            // Keeps the buffer alive past this iteration, because the header edited below lies
            // inside it and is handed to ConfigureStream.
            keptType = std::move(fetched);
            break;
        }
    }
    if (!kept)
        return NS_E_VIDEO_CODEC_NOT_INSTALLED;

    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(keptType.type->pbFormat);
    vih->rcSource.right = static_cast<LONG>(width);
    vih->rcSource.bottom = static_cast<LONG>(height);
    vih->rcTarget.right = static_cast<LONG>(width);
    vih->rcTarget.bottom = static_cast<LONG>(height);
    vih->bmiHeader.biWidth = static_cast<LONG>(width);
    vih->bmiHeader.biHeight = static_cast<LONG>(height);
    vih->dwBitRate = bitrate;
    // Three bytes per pixel: 320 x 240 gives 230400.
    vih->bmiHeader.biSizeImage = width * height * 3;
    // Frame duration in 100-nanosecond units, rounded down: 15 frames per second give 666666.
    vih->AvgTimePerFrame = 10000000 / fps;

    ComPtr<IWMVideoMediaProps> videoProps;
    hr = kept->QueryInterface(IID_IWMVideoMediaProps, reinterpret_cast<void**>(&videoProps));
    if (SUCCEEDED(hr))
        hr = videoProps->SetQuality(quality);
    // Seconds become 100-nanosecond units, so 8 becomes 80000000. The cast comes before the
    // multiplication because a 32-bit product would wrap from 430 seconds on.
    if (SUCCEEDED(hr))
        hr = videoProps->SetMaxKeyFrameSpacing(static_cast<LONGLONG>(secPerKey) * 10000000);
    if (SUCCEEDED(hr))
        hr = ConfigureStream(kept.Get(), streamNumber, kVideoStreamName, kVideoConnection, bitrate,
                             keptType.type);
    if (SUCCEEDED(hr))
        hr = profile->AddStream(kept.Get());
    return hr;
}

// Makes the video streams alternatives of one another by bit rate, so that a reader plays one of
// them at a time. The streams must already be numbered consecutively from 2.
HRESULT GroupVideoStreams(IWMProfile* profile, WORD count) {
    ComPtr<IWMMutualExclusion> exclusion;
    HRESULT hr = profile->CreateNewMutualExclusion(&exclusion);
    if (SUCCEEDED(hr))
        hr = exclusion->SetType(CLSID_WMMUTEX_Bitrate);
    // Covers 2 to count + 1, the numbers BuildProfile assigned: for three videos, 2, 3 and 4.
    for (WORD n = 2; SUCCEEDED(hr) && n < count + 2; ++n)
        hr = exclusion->AddStream(n);
    if (SUCCEEDED(hr))
        hr = profile->AddMutualExclusion(exclusion.Get());
    return hr;
}

// Adds a stream whose samples carry two strings each. The media type points at the local format
// structure, so it is valid only during this call.
HRESULT AddScriptStream(IWMProfile* profile, WORD streamNumber, DWORD bitrate) {
    WMSCRIPTFORMAT format{WMSCRIPTTYPE_TwoStrings};
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Script;
    mt.subtype = GUID_NULL;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    mt.formattype = WMFORMAT_Script;
    mt.cbFormat = sizeof(WMSCRIPTFORMAT);
    mt.pbFormat = reinterpret_cast<BYTE*>(&format);

    ComPtr<IWMStreamConfig> config;
    HRESULT hr = profile->CreateNewStream(WMMEDIATYPE_Script, &config);
    if (SUCCEEDED(hr))
        hr = ConfigureStream(config.Get(), streamNumber, kScriptStreamName, kScriptConnection, bitrate, &mt);
    if (SUCCEEDED(hr))
        hr = profile->AddStream(config.Get());
    return hr;
}

// On success the caller receives the single profile reference and must release it. On failure
// *profileOut is left untouched. An audio descriptor is required even for a profile without sound,
// where its codec simply selects no stream.
HRESULT BuildProfile(const AudioDescriptor* audio, const DWORD* scriptBitrate, WORD videoCount,
                     const VideoDescriptor* videos, IWMProfile** profileOut) {
    if (!audio || !profileOut || videoCount > VIDMORPH_MAX_VIDEO_STREAMS || (videoCount > 0 && !videos))
        return E_INVALIDARG;

    // Raw pointers are used here, so after the manager has been created every path must reach the
    // releases at the end; an early return would leak.
    IWMProfileManager* manager = nullptr;
    HRESULT hr = WMCreateProfileManager(&manager);
    if (FAILED(hr))
        return hr;
    IWMProfile* profile = nullptr;
    hr = manager->CreateEmptyProfile(WMT_VER_7_0, &profile);
    if (SUCCEEDED(hr))
        hr = profile->SetName(kProfileName);
    if (SUCCEEDED(hr))
        hr = AddAudioStream(audio->codec, audio->bitrate, audio->sampleRate, audio->channels, videoCount > 0,
                            profile, manager);
    // Index 0 becomes stream 2. With two videos the streams are 2 and 3, and the script stream
    // gets 4; without video the script stream gets 2.
    for (WORD i = 0; SUCCEEDED(hr) && i < videoCount; ++i) {
        const VideoDescriptor& v = videos[i];
        hr = AddVideoStream(profile, manager, static_cast<WORD>(i + 2), v.codec, v.bitrate, v.width, v.height,
                            v.fps, v.quality, v.secPerKey);
    }
    // A single video has no alternative, so a mutual exclusion is created only from two streams
    // up.
    if (SUCCEEDED(hr) && videoCount > 1)
        hr = GroupVideoStreams(profile, videoCount);
    if (SUCCEEDED(hr) && scriptBitrate)
        hr = AddScriptStream(profile, static_cast<WORD>(videoCount + 2), *scriptBitrate);

    // Either the reference moves to the caller or it is dropped here. The pointer may still be
    // null if creating the empty profile failed.
    if (SUCCEEDED(hr)) {
        *profileOut = profile;
    } else if (profile) {
        profile->Release();
    }
    manager->Release();
    return hr;
}

// Finds the inputs by media type, since their order is not assumed, and reports their indexes for
// later sample delivery. It then describes the sound as PCM or already compressed, and the picture
// as RGB24. The returned result reflects the input search and the picture format.
HRESULT ConfigureWriterInputs(IWMWriter* writer, const _VIDMORPH_AUDIO_PARAMS* audio,
                              const _VIDMORPH_VIDEO_PARAMS* video, const BITMAPINFOHEADER* videoHeader,
                              DWORD* videoInput, DWORD* audioInput) {
    if (!writer || !audio || !video || !videoHeader || !videoInput || !audioInput)
        return E_POINTER;
    *videoInput = 0;
    *audioInput = 0;

    // Step 1: find the sound and picture inputs.
    ComPtr<IWMInputMediaProps> soundProps, pictureProps;
    DWORD count = 0;
    HRESULT hr = writer->GetInputCount(&count);
    for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
        ComPtr<IWMInputMediaProps> props;
        hr = writer->GetInputProps(i, &props);
        GUID type = GUID_NULL;
        if (SUCCEEDED(hr))
            hr = props->GetType(&type);
        if (FAILED(hr))
            break;
        if (type == WMMEDIATYPE_Audio) {
            *audioInput = i;
            soundProps = props;
        } else if (type == WMMEDIATYPE_Video) {
            *videoInput = i;
            pictureProps = props;
        } else {
            // An input that is neither sound nor picture stops the loop and fails the call.
            hr = E_FAIL;
        }
    }
    if (FAILED(hr) || !soundProps || !pictureProps)
        return hr;

    // Step 2: the sound input, whose failures are not reported.
    const WORD channels = static_cast<WORD>(audio->channels);
    const WORD bitsPerSample = static_cast<WORD>(audio->bitsPerSample);
    if (audio->codec == CNV_AUDIO_G726) {
        // Null properties tell the writer that this input arrives already compressed, so it does
        // not try to encode the sound.
        writer->SetInputProps(*audioInput, nullptr);
    } else if (audio->codec == CNV_AUDIO_WMA) {
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = channels;
        wfx.nSamplesPerSec = audio->sampleRate;
        // 16-bit stereo gives 2 * 2 = 4 bytes per sample frame, and at 44100 Hz the next line
        // yields 176400 bytes per second.
        wfx.nBlockAlign = static_cast<WORD>((bitsPerSample / 8) * channels);
        wfx.nAvgBytesPerSec = wfx.nBlockAlign * audio->sampleRate;
        wfx.wBitsPerSample = bitsPerSample;
        wfx.cbSize = 18; // as the format has always been handed over; the format block is 18 bytes
        WM_MEDIA_TYPE mt{};
        mt.majortype = WMMEDIATYPE_Audio;
        mt.subtype = WMMEDIASUBTYPE_PCM;
        mt.bFixedSizeSamples = TRUE;
        mt.bTemporalCompression = FALSE;
        mt.lSampleSize = audio->sampleRate ? audio->bitrate / audio->sampleRate : 0;
        mt.formattype = WMFORMAT_WaveFormatEx;
        mt.cbFormat = kWaveFormatSize;
        mt.pbFormat = reinterpret_cast<BYTE*>(&wfx);
        // The changed properties affect the writer only once they are passed back with
        // SetInputProps, so a rejected format leaves the input as it was.
        if (SUCCEEDED(soundProps->SetMediaType(&mt)))
            writer->SetInputProps(*audioInput, soundProps.Get());
    }

    // The picture input: RGB24 in the job's header form.
    VIDEOINFOHEADER vih{};
    vih.rcSource = {0, 0, static_cast<LONG>(video->width), static_cast<LONG>(video->height)};
    vih.rcTarget = vih.rcSource;
    // Uncompressed rate at 24 bits per pixel: 320 x 240 at 15 frames per second is 27648000 bit/s.
    vih.dwBitRate = video->height * video->width * video->fps * 24;
    vih.dwBitErrorRate = 0;
    // A frame rate of 0 gives a duration of 0 here instead of a division by zero.
    vih.AvgTimePerFrame = video->fps ? static_cast<REFERENCE_TIME>(10000000ull / video->fps) : 0;
    // Copied as the caller supplied it, without a check against the width and height above or the
    // RGB24 subtype below, so the caller has to keep them consistent.
    vih.bmiHeader = *videoHeader;
    WM_MEDIA_TYPE mt{};
    mt.majortype = WMMEDIATYPE_Video;
    mt.subtype = WMMEDIASUBTYPE_RGB24;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    mt.formattype = WMFORMAT_VideoInfo;
    mt.cbFormat = kVideoInfoSize;
    mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
    hr = pictureProps->SetMediaType(&mt);
    if (SUCCEEDED(hr))
        hr = writer->SetInputProps(*videoInput, pictureProps.Get());
    return hr;
}
