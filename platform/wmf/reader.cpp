// The reader: opens an ASF/WMV file with libavformat, decodes its streams with libavcodec and delivers
// pictures (RGB24/RGB32 DIB rows through libswscale) and PCM sound (through libswresample) on a
// delivery thread of its own, paced by the caller's clock when the user-provided clock is on.
#include "wmf/buffer.h"
#include "wmf/profile_internal.h"

#include "com/com.h"
#include "ffglue/ffglue.h"
#include "com/object.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace wmf {

namespace {

constexpr int64_t kUnits = 10000000; // 100 ns units per second
// Limits width and height of coded pictures and of requested outputs alike. At 8192 by 8192 and 32
// bits a picture takes 268435456 bytes, so the DWORD size arithmetic below cannot overflow.
constexpr int kMaxPicture = 8192;
// Read failures in a row (without the file position moving on) after which the file counts as ended.
constexpr int kMaxReadFailures = 32;

int64_t ToUnits(int64_t ts, AVRational tb) {
    // AV_NOPTS_VALUE is a marker and must not be scaled like a time, so it passes through for the
    // callers to test. A time stamp of 1500 in a time base of 1/1000 becomes 15000000.
    if (ts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
    return av_rescale_q(ts, tb, AVRational{1, static_cast<int>(kUnits)});
}

DWORD DibStride(LONG width, WORD bits) {
    // DIB rows are padded to a multiple of four bytes: 321 pixels at 24 bits take 963 bytes and
    // get a stride of 964, while 320 pixels take 960 and need no padding.
    return static_cast<DWORD>(((width * bits / 8) + 3) & ~3);
}

// The conversion of one output's decoded pictures into DIB rows. Its scaler is shared by the
// pictures waiting to be converted, which the readers of those pictures convert one at a time.
struct PictureScaler {
    // Held for a whole conversion, because pictures of one output may be read on different threads
    // and one SwsContext cannot serve two conversions at a time.
    std::mutex lock;
    SwsContext* sws = nullptr;
    ~PictureScaler() { sws_freeContext(sws); }

    // Converts `frame` into `rows` rows of `stride` bytes at `data` (bottom-up unless topDown); false
    // when the scaler cannot be had, which leaves the buffer as it is.
    bool Convert(const AVFrame* frame, LONG width, LONG rows, bool topDown, AVPixelFormat format, BYTE* data,
                 DWORD stride) {
        std::lock_guard<std::mutex> hold(lock);
        // Keeps the context while sizes and formats stay the same and otherwise frees it for a new
        // one. The result must be stored even when it is null, or the destructor would free the
        // old context a second time.
        sws =
            sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                 width, rows, format, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws)
            return false;
        uint8_t* dst[4] = {data, nullptr, nullptr, nullptr};
        int lines[4] = {static_cast<int>(stride), 0, 0, 0};
        if (!topDown) { // bottom-up: start at the last row and walk backwards
            // With 240 rows of 960 bytes the first picture line goes to offset 229440, and each
            // further line lands 960 bytes lower until the last one reaches offset 0.
            dst[0] = data + static_cast<size_t>(stride) * static_cast<size_t>(rows - 1);
            lines[0] = -static_cast<int>(stride);
        }
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, lines);
        return true;
    }
};

// A decoded picture converted when its buffer is first read: a caller that skips the picture (a
// lower output frame rate) never pays for the conversion, and the decoding thread never does.
class DeferredPicture final : public DeferredFill {
public:
    // Takes over the frame and frees it. The scaler is held by shared_ptr so that a sample the
    // caller keeps after CloseFile can still be converted.
    DeferredPicture(std::shared_ptr<PictureScaler> scaler, AVFrame* frame, LONG width, LONG rows,
                    bool topDown, AVPixelFormat format, DWORD stride)
        : m_scaler(std::move(scaler)), m_frame(frame), m_width(width), m_rows(rows), m_topDown(topDown),
          m_format(format), m_stride(stride) {}
    ~DeferredPicture() override { av_frame_free(&m_frame); }
    // Works once only, since the frame is given back right after the conversion instead of when
    // the buffer dies. If no scaler can be had, the rows are zeroed, so the caller sees a black
    // picture and not unset memory. The length argument is not needed: stride and rows give the
    // size.
    void Fill(BYTE* data, DWORD) override {
        if (!m_scaler->Convert(m_frame, m_width, m_rows, m_topDown, m_format, data, m_stride))
            std::memset(data, 0, static_cast<size_t>(m_stride) * static_cast<size_t>(m_rows));
        av_frame_free(&m_frame);
    }

private:
    std::shared_ptr<PictureScaler> m_scaler;
    AVFrame* m_frame;
    LONG m_width, m_rows;
    bool m_topDown;
    AVPixelFormat m_format;
    DWORD m_stride;
};

// A negative height means top-down rows. It is kept in biHeight, while the rectangle and the image
// size use its absolute value. Width 320 with height -240 at 32 bits gives a stride of 1280 and an
// image size of 307200.
HRESULT PictureOutputType(LONG width, LONG height, WORD bits, REFERENCE_TIME frameTime, MediaType* out) {
    VIDEOINFOHEADER vih{};
    vih.rcSource = {0, 0, width, height < 0 ? -height : height};
    vih.rcTarget = vih.rcSource;
    vih.AvgTimePerFrame = frameTime;
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = bits;
    vih.bmiHeader.biCompression = BI_RGB;
    vih.bmiHeader.biSizeImage = DibStride(width, bits) * static_cast<DWORD>(height < 0 ? -height : height);
    return out->Set(WMMEDIATYPE_Video, bits == 32 ? WMMEDIASUBTYPE_RGB32 : WMMEDIASUBTYPE_RGB24, TRUE, FALSE,
                    vih.bmiHeader.biSizeImage, WMFORMAT_VideoInfo, &vih, sizeof(vih));
}

// The derived fields are computed here so that they always fit together: two channels of 16 bits
// at 48000 Hz give blocks of 4 bytes and 192000 bytes a second.
HRESULT PcmOutputType(WORD channels, DWORD rate, WORD bits, MediaType* out) {
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = channels;
    wfx.nSamplesPerSec = rate;
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wfx.nAvgBytesPerSec = wfx.nBlockAlign * rate;
    return out->Set(WMMEDIATYPE_Audio, WMMEDIASUBTYPE_PCM, TRUE, FALSE, wfx.nBlockAlign,
                    WMFORMAT_WaveFormatEx, &wfx, sizeof(wfx));
}

// Properties of one output as GetOutputProps and GetOutputFormat hand them out (a copy).
class OutputProps final : public com::Object<com::Implements<IWMOutputMediaProps, IID_IWMOutputMediaProps>> {
public:
    // The type follows the kind of output and is not changed by SetMediaType. Changes to the media
    // type stay in this object until the caller passes it to SetOutputProps.
    explicit OutputProps(GUID type) : m_type(type) {}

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
        return m_media.Set(type);
    }
    HRESULT GetStreamGroupName(WCHAR* name, WORD* count) override {
        return CopyName(std::u16string(), name, count);
    }
    HRESULT GetConnectionName(WCHAR* name, WORD* count) override {
        return CopyName(std::u16string(), name, count);
    }

    MediaType& Media() { return m_media; }

protected:
    void* FindInterface(REFIID riid) override {
        // The list of implemented interfaces names only the derived id, so the id of the base
        // interface is answered here.
        if (riid == IID_IWMMediaProps)
            return static_cast<IWMMediaProps*>(this);
        return Object::FindInterface(riid);
    }

private:
    GUID m_type;
    MediaType m_media;
};

// One output: a decodable audio or video stream.
struct Output {
    int index = 0; // libavformat stream index
    WORD stream = 0;
    bool video = false;
    MediaType native;  // the default format
    MediaType current; // the format set by the caller (guarded by the reader's lock)
};

