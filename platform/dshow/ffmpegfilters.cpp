// The file source (libavformat), the decoder (libavcodec, to RGB24 pictures and 16-bit PCM) and the
// renderers that consume decoded streams.
#include "dshow/builtin.h"
#include "dshow/ffmpegtypes.h"
#include "dshow/filterbase.h"
#include "dshow/g726filters.h"
#include "dshow/seeking.h"
#include "ffglue/ffglue.h"
#include "win32/paths.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstring>
#include <new>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace dshow {

namespace {

// The filters count time in units of 100 nanoseconds, and av_rescale_q converts stream times to
// this base. For example, 90000 ticks of a 1/90000 clock become 10,000,000 units, one second.
constexpr AVRational kUnits = {1, 10000000};

// Returns a view into the block that mt owns, so the pointer lives no longer than mt does. Callers
// therefore keep the MediaType in a local while they read through the result. A null result also
// covers a pin without a usable type.
const FFSTREAMFORMAT* StreamFormat(const MediaType& mt) {
    const AM_MEDIA_TYPE& t = mt.Get();
    if (t.formattype != FORMAT_FFmpegStream || t.cbFormat < sizeof(FFSTREAMFORMAT) || !t.pbFormat)
        return nullptr;
    auto* f = reinterpret_cast<const FFSTREAMFORMAT*>(t.pbFormat);
    // The extradata length comes from the block itself, so it is believed only after checking that
    // the block really holds that many bytes behind the header. This test has to follow the size
    // check above, which makes the header readable.
    if (t.cbFormat < sizeof(FFSTREAMFORMAT) + f->extradataSize)
        return nullptr;
    return f;
}

// Flattens a stream's codec parameters into one block, the fixed header followed directly by the
// extradata. The result holds no pointer into libavformat, so it can be handed from pin to pin and
// turned back by ToParameters.
MediaType StreamType(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    std::vector<BYTE> block(sizeof(FFSTREAMFORMAT) + static_cast<size_t>(par->extradata_size));
    FFSTREAMFORMAT f{};
    f.codecId = par->codec_id;
    f.codecType = par->codec_type;
    f.codecTag = par->codec_tag;
    f.format = par->format;
    f.width = par->width;
    f.height = par->height;
    f.sampleAspectNum = par->sample_aspect_ratio.num;
    f.sampleAspectDen = par->sample_aspect_ratio.den;
    f.frameRateNum = st->avg_frame_rate.num;
    f.frameRateDen = st->avg_frame_rate.den;
    f.sampleRate = par->sample_rate;
    f.channels = par->ch_layout.nb_channels;
    f.bitsPerCodedSample = par->bits_per_coded_sample;
    f.blockAlign = par->block_align;
    f.bitRate = par->bit_rate;
    f.extradataSize = static_cast<uint32_t>(par->extradata_size);
    // The block is a plain byte vector, so the header is built in a local variable and copied in.
    std::memcpy(block.data(), &f, sizeof f);
    // A stream without extradata may have a null pointer here, so the copy is skipped.
    if (par->extradata_size > 0)
        std::memcpy(block.data() + sizeof f, par->extradata, static_cast<size_t>(par->extradata_size));
    // Everything that is not video is labelled audio, which holds because Load calls this for
    // those two kinds of stream alone.
    const GUID& major = par->codec_type == AVMEDIA_TYPE_VIDEO ? MEDIATYPE_Video : MEDIATYPE_Audio;
    MediaType t =
        MediaType::Make(major, FFmpegSubtype(par->codec_id), FORMAT_FFmpegStream, block.data(), block.size());
    // Compressed packets differ in size and may depend on earlier ones.
    t.Ptr()->bFixedSizeSamples = FALSE;
    t.Ptr()->bTemporalCompression = TRUE;
    return t;
}

// Fills codec parameters from a stream format block.
bool ToParameters(const FFSTREAMFORMAT* f, AVCodecParameters* par) {
    // The caller owns par and frees it with avcodec_parameters_free whether this succeeds or not,
    // which also releases the extradata allocated below.
    par->codec_type = static_cast<AVMediaType>(f->codecType);
    par->codec_id = static_cast<AVCodecID>(f->codecId);
    par->codec_tag = f->codecTag;
    par->format = f->format;
    par->width = f->width;
    par->height = f->height;
    par->sample_aspect_ratio = {f->sampleAspectNum, f->sampleAspectDen};
    par->sample_rate = f->sampleRate;
    // The block carries just a channel count, so the library's default layout for that count is
    // used, such as stereo for 2.
    if (f->channels > 0)
        av_channel_layout_default(&par->ch_layout, f->channels);
    par->bits_per_coded_sample = f->bitsPerCodedSample;
    par->block_align = f->blockAlign;
    par->bit_rate = f->bitRate;
    if (f->extradataSize) {
        // Decoders may read a little past the end of extradata, so the copy gets the padding
        // libavcodec demands, zeroed by av_mallocz.
        par->extradata = static_cast<uint8_t*>(av_mallocz(f->extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return false;
        // The extradata starts right behind the header, which is where f + 1 points. StreamFormat
        // has already checked that this many bytes are there.
        std::memcpy(par->extradata, reinterpret_cast<const BYTE*>(f + 1), f->extradataSize);
        par->extradata_size = static_cast<int>(f->extradataSize);
    }
    return true;
}

// ---- file source ----

// Bytes of sample data a PCM WAV file's stream is probed over.
constexpr int64_t kPcmWaveProbeBytes = 32 * 1024;

// A WAV file whose one stream says it is PCM (format tag 1).
bool IsPcmWave(const AVFormatContext* fmt) {
    // Load asks this before avformat_find_stream_info, so the answer rests on what opening the
    // file found in its header.
    return fmt->iformat && std::strcmp(fmt->iformat->name, "wav") == 0 && fmt->nb_streams == 1 &&
           fmt->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
           fmt->streams[0]->codecpar->codec_tag == 1;
}

// True for a path whose extension is ".dvr-ms" (any case).
bool HasRecordingExtension(const std::string& path) {
    // A dot counts only in the last path component. In "/tv.dvr-ms/news" the last dot comes before
    // the last slash, so the file has no extension.
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    // The comparison runs from the last dot to the end of the path, so "news.DVR-MS" matches and
    // "news.dvr-ms.bak" does not.
    return strcasecmp(path.c_str() + dot, ".dvr-ms") == 0;
}

// A recording is an ASF file whose pictures are MPEG-2 and whose sound is MPEG audio, AC-3 or PCM, with
// at least one such stream; an ordinary Windows Media file under the recording's extension is not.
bool IsRecording(const AVFormatContext* fmt) {
    if (!fmt->iformat || std::strcmp(fmt->iformat->name, "asf") != 0)
        return false;
    // Counts the accepted streams. Streams that are neither video nor audio are passed over: they
    // do not disqualify the file, but a file with nothing else is no recording.
    int media = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* par = fmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (par->codec_id != AV_CODEC_ID_MPEG2VIDEO)
                return false;
            ++media;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            switch (par->codec_id) {
            case AV_CODEC_ID_MP1:
            case AV_CODEC_ID_MP2:
            case AV_CODEC_ID_MP3:
            case AV_CODEC_ID_AC3:
            case AV_CODEC_ID_PCM_S16LE:
            case AV_CODEC_ID_PCM_S16BE:
            case AV_CODEC_ID_PCM_DVD:
                ++media;
                break;
            default:
                return false;
            }
        }
    }
    return media > 0;
}

// Reads a file with libavformat and pushes its compressed packets downstream, with one output pin
// for each usable stream. Load opens the file and makes the pins, OnRun starts the one reading
// thread, and OnInactive joins it. After Load the read position of m_fmt belongs to that thread
// alone, so seeking calls merely store positions, which the next run picks up.
class CFFmpegSource final
    : public com::Extends<CBaseFilter, com::Implements<IFileSourceFilter, IID_IFileSourceFilter>,
                          com::Implements<CMediaTimeSeeking, IID_IMediaSeeking>> {
public:
    CFFmpegSource() : Extends(CLSID_FFmpegFileSource) {}
    ~CFFmpegSource() override {
        // The thread reads through m_fmt, so it must have ended before the context is closed.
        // Destroying a std::thread that is still joinable would also terminate the process.
        StopThread();
        avformat_close_input(&m_fmt);
    }

    // Seeking once a file is loaded.
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IMediaSeeking && !m_fmt)
            return nullptr;
        return Extends::FindInterface(riid);
    }

    // ---- IFileSourceFilter ----
    HRESULT Load(LPCWSTR pszFileName, const AM_MEDIA_TYPE*) override {
        if (!pszFileName)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        // A filter takes one file in its life. The calls that close m_fmt again below leave it
        // null, so after those failures another Load is possible.
        if (m_fmt)
            return E_UNEXPECTED;
        std::string path = win32::WidePathToPosix(pszFileName);
        if (path.empty())
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        ffglue::QuietLog();
        // On failure the library frees the context itself, so there is nothing to close on this
        // path.
        if (avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr) < 0) {
            m_fmt = nullptr;
            // A file that can be read but not opened as media has an unknown type. One that cannot
            // be read, for lack of permission too, is reported as not found.
            return access(path.c_str(), R_OK) == 0 ? VFW_E_UNKNOWN_FILE_TYPE
                                                   : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        // The library scans a PCM WAV file's samples for compressed sound labelled as PCM, megabytes of
        // them (some 20 ms) when there is none; what it looks for shows in the first packets.
        if (IsPcmWave(m_fmt))
            m_fmt->probesize = std::min<int64_t>(m_fmt->probesize, kPcmWaveProbeBytes);
        if (avformat_find_stream_info(m_fmt, nullptr) < 0) {
            avformat_close_input(&m_fmt);
            return VFW_E_UNKNOWN_FILE_TYPE;
        }
        // Files under the recording extension are opened by the recording source, which takes
        // recordings only.
        if (HasRecordingExtension(path) && !IsRecording(m_fmt)) {
            avformat_close_input(&m_fmt);
            return VFW_E_INVALID_FILE_FORMAT;
        }
        // Files may begin at a time other than zero. The filter's positions and sample times are
        // relative to this start: a start_time of 1,400,000 microseconds gives 14,000,000 units,
        // which are subtracted from each packet time.
        m_fileStart =
            m_fmt->start_time != AV_NOPTS_VALUE ? av_rescale_q(m_fmt->start_time, AV_TIME_BASE_Q, kUnits) : 0;
        // Must come after m_fileStart is set, because the search through the last packets
        // subtracts it.
        m_duration = ComputeDuration();
        m_stop = m_duration;
        // Out of memory, the load fails like an unusable file: the filter keeps what it made and frees
        // it, the opened file included, when it is released.
        try {
            m_fileName = pszFileName;
            int videos = 0, audios = 0;
            for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
                AVStream* st = m_fmt->streams[i];
                AVMediaType type = st->codecpar->codec_type;
                // Cover art shows up as a video stream holding a single picture, so it gets no
                // pin, and neither does a stream whose codec is unknown.
                if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) ||
                    (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
                    st->codecpar->codec_id == AV_CODEC_ID_NONE)
                    continue;
                std::u16string name = type == AVMEDIA_TYPE_VIDEO ? u"Video" : u"Audio";
                // Videos and sounds are numbered separately, and the first of each kind keeps the
                // bare name. Two sound streams become "Audio" and "Audio2".
                int& n = type == AVMEDIA_TYPE_VIDEO ? videos : audios;
                if (n++ > 0) {
                    std::string suffix = std::to_string(n);
                    name += std::u16string(suffix.begin(), suffix.end());
                }
                // The pin remembers the libavformat stream index, which differs from its place
                // among the pins once a stream is skipped. If stream 0 is cover art and stream 1
                // is sound, the first pin has index 1.
                auto* pin = new OutPin(this, name, static_cast<int>(i), StreamType(st));
                AddPin(pin);
                m_streamPins.push_back(pin);
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (m_streamPins.empty())
            return VFW_E_UNSUPPORTED_STREAM;
        return S_OK;
    }

    HRESULT GetCurFile(LPWSTR* ppszFileName, AM_MEDIA_TYPE* pmt) override {
        if (!ppszFileName)
            return E_POINTER;
        // The source describes no overall media type for the file, so the caller's structure is
        // cleared rather than left with stale contents.
        if (pmt)
            std::memset(pmt, 0, sizeof *pmt);
        *ppszFileName = m_fmt ? DupString(m_fileName) : nullptr;
        return m_fmt ? S_OK : E_FAIL;
    }

    // ---- state ----
    HRESULT OnRun() override {
        // The thread outlives a pause and carries on by itself once the state is running again. It
        // also stays joinable after reaching the end of the file, so another run without a stop in
        // between does not start over.
        if (m_thread.joinable())
            return S_OK;
        // StopThread leaves the flag set, so it is cleared before a new thread can look at it.
        m_stopThread = false;
        m_current = m_start.load();
        // Decided here, under the state lock: the thread itself never takes that lock, since Stop
        // holds it while waiting for the thread.
        for (OutPin* p : m_streamPins)
            p->m_ended = !p->IsConnected();
        // The std::thread constructor throws when the system cannot create a thread, and that must
        // not escape through a COM method.
        try {
            m_thread = std::thread([this] { ThreadMain(); });
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT OnInactive() override {
        // Returns once the thread has ended, so after a stop no more samples come from this
        // filter.
        StopThread();
        return S_OK;
    }

    // ---- IMediaSeeking ----
    HRESULT GetCapabilities(DWORD* caps) override {
        if (!caps)
            return E_POINTER;
        *caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
        return S_OK;
    }
    HRESULT GetDuration(LONGLONG* d) override {
        if (!d)
            return E_POINTER;
        *d = m_duration;
        return S_OK;
    }
    HRESULT GetStopPosition(LONGLONG* p) override {
        if (!p)
            return E_POINTER;
        *p = m_stop;
        return S_OK;
    }
    HRESULT GetCurrentPosition(LONGLONG* p) override {
        if (!p)
            return E_POINTER;
        *p = m_current;
        return S_OK;
    }
    // Changes positions only while stopped, since the thread reads the start and stop once at its
    // beginning and would not notice later changes. Both new values are worked out before either
    // is stored, so a refused call changes nothing.
    HRESULT SetPositions(LONGLONG* cur, DWORD curFlags, LONGLONG* stop, DWORD stopFlags) override {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (State() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        // Works out one new position from the old one. With an old value of 50,000,000, an
        // absolute 20,000,000 gives 20,000,000 and a relative -10,000,000 gives 40,000,000.
        // Without positioning bits the old value stays and v is not read, so it may be null.
        auto apply = [](LONGLONG old, LONGLONG* v, DWORD flags) -> LONGLONG {
            switch (flags & AM_SEEKING_PositioningBitsMask) {
            case AM_SEEKING_AbsolutePositioning:
                return *v;
            case AM_SEEKING_RelativePositioning:
            case AM_SEEKING_IncrementalPositioning:
                return old + *v;
            default:
                return old;
            }
        };
        // These two checks must precede the calls to apply, which reads through the pointer as
        // soon as a positioning mode is given.
        if ((curFlags & AM_SEEKING_PositioningBitsMask) && !cur)
            return E_POINTER;
        if ((stopFlags & AM_SEEKING_PositioningBitsMask) && !stop)
            return E_POINTER;
        LONGLONG newStart = apply(m_start, cur, curFlags);
        LONGLONG newStop = apply(m_stop, stop, stopFlags);
        if (newStart < 0)
            return E_INVALIDARG;
        m_start = newStart;
        m_current = newStart;
        m_stop = newStop;
        return S_OK;
    }
    HRESULT GetPositions(LONGLONG* cur, LONGLONG* stop) override {
        if (cur)
            *cur = m_current;
        if (stop)
            *stop = m_stop;
        return S_OK;
    }
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
        if (earliest)
            *earliest = 0;
        if (latest)
            *latest = m_duration;
        return S_OK;
    }

private:
    // Offers exactly one type, the one Load built for its stream, and delivers what the reading
    // thread hands it.
    class OutPin final : public CBaseOutputPin {
    public:
        OutPin(CFFmpegSource* f, const std::u16string& name, int stream, MediaType type)
            : CBaseOutputPin(f, u""), m_stream(stream), m_offered(std::move(type)) {
            m_name = name;
        }
        HRESULT CheckMediaType(const MediaType& mt) override {
            // The three GUIDs decide and the format block is not compared. The codec is part of
            // the subtype, so another codec's type is refused.
            const AM_MEDIA_TYPE& a = mt.Get();
            const AM_MEDIA_TYPE& b = m_offered.Get();
            return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            if (index != 0)
                return VFW_S_NO_MORE_ITEMS;
            *mt = m_offered;
            return S_OK;
        }
        // Index into m_fmt->streams, matched against each packet's stream_index.
        int m_stream;
        // Set by OnRun before the thread exists and afterwards touched by the thread alone, so it
        // needs no lock. Once true, further packets of the stream are thrown away.
        bool m_ended = false;

    private:
        MediaType m_offered;
    };

    // The end of the last packet, from the packets near the end of the file (relative to the file's
    // start), or -1 when it cannot be found. Used for ASF files, whose header duration is not
    // reliable when the sound stream starts ahead of the pictures.
    LONGLONG EndFromPackets(LONGLONG headerDuration) {
        // Ten seconds in 100-nanosecond units.
        const LONGLONG back = 10000000 * 10; // look at the last ten seconds
        // Times come from the file: sums that do not fit count as unknown instead of overflowing.
        LONGLONG from = 0;
        // The target is in the file's own time. A header duration of 60 s with a file start of 2 s
        // gives 52 s. For a duration of ten seconds or less it stays 0, and the whole file is
        // read.
        if (headerDuration > back && __builtin_add_overflow(headerDuration - back, m_fileStart, &from))
            return -1;
        int64_t target = av_rescale_q(std::max<LONGLONG>(0, from), kUnits, AV_TIME_BASE_Q);
        // Stream index -1 means that the target is in AV_TIME_BASE units. The backward flag lands
        // at or before it, so no packet of the tail is missed.
        if (av_seek_frame(m_fmt, -1, target, AVSEEK_FLAG_BACKWARD) < 0)
            return -1;
        AVPacket* pkt = av_packet_alloc();
        LONGLONG end = -1;
        // Reads on to the end of the file and keeps the latest end over all streams, as the last
        // packet in the file need not be the one that ends last.
        while (pkt && av_read_frame(m_fmt, pkt) >= 0) {
            AVStream* st = m_fmt->streams[pkt->stream_index];
            int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            int64_t last = 0;
            LONGLONG e = 0, relative = 0;
            // av_rescale_q returns INT64_MIN for a result that does not fit. As an example, pts
            // 61000 and duration 40 in milliseconds end at 610,400,000 units, and with a file
            // start of 10,000,000 the relative end is 600,400,000. A packet failing a step is left
            // out and the search goes on.
            if (ts != AV_NOPTS_VALUE &&
                !__builtin_add_overflow(ts, std::max<int64_t>(pkt->duration, 0), &last) &&
                (e = av_rescale_q(last, st->time_base, kUnits)) != INT64_MIN &&
                !__builtin_sub_overflow(e, m_fileStart, &relative))
                end = std::max(end, relative);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        // Puts the read position back, since this search has used the file up.
        av_seek_frame(m_fmt, -1, m_fmt->start_time != AV_NOPTS_VALUE ? m_fmt->start_time : 0,
                      AVSEEK_FLAG_BACKWARD);
        return end;
    }

    // Tries the sources in order of trust: the packets for ASF, then the header's duration, then
    // the longest single stream. The result is 0 when none of them knows. It moves the read
    // position, so it is called from Load, before there is a thread.
    LONGLONG ComputeDuration() {
        if (m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0 &&
            std::strcmp(m_fmt->iformat->name, "asf") == 0) {
            LONGLONG end = EndFromPackets(av_rescale_q(m_fmt->duration, AV_TIME_BASE_Q, kUnits));
            if (end > 0)
                return end;
        }
        if (m_fmt->duration != AV_NOPTS_VALUE && m_fmt->duration > 0)
            return av_rescale_q(m_fmt->duration, AV_TIME_BASE_Q, kUnits);
        LONGLONG best = 0;
        for (unsigned i = 0; i < m_fmt->nb_streams; ++i) {
            AVStream* st = m_fmt->streams[i];
            if (st->duration != AV_NOPTS_VALUE)
                best = std::max<LONGLONG>(best, av_rescale_q(st->duration, st->time_base, kUnits));
        }
        return best;
    }

    void StopThread() {
        // The flag goes up before the join, otherwise the wait would last until the end of the
        // file. Without a thread the call has no further effect, so stopping twice does no harm.
        m_stopThread = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // Returns null for a stream that was given no pin, such as subtitles or cover art.
    OutPin* PinOfStream(int stream) {
        for (OutPin* p : m_streamPins)
            if (p->m_stream == stream)
                return p;
        return nullptr;
    }

    void ThreadMain() {
        // Pins that take part in this run. Unconnected ones were marked as ended by OnRun and get
        // neither packets nor an end of stream.
        std::vector<OutPin*> live;
        for (OutPin* p : m_streamPins)
            if (!p->m_ended)
                live.push_back(p);
        // One snapshot serves the whole run.
        const LONGLONG start = m_start, stop = m_stop;
        LONGLONG from = 0;
        // Seeking backward lands at or before the wanted time, normally on a key frame, so that
        // decoding can begin there. The first packets may thus lie before the start position.
        // Their times stay relative to the start of the file, not to the start position.
        if (start > 0 && !__builtin_add_overflow(start, m_fileStart, &from))
            av_seek_frame(m_fmt, -1, av_rescale_q(from, kUnits, AV_TIME_BASE_Q), AVSEEK_FLAG_BACKWARD);
        else
            av_seek_frame(m_fmt, -1, m_fmt->start_time != AV_NOPTS_VALUE ? m_fmt->start_time : 0,
                          AVSEEK_FLAG_BACKWARD);
        AVPacket* pkt = av_packet_alloc();
        HRESULT failure = S_OK;
        // Counts the pins still receiving. When the last one has ended the loop stops, even if the
        // file has more to read.
        size_t open = live.size();
        while (pkt && open > 0 && !m_stopThread) {
            // A pause is polled every 5 ms, which keeps the read position where it is and lets a
            // stop request through quickly.
            if (State() == State_Paused) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (av_read_frame(m_fmt, pkt) < 0)
                break;
            OutPin* pin = PinOfStream(pkt->stream_index);
            // Every packet taken from av_read_frame holds a reference, so each way out of the loop
            // body has to release it, this one included.
            if (!pin || pin->m_ended) {
                av_packet_unref(pkt);
                continue;
            }
            AVStream* st = m_fmt->streams[pkt->stream_index];
            // Some formats give no presentation time for certain packets, and the decoding time
            // stands in for it.
            int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            REFERENCE_TIME t = -1; // a time that does not fit counts as none
            // For example, 180000 ticks at 1/90000 are 20,000,000 units, and less a file start of
            // 14,000,000 that leaves 6,000,000. A result below zero is treated like a missing
            // time, and the sample goes out without one.
            if (ts != AV_NOPTS_VALUE &&
                __builtin_sub_overflow(av_rescale_q(ts, st->time_base, kUnits), m_fileStart, &t))
                t = -1;
            // The stop position ends streams one at a time: the first packet at or past it closes
            // its own pin, while the others go on until they get there too. A packet without a
            // time cannot end a stream.
            if (t >= 0 && t >= stop) {
                pin->m_ended = true;
                --open;
                pin->DeliverEndOfStream();
                av_packet_unref(pkt);
                continue;
            }
            REFERENCE_TIME dur = pkt->duration > 0 ? av_rescale_q(pkt->duration, st->time_base, kUnits) : 0;
            REFERENCE_TIME tStop = 0;
            // A stop time that would overflow falls back to the start time. When t is -1 the sum
            // is not used, because both time pointers passed below are null.
            if (__builtin_add_overflow(t, dur, &tStop))
                tStop = t;
            HRESULT hr = pin->DeliverBuffer(pkt->data, static_cast<size_t>(pkt->size), t >= 0 ? &t : nullptr,
                                            t >= 0 ? &tStop : nullptr, (pkt->flags & AV_PKT_FLAG_KEY) != 0);
            // Packets of different streams are interleaved and pictures may come out of display
            // order, so the position moves forward only.
            if (t >= 0 && t > m_current)
                m_current = t;
            av_packet_unref(pkt);
            if (FAILED(hr)) {
                // A wrong-state answer ends the pin without being reported as an error. Other
                // failures are remembered and reported once after the loop, where the latest one
                // wins.
                if (hr != VFW_E_WRONG_STATE)
                    failure = hr;
                pin->m_ended = true;
                --open;
                pin->DeliverEndOfStream();
            }
        }
        av_packet_free(&pkt);
        // When the filter is being stopped, neither an error nor an end of stream is sent, and the
        // position stays at the last packet's time.
        if (m_stopThread)
            return;
        if (FAILED(failure))
            NotifyEvent(EC_ERRORABORT, failure, 0);
        m_current = stop;
        // Pins that reached the stop position or failed have already had their end of stream. This
        // covers those cut short by the end of the file, so each live pin gets it exactly once.
        for (OutPin* p : live)
            if (!p->m_ended)
                p->DeliverEndOfStream();
    }

    // Owned here and closed in the destructor. A null value means that no file is loaded.
    AVFormatContext* m_fmt = nullptr;
    std::u16string m_fileName;
    // In stream order. The pins belong to the filter through AddPin, so nothing is freed through
    // this list.
    std::vector<OutPin*> m_streamPins;
    LONGLONG m_fileStart = 0;
    LONGLONG m_duration = 0;
    // Atomic because the reading thread updates the position while the getters read it without
    // taking the state lock.
    std::atomic<LONGLONG> m_start{0}, m_stop{0}, m_current{0};
    std::thread m_thread;
    std::atomic<bool> m_stopThread{false};
};

// ---- decoder ----

class CFFmpegDecoder final : public CBaseFilter {
public:
    // Each pin belongs to the filter as soon as it is made, so a failed allocation leaks none.
    CFFmpegDecoder() : CBaseFilter(CLSID_FFmpegDecoder), m_in(new InPin(this)), m_out(nullptr) {
        AddPin(m_in);
        // Made after the input pin is in place, because the output pin derives its type from that
        // pin's connection.
        m_out = new OutPin(this);
        AddPin(m_out);
    }
    ~CFFmpegDecoder() override { Close(); }

    HRESULT OnActive() override {
        // The decoder is kept after a stop and thrown away here, so each activation begins without
        // pictures or settings from the last run.
        Close();
        // Streaming uses this copy: it must not take the state lock that Stop holds while waiting.
        m_outType = m_out->CurrentType();
        // f points into this local copy, so it must stay in scope until the parameters are read.
        MediaType in = m_in->CurrentType();
        const FFSTREAMFORMAT* f = StreamFormat(in);
        if (!f)
            return S_OK; // not connected: nothing to decode
        const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(f->codecId));
        AVCodecParameters* par = avcodec_parameters_alloc();
        ffglue::QuietLog();
        m_ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        m_frame = av_frame_alloc();
        m_pkt = av_packet_alloc();
        // All allocations are tried first and judged together here. Whichever of them succeeded is
        // released by Close on the failure path.
        bool ok = par && m_ctx && m_frame && m_pkt && ToParameters(f, par) &&
                  avcodec_parameters_to_context(m_ctx, par) >= 0;
        // The context has its own copy of the parameters by now, extradata included, so they can
        // go on both paths.
        avcodec_parameters_free(&par);
        if (ok) {
            // Packets are stamped in 100-nanosecond units. Telling the decoder so keeps its frame
            // timestamps in the same unit, and the delivery methods use them without conversion.
            m_ctx->pkt_timebase = kUnits;
            ok = avcodec_open2(m_ctx, codec, nullptr) >= 0;
        }
        if (!ok) {
            Close();
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        return S_OK;
    }

    HRESULT OnReceive(CBaseInputPin*, IMediaSample* sample) override {
        // The context exists only after a successful activation with a connected input.
        if (!m_ctx)
            return VFW_E_WRONG_STATE;
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        LONG length = sample->GetActualDataLength();
        // The data is copied because libavcodec needs padding behind a packet, which a media
        // sample does not promise. The call also resets the packet's fields, so a sample without a
        // time leaves pts as AV_NOPTS_VALUE.
        if (av_new_packet(m_pkt, length) < 0)
            return E_OUTOFMEMORY;
        std::memcpy(m_pkt->data, p, static_cast<size_t>(length));
        REFERENCE_TIME start = 0, stop = 0;
        if (SUCCEEDED(sample->GetTime(&start, &stop)))
            m_pkt->pts = start;
        if (sample->IsSyncPoint() == S_OK)
            m_pkt->flags |= AV_PKT_FLAG_KEY;
        int r = avcodec_send_packet(m_ctx, m_pkt);
        // The decoder holds its own reference to the data where it needs one, so the packet can be
        // emptied for the next sample.
        av_packet_unref(m_pkt);
        if (r < 0 && r != AVERROR(EAGAIN))
            return S_OK; // a damaged packet is skipped, as decoders do
        return Drain();
    }

    HRESULT OnEndOfStream(CBaseInputPin*) override {
        if (m_ctx) {
            // A null packet tells the decoder that no more input follows. It then gives up the
            // frames it was holding back for reordering, and these must be delivered before the
            // end of stream goes out.
            avcodec_send_packet(m_ctx, nullptr);
            Drain();
        }
        return m_out->DeliverEndOfStream();
    }

private:
    // Works on a half-built decoder as well, since the library's free functions accept null. Most
    // of them also clear the pointer they are given, but sws_freeContext takes it by value, so
    // m_sws is cleared by hand.
    void Close() {
        avcodec_free_context(&m_ctx);
        av_frame_free(&m_frame);
        av_packet_free(&m_pkt);
        sws_freeContext(m_sws);
        m_sws = nullptr;
        swr_free(&m_swr);
        av_channel_layout_uninit(&m_swrLayout);
    }

    // Delivers everything the decoder has ready. One packet may yield no frame, one or several, so
    // the loop runs until the decoder has none.
    HRESULT Drain() {
        for (;;) {
            int r = avcodec_receive_frame(m_ctx, m_frame);
            // Needing more input, being fully drained and a decoding error all end the loop the
            // same way, so damaged data does not stop the stream.
            if (r < 0)
                return S_OK;
            HRESULT hr = m_ctx->codec_type == AVMEDIA_TYPE_VIDEO ? DeliverPicture() : DeliverSound();
            // The frame object is reused, so its buffers are released even when delivery failed.
            av_frame_unref(m_frame);
            if (FAILED(hr))
                return hr;
        }
    }

    HRESULT DeliverPicture() {
        // The picture size comes from the agreed output type, not from the frame. If the stream
        // changes its size midway, the scaler brings the pictures back to what the next filter
        // expects.
        const VIDEOINFOHEADER* vih = m_outType.Video();
        if (!vih)
            return S_OK;
        int w = vih->bmiHeader.biWidth, h = vih->bmiHeader.biHeight;
        // Bitmap rows are padded to a multiple of four bytes. A width of 350 needs 1050 bytes, and
        // (1050 + 3) & ~3 gives 1052.
        int stride = (w * 3 + 3) & ~3;
        m_buffer.resize(static_cast<size_t>(stride) * h);
        // Keeps the scaler while the frame's size and pixel format stay the same and builds a new
        // one when they change. Windows RGB24 stores blue first, which is BGR24 to the library.
        m_sws = sws_getCachedContext(m_sws, m_frame->width, m_frame->height,
                                     static_cast<AVPixelFormat>(m_frame->format), w, h, AV_PIX_FMT_BGR24,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_sws)
            return E_OUTOFMEMORY;
        // Bottom-up rows, as device-independent bitmaps are stored.
        uint8_t* dst[1] = {m_buffer.data() + static_cast<size_t>(stride) * (h - 1)};
        // The first row is written at the end of the buffer and each next one a stride earlier.
        // With 288 rows of 1056 bytes, writing begins at offset 303,072 and ends with the row at
        // offset 0.
        int dstStride[1] = {-stride};
        sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, m_frame->height, dst, dstStride);
        REFERENCE_TIME start =
            m_frame->best_effort_timestamp != AV_NOPTS_VALUE ? m_frame->best_effort_timestamp : 0;
        // Without a known frame rate the picture lasts one unit, which keeps the stop time after
        // the start.
        REFERENCE_TIME stop = start + (vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 1);
        return m_out->DeliverBuffer(m_buffer.data(), m_buffer.size(), &start, &stop);
    }

    HRESULT DeliverSound() {
        const WAVEFORMATEX* w = m_outType.Wave();
        if (!w)
            return S_OK;
        // A damaged stream may change its layout, sample format or rate between frames: the resampler
        // reads the frame's planes as it was set up for, so it follows each change.
        if (m_swr && (m_swrFormat != m_frame->format || m_swrRate != m_frame->sample_rate ||
                      av_channel_layout_compare(&m_swrLayout, &m_frame->ch_layout) != 0))
            swr_free(&m_swr);
        if (!m_swr) {
            av_channel_layout_uninit(&m_swrLayout);
            // A copy is kept because the frame is released after delivery, and the next frame's
            // layout has to be compared with this one.
            if (av_channel_layout_copy(&m_swrLayout, &m_frame->ch_layout) < 0)
                return E_OUTOFMEMORY;
            m_swrFormat = m_frame->format;
            m_swrRate = m_frame->sample_rate;
            AVChannelLayout layout;
            av_channel_layout_default(&layout, w->nChannels);
            // The output side is fixed by the agreed type: its channel count, its rate and
            // interleaved 16-bit samples. Only the input side follows the frame, so a change in
            // the stream never reaches the next filter.
            if (swr_alloc_set_opts2(&m_swr, &layout, AV_SAMPLE_FMT_S16, static_cast<int>(w->nSamplesPerSec),
                                    &m_frame->ch_layout, static_cast<AVSampleFormat>(m_frame->format),
                                    m_frame->sample_rate, 0, nullptr) < 0 ||
                swr_init(m_swr) < 0) {
                // Left null after a failure, so the next frame tries the setup again.
                swr_free(&m_swr);
                return E_FAIL;
            }
        }
        // An upper bound that includes samples still held in the resampler from earlier frames.
        // The real count is known after the conversion.
        int maxOut = swr_get_out_samples(m_swr, m_frame->nb_samples);
        if (maxOut <= 0)
            return S_OK;
        m_buffer.resize(static_cast<size_t>(maxOut) * w->nBlockAlign);
        uint8_t* dst[1] = {m_buffer.data()};
        // Interleaved output needs a single destination plane. extended_data is used for the input
        // because the frame's data array has room for eight planes, and planar sound may have more
        // channels.
        int got = swr_convert(m_swr, dst, maxOut, const_cast<const uint8_t**>(m_frame->extended_data),
                              m_frame->nb_samples);
        if (got <= 0)
            return S_OK;
        REFERENCE_TIME start =
            m_frame->best_effort_timestamp != AV_NOPTS_VALUE ? m_frame->best_effort_timestamp : 0;
        // The length follows from the samples actually produced: 1152 of them at 48000 Hz last
        // 240,000 units, or 24 ms.
        REFERENCE_TIME stop = start + av_rescale(got, 10000000, w->nSamplesPerSec);
        return m_out->DeliverBuffer(m_buffer.data(), static_cast<size_t>(got) * w->nBlockAlign, &start,
                                    &stop);
    }

    class InPin final : public CBaseInputPin {
    public:
        explicit InPin(CFFmpegDecoder* f) : CBaseInputPin(f, u"In") {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            const FFSTREAMFORMAT* f = StreamFormat(mt);
            if (!f || (f->codecType != AVMEDIA_TYPE_VIDEO && f->codecType != AVMEDIA_TYPE_AUDIO))
                return VFW_E_TYPE_NOT_ACCEPTED;
            // The output type is built from these numbers, so a picture without a size, or sound
            // without a rate or channels below, is refused at connection time.
            if (f->codecType == AVMEDIA_TYPE_VIDEO && (f->width <= 0 || f->height <= 0))
                return VFW_E_TYPE_NOT_ACCEPTED;
            if (f->codecType == AVMEDIA_TYPE_AUDIO && (f->sampleRate <= 0 || f->channels <= 0))
                return VFW_E_TYPE_NOT_ACCEPTED;
            // Checking for the decoder here lets the connection fail early instead of the later
            // activation.
            return avcodec_find_decoder(static_cast<AVCodecID>(f->codecId)) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
        }
    };

    class OutPin final : public CBaseOutputPin {
    public:
        explicit OutPin(CFFmpegDecoder* f) : CBaseOutputPin(f, u"Out"), m_decoder(f) {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            // Accepts nothing but the type this pin would offer, compared down to the bytes of the
            // format block. Size, rate and channel count therefore cannot differ from the input's.
            MediaType mine;
            if (GetPreferredType(0, &mine) != S_OK)
                return VFW_E_TYPE_NOT_ACCEPTED;
            const AM_MEDIA_TYPE& a = mt.Get();
            const AM_MEDIA_TYPE& b = mine.Get();
            return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
                           a.cbFormat == b.cbFormat && std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT GetPreferredType(int index, MediaType* mt) override {
            if (index != 0)
                return VFW_S_NO_MORE_ITEMS;
            // The type is worked out anew on each call, so it follows whatever the input is
            // connected to now. The local copy keeps f valid.
            MediaType in = m_decoder->m_in->CurrentType();
            const FFSTREAMFORMAT* f = StreamFormat(in);
            if (!f)
                return VFW_S_NO_MORE_ITEMS; // types exist once the input is connected
            if (f->codecType == AVMEDIA_TYPE_VIDEO) {
                VIDEOINFOHEADER vih{};
                vih.rcSource = {0, 0, f->width, f->height};
                vih.rcTarget = vih.rcSource;
                // The frame rate is turned into a duration: 25/1 gives 400,000 units and
                // 30000/1001 gives 333,667, rounded to the nearest. An unknown rate leaves 0,
                // which DeliverPicture allows for.
                if (f->frameRateNum > 0 && f->frameRateDen > 0)
                    vih.AvgTimePerFrame = av_rescale(10000000, f->frameRateDen, f->frameRateNum);
                vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
                vih.bmiHeader.biWidth = f->width;
                // A positive height means bottom-up rows, the order in which DeliverPicture writes
                // them.
                vih.bmiHeader.biHeight = f->height;
                vih.bmiHeader.biPlanes = 1;
                vih.bmiHeader.biBitCount = 24;
                vih.bmiHeader.biCompression = BI_RGB;
                // Uses the same row padding as DeliverPicture, so the announced size equals the
                // size of each delivered picture.
                vih.bmiHeader.biSizeImage = static_cast<DWORD>(((f->width * 3 + 3) & ~3) * f->height);
                *mt = MediaType::Video(MEDIASUBTYPE_RGB24, vih);
            } else {
                WAVEFORMATEX w{};
                w.wFormatTag = WAVE_FORMAT_PCM;
                w.nChannels = static_cast<WORD>(f->channels);
                w.nSamplesPerSec = static_cast<DWORD>(f->sampleRate);
                w.wBitsPerSample = 16;
                // Two bytes for each channel's sample. Stereo at 48000 Hz gives a block of 4 bytes
                // and 192,000 bytes per second.
                w.nBlockAlign = static_cast<WORD>(2 * f->channels);
                w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
                *mt = MediaType::Audio(MEDIASUBTYPE_PCM, w);
            }
            return mt->IsValid() ? S_OK : E_OUTOFMEMORY;
        }

    private:
        CFFmpegDecoder* m_decoder;
    };

    InPin* m_in;
    OutPin* m_out;
    // Taken when the filter is activated and read by the delivery methods for the whole run.
    MediaType m_outType;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_pkt = nullptr;
    SwsContext* m_sws = nullptr;
    SwrContext* m_swr = nullptr;
    // The input the resampler was set up for.
    AVChannelLayout m_swrLayout{};
    int m_swrFormat = -1;
    int m_swrRate = 0;
    // Shared by pictures and sound, as one decoder handles a single stream. It is kept between
    // frames to save allocations, and its contents are overwritten by the next frame.
    std::vector<uint8_t> m_buffer;
};

// ---- renderers ----

// Consumes decoded pictures or sound as fast as they come and reports the end of its stream.
class CNullRenderer : public CBaseFilter {
public:
    // The flag chooses which kind of stream the single input pin accepts.
    CNullRenderer(const CLSID& clsid, bool video) : CBaseFilter(clsid) { AddPin(new InPin(this, video)); }

private:
    class InPin final : public CBaseInputPin {
    public:
        InPin(CNullRenderer* f, bool video) : CBaseInputPin(f, u"Input"), m_video(video) {}
        HRESULT CheckMediaType(const MediaType& mt) override {
            // Any uncompressed RGB depth will do for pictures. The header pointer is tested before
            // it is read, as a type may carry a different format block.
            if (m_video)
                return mt.Get().majortype == MEDIATYPE_Video && mt.Video() &&
                               mt.Video()->bmiHeader.biCompression == BI_RGB
                           ? S_OK
                           : VFW_E_TYPE_NOT_ACCEPTED;
            return mt.Get().majortype == MEDIATYPE_Audio && mt.Get().subtype == MEDIASUBTYPE_PCM && mt.Wave()
                       ? S_OK
                       : VFW_E_TYPE_NOT_ACCEPTED;
        }

    private:
        bool m_video;
    };
};

// This class and the three after it differ only in their CLSID and the kind of stream they take;
// the behaviour is all in the base.
class CAudioRenderer final : public CNullRenderer {
public:
    CAudioRenderer() : CNullRenderer(CLSID_AudioRender, false) {}
};
class CVideoRenderer final : public CNullRenderer {
public:
    CVideoRenderer() : CNullRenderer(CLSID_VideoRenderer, true) {}
};
class CVideoMixingRenderer final : public CNullRenderer {
public:
    CVideoMixingRenderer() : CNullRenderer(CLSID_VideoMixingRenderer, true) {}
};
class CVideoMixingRenderer9 final : public CNullRenderer {
public:
    CVideoMixingRenderer9() : CNullRenderer(CLSID_VideoMixingRenderer9, true) {}
};

} // namespace

// Makes a distinct subtype for each codec by putting its id into the first field of a fixed GUID,
// so id 27 gives a Data1 of 0x1B. MPEG-2 video keeps its standard DirectShow subtype, by which
// other filters know it.
GUID FFmpegSubtype(int codecId) {
    if (codecId == AV_CODEC_ID_MPEG2VIDEO)
        return MEDIASUBTYPE_MPEG2_VIDEO;
    GUID g = FORMAT_FFmpegStream;
    g.Data1 = static_cast<uint32_t>(codecId);
    g.Data2 = 0x0000;
    return g;
}

// This and the functions below share one signature, so that the class table can hold them as
// creation callbacks.
HRESULT CreateFFmpegSource(REFIID riid, void** ppv) {
    return com::CreateInstance<CFFmpegSource>(nullptr, riid, ppv);
}
HRESULT CreateFFmpegDecoder(REFIID riid, void** ppv) {
    return com::CreateInstance<CFFmpegDecoder>(nullptr, riid, ppv);
}
HRESULT CreateAudioRenderer(REFIID riid, void** ppv) {
    return com::CreateInstance<CAudioRenderer>(nullptr, riid, ppv);
}
HRESULT CreateVideoRenderer(REFIID riid, void** ppv) {
    return com::CreateInstance<CVideoRenderer>(nullptr, riid, ppv);
}
HRESULT CreateVideoMixingRenderer(REFIID riid, void** ppv) {
    return com::CreateInstance<CVideoMixingRenderer>(nullptr, riid, ppv);
}
HRESULT CreateVideoMixingRenderer9(REFIID riid, void** ppv) {
    return com::CreateInstance<CVideoMixingRenderer9>(nullptr, riid, ppv);
}

// Lists the built-in classes with their name, role and creation function. A new filter needs a row
// here besides its creation function. The decoder is the one transform, and only the plain audio
// and video renderers carry the renderer role; the two mixing renderers are entered as Other.
std::vector<FilterClass> BuiltinFilterClasses() {
    return {
        {CLSID_FilterGraph, u"Filter Graph", FilterRole::Other, 0, CreateFilterGraphObject},
        {CLSID_FFmpegFileSource, u"File Source", FilterRole::Other, 0, CreateFFmpegSource},
        {CLSID_FFmpegDecoder, u"Decoder", FilterRole::Transform, 0x200, CreateFFmpegDecoder},
        {CLSID_AudioRender, u"Audio Renderer", FilterRole::Renderer, 0x200, CreateAudioRenderer},
        {CLSID_VideoRenderer, u"Video Renderer", FilterRole::Renderer, 0x200, CreateVideoRenderer},
        {CLSID_VideoMixingRenderer, u"Video Mixing Renderer", FilterRole::Other, 0,
         CreateVideoMixingRenderer},
        {CLSID_VideoMixingRenderer9, u"Video Mixing Renderer 9", FilterRole::Other, 0,
         CreateVideoMixingRenderer9},
        {CLSID_PcmOutSource, u"PCM OUT", FilterRole::Other, 0, CreatePcmSource},
        {CLSID_G726EncoderFilter, u"G726", FilterRole::Other, 0, CreateG726EncoderFilter},
        {CLSID_DumpG726, u"DumpG726", FilterRole::Other, 0, CreateDumpSink},
    };
}

} // namespace dshow
