// "SinSound", the ACM wrapper and the "ASFWriter" writer filter.
#include "dshow/dvrmsfilters.h"

#include "com/com.h"
#include "dshow/filterbase.h"
#include "wmf/wmsdk.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace dshow {

namespace {

// Provides three filters to COM: one that copies a single sound channel over the others, one that
// converts between 16-bit PCM formats, and one that lays pictures and sound on a time range and
// hands them to a Windows Media writer. In each, OnActive captures the connected types and
// OnReceive works from them. The two that resample also drain their resampler at end of stream.
// The writer filter has two inputs and no output, so it reports completion itself; its formats and
// target must be set while it is stopped, before it is activated.
bool IsPcm16(const MediaType& mt) {
    const WAVEFORMATEX* w = mt.Wave();
    // The null test on w comes before its fields are read, so a true result also tells callers
    // that Wave() is not null. Alignment must be two bytes per channel, 4 for stereo, because the
    // filters turn byte counts into frames with it.
    return mt.Get().majortype == MEDIATYPE_Audio && mt.Get().subtype == MEDIASUBTYPE_PCM && w &&
           w->wFormatTag == WAVE_FORMAT_PCM && w->wBitsPerSample == 16 && w->nChannels >= 1 &&
           w->nChannels <= 8 && w->nSamplesPerSec > 0 && w->nBlockAlign == 2 * w->nChannels;
}

// Derives alignment and byte rate from the two arguments: 44100 Hz stereo gives nBlockAlign 4 and
// nAvgBytesPerSec 176400.
WAVEFORMATEX Pcm16(DWORD rate, WORD channels) {
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = 16;
    w.nBlockAlign = static_cast<WORD>(2 * channels);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

// ---- SinSound ----

class CSinSound final : public com::Extends<CBaseFilter, com::Implements<ISinSound, IID_ISinSound>> {
public:
    CSinSound() : Extends(CLSID_SinSound), m_in(new InPin(this)), m_out(new OutPin(this)) {
        // The pins stay reachable through m_in and m_out after being given to AddPin; this class
        // does not delete them itself.
        AddPin(m_in);
        AddPin(m_out);
    }

    HRESULT GetChannelMode(int* mode) override {
        if (!mode)
            return E_POINTER;
        *mode = m_mode;
        return S_OK;
    }
    HRESULT SetChannelMode(int mode) override {
        if (mode != SINSOUND_BOTH && mode != SINSOUND_LEFT && mode != SINSOUND_RIGHT)
            return E_INVALIDARG;
        m_mode = mode;
        return S_OK;
    }

    // Keeps the input's type for the run, so OnReceive can read the channel layout without asking
    // the pin for each sample.
    HRESULT OnActive() override {
        m_type = m_in->CurrentType();
        return S_OK;
    }

    // Works on a copy of the sample, so the upstream buffer stays as it was, and delivers that
    // copy with the original times.
    HRESULT OnReceive(CBaseInputPin*, IMediaSample* sample) override {
        const WAVEFORMATEX* w = m_type.Wave();
        BYTE* p = nullptr;
        if (!w || FAILED(sample->GetPointer(&p)))
            return E_UNEXPECTED;
        LONG length = sample->GetActualDataLength();
        // A negative length counts as zero, which gives an empty buffer instead of a reversed
        // range.
        m_buffer.assign(p, p + std::max<LONG>(length, 0));
        int mode = m_mode.load();
        size_t channels = w->nChannels;
        // Mono sound has nothing to choose from and passes unchanged in each mode. Requiring two
        // channels also keeps index 1 inside the frame.
        if (mode != SINSOUND_BOTH && channels >= 2) {
            size_t from = mode == SINSOUND_LEFT ? 0 : 1;
            auto* s = reinterpret_cast<int16_t*>(m_buffer.data());
            size_t frames = m_buffer.size() / (2 * channels);
            // The source index stays fixed while the whole frame is overwritten, and writing the
            // source onto itself changes nothing. A stereo frame (100, -50) becomes (100, 100) for
            // SINSOUND_LEFT and (-50, -50) for SINSOUND_RIGHT.
            for (size_t i = 0; i < frames; ++i)
                for (size_t c = 0; c < channels; ++c)
                    s[i * channels + c] = s[i * channels + from];
        }
        REFERENCE_TIME start = 0, stop = 0;
        bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
        // An untimed sample stays untimed: null pointers go downstream instead of the zeros that
        // start and stop were initialised with.
        return m_out->DeliverBuffer(m_buffer.data(), m_buffer.size(), timed ? &start : nullptr,
                                    timed ? &stop : nullptr);
    }
    HRESULT OnEndOfStream(CBaseInputPin*) override { return m_out->DeliverEndOfStream(); }

private:
    class InPin final : public CBaseInputPin {
    public:
        explicit InPin(CSinSound* f) : CBaseInputPin(f, u"Input") {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            return IsPcm16(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };
    class OutPin final : public CBaseOutputPin {
    public:
        explicit OutPin(CSinSound* f) : CBaseOutputPin(f, u"Output"), m_owner(f) {}
        // Rate and channel count must equal the input's, since this filter converts neither.
        // IsPcm16(mt) is tested first so that a is not null when its fields are compared; without
        // an input format b is null and the type is refused.
        HRESULT CheckMediaType(const MediaType& mt) override {
            MediaType in = m_owner->m_in->CurrentType();
            const WAVEFORMATEX* a = mt.Wave();
            const WAVEFORMATEX* b = in.Wave();
            return IsPcm16(mt) && b && a->nChannels == b->nChannels && a->nSamplesPerSec == b->nSamplesPerSec
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }
        // Offers one type, the input's own, and nothing while the input has no wave format.
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            MediaType in = m_owner->m_in->CurrentType();
            if (index != 0 || !in.Wave())
                return VFW_S_NO_MORE_ITEMS;
            *mt = in;
            return S_OK;
        }

    private:
        CSinSound* m_owner;
    };

    InPin* m_in;
    OutPin* m_out;
    // Atomic so that the mode can change during streaming. OnReceive loads it once per sample, so
    // a change applies from the next sample and not in the middle of one.
    std::atomic<int> m_mode{SINSOUND_BOTH};
    MediaType m_type;
    std::vector<BYTE> m_buffer;
};

// ---- ACM wrapper ----

// Converts 16-bit PCM to the 16-bit PCM type its output was connected with: the first type the
// downstream pin prefers, else the input's own type.
class CAcmWrapper final : public CBaseFilter {
public:
    CAcmWrapper() : CBaseFilter(CLSID_ACMWrapper), m_in(new InPin(this)), m_out(new OutPin(this)) {
        AddPin(m_in);
        AddPin(m_out);
    }
    ~CAcmWrapper() override { swr_free(&m_swr); }

    // Rebuilds the resampler from the connected types on each activation and marks the output
    // clock as unset. If either side has no wave format it still succeeds but leaves m_swr null,
    // and OnReceive then answers VFW_E_WRONG_STATE.
    HRESULT OnActive() override {
        swr_free(&m_swr);
        m_next = -1;
        MediaType in = m_in->CurrentType(), out = m_out->CurrentType();
        const WAVEFORMATEX* a = in.Wave();
        const WAVEFORMATEX* b = out.Wave();
        if (!a || !b)
            return S_OK;
        // The formats are copied out because a and b were obtained from the locals in and out,
        // while streaming needs them after this function has returned.
        m_inFormat = *a;
        m_outFormat = *b;
        AVChannelLayout la, lb;
        av_channel_layout_default(&la, a->nChannels);
        av_channel_layout_default(&lb, b->nChannels);
        if (swr_alloc_set_opts2(&m_swr, &lb, AV_SAMPLE_FMT_S16, static_cast<int>(b->nSamplesPerSec), &la,
                                AV_SAMPLE_FMT_S16, static_cast<int>(a->nSamplesPerSec), 0, nullptr) < 0 ||
            swr_init(m_swr) < 0) {
            // swr_free also nulls the pointer, so OnReceive and OnEndOfStream do not take a
            // resampler that failed to open for a usable one.
            swr_free(&m_swr);
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        return S_OK;
    }

    HRESULT OnReceive(CBaseInputPin*, IMediaSample* sample) override {
        if (!m_swr)
            return VFW_E_WRONG_STATE;
        BYTE* p = nullptr;
        if (FAILED(sample->GetPointer(&p)))
            return E_UNEXPECTED;
        // Integer division drops a trailing partial frame: 1003 bytes of 16-bit stereo give 250
        // frames.
        int frames = std::max<LONG>(sample->GetActualDataLength(), 0) / m_inFormat.nBlockAlign;
        REFERENCE_TIME start = 0, stop = 0;
        // The first sample sets the output clock, which becomes zero if that sample has no time or
        // a negative one. After that Convert advances m_next by the sound it produces, and later
        // sample times are not consulted.
        if (m_next < 0 && SUCCEEDED(sample->GetTime(&start, &stop)))
            m_next = start;
        if (m_next < 0)
            m_next = 0;
        return Convert(p, frames);
    }

    // Sound still held inside the resampler has to go out before the end is passed on, or the tail
    // of the stream would be lost.
    HRESULT OnEndOfStream(CBaseInputPin*) override {
        if (m_swr)
            Convert(nullptr, 0);
        return m_out->DeliverEndOfStream();
    }

private:
    // Resamples the given frames, or drains the resampler when p is null, and delivers the result
    // stamped from m_next. Getting nothing out is not an error, as the resampler may keep input
    // back for a later call.
    HRESULT Convert(const BYTE* p, int frames) {
        int maxOut = swr_get_out_samples(m_swr, frames);
        if (maxOut <= 0)
            return S_OK;
        m_buffer.resize(static_cast<size_t>(maxOut) * m_outFormat.nBlockAlign);
        uint8_t* dst[1] = {m_buffer.data()};
        const uint8_t* src[1] = {p};
        int got = swr_convert(m_swr, dst, maxOut, p ? src : nullptr, frames);
        if (got <= 0)
            return S_OK;
        REFERENCE_TIME start = m_next;
        // The clock moves by output frames: 4410 frames at 44100 Hz add 1000000 units, a tenth of
        // a second. The cast comes first because the product would not fit in an int.
        m_next += static_cast<REFERENCE_TIME>(got) * 10000000 / m_outFormat.nSamplesPerSec;
        REFERENCE_TIME stop = m_next;
        return m_out->DeliverBuffer(m_buffer.data(), static_cast<size_t>(got) * m_outFormat.nBlockAlign,
                                    &start, &stop);
    }

    class InPin final : public CBaseInputPin {
    public:
        explicit InPin(CAcmWrapper* f) : CBaseInputPin(f, u"Input") {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            return IsPcm16(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };
    class OutPin final : public CBaseOutputPin {
    public:
        explicit OutPin(CAcmWrapper* f) : CBaseOutputPin(f, u"Output"), m_owner(f) {}
        // Unlike the output of CSinSound, this takes a rate and channel count that differ from the
        // input's, since the resampler bridges them. The input must be connected first so that
        // there is a format to convert from.
        HRESULT CheckMediaType(const MediaType& mt) override {
            return IsPcm16(mt) && m_owner->m_in->IsConnected() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
        // Offers what the input receives, at the common rates and channel counts, so that a
        // downstream pin with a fixed format finds its own among them.
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            MediaType in = m_owner->m_in->CurrentType();
            const WAVEFORMATEX* w = in.Wave();
            if (!w)
                return VFW_S_NO_MORE_ITEMS;
            // Entry 0 stands for the input's own rate. Each rate covers two indexes: the even one
            // keeps the input's channel count, the odd one offers stereo for mono input and mono
            // for anything else. With 44100 Hz stereo coming in, index 0 is that same format and
            // index 3 is 8000 Hz mono.
            static const DWORD kRates[] = {0, 8000, 11025, 16000, 22050, 32000, 44100, 48000};
            constexpr int kCount = static_cast<int>(sizeof kRates / sizeof kRates[0]) * 2;
            if (index < 0 || index >= kCount)
                return VFW_S_NO_MORE_ITEMS;
            DWORD rate = kRates[index / 2] ? kRates[index / 2] : w->nSamplesPerSec;
            WORD channels = index % 2 == 0 ? w->nChannels : static_cast<WORD>(w->nChannels == 1 ? 2 : 1);
            *mt = MediaType::Audio(MEDIASUBTYPE_PCM, Pcm16(rate, channels));
            return S_OK;
        }

    private:
        CAcmWrapper* m_owner;
    };

    InPin* m_in;
    OutPin* m_out;
    SwrContext* m_swr = nullptr;
    WAVEFORMATEX m_inFormat{}, m_outFormat{};
    // Time of the next output sample in 100-nanosecond units; negative until the first sample
    // after activation has set it.
    REFERENCE_TIME m_next = -1;
    std::vector<BYTE> m_buffer;
};

// ---- ASFWriter ----

// Samples the writer may hold queued: a few pictures of the output size (and the sound between them).
constexpr DWORD kWriterQueueDepth = 16;

// Pictures are scaled to the output size and repeated or dropped to fit the output frame rate, PCM
// is resampled to the writer's sound format, and G.726 blocks go in as they arrive. Times inside
// the filter are relative to the range start, and m_offset is added when a sample is handed to the
// writer.
class CAsfWriterFilter final
    : public com::Extends<CBaseFilter, com::Implements<IAsfWriterFilter, IID_IAsfWriterFilter>,
                          com::Implements<IFileSinkFilter, IID_IFileSinkFilter>> {
public:
    CAsfWriterFilter()
        : Extends(CLSID_AsfWriterFilter), m_video(new InPin(this, u"Video", true)),
          m_audio(new InPin(this, u"Audio", false)) {
        AddPin(m_video);
        AddPin(m_audio);
    }
    ~CAsfWriterFilter() override {
        ReleaseTarget();
        // Both free functions accept null, so a filter that was never activated needs no test
        // here.
        sws_freeContext(m_sws);
        swr_free(&m_swr);
    }

    // ---- IAsfWriterFilter ----
    HRESULT SetFormats(const AsfWriterAudioFormat* audio, const AsfWriterVideoFormat* video) override {
        if (!audio || !video)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        // The formats are fixed while the filter is active, because buffer sizes, frame slots and
        // the resampler are all derived from them.
        if (State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        // fps must not be zero, as FrameTime divides by it. The size limits bound a picture of
        // three bytes a pixel to about 201 million bytes, which fits an int. The audio values are
        // not checked here; FindInputs decides whether they can be used.
        if (video->width == 0 || video->height == 0 || video->width > 8192 || video->height > 8192 ||
            video->fps == 0 || video->fps > 1000)
            return E_INVALIDARG;
        m_audioFormat = *audio;
        m_videoFormat = *video;
        m_formatsSet = true;
        return S_OK;
    }
    HRESULT GetFormats(AsfWriterAudioFormat* audio, AsfWriterVideoFormat* video) override {
        if (!audio || !video)
            return E_POINTER;
        *audio = m_audioFormat;
        *video = m_videoFormat;
        // S_FALSE tells the caller that the values just copied are still the zero defaults.
        return m_formatsSet ? S_OK : S_FALSE;
    }
    HRESULT SetSoundMode(int g726, int) override {
        if (g726 != 0 && g726 != 1)
            return E_INVALIDARG;
        m_g726 = g726;
        return S_OK;
    }
    HRESULT GetSoundMode(int* g726) override {
        if (!g726)
            return E_POINTER;
        *g726 = m_g726;
        return S_OK;
    }
    HRESULT GetPosition(int64_t* position) override {
        if (!position)
            return E_POINTER;
        *position = m_position.load();
        return S_OK;
    }
    HRESULT SetTimeRange(int64_t start, int64_t end) override {
        // An end of 0 leaves the range open. Otherwise it must lie after start, which RangeLength
        // relies on when it casts the difference to unsigned.
        if (start < 0 || (end != 0 && end <= start))
            return E_INVALIDARG;
        m_start = start;
        m_end = end;
        m_position = start;
        return S_OK;
    }
    HRESULT SetTarget(IWMWriter* writer, IWMWriterAdvanced* advanced, int64_t offset) override {
        if (!writer)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        // The old target is given up before the new pointers are stored; the filter holds its own
        // reference on each interface until the next SetTarget or its destruction.
        ReleaseTarget();
        m_writer = writer;
        m_writer->AddRef();
        // This interface is optional, but G.726 sound is written through it, so ReceiveSound drops
        // those blocks when it is null.
        m_advanced = advanced;
        if (m_advanced)
            m_advanced->AddRef();
        m_offset = offset;
        return S_OK;
    }

    // ---- IFileSinkFilter ----
    // The name is kept and reported only: what the filter receives goes into the target writer, so no
    // file of that name is made and conversions given the same name do not meet in it.
    HRESULT SetFileName(LPCWSTR name, const AM_MEDIA_TYPE*) override {
        if (!name)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_fileName = name;
        return S_OK;
    }
    HRESULT GetCurFile(LPWSTR* name, AM_MEDIA_TYPE* pmt) override {
        if (!name)
            return E_POINTER;
        if (pmt)
            std::memset(pmt, 0, sizeof *pmt);
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        *name = m_fileName.empty() ? nullptr : DupString(m_fileName);
        return m_fileName.empty() ? E_FAIL : S_OK;
    }

    // ---- streaming ----
    HRESULT OnActive() override {
        // SetTarget and SetFormats must both have been called, since the target writer and the
        // frame rate are used by the steps that follow.
        if (!m_writer || !m_formatsSet)
            return E_UNEXPECTED;
        m_videoType = m_video->CurrentType();
        m_audioType = m_audio->CurrentType();
        // A pin that is not connected counts as ended from the start. Otherwise OnEndOfStream
        // would wait for an end that nobody sends, and EC_COMPLETE would not be reported.
        m_videoEnded = !m_video->IsConnected();
        m_audioEnded = !m_audio->IsConnected();
        m_reported = false;
        m_framesWritten = 0;
        m_samplesWritten = 0;
        m_lastPicture.clear();
        m_lastPictureTime = -1;
        m_videoInput = m_audioInput = -1;
        m_position = m_start.load();
        swr_free(&m_swr);
        // This has to be settled before the first picture arrives, because ReceivePicture uses the
        // answer to decide what size the incoming pictures have.
        m_videoAtTarget = AskForTargetSize();
        FindInputs();
        EncodeOnWritersThread();
        // A missing writer input stops activation only for a connected pin that needs it. G.726
        // sound needs neither an audio input nor a resampler, as it goes through m_advanced by
        // stream number.
        if (m_video->IsConnected() && m_videoInput < 0)
            return VFW_E_NO_TRANSPORT;
        if (m_audio->IsConnected() && !m_g726 && m_audioInput < 0)
            return VFW_E_NO_TRANSPORT;
        if (m_audio->IsConnected() && !m_g726 && !OpenResampler())
            return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT OnReceive(CBaseInputPin* pin, IMediaSample* sample) override {
        BYTE* p = nullptr;
        REFERENCE_TIME start = 0, stop = 0;
        if (FAILED(sample->GetPointer(&p)))
            return E_UNEXPECTED;
        if (FAILED(sample->GetTime(&start, &stop)))
            return S_OK; // an untimed sample has no place in the range
        size_t length = static_cast<size_t>(std::max<LONG>(sample->GetActualDataLength(), 0));
        return pin == m_video ? ReceivePicture(p, length, start) : ReceiveSound(p, length, start, stop);
    }

    HRESULT OnEndOfStream(CBaseInputPin* pin) override {
        HRESULT hr = S_OK;
        // The ended flags keep a repeated end of stream on one pin from flushing its data twice.
        if (pin == m_video && !m_videoEnded) {
            hr = FinishPictures();
            m_videoEnded = true;
        } else if (pin == m_audio && !m_audioEnded) {
            hr = FinishSound();
            m_audioEnded = true;
        }
        // A failed flush is reported as an event; the pin still counts as ended, and S_OK goes
        // back upstream.
        if (FAILED(hr))
            NotifyEvent(EC_ERRORABORT, hr, 0);
        // The graph counts one completion per filter: report once both inputs have ended.
        if (m_videoEnded && m_audioEnded && !m_reported) {
            m_reported = true;
            NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
        }
        return S_OK;
    }

private:
    class InPin final : public CBaseInputPin {
    public:
        InPin(CAsfWriterFilter* f, const char16_t* name, bool video)
            : CBaseInputPin(f, name), m_isVideo(video) {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            if (m_isVideo) {
                const VIDEOINFOHEADER* v = mt.Video();
                // A negative height, which marks top-down rows, is accepted as well;
                // ReceivePicture flips such pictures when it scales them. The null test on v has
                // to stay ahead of the header fields.
                return mt.Get().majortype == MEDIATYPE_Video && v && v->bmiHeader.biCompression == BI_RGB &&
                               v->bmiHeader.biBitCount == 24 && v->bmiHeader.biWidth > 0 &&
                               v->bmiHeader.biWidth <= 8192 && v->bmiHeader.biHeight != 0 &&
                               std::abs(v->bmiHeader.biHeight) <= 8192
                           ? S_OK
                           : VFW_E_TYPE_NOT_ACCEPTED;
            }
            const WAVEFORMATEX* w = mt.Wave();
            if (IsPcm16(mt))
                return S_OK;
            // Both PCM and G.726 can connect whatever the sound mode is. The mode is looked at in
            // OnActive, where PCM mode with a G.726 input fails in OpenResampler.
            return mt.Get().majortype == MEDIATYPE_Audio && w && w->wFormatTag == WAVE_FORMAT_G726_ADPCM
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }

    private:
        bool m_isVideo;
    };

    void ReleaseTarget() {
        if (m_writer)
            m_writer->Release();
        if (m_advanced)
            m_advanced->Release();
        // Clearing the pointers lets SetTarget and the destructor both call this without releasing
        // a reference twice.
        m_writer = nullptr;
        m_advanced = nullptr;
    }

    // Asks the picture supplier to deliver at the written size.
    bool AskForTargetSize() {
        IPin* peer = nullptr;
        if (FAILED(m_video->ConnectedTo(&peer)) || !peer)
            return false;
        PIN_INFO info;
        bool ok = false;
        // The filter in PIN_INFO comes with a reference, so it is released below in addition to
        // the pin.
        if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
            IPictureSizeHint* hint = nullptr;
            if (SUCCEEDED(
                    info.pFilter->QueryInterface(IID_IPictureSizeHint, reinterpret_cast<void**>(&hint)))) {
                // Only S_OK counts as agreement. With any other result, or without the interface,
                // pictures are expected at the connected size and ReceivePicture scales them.
                ok = hint->DeliverAtSize(static_cast<int>(m_videoFormat.width),
                                         static_cast<int>(m_videoFormat.height)) == S_OK;
                hint->Release();
            }
            info.pFilter->Release();
        }
        peer->Release();
        return ok;
    }

    // Asks the writer to encode on a thread of its own, so that the graph's streaming thread decodes the
    // next pictures meanwhile. A writer that cannot encodes on the streaming thread.
    void EncodeOnWritersThread() {
        IVmEncodeThread* thread = nullptr;
        if (SUCCEEDED(m_writer->QueryInterface(IID_IVmEncodeThread, reinterpret_cast<void**>(&thread))) &&
            thread) {
            thread->EncodeOnOwnThread(kWriterQueueDepth);
            thread->Release();
        }
    }

    // The writer's picture and sound inputs, and the PCM format its sound input takes.
    void FindInputs() {
        DWORD count = 0;
        if (FAILED(m_writer->GetInputCount(&count)))
            return;
        for (DWORD i = 0; i < count; ++i) {
            IWMInputMediaProps* props = nullptr;
            if (FAILED(m_writer->GetInputProps(i, &props)) || !props)
                continue;
            GUID type = GUID_NULL;
            props->GetType(&type);
            // The first input of each type is used. An index left at -1 means that no input was
            // suitable, which OnActive turns into VFW_E_NO_TRANSPORT for a pin that needs one.
            if (type == WMMEDIATYPE_Video && m_videoInput < 0)
                m_videoInput = static_cast<int>(i);
            if (type == WMMEDIATYPE_Audio && m_audioInput < 0) {
                // The sound format the writer was told, else the one of the sound parameters.
                if (m_audioFormat.sampleRate > 0 && m_audioFormat.sampleRate <= 192000 &&
                    (m_audioFormat.channels == 1 || m_audioFormat.channels == 2)) {
                    // The parameters serve as the starting value; a usable PCM format reported by
                    // the input itself replaces them below.
                    m_writerSound =
                        Pcm16(m_audioFormat.sampleRate, static_cast<WORD>(m_audioFormat.channels));
                    m_audioInput = static_cast<int>(i);
                }
                DWORD size = 0;
                // Two calls are needed: with a null record the first asks for the size including
                // the format block, and the second fills a buffer of that size.
                if (SUCCEEDED(props->GetMediaType(nullptr, &size)) && size >= sizeof(WM_MEDIA_TYPE)) {
                    std::vector<BYTE> block(size);
                    auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(block.data());
                    if (SUCCEEDED(props->GetMediaType(mt, &size)) && mt->pbFormat &&
                        mt->cbFormat >= sizeof(WAVEFORMATEX)) {
                        const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
                        if (w->wFormatTag == WAVE_FORMAT_PCM && w->nChannels >= 1 && w->nChannels <= 2 &&
                            w->nSamplesPerSec > 0 && (w->wBitsPerSample == 16 || w->wBitsPerSample == 8)) {
                            // Copied by value because block is gone at the end of this scope.
                            m_writerSound = *w;
                            m_audioInput = static_cast<int>(i);
                        }
                    }
                }
            }
            props->Release();
        }
    }

    bool OpenResampler() {
        const WAVEFORMATEX* in = m_audioType.Wave();
        // A G.726 input ends here, since only 16-bit PCM can be fed to the resampler.
        if (!in || !IsPcm16(m_audioType))
            return false;
        AVChannelLayout la, lb;
        av_channel_layout_default(&la, in->nChannels);
        av_channel_layout_default(&lb, m_writerSound.nChannels);
        AVSampleFormat outFormat = m_writerSound.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
        if (swr_alloc_set_opts2(&m_swr, &lb, outFormat, static_cast<int>(m_writerSound.nSamplesPerSec), &la,
                                AV_SAMPLE_FMT_S16, static_cast<int>(in->nSamplesPerSec), 0, nullptr) < 0 ||
            swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            return false;
        }
        // Bytes per output frame over all channels: 4 for 16-bit stereo, 1 for 8-bit mono. It
        // converts between the bytes in m_pending and the frames in m_samplesWritten.
        m_outBlock = static_cast<size_t>(m_writerSound.nChannels) * (m_writerSound.wBitsPerSample / 8);
        return true;
    }

    // The length of the range laid on the output frame grid: whole frames only, so that the picture
    // count and the sound length agree.
    int64_t RangeLength() const {
        int64_t end = m_end.load();
        if (end <= 0)
            return INT64_MAX;
        // The division drops a partial frame. At 25 fps a range of 10100000 units holds 25.25
        // frames, so 25 are kept and the length becomes 10000000.
        uint64_t frames = static_cast<uint64_t>(end - m_start.load()) * m_videoFormat.fps / 10000000ull;
        return FrameTime(frames);
    }
    // Each slot time is computed from its number and not by adding a step, so rounding does not
    // build up: at 30 fps slots 1, 2 and 3 start at 333333, 666666 and 1000000.
    int64_t FrameTime(uint64_t k) const { return static_cast<int64_t>(k * 10000000ull / m_videoFormat.fps); }
    // Moves the reported position forward only, because pictures and sound both call this and one
    // may lag behind the other.
    void Advance(int64_t relative) {
        int64_t pos = m_start.load() + relative;
        int64_t cur = m_position.load();
        if (pos > cur)
            m_position = pos;
    }

    // Copies the data into a buffer obtained from the writer and submits it at m_offset plus the
    // relative time. A failed step skips the ones after it, and the buffer reference is released
    // either way.
    HRESULT WriteBytes(DWORD input, int64_t relative, const BYTE* data, size_t size) {
        INSSBuffer* buffer = nullptr;
        HRESULT hr = m_writer->AllocateSample(static_cast<DWORD>(size), &buffer);
        BYTE* dst = nullptr;
        if (SUCCEEDED(hr))
            hr = buffer->GetBuffer(&dst);
        if (SUCCEEDED(hr)) {
            std::memcpy(dst, data, size);
            buffer->SetLength(static_cast<DWORD>(size));
            hr = m_writer->WriteSample(input, static_cast<QWORD>(m_offset + relative), 0, buffer);
        }
        if (buffer)
            buffer->Release();
        return hr;
    }

    // Pictures are laid on the output frame grid: each slot shows the picture whose start is nearest to
    // it (slots before the first picture show the first one).
    HRESULT ReceivePicture(const BYTE* p, size_t length, REFERENCE_TIME start) {
        const VIDEOINFOHEADER* v = m_videoType.Video();
        if (!v)
            return E_UNEXPECTED;
        int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
        // Once the supplier has agreed to deliver at the written size, the connected type no
        // longer describes the pictures, so the output format gives the dimensions.
        if (m_videoAtTarget) {
            w = static_cast<int>(m_videoFormat.width);
            h = static_cast<int>(m_videoFormat.height);
        }
        // Rows are padded to a multiple of 4 bytes: 5 pixels need 15 bytes and occupy 16.
        size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
        if (length < stride * static_cast<size_t>(h))
            return S_OK; // a short picture is skipped
        // This is negative for a picture before the range; it is still held, since it may be the
        // nearest one to slot 0. The call below fills slots up to the midpoint between the held
        // picture and this one. With the held picture at 0 and this one at 400000 the limit is
        // 200000: a slot at 199999 shows the held picture, one at 200000 waits for the new one.
        int64_t relative = start - m_start.load();
        // Slots nearer to the held picture than to this one show the held picture.
        HRESULT hr = EmitSlotsBefore(
            m_lastPicture.empty() ? relative : m_lastPictureTime + (relative - m_lastPictureTime + 1) / 2);
        if (FAILED(hr))
            return hr;
        // Tested after the slots are filled, because a picture past the end still settles which
        // slots the held one covers. It is not kept itself.
        if (relative >= RangeLength())
            return S_OK;
        int ow = static_cast<int>(m_videoFormat.width), oh = static_cast<int>(m_videoFormat.height);
        size_t ostride = (static_cast<size_t>(ow) * 3 + 3) & ~size_t(3);
        m_lastPictureTime = relative;
        if (m_videoAtTarget) {
            // Input and output sizes are equal here, so the length test above already covers the
            // bytes that are copied.
            m_lastPicture.assign(p, p + ostride * static_cast<size_t>(oh));
            return S_OK;
        }
        m_lastPicture.resize(ostride * static_cast<size_t>(oh));
        // The scaler is reused while the sizes stay the same and rebuilt when they change.
        m_sws = sws_getCachedContext(m_sws, w, h, AV_PIX_FMT_BGR24, ow, oh, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
        if (!m_sws)
            return E_OUTOFMEMORY;
        // Both sides are bottom-up rows (a negative height in the type would be top-down).
        const uint8_t* src[1] = {p};
        int srcStride[1] = {static_cast<int>(stride)};
        uint8_t* dst[1] = {m_lastPicture.data()};
        int dstStride[1] = {static_cast<int>(ostride)};
        if (v->bmiHeader.biHeight < 0) { // top-down source: flip into bottom-up
            // Starting at the last output row with a negative stride writes the rows in reverse:
            // of three rows, source row 0 lands in output row 2.
            dst[0] = m_lastPicture.data() + ostride * static_cast<size_t>(oh - 1);
            dstStride[0] = -static_cast<int>(ostride);
        }
        sws_scale(m_sws, src, srcStride, 0, h, dst, dstStride);
        return S_OK;
    }

    // Writes the slots before `relative` (and inside the range) with the held picture.
    HRESULT EmitSlotsBefore(int64_t relative) {
        // Nothing is written while no picture is held, so the slot count is still 0 when the first
        // one arrives. That is how the first picture also fills the slots before its own time.
        int64_t limit = std::min(relative, RangeLength());
        while (!m_lastPicture.empty() && FrameTime(m_framesWritten) < limit) {
            int64_t t = FrameTime(m_framesWritten);
            HRESULT hr =
                WriteBytes(static_cast<DWORD>(m_videoInput), t, m_lastPicture.data(), m_lastPicture.size());
            if (FAILED(hr))
                return hr;
            ++m_framesWritten;
            // The count has already been raised, so the position reported is the end of the slot
            // just written.
            Advance(FrameTime(m_framesWritten));
        }
        return S_OK;
    }

    HRESULT FinishPictures() {
        if (m_lastPicture.empty())
            return S_OK;
        // With a set end the last picture is held until the range is full. With an open end it
        // lasts one more frame: at 25 fps a last picture at 400000 gives a limit of 800000.
        int64_t end = m_end.load() > 0 ? RangeLength() : m_lastPictureTime + FrameTime(1);
        return EmitSlotsBefore(end);
    }

    HRESULT ReceiveSound(const BYTE* p, size_t length, REFERENCE_TIME start, REFERENCE_TIME stop) {
        int64_t relative = start - m_start.load();
        if (m_g726) {
            // Compressed blocks cannot be trimmed here, so one that starts outside the range is
            // dropped whole, and one that starts inside is kept whole.
            if (relative < 0 || relative >= RangeLength() || !m_advanced || length == 0)
                return S_OK;
            INSSBuffer* buffer = nullptr;
            HRESULT hr = m_writer->AllocateSample(static_cast<DWORD>(length), &buffer);
            BYTE* dst = nullptr;
            if (SUCCEEDED(hr))
                hr = buffer->GetBuffer(&dst);
            if (SUCCEEDED(hr)) {
                std::memcpy(dst, p, length);
                buffer->SetLength(static_cast<DWORD>(length));
                // WriteStreamSample takes data that is already compressed, so the block goes to
                // stream 1 without passing through the writer's encoder.
                hr = m_advanced->WriteStreamSample(1, static_cast<QWORD>(m_offset + relative), 0, 0,
                                                   WM_SF_CLEANPOINT, buffer);
            }
            if (buffer)
                buffer->Release();
            if (SUCCEEDED(hr))
                Advance(stop - m_start.load());
            return hr;
        }
        if (!m_swr)
            return S_OK;
        const WAVEFORMATEX* in = m_audioType.Wave();
        int frames = static_cast<int>(length / in->nBlockAlign);
        // Where this block belongs on the output sample grid; a gap before it becomes silence.
        int64_t place = relative * static_cast<int64_t>(m_writerSound.nSamplesPerSec) / 10000000;
        // Only the start of the sound is placed by time: a first block at 5000000 units and 44100
        // Hz is preceded by 22050 frames of silence. Once sound is pending or written, later
        // blocks are joined end to end.
        if (m_samplesWritten == 0 && m_pending.empty() && place > 0) {
            HRESULT hr = WriteSilence(place);
            if (FAILED(hr))
                return hr;
        }
        return Resample(p, frames);
    }

    HRESULT Resample(const BYTE* p, int frames) {
        int maxOut = swr_get_out_samples(m_swr, frames);
        if (maxOut <= 0)
            return S_OK;
        size_t old = m_pending.size();
        // The buffer grows by the largest possible output, is filled in place behind the older
        // sound, and is then cut to what was produced. A failed conversion therefore adds nothing.
        m_pending.resize(old + static_cast<size_t>(maxOut) * m_outBlock);
        uint8_t* dst[1] = {m_pending.data() + old};
        const uint8_t* src[1] = {p};
        int got = swr_convert(m_swr, dst, maxOut, p ? src : nullptr, frames);
        m_pending.resize(old + static_cast<size_t>(std::max(got, 0)) * m_outBlock);
        return FlushSound(false);
    }

    // Writes pending sound in blocks of a tenth of a second (everything at the end), skipping what lies
    // before the range start and stopping at its end.
    HRESULT FlushSound(bool all) {
        const uint32_t rate = m_writerSound.nSamplesPerSec;
        // At 44100 Hz 16-bit stereo a block is 4410 frames, or 17640 bytes. The minimum of one
        // frame keeps the block size above zero, as the loop below would not end with an empty
        // block.
        const size_t block = std::max<size_t>(rate / 10, 1) * m_outBlock;
        while (m_pending.size() >= block || (all && !m_pending.empty())) {
            size_t n = std::min(block, m_pending.size());
            // The time comes from the total written so far, so the blocks follow each other
            // without a gap.
            int64_t t = static_cast<int64_t>(m_samplesWritten) * 10000000 / rate;
            int64_t limitSamples = m_end.load() > 0 ? RangeLength() * rate / 10000000 : INT64_MAX;
            int64_t room = limitSamples - static_cast<int64_t>(m_samplesWritten);
            // The range is full, so the remaining sound is discarded.
            if (room <= 0) {
                m_pending.clear();
                break;
            }
            // The last block is cut to the frames that still fit before the end of the range.
            n = std::min<size_t>(n, static_cast<size_t>(room) * m_outBlock);
            HRESULT hr = WriteBytes(static_cast<DWORD>(m_audioInput), t, m_pending.data(), n);
            if (FAILED(hr))
                return hr;
            m_samplesWritten += n / m_outBlock;
            Advance(static_cast<int64_t>(m_samplesWritten) * 10000000 / rate);
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(n));
        }
        return S_OK;
    }

    HRESULT WriteSilence(int64_t samples) {
        // 8-bit PCM is unsigned and rests at 0x80, while 16-bit PCM is signed and rests at 0.
        BYTE fill = m_writerSound.wBitsPerSample == 8 ? 0x80 : 0;
        m_pending.insert(m_pending.end(), static_cast<size_t>(samples) * m_outBlock, fill);
        return FlushSound(false);
    }

    HRESULT FinishSound() {
        if (!m_swr || m_g726)
            return S_OK;
        // Draining comes first so that the resampler's tail is counted before the missing silence
        // is worked out.
        HRESULT hr = Resample(nullptr, 0);
        if (SUCCEEDED(hr) && m_end.load() > 0) {
            // Silence up to the end of the range, so the sound lasts as long as the pictures.
            int64_t want = RangeLength() * m_writerSound.nSamplesPerSec / 10000000;
            // Sound still pending counts as present. A range of 2 seconds at 8000 Hz wants 16000
            // frames, so with 15000 at hand 1000 frames of silence are added.
            int64_t have = static_cast<int64_t>(m_samplesWritten + m_pending.size() / m_outBlock);
            // A shortfall of an hour or more is left unfilled, which bounds the memory this
            // padding can take.
            if (want > have && want - have < static_cast<int64_t>(m_writerSound.nSamplesPerSec) * 3600)
                m_pending.insert(m_pending.end(), static_cast<size_t>(want - have) * m_outBlock,
                                 m_writerSound.wBitsPerSample == 8 ? 0x80 : 0);
        }
        if (SUCCEEDED(hr))
            hr = FlushSound(true);
        return hr;
    }

    InPin* m_video;
    InPin* m_audio;
    AsfWriterAudioFormat m_audioFormat{};
    AsfWriterVideoFormat m_videoFormat{};
    bool m_formatsSet = false;
    std::atomic<int> m_g726{0};
    // Times in 100-nanosecond units, with m_end 0 for an open range. They are atomic because
    // SetTimeRange and GetPosition take no lock while the streaming code may be using them.
    std::atomic<int64_t> m_start{0}, m_end{0}, m_position{0};
    IWMWriter* m_writer = nullptr;
    IWMWriterAdvanced* m_advanced = nullptr;
    int64_t m_offset = 0;
    std::u16string m_fileName;

    // Streaming state (the streaming lock serializes both pins).
    MediaType m_videoType, m_audioType;
    bool m_videoEnded = false, m_audioEnded = false, m_reported = false;
    bool m_videoAtTarget = false; // the supplier delivers at the written size
    int m_videoInput = -1, m_audioInput = -1;
    WAVEFORMATEX m_writerSound{};
    size_t m_outBlock = 4;
    // These count output slots and output sound frames since activation; the times of written
    // samples are derived from them.
    uint64_t m_framesWritten = 0, m_samplesWritten = 0;
    std::vector<BYTE> m_lastPicture;
    int64_t m_lastPictureTime = -1;
    // Sound already in the writer's format but not yet written, because it does not fill a block.
    std::vector<BYTE> m_pending;
    SwsContext* m_sws = nullptr;
    SwrContext* m_swr = nullptr;
};

// These namespace-scope objects are constructed when the library is loaded, each tying a class id
// to a factory for one of the filters above.
const com::ClassRegistration s_sinSound(CLSID_SinSound, &com::CreateInstance<CSinSound>, "SinSound");
const com::ClassRegistration s_acm(CLSID_ACMWrapper, &com::CreateInstance<CAcmWrapper>, "ACM Wrapper");
const com::ClassRegistration s_asfWriter(CLSID_AsfWriterFilter, &com::CreateInstance<CAsfWriterFilter>,
                                         "ASFWriter");

} // namespace

} // namespace dshow