// A sample waiting for delivery.
struct Pending {
    bool stream = false; // compressed stream sample
    DWORD number = 0;    // output number or stream number
    int64_t time = 0;
    int64_t duration = 0;
    DWORD flags = 0;
    // Copying a Pending does not add a reference. Whoever takes an entry out of a list has to
    // release the buffer once or pass the entry on.
    SampleBuffer* buffer = nullptr; // one reference
};

enum class Command { None, Start, Stop, Close, Quit };

// The state the delivery thread works on; shared between the reader object and the thread so that a
// thread that outlives the object (released from inside a callback) still has it.
struct Core {
    // Not recursive, so it must be free when ReadMore runs, which takes it itself, and when a
    // callback is called, since the caller may use the reader from inside it.
    std::mutex lock;
    // The delivery thread and the decoder wait on this one condition for different things, so
    // changes are signalled with notify_all; notify_one might wake the thread that has nothing to
    // do.
    std::condition_variable wake;

    // Guarded by lock.
    std::deque<Command> commands;
    bool opened = false; // WMT_OPENED was sent with success
    // Filled once by OpenFile and never resized afterwards. The decoder can therefore index it
    // without the lock and needs the lock only to read an output's `current` format.
    std::vector<Output> outputs;
    std::vector<StreamData> streams;
    std::vector<WORD> streamSamples;   // streams delivered compressed
    std::vector<WORD> streamsDisabled; // streams switched off
    bool userClock = false;
    // The caller's time from DeliverTime, in 100 ns units. It holds samples back only while
    // userClock is on.
    int64_t clock = 0;
    int64_t startAt = 0;
    // 0 means up to the end of the file.
    int64_t duration = 0;
    void* startContext = nullptr;

    // Set once by Open, before the thread runs.
    std::string path;
    IWMReaderCallback* callback = nullptr;
    IWMReaderCallbackAdvanced* advanced = nullptr;
    void* openContext = nullptr;

    // Used by the delivery thread only.
    AVFormatContext* format = nullptr;
    std::vector<AVCodecContext*> decoders;               // per libavformat stream, null when not decoded
    std::vector<int> outputOf;                           // per libavformat stream: output number or -1
    std::vector<std::shared_ptr<PictureScaler>> scalers; // per output
    std::vector<SwrContext*> resamplers;
    std::vector<int64_t> soundNext; // per output: time of the next sound sample, or AV_NOPTS_VALUE
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Set when the decoders have been drained at the end of the file and cleared by Seek, so that
    // they are drained once for each pass.
    bool flushed = false;
    std::vector<Pending> produced; // samples of the packet being decoded

    // Decoding runs ahead of delivery on a thread of its own, so that decoding and the caller's work
    // on delivered samples (encoding, say) use two processors. Guarded by lock.
    std::deque<Pending> queue;
    bool readEnded = false;
    bool decoding = false;    // started: the decoder fills the queue
    bool seekPending = false; // the decoder seeks to seekTo first
    int64_t seekTo = 0;
    uint64_t generation = 0; // counts seeks; decoded samples of an older generation are dropped
    bool decoderQuit = false;
    std::thread decoder;
    bool readAny = false; // a packet was read since the file was opened

    ~Core() {
        // The decoder thread works on this object through a bare `this`, so it has to end before
        // the queue, the file and the decoders go. The destructor may run on the delivery thread
        // when that thread holds the last shared_ptr.
        StopDecoder();
        ClearQueue();
        CloseFile();
        if (advanced)
            advanced->Release();
        if (callback)
            callback->Release();
    }

    void StopDecoder() {
        {
            // The flag changes under the lock; otherwise the decoder could test it, miss the
            // notification and then sleep for good.
            std::lock_guard<std::mutex> hold(lock);
            decoderQuit = true;
        }
        wake.notify_all();
        // A joined thread is no longer joinable, so the method may be called again, as Run and the
        // destructor do. The id test is there because a thread cannot join itself.
        if (decoder.joinable() && decoder.get_id() != std::this_thread::get_id())
            decoder.join();
    }
    // Needs the lock held, or both threads finished. It releases the one reference that each
    // queued entry carries.
    void ClearQueue() {
        for (Pending& p : queue)
            p.buffer->Release();
        queue.clear();
    }
    void CloseFile() {
        // The decoder must have stopped before this runs. Pointers are null afterwards, so the
        // second call from the destructor does nothing. Clearing the scalers drops only this
        // object's references; pictures still in the caller's hands keep theirs.
        scalers.clear();
        for (SwrContext*& s : resamplers)
            swr_free(&s);
        for (AVCodecContext*& d : decoders)
            avcodec_free_context(&d);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avformat_close_input(&format);
    }

    HRESULT OpenFile();
    void Run();
    void Status(WMT_STATUS status, HRESULT hr, void* context) {
        // To be called without the lock, as the callback may call Start or DeliverTime, which take
        // it. The pointer is null once the reader was destroyed from inside a callback.
        if (callback)
            callback->OnStatus(status, hr, WMT_TYPE_DWORD, nullptr, context);
    }
    void Seek(int64_t time);
    // Reads and decodes until at least one sample is produced or the file ended; true at the end.
    bool ReadMore();
    void DecodeLoop();
    void Decode(int index, const AVPacket* pkt);
    void QueuePicture(int output);
    void QueueSound(int output);
    void Queue(Pending p) {
        try {
            // Takes over the buffer reference: it moves into `produced`, or is released if the
            // list cannot grow.
            produced.push_back(p);
        } catch (const std::bad_alloc&) {
            p.buffer->Release();
        }
    }
};

GUID TagSubtype(const AVCodecParameters* par, bool video) {
    unsigned tag = par->codec_tag;
    // The container's own tag wins. A missing one is looked up by codec id in the RIFF table for
    // the kind of stream; the table list has to end with null.
    if (!tag) {
        const AVCodecTag* const tables[] = {
            video ? avformat_get_riff_video_tags() : avformat_get_riff_audio_tags(), nullptr};
        tag = av_codec_get_tag(tables, par->codec_id);
    }
    return WaveFormatSubtype(tag);
}

// The stream's own (compressed) format, as the profile lists it.
HRESULT StreamFormat(const AVStream* st, StreamData* out) {
    const AVCodecParameters* par = st->codecpar;
    // Capped because the length must fit the 16-bit cbSize of the sound header. The same cap is
    // applied to video.
    size_t extra = par->extradata ? std::min<size_t>(static_cast<size_t>(par->extradata_size), 65535) : 0;
    std::vector<BYTE> block;
    try {
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            VIDEOINFOHEADER vih{};
            LONG w = par->width, h = par->height;
            vih.rcSource = {0, 0, w, h};
            vih.rcTarget = vih.rcSource;
            vih.dwBitRate = static_cast<DWORD>(std::clamp<int64_t>(par->bit_rate, 0, 0xFFFFFFFF));
            // The average rate is preferred, the base rate is the fallback, and without either the
            // frame time is 0. A rate of 30000/1001 gives 333667 units.
            AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
            vih.AvgTimePerFrame = rate.num > 0 && rate.den > 0 ? av_rescale(kUnits, rate.den, rate.num) : 0;
            // Counts the header and the codec's extradata behind it, so a reader of the block
            // finds the extradata between sizeof(BITMAPINFOHEADER) and biSize.
            vih.bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra);
            vih.bmiHeader.biWidth = w;
            vih.bmiHeader.biHeight = h;
            vih.bmiHeader.biPlanes = 1;
            vih.bmiHeader.biBitCount = par->bits_per_coded_sample ? par->bits_per_coded_sample : 24;
            GUID sub = TagSubtype(par, true);
            // The tag is taken back out of the subtype's first field, so that header and subtype
            // name the same codec. The sound branch does the same with the low 16 bits.
            vih.bmiHeader.biCompression = sub.Data1;
            block.resize(sizeof(vih) + extra);
            std::memcpy(block.data(), &vih, sizeof(vih));
            if (extra)
                std::memcpy(block.data() + sizeof(vih), par->extradata, extra);
            out->type = WMMEDIATYPE_Video;
            return out->media.Set(WMMEDIATYPE_Video, sub, FALSE, TRUE, 0, WMFORMAT_VideoInfo, block.data(),
                                  static_cast<ULONG>(block.size()));
        }
        WAVEFORMATEX wfx{};
        GUID sub = TagSubtype(par, false);
        wfx.wFormatTag = static_cast<WORD>(sub.Data1);
        wfx.nChannels = static_cast<WORD>(par->ch_layout.nb_channels);
        wfx.nSamplesPerSec = static_cast<DWORD>(par->sample_rate);
        wfx.nAvgBytesPerSec = static_cast<DWORD>(std::clamp<int64_t>(par->bit_rate / 8, 0, 0xFFFFFFFF));
        wfx.nBlockAlign = static_cast<WORD>(std::clamp(par->block_align, 0, 0xFFFF));
        wfx.wBitsPerSample = static_cast<WORD>(par->bits_per_coded_sample);
        wfx.cbSize = static_cast<WORD>(extra);
        block.resize(sizeof(wfx) + extra);
        std::memcpy(block.data(), &wfx, sizeof(wfx));
        if (extra)
            std::memcpy(block.data() + sizeof(wfx), par->extradata, extra);
        out->type = WMMEDIATYPE_Audio;
        return out->media.Set(WMMEDIATYPE_Audio, sub, TRUE, FALSE, wfx.nBlockAlign, WMFORMAT_WaveFormatEx,
                              block.data(), static_cast<ULONG>(block.size()));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Runs on the delivery thread. Outputs and streams are collected in local lists and published
// under the lock at the end, so other threads see either none or the full set. File, packet, frame
// and decoders go straight into members, so that CloseFile, which Run calls after a failure, can
// free them whatever the point of return.
HRESULT Core::OpenFile() {
    int err = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (err < 0)
        return err == AVERROR(ENOENT) ? NS_E_FILE_NOT_FOUND : ffglue::FromAvError(err, NS_E_INVALID_DATA);
    // Only ASF files are this reader's business.
    if (!format->iformat || std::strcmp(format->iformat->name, "asf") != 0)
        return NS_E_INVALID_DATA;
    err = avformat_find_stream_info(format, nullptr);
    if (err < 0)
        return ffglue::FromAvError(err, NS_E_INVALID_DATA);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame)
        return E_OUTOFMEMORY;

    std::vector<Output> found;
    std::vector<StreamData> list;
    try {
        decoders.assign(format->nb_streams, nullptr);
        outputOf.assign(format->nb_streams, -1);
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            AVStream* st = format->streams[i];
            const AVCodecParameters* par = st->codecpar;
            bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
            if (!video && par->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            StreamData data;
            // The container's stream number if it lies in 1 to 127, otherwise the index plus one,
            // so an unnumbered first stream becomes 1. ReadMore derives the number in the same
            // way; if the two differed, stream selection would act on the wrong stream.
            data.number = st->id >= 1 && st->id <= 127 ? static_cast<WORD>(st->id) : static_cast<WORD>(i + 1);
            data.bitrate = static_cast<DWORD>(std::clamp<int64_t>(par->bit_rate, 0, 0xFFFFFFFF));
            HRESULT hr = StreamFormat(st, &data);
            if (FAILED(hr))
                return hr;
            // Listed ahead of the decoder tests: a stream that cannot be decoded still shows up in
            // the profile and can be delivered compressed, but has no output.
            list.push_back(data);

            // An output for every stream that can be decoded into a sane format.
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            if (!codec)
                continue;
            if (video && (par->width <= 0 || par->height <= 0 || par->width > kMaxPicture ||
                          par->height > kMaxPicture))
                continue;
            if (!video && (par->ch_layout.nb_channels < 1 || par->ch_layout.nb_channels > 8 ||
                           par->sample_rate < 1000 || par->sample_rate > 192000))
                continue;
            AVCodecContext* dec = avcodec_alloc_context3(codec);
            if (!dec)
                return E_OUTOFMEMORY;
            // Stored before anything else can fail, so that CloseFile finds it on every way out.
            decoders[i] = dec;
            // On failure the context stays in the list for CloseFile, while outputOf remains -1
            // and makes Decode pass over the stream.
            if (avcodec_parameters_to_context(dec, par) < 0)
                continue;
            dec->pkt_timebase = st->time_base;
            dec->thread_count = 1;
            if (avcodec_open2(dec, codec, nullptr) < 0) {
                avcodec_free_context(&decoders[i]);
                continue;
            }
            Output out;
            out.index = static_cast<int>(i);
            out.stream = data.number;
            out.video = video;
            // The default output is a 24-bit bottom-up picture or 16-bit PCM, in the stream's own
            // size or channel count and rate. The cast reads back the header that StreamFormat has
            // just put at the start of the format block.
            hr = video ? PictureOutputType(
                             par->width, par->height, 24,
                             reinterpret_cast<const VIDEOINFOHEADER*>(data.media.Format())->AvgTimePerFrame,
                             &out.native)
                       : PcmOutputType(static_cast<WORD>(par->ch_layout.nb_channels),
                                       static_cast<DWORD>(par->sample_rate), 16, &out.native);
            if (FAILED(hr))
                return hr;
            out.current = out.native;
            // Output numbers count decodable streams only. If stream 0 has no decoder and stream 1
            // is video, outputOf becomes {-1, 0}.
            outputOf[i] = static_cast<int>(found.size());
            found.push_back(std::move(out));
        }
        // Only sized here; the entries are made on first use by QueuePicture and QueueSound, which
        // index these lists by output number.
        scalers.assign(found.size(), nullptr);
        resamplers.assign(found.size(), nullptr);
        soundNext.assign(found.size(), AV_NOPTS_VALUE);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (list.empty())
        return NS_E_NO_STREAM;
    // The one place where outputs and streams are written as a whole; from here on GetOutputCount
    // and the profile methods can see them.
    std::lock_guard<std::mutex> hold(lock);
    outputs = std::move(found);
    streams = std::move(list);
    return S_OK;
}

// Called on the decoder thread, which alone uses the file and the codecs once it runs. Run counts
// on it only for a position at or before `time`, as it drops earlier samples itself.
void Core::Seek(int64_t time) {
    flushed = false;
    // Before the first packet is read the file already stands at its beginning, so a start at 0
    // needs no seek.
    if (!readAny && time == 0)
        return;
    // Frames still inside the decoders belong to the old position and would otherwise come out
    // after the seek with old times.
    for (AVCodecContext* d : decoders) {
        if (d)
            avcodec_flush_buffers(d);
    }
    for (size_t i = 0; i < resamplers.size(); ++i) {
        // The resampler may hold a tail of old sound as well. With soundNext unset, the next
        // frame's own time stamp starts the count anew.
        swr_free(&resamplers[i]);
        soundNext[i] = AV_NOPTS_VALUE;
    }
    // From 100 ns units to the microseconds libavformat expects: 25000000 becomes 2500000.
    int64_t ts = av_rescale(time, AV_TIME_BASE, kUnits);
    if (format->start_time != AV_NOPTS_VALUE)
        ts += format->start_time;
    // A file that cannot seek is read from where it stands; samples before the start are skipped.
    if (av_seek_frame(format, -1, ts, AVSEEK_FLAG_BACKWARD) < 0 && time == 0)
        avformat_seek_file(format, -1, INT64_MIN, 0, 0, 0);
}

void Core::QueuePicture(int output) {
    const Output& out = outputs[output];
    AVStream* st = format->streams[out.index];
    int64_t time = ToUnits(frame->best_effort_timestamp, st->time_base);
    // A picture without a time cannot be placed on the timeline and is dropped. A negative time is
    // raised to 0, because times go out as unsigned QWORD, where a negative one would turn into a
    // huge value.
    if (time == AV_NOPTS_VALUE)
        return;
    time = std::max<int64_t>(time, 0);
    // Tested again for each frame, since the coded size may change after the file was opened.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxPicture || frame->height > kMaxPicture)
        return;
    LONG width, height;
    WORD bits;
    {
        // SetOutputProps can replace the format from another thread at any time. Copying three
        // values keeps the lock short; pictures already queued keep the format they were made for.
        std::lock_guard<std::mutex> hold(lock);
        const VIDEOINFOHEADER* v = out.current.Video();
        if (!v)
            return;
        width = v->bmiHeader.biWidth;
        height = v->bmiHeader.biHeight;
        bits = v->bmiHeader.biBitCount;
    }
    bool topDown = height < 0;
    LONG rows = topDown ? -height : height;
    // DIB pixels lie in memory as blue, green, red, so the BGR formats are the ones that match the
    // RGB subtypes.
    AVPixelFormat dstFormat = bits == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    // Has to be tested now: the conversion may run only after delivery, when the picture can no
    // longer be dropped.
    if (!sws_isSupportedInput(static_cast<AVPixelFormat>(frame->format)))
        return;
    if (!scalers[output]) {
        try {
            scalers[output] = std::make_shared<PictureScaler>();
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    DWORD stride = DibStride(width, bits);
    SampleBuffer* buffer = SampleBuffer::Create(stride * static_cast<DWORD>(rows));
    if (!buffer)
        return;
    // The picture keeps a reference to the decoded frame until it is read; without the memory for
    // that, it is converted now.
    AVFrame* kept = av_frame_clone(frame);
    std::unique_ptr<DeferredPicture> fill;
    if (kept) {
        fill.reset(new (std::nothrow)
                       DeferredPicture(scalers[output], kept, width, rows, topDown, dstFormat, stride));
        // Until a DeferredPicture exists to own it, the clone has to be freed here.
        if (!fill)
            av_frame_free(&kept);
    }
    if (fill) {
        buffer->Defer(std::move(fill));
    } else if (!scalers[output]->Convert(frame, width, rows, topDown, dstFormat, buffer->Data(), stride)) {
        buffer->Release();
        return;
    }
    int64_t duration = ToUnits(frame->pkt_duration, st->time_base);
    // Without a usable duration the average frame rate supplies one, or 30 pictures a second if
    // that is unknown too. A rate of 25/1 gives 400000 units.
    if (duration == AV_NOPTS_VALUE || duration <= 0) {
        AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{30, 1};
        duration = av_rescale(kUnits, rate.den, rate.num);
    }
    Pending p;
    p.number = static_cast<DWORD>(output);
    p.time = time;
    p.duration = duration;
    p.flags = frame->key_frame ? WM_SF_CLEANPOINT : 0;
    p.buffer = buffer;
    Queue(p);
}

void Core::QueueSound(int output) {
    const Output& out = outputs[output];
    AVStream* st = format->streams[out.index];
    WORD channels, bits;
    DWORD rate;
    {
        // Held only while the three values are copied; resampling runs without it, so callers
        // changing settings are not kept waiting.
        std::lock_guard<std::mutex> hold(lock);
        const WAVEFORMATEX* w = out.current.Wave();
        if (!w)
            return;
        channels = w->nChannels;
        bits = w->wBitsPerSample;
        rate = w->nSamplesPerSec;
    }
    // A reference to the slot, so that freeing the resampler below also clears the stored pointer.
    SwrContext*& swr = resamplers[output];
    // Both formats are interleaved: the channels share one plane, which is why a single
    // destination pointer is enough.
    AVSampleFormat dstFormat = bits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    AVChannelLayout dstLayout;
    av_channel_layout_default(&dstLayout, channels);
    if (swr) {
        // A damaged stream may change its layout, sample format or rate between frames: the resampler
        // reads the frame's planes as it was set up for, so it follows each change.
        int64_t inFormat = -1, inRate = 0;
        AVChannelLayout inLayout{};
        bool same = av_opt_get_int(swr, "in_sample_fmt", 0, &inFormat) >= 0 &&
                    av_opt_get_int(swr, "in_sample_rate", 0, &inRate) >= 0 &&
                    av_opt_get_chlayout(swr, "in_chlayout", 0, &inLayout) >= 0 && inFormat == frame->format &&
                    inRate == frame->sample_rate &&
                    av_channel_layout_compare(&inLayout, &frame->ch_layout) == 0;
        av_channel_layout_uninit(&inLayout);
        if (!same)
            swr_free(&swr);
    }
    // Reached for the first frame after opening, after a seek and after a change of the input. A
    // failed setup leaves the slot null, so the next frame tries again.
    if (!swr) {
        if (swr_alloc_set_opts2(&swr, &dstLayout, dstFormat, static_cast<int>(rate), &frame->ch_layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            return;
        }
    }
    // Only the first frame after a seek takes its time from the file. Later samples start where
    // the last one ended, so rounded time stamps leave neither gaps nor overlaps. An unknown time
    // counts as 0.
    if (soundNext[output] == AV_NOPTS_VALUE) {
        int64_t t = ToUnits(frame->best_effort_timestamp, st->time_base);
        soundNext[output] = t == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(t, 0);
    }
    // An upper bound that includes sound the resampler still holds. The buffer is made for it and
    // cut to the real amount after the conversion.
    int capacity = swr_get_out_samples(swr, frame->nb_samples);
    if (capacity <= 0)
        return;
    DWORD block = static_cast<DWORD>(channels * bits / 8);
    SampleBuffer* buffer = SampleBuffer::Create(static_cast<DWORD>(capacity) * block);
    if (!buffer)
        return;
    uint8_t* dst[1] = {buffer->Data()};
    int made =
        swr_convert(swr, dst, capacity, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    // No output is not always an error, as the resampler may still be collecting input; either way
    // there is nothing to queue.
    if (made <= 0) {
        buffer->Release();
        return;
    }
    buffer->SetLength(static_cast<DWORD>(made) * block);
    Pending p;
    p.number = static_cast<DWORD>(output);
    p.time = soundNext[output];
    // 1024 samples at 44100 Hz last 232200 units. Rescaling in one step avoids the overflow and
    // rounding of doing it by hand.
    p.duration = av_rescale(made, kUnits, rate);
    p.flags = WM_SF_CLEANPOINT;
    p.buffer = buffer;
    soundNext[output] += p.duration;
    Queue(p);
}

void Core::Decode(int index, const AVPacket* pkt) {
    AVCodecContext* dec = decoders[index];
    int output = outputOf[index];
    if (!dec || output < 0)
        return;
    // A null packet puts the decoder into draining. The send can then fail because draining has
    // already begun, and the `pkt` test lets the loop below collect the remaining frames all the
    // same.
    if (avcodec_send_packet(dec, pkt) < 0 && pkt)
        return; // a damaged packet is skipped
    // One packet may yield no frame or several; the loop ends when the decoder wants more input or
    // has nothing left. The frame is shared by the streams, so it is emptied after each use.
    while (avcodec_receive_frame(dec, frame) >= 0) {
        if (outputs[output].video)
            QueuePicture(output);
        else
            QueueSound(output);
        av_frame_unref(frame);
    }
}

// Runs on the decoder thread without the lock. Draining can produce samples in the same call that
// returns true, so the caller has to queue `produced` before it treats the file as finished.
bool Core::ReadMore() {
    int failures = 0;
    int64_t lastPos = -1;
    while (produced.empty()) {
        int err = av_read_frame(format, packet);
        if (err < 0) {
            // A read error at a new position is skipped as local damage and not counted. Where the
            // position stands still, the 32nd counted failure ends the file, so the loop cannot
            // spin on a spot it never gets past. The end-of-file code or an exhausted input ends
            // it at once.
            int64_t pos = format->pb ? avio_tell(format->pb) : -1;
            bool moved = pos != lastPos;
            lastPos = pos;
            if (err != AVERROR_EOF && (moved || ++failures < kMaxReadFailures) && format->pb &&
                !avio_feof(format->pb))
                continue;
            // End of the file (or of what can be read of it): drain the decoders.
            if (!flushed) {
                // Further calls at the end of the file only return true; Seek makes draining
                // possible again.
                flushed = true;
                for (size_t i = 0; i < decoders.size(); ++i)
                    Decode(static_cast<int>(i), nullptr);
            }
            return true;
        }
        // Failures count in a row only, so one good packet starts the count afresh.
        failures = 0;
        readAny = true;
        int index = packet->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= format->nb_streams) {
            av_packet_unref(packet);
            continue;
        }
        AVStream* st = format->streams[index];
        WORD number = st->id >= 1 && st->id <= 127 ? static_cast<WORD>(st->id) : static_cast<WORD>(index + 1);
        bool compressed = false, off = false;
        {
            // Looked up for each packet, so a changed selection takes effect with the next packet
            // read. Samples already in the queue are still delivered.
            std::lock_guard<std::mutex> hold(lock);
            compressed = std::find(streamSamples.begin(), streamSamples.end(), number) != streamSamples.end();
            off = std::find(streamsDisabled.begin(), streamsDisabled.end(), number) != streamsDisabled.end();
        }
        // Switched off wins over compressed delivery: the packet reaches neither the caller nor
        // the decoder and is only unreferenced below.
        if (off) {
        } else if (compressed) {
            // The presentation time if there is one, otherwise the decoding time. With neither, or
            // with an empty packet, no sample is queued.
            int64_t time = ToUnits(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts, st->time_base);
            SampleBuffer* buffer =
                packet->size > 0 ? SampleBuffer::Create(static_cast<DWORD>(packet->size)) : nullptr;
            if (buffer && time != AV_NOPTS_VALUE) {
                // The packet's memory goes back to libavformat at the end of the pass, so the
                // sample needs its own copy.
                std::memcpy(buffer->Data(), packet->data, static_cast<size_t>(packet->size));
                Pending p;
                p.stream = true;
                p.number = number;
                p.time = std::max<int64_t>(time, 0);
                int64_t d = ToUnits(packet->duration, st->time_base);
                p.duration = d == AV_NOPTS_VALUE ? 0 : std::max<int64_t>(d, 0);
                p.flags = (packet->flags & AV_PKT_FLAG_KEY) ? WM_SF_CLEANPOINT : 0;
                p.buffer = buffer;
                Queue(p);
            } else if (buffer) {
                buffer->Release();
            }
        } else {
            // A stream delivered compressed does not get here, so its output produces no samples
            // during that time.
            Decode(index, packet);
        }
        av_packet_unref(packet);
    }
    return false;
}

void Core::DecodeLoop() {
    std::unique_lock<std::mutex> hold(lock);
    // Samples decoded ahead of delivery: a few, and not much memory whatever the picture size.
    const size_t kAhead = 8;
    const size_t kAheadBytes = 32u << 20;
    // Call with the lock held. An empty queue always has room, so a single picture above the byte
    // limit still gets through. Pictures of 1920 by 1080 at 32 bits take 8294400 bytes: four stay
    // below 33554432 and let a fifth in, then reading pauses.
    auto room = [&] {
        size_t bytes = 0;
        for (const Pending& p : queue)
            bytes += p.buffer->Length();
        return queue.size() < kAhead && (queue.empty() || bytes < kAheadBytes);
    };
    for (;;) {
        // A seek is served even with a full queue or after the end of the file, because it makes
        // both obsolete. Plain reading needs a started reader, more file and room.
        wake.wait(hold, [&] { return decoderQuit || seekPending || (decoding && !readEnded && room()); });
        if (decoderQuit)
            return;
        if (seekPending) {
            // Cleared before the lock is given up: a Start that arrives during the seek sets it
            // again, and the loop then seeks once more to the newer position.
            seekPending = false;
            int64_t to = seekTo;
            hold.unlock();
            Seek(to);
            hold.lock();
            continue;
        }
        // Notes which start the coming samples belong to. ReadMore runs unlocked, so a new Start
        // may come before it returns.
        uint64_t gen = generation;
        hold.unlock();
        bool ended = ReadMore();
        hold.lock();
        if (gen != generation) { // a seek came meanwhile: these samples belong before it
            for (Pending& p : produced)
                p.buffer->Release();
        } else {
            for (Pending& p : produced) {
                try {
                    // The entry's reference moves along with it, so nothing is released for
                    // samples that reach the queue.
                    queue.push_back(p);
                } catch (const std::bad_alloc&) {
                    p.buffer->Release(); // without memory the sample is lost, the reading goes on
                }
            }
            // Set only for the current generation; otherwise the end found by an outdated read
            // would undo the false that Start has just stored.
            readEnded = ended;
        }
        // The buffers are by now in the queue or released, so only the entries are dropped.
        produced.clear();
        wake.notify_all();
    }
}

// The body of the delivery thread. OnStatus, OnSample, OnStreamSample and OnTime are called from
// here, one after the other and without the lock. Between callbacks the loop handles at most one
// command or one queued sample per turn and then looks at the state again.
void Core::Run() {
    HRESULT hr = OpenFile();
    if (FAILED(hr))
        CloseFile();
    if (SUCCEEDED(hr)) {
        try {
            // Started only with an open file, and idle until a Start orders the first seek.
            decoder = std::thread([this] { DecodeLoop(); });
        } catch (const std::exception&) {
            CloseFile();
            hr = E_OUTOFMEMORY;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        // Set before WMT_OPENED goes out, so that Start or GetOutputCount already works when
        // called from inside that callback.
        opened = SUCCEEDED(hr);
    }
    // A failed open is reported in the same way and does not end the thread: it goes on to wait
    // for Close or Quit.
    Status(WMT_OPENED, hr, openContext);

    std::unique_lock<std::mutex> hold(lock);
    bool running = false;
    int64_t end = 0;
    int64_t start = 0;
    // The clock is never negative, so -1 stands for no time reported yet.
    int64_t timeSent = -1;
    void* context = openContext;
    for (;;) {
        // Commands go before samples and are checked between any two deliveries, so a Stop or a
        // new Start waits for the callback in progress but not for the queue.
        if (!commands.empty()) {
            Command c = commands.front();
            commands.pop_front();
            // Comes from the reader's destructor, so no status is sent.
            if (c == Command::Quit) {
                hold.unlock();
                StopDecoder();
                return;
            }
            if (c == Command::Close) {
                running = false;
                // The decoder needs the lock to notice that it should quit; joining it with the
                // lock held would block both threads for good.
                hold.unlock();
                StopDecoder();
                hold.lock();
                ClearQueue();
                hold.unlock();
                CloseFile();
                // Sent after the file is closed, so the caller can reuse the file from inside the
                // callback.
                Status(WMT_CLOSED, S_OK, context);
                return;
            }
            if (c == Command::Stop) {
                // Queue and decoder are left as they are, since the next Start clears the one and
                // moves the other.
                running = false;
                hold.unlock();
                Status(WMT_STOPPED, S_OK, context);
                hold.lock();
                continue;
            }
            // Start.
            start = startAt;
            // Reader::Start limits both values to INT64_MAX / 2, so the sum cannot overflow. A
            // start of 10000000 with a duration of 20000000 ends at 30000000.
            end = duration > 0 ? start + duration : INT64_MAX;
            context = startContext;
            timeSent = -1;
            // These steps belong together under one hold of the lock: old samples go, the end of
            // file is forgotten, a seek is ordered, and the higher generation makes the decoder
            // discard what it is reading at this moment.
            ClearQueue();
            readEnded = false;
            seekPending = true;
            seekTo = start;
            ++generation;
            decoding = format != nullptr;
            wake.notify_all();
            hold.unlock();
            // Goes out before the loop returns to the queue, so the caller hears of the start
            // before the first sample of it. The new context serves the callbacks from here on.
            Status(WMT_STARTED, format ? S_OK : NS_E_INVALID_REQUEST, context);
            hold.lock();
            running = format != nullptr;
            continue;
        }
        // Sleeps until something is signalled and then starts the loop over, so a wakeup meant for
        // the decoder does no harm.
        if (!running) {
            wake.wait(hold);
            continue;
        }
        if (queue.empty() && !readEnded) {
            wake.wait(hold);
            continue;
        }
        // An empty queue at this point means that the file has ended. The range is half open, so a
        // sample exactly at `end` is not delivered, and the first one at or past it finishes the
        // run for the whole file.
        if (queue.empty() || queue.front().time >= end) {
            running = false;
            decoding = false;
            ClearQueue();
            hold.unlock();
            Status(WMT_EOF, S_OK, context);
            hold.lock();
            continue;
        }
        Pending& front = queue.front();
        // A seek lands at or before the start, and the samples in between were needed for decoding
        // only. Pictures dropped here are never converted.
        if (front.time < start) {
            front.buffer->Release();
            queue.pop_front();
            wake.notify_all();
            continue;
        }
        // OnTime reports the clock value reached, once for each value, and then the thread waits.
        // With the clock at 0 and the next sample at 400000, it calls OnTime(0) and sleeps until
        // DeliverTime brings 400000 or more. The lock is released for the call, so the loop starts
        // over instead of using `front` again.
        if (userClock && front.time > clock) {
            if (timeSent != clock && advanced) {
                int64_t now = clock;
                timeSent = now;
                hold.unlock();
                advanced->OnTime(static_cast<QWORD>(now), context);
                hold.lock();
            } else {
                wake.wait(hold);
            }
            continue;
        }
        // The copy takes over the reference; `front` refers into the queue and is gone after
        // pop_front.
        Pending p = front;
        queue.pop_front();
        wake.notify_all(); // room for the decoder
        hold.unlock();
        if (p.stream) {
            if (advanced)
                advanced->OnStreamSample(static_cast<WORD>(p.number), static_cast<QWORD>(p.time),
                                         static_cast<QWORD>(p.duration), p.flags, p.buffer, context);
        } else if (callback) {
            callback->OnSample(p.number, static_cast<QWORD>(p.time), static_cast<QWORD>(p.duration), p.flags,
                               p.buffer, context);
        }
        // The queue's reference ends here. A callback that wants to keep the buffer has to add its
        // own, and a picture nobody read goes without being converted.
        p.buffer->Release();
        hold.lock();
    }
}

// The caller's side of the reader. It passes settings and commands to a Core that the delivery
// thread shares, and most results come back through callbacks. m_lock guards the members here and
// core->lock the shared state; where both are held, m_lock is taken first. After Open, S_OK from
// Start or Stop means only that the command was queued.
class Reader final : public com::Object<com::Implements<IWMReader, IID_IWMReader>,
                                        com::Implements<IWMReaderAdvanced, IID_IWMReaderAdvanced>,
                                        com::Implements<IWMProfile, IID_IWMProfile>> {
public:
    Reader() { ffglue::QuietLog(); }

    // ---- IWMReader ----

    HRESULT Open(const WCHAR* url, IWMReaderCallback* callback, void* context) override {
        if (!url || !callback)
            return E_INVALIDARG;
        // The thread of an earlier, closed file ends after its WMT_CLOSED; it is waited for without the
        // lock, which its last callbacks may still need.
        std::thread earlier;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_core)
                return NS_E_INVALID_REQUEST;
            earlier = std::move(m_thread);
        }
        if (earlier.joinable()) {
            // The case of Open called from the old file's WMT_CLOSED callback. That thread cannot
            // wait for itself; detached, it still holds its own shared_ptr to its Core and ends
            // after the callback.
            if (earlier.get_id() == std::this_thread::get_id())
                earlier.detach();
            else
                earlier.join();
        }
        std::lock_guard<std::mutex> hold(m_lock);
        // The lock was open during the wait, so another Open may have got in first.
        if (m_core || m_thread.joinable())
            return NS_E_INVALID_REQUEST;
        // The earlier thread has ended or is on its way out, so the destructor need not send it a
        // Quit any more.
        m_closing.reset();
        std::string path = OutputPathToPosix(url);
        if (path.empty())
            return NS_E_FILE_NOT_FOUND;
        std::shared_ptr<Core> core;
        try {
            core = std::make_shared<Core>();
            core->path = std::move(path);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // Paired with the Release in the destructor of Core, which also covers the failure returns
        // below.
        callback->AddRef();
        core->callback = callback;
        void* adv = nullptr;
        // Optional: without this interface the caller gets neither compressed samples nor OnTime.
        if (SUCCEEDED(callback->QueryInterface(IID_IWMReaderCallbackAdvanced, &adv)))
            core->advanced = static_cast<IWMReaderCallbackAdvanced*>(adv);
        core->openContext = context;
        core->userClock = m_userClock;
        try {
            // The thread's shared_ptr keeps the Core alive even if the reader goes first. The file
            // is opened over there, so S_OK from this method says nothing about the file; that
            // comes with WMT_OPENED.
            m_thread = std::thread([core] { core->Run(); });
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
        m_core = std::move(core);
        return S_OK;
    }
    HRESULT Close() override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_core)
            return NS_E_INVALID_REQUEST;
        // Send goes through m_core and must therefore come before the move below. Once m_core is
        // empty, other calls are refused although the thread may still be closing the file.
        Send(Command::Close);
        // The thread ends after WMT_CLOSED; a later Open waits for it.
        m_closing = std::move(m_core);
        return S_OK;
    }
    HRESULT GetOutputCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        std::shared_ptr<Core> core = Opened();
        if (!core)
            return NS_E_INVALID_REQUEST;
        std::lock_guard<std::mutex> hold(core->lock);
        *count = static_cast<DWORD>(core->outputs.size());
        return S_OK;
    }
    HRESULT GetOutputProps(DWORD n, IWMOutputMediaProps** out) override { return MakeProps(n, false, out); }
    HRESULT SetOutputProps(DWORD n, IWMOutputMediaProps* props) override {
        if (!props)
            return E_POINTER;
        std::shared_ptr<Core> core = Opened();
        if (!core)
            return NS_E_INVALID_REQUEST;
        MediaType media;
        // Read before the core's lock is taken, since the object is the caller's and may do
        // anything in its methods. A media type above 1 MiB is refused.
        HRESULT hr = ReadMediaType(props, &media, 1u << 20);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> hold(core->lock);
        if (n >= core->outputs.size())
            return E_INVALIDARG;
        Output& out = core->outputs[n];
        MediaType checked;
        if (out.video) {
            const VIDEOINFOHEADER* v = media.Video();
            if (!v || media.Major() != WMMEDIATYPE_Video ||
                (media.Sub() != WMMEDIASUBTYPE_RGB24 && media.Sub() != WMMEDIASUBTYPE_RGB32))
                return NS_E_INVALID_OUTPUT_FORMAT;
            LONG w = v->bmiHeader.biWidth, h = v->bmiHeader.biHeight;
            if (w <= 0 || w > kMaxPicture || h == 0 || h > kMaxPicture || h < -kMaxPicture)
                return NS_E_INVALID_OUTPUT_FORMAT;
            // Rebuilt from size, subtype and frame time, so rectangles, stride and image size are
            // computed here and not taken from the caller. A negative height passes through and
            // selects top-down rows.
            hr = PictureOutputType(w, h, media.Sub() == WMMEDIASUBTYPE_RGB32 ? 32 : 24, v->AvgTimePerFrame,
                                   &checked);
        } else {
            const WAVEFORMATEX* w = media.Wave();
            if (!w || media.Major() != WMMEDIATYPE_Audio || w->wFormatTag != WAVE_FORMAT_PCM ||
                w->nChannels < 1 || w->nChannels > 8 || w->nSamplesPerSec < 1000 ||
                w->nSamplesPerSec > 192000 || (w->wBitsPerSample != 8 && w->wBitsPerSample != 16))
                return NS_E_INVALID_OUTPUT_FORMAT;
            // Block size and byte rate are computed again from channels, rate and bits, so the
            // caller's values for them do not matter.
            hr = PcmOutputType(w->nChannels, w->nSamplesPerSec, w->wBitsPerSample, &checked);
        }
        if (FAILED(hr))
            return hr;
        try {
            out.current = checked;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT GetOutputFormatCount(DWORD n, DWORD* count) override {
        if (!count)
            return E_POINTER;
        // Each output offers one format, its native one; the lambda is still needed so that a bad
        // output number is reported.
        return WithOutput(n, [&](const Output&) -> HRESULT {
            *count = 1;
            return S_OK;
        });
    }
    HRESULT GetOutputFormat(DWORD n, DWORD format, IWMOutputMediaProps** out) override {
        if (format != 0) {
            if (out)
                *out = nullptr;
            return E_INVALIDARG;
        }
        // Format 0 is the native format of the output. The one set by the caller comes from
        // GetOutputProps.
        return MakeProps(n, true, out);
    }
    HRESULT Start(QWORD start, QWORD duration, float, void* context) override {
        std::lock_guard<std::mutex> hold(m_lock);
        std::shared_ptr<Core> core = OpenedLocked();
        if (!core)
            return NS_E_INVALID_REQUEST;
        {
            std::lock_guard<std::mutex> inner(core->lock);
            // The limits keep start plus duration within int64_t when the delivery thread adds
            // them.
            core->startAt = static_cast<int64_t>(std::min<QWORD>(start, INT64_MAX / 2));
            core->duration = static_cast<int64_t>(std::min<QWORD>(duration, INT64_MAX / 2));
            core->startContext = context;
            // A caller's clock starts from 0 again, so with it on, samples later than 0 wait for
            // the next DeliverTime.
            core->clock = 0;
            core->commands.push_back(Command::Start);
        }
        core->wake.notify_all();
        return S_OK;
    }
    HRESULT Stop() override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!OpenedLocked())
            return NS_E_INVALID_REQUEST;
        // Only queued here; the stop has taken effect when WMT_STOPPED arrives.
        Send(Command::Stop);
        return S_OK;
    }
    HRESULT Pause() override { return E_NOTIMPL; }
    HRESULT Resume() override { return E_NOTIMPL; }

    // ---- IWMReaderAdvanced ----

    HRESULT SetUserProvidedClock(BOOL on) override {
        std::lock_guard<std::mutex> hold(m_lock);
        // Kept in the reader as well, so that a setting made before Open reaches the next Core. A
        // running delivery thread is woken, because switching the clock off frees the samples
        // waiting for it.
        m_userClock = on != FALSE;
        if (m_core) {
            std::lock_guard<std::mutex> inner(m_core->lock);
            m_core->userClock = m_userClock;
        }
        if (m_core)
            m_core->wake.notify_all();
        return S_OK;
    }
    HRESULT GetUserProvidedClock(BOOL* on) override {
        if (!on)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(m_lock);
        *on = m_userClock;
        return S_OK;
    }
    HRESULT DeliverTime(QWORD time) override {
        std::shared_ptr<Core> core = Current();
        if (!core)
            return NS_E_INVALID_REQUEST;
        {
            std::lock_guard<std::mutex> hold(core->lock);
            // With the caller's clock off, samples are delivered as soon as they are ready, so a
            // time would have no effect.
            if (!core->userClock)
                return NS_E_INVALID_REQUEST;
            core->clock = static_cast<int64_t>(std::min<QWORD>(time, INT64_MAX / 2));
        }
        core->wake.notify_all();
        return S_OK;
    }
    HRESULT SetManualStreamSelection(BOOL on) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_manualSelection = on;
        return S_OK;
    }
    HRESULT GetManualStreamSelection(BOOL* on) override {
        if (!on)
            return E_POINTER;
        std::lock_guard<std::mutex> hold(m_lock);
        *on = m_manualSelection;
        return S_OK;
    }
    HRESULT SetStreamsSelected(WORD count, WORD* numbers, WMT_STREAM_SELECTION* selections) override {
        if (count && (!numbers || !selections))
            return E_POINTER;
        // Needs an open reader but not a finished open, so selections can be made before
        // WMT_OPENED. Numbers are not compared with the streams of the file.
        return WithStreams([&](Core& core) -> HRESULT {
            for (WORD i = 0; i < count; ++i) {
                auto& off = core.streamsDisabled;
                // Removing the number first keeps it in the list at most once, however often it is
                // switched off. A selection other than WMT_OFF counts as on.
                off.erase(std::remove(off.begin(), off.end(), numbers[i]), off.end());
                if (selections[i] == WMT_OFF)
                    off.push_back(numbers[i]);
            }
            return S_OK;
        });
    }
    HRESULT GetStreamSelected(WORD number, WMT_STREAM_SELECTION* selection) override {
        if (!selection)
            return E_POINTER;
        return WithStreams([&](Core& core) -> HRESULT {
            const auto& off = core.streamsDisabled;
            *selection = std::find(off.begin(), off.end(), number) != off.end() ? WMT_OFF : WMT_ON;
            return S_OK;
        });
    }
    HRESULT SetReceiveSelectionCallbacks(BOOL) override { return S_OK; }
    HRESULT GetReceiveSelectionCallbacks(BOOL* on) override {
        if (!on)
            return E_POINTER;
        *on = FALSE;
        return S_OK;
    }
    HRESULT SetReceiveStreamSamples(WORD number, BOOL on) override {
        return WithStreams([&](Core& core) -> HRESULT {
            auto& list = core.streamSamples;
            // The same remove-then-add pattern: repeated calls with TRUE leave one entry, and
            // FALSE leaves none.
            list.erase(std::remove(list.begin(), list.end(), number), list.end());
            if (on)
                list.push_back(number);
            return S_OK;
        });
    }
    HRESULT GetReceiveStreamSamples(WORD number, BOOL* on) override {
        if (!on)
            return E_POINTER;
        return WithStreams([&](Core& core) -> HRESULT {
            const auto& list = core.streamSamples;
            *on = std::find(list.begin(), list.end(), number) != list.end();
            return S_OK;
        });
    }
    // Switching caller allocation off asks for what is already the case and succeeds; switching it
    // on is refused. The stream variant below behaves alike.
    HRESULT SetAllocateForOutput(DWORD, BOOL on) override { return on ? E_NOTIMPL : S_OK; }
    HRESULT GetAllocateForOutput(DWORD, BOOL* on) override {
        if (!on)
            return E_POINTER;
        *on = FALSE;
        return S_OK;
    }
    HRESULT SetAllocateForStream(WORD, BOOL on) override { return on ? E_NOTIMPL : S_OK; }
    HRESULT GetAllocateForStream(WORD, BOOL* on) override {
        if (!on)
            return E_POINTER;
        *on = FALSE;
        return S_OK;
    }
    HRESULT GetMaxOutputSampleSize(DWORD n, DWORD* max) override {
        if (!max)
            return E_POINTER;
        // A picture has a fixed size, 230400 bytes for 320 by 240 at 24 bits. For sound the answer
        // is the bytes of one second, 192000 for 16-bit stereo at 48000 Hz.
        return WithOutput(n, [&](const Output& o) -> HRESULT {
            const MediaType& m = o.current;
            *max = m.Video() ? m.Video()->bmiHeader.biSizeImage : m.Wave()->nAvgBytesPerSec;
            return S_OK;
        });
    }
    HRESULT GetMaxStreamSampleSize(WORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT NotifyLateDelivery(QWORD) override { return S_OK; }

    // ---- IWMProfile: the streams of the opened file, read-only ----

    HRESULT GetVersion(WMT_VERSION* p) override {
        if (!p)
            return E_POINTER;
        *p = WMT_VER_9_0;
        return S_OK;
    }
    HRESULT GetName(WCHAR* name, DWORD* count) override { return CopyName(std::u16string(), name, count); }
    HRESULT SetName(const WCHAR*) override { return NS_E_INVALID_REQUEST; }
    HRESULT GetDescription(WCHAR* text, DWORD* count) override {
        return CopyName(std::u16string(), text, count);
    }
    HRESULT SetDescription(const WCHAR*) override { return NS_E_INVALID_REQUEST; }
    HRESULT GetStreamCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        std::shared_ptr<Core> core = Opened();
        // Before a file is open the profile counts as empty, whereas GetOutputCount reports an
        // error in that state.
        if (!core) {
            *count = 0;
            return S_OK;
        }
        std::lock_guard<std::mutex> hold(core->lock);
        *count = static_cast<DWORD>(core->streams.size());
        return S_OK;
    }
    HRESULT GetStream(DWORD index, IWMStreamConfig** config) override {
        // The lambda runs under the core's lock inside StreamConfigOf, so the pointer it returns
        // stays valid until the copy is made.
        return StreamConfigOf(
            [index](const std::vector<StreamData>& s) -> const StreamData* {
                return index < s.size() ? &s[index] : nullptr;
            },
            config);
    }
    HRESULT GetStreamByNumber(WORD number, IWMStreamConfig** config) override {
        return StreamConfigOf(
            [number](const std::vector<StreamData>& s) -> const StreamData* {
                for (const StreamData& d : s) {
                    if (d.number == number)
                        return &d;
                }
                return nullptr;
            },
            config);
    }
    HRESULT RemoveStream(IWMStreamConfig*) override { return NS_E_INVALID_REQUEST; }
    HRESULT RemoveStreamByNumber(WORD) override { return NS_E_INVALID_REQUEST; }
    HRESULT AddStream(IWMStreamConfig*) override { return NS_E_INVALID_REQUEST; }
    HRESULT ReconfigStream(IWMStreamConfig*) override { return NS_E_INVALID_REQUEST; }
    HRESULT CreateNewStream(REFGUID, IWMStreamConfig** config) override {
        if (config)
            *config = nullptr;
        return NS_E_INVALID_REQUEST;
    }
    HRESULT GetMutualExclusionCount(DWORD* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetMutualExclusion(DWORD, IWMMutualExclusion** me) override {
        if (me)
            *me = nullptr;
        return E_INVALIDARG;
    }
    HRESULT RemoveMutualExclusion(IWMMutualExclusion*) override { return NS_E_INVALID_REQUEST; }
    HRESULT AddMutualExclusion(IWMMutualExclusion*) override { return NS_E_INVALID_REQUEST; }
    HRESULT CreateNewMutualExclusion(IWMMutualExclusion** me) override {
        if (me)
            *me = nullptr;
        return NS_E_INVALID_REQUEST;
    }

protected:
    ~Reader() override {
        // A local reference keeps the Core alive to the end of the destructor, even if the thread
        // finishes and drops its own.
        std::shared_ptr<Core> core;
        std::thread thread;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // After a Close the Core sits in m_closing and its thread may still be at work. A
            // joinable m_thread goes with one of the two being set, which the code below relies
            // on.
            core = m_core ? m_core : m_closing;
            thread = std::move(m_thread);
        }
        if (core) {
            {
                std::lock_guard<std::mutex> inner(core->lock);
                // Put in front so that it overtakes commands still waiting; none of them is
                // carried out any more.
                core->commands.push_front(Command::Quit);
            }
            core->wake.notify_all();
        }
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Released from inside one of its own callbacks: the thread ends by itself once the
                // callback returned, and must not touch the callback any more. The references to it
                // go now, while the callback is still running.
                IWMReaderCallback* callback = nullptr;
                IWMReaderCallbackAdvanced* advanced = nullptr;
                {
                    // Exchanged for null under the lock, so that the destructor of Core does not
                    // release them again. Run tests both pointers before each call.
                    std::lock_guard<std::mutex> inner(core->lock);
                    callback = std::exchange(core->callback, nullptr);
                    advanced = std::exchange(core->advanced, nullptr);
                }
                if (advanced)
                    advanced->Release();
                if (callback)
                    callback->Release();
                // The thread goes on with its own shared_ptr, finds the Quit after the callback
                // returns and takes the Core with it.
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    // To be called with m_lock held, since it reads m_core directly. The notification follows
    // after the inner lock is released, so the woken thread does not run straight into it.
    void Send(Command c) {
        if (!m_core)
            return;
        {
            std::lock_guard<std::mutex> inner(m_core->lock);
            m_core->commands.push_back(c);
        }
        m_core->wake.notify_all();
    }
    std::shared_ptr<Core> Current() {
        // Returning a copy lets the caller go on without m_lock: the Core stays alive even if
        // Close runs in the meantime.
        std::lock_guard<std::mutex> hold(m_lock);
        return m_core;
    }
    // The core once the file opened successfully.
    std::shared_ptr<Core> Opened() {
        std::lock_guard<std::mutex> hold(m_lock);
        return OpenedLocked();
    }
    // The same with m_lock held by the caller.
    std::shared_ptr<Core> OpenedLocked() {
        std::shared_ptr<Core> core = m_core;
        if (!core)
            return nullptr;
        // Taken while m_lock is held, never the other way round; reversing the order elsewhere
        // could block two threads on each other.
        std::lock_guard<std::mutex> hold(core->lock);
        return core->opened ? core : nullptr;
    }
    template <class F> HRESULT WithStreams(F f) {
        // Uses Current and not Opened, so stream settings are accepted while the file is still
        // being opened. The catch serves the lambdas that add to a list.
        std::shared_ptr<Core> core = Current();
        if (!core)
            return NS_E_INVALID_REQUEST;
        std::lock_guard<std::mutex> hold(core->lock);
        try {
            return f(*core);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Runs f on output n of the opened file with the core's lock held: NS_E_INVALID_REQUEST before a
    // file opened, E_INVALIDARG for an output the file does not have.
    template <class F> HRESULT WithOutput(DWORD n, F f) {
        std::shared_ptr<Core> core = Opened();
        if (!core)
            return NS_E_INVALID_REQUEST;
        std::lock_guard<std::mutex> hold(core->lock);
        if (n >= core->outputs.size())
            return E_INVALIDARG;
        return f(core->outputs[n]);
    }
    template <class F> HRESULT StreamConfigOf(F find, IWMStreamConfig** config) {
        if (!config)
            return E_POINTER;
        *config = nullptr;
        std::shared_ptr<Core> core = Opened();
        if (!core)
            return NS_E_INVALID_REQUEST;
        std::lock_guard<std::mutex> hold(core->lock);
        const StreamData* data = find(core->streams);
        if (!data)
            return E_INVALIDARG;
        // The configuration is a copy, so changing it has no effect on the reader or its streams.
        return CreateStreamConfig(*data, config);
    }
    HRESULT MakeProps(DWORD n, bool native, IWMOutputMediaProps** out) {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // The object is built under the core's lock, so the copied format cannot change halfway. A
        // later SetOutputProps does not alter it.
        return WithOutput(n, [&](const Output& o) -> HRESULT {
            auto* props = new (std::nothrow) OutputProps(o.video ? WMMEDIATYPE_Video : WMMEDIATYPE_Audio);
            if (!props)
                return E_OUTOFMEMORY;
            try {
                props->Media() = native ? o.native : o.current;
            } catch (const std::bad_alloc&) {
                props->Release();
                return E_OUTOFMEMORY;
            }
            *out = props;
            return S_OK;
        });
    }

    std::mutex m_lock;
    std::shared_ptr<Core> m_core;
    // The Core of a file being closed, kept so that the destructor can still reach its thread; the
    // next Open lets go of it.
    std::shared_ptr<Core> m_closing;
    std::thread m_thread;
    bool m_userClock = false;
    BOOL m_manualSelection = FALSE;
};

} // namespace

} // namespace wmf

HRESULT WMCreateReader(IUnknown*, DWORD rights, IWMReader** ppReader) {
    if (!ppReader)
        return E_POINTER;
    *ppReader = nullptr;
    // Only rights of 0 are accepted. *ppReader is already null at this point, so the caller does
    // not see a stale pointer.
    if (rights != 0)
        return E_INVALIDARG;
    *ppReader = new (std::nothrow) wmf::Reader();
    return *ppReader ? S_OK : E_OUTOFMEMORY;
}

namespace {
// The same class by class id. Objects made this way start in the same state as those from
// WMCreateReader, without the check of rights.
com::ClassRegistration s_readerClass(CLSID_VmWMReader, &com::CreateInstance<wmf::Reader>,
                                     "Windows Media reader");
} // namespace
