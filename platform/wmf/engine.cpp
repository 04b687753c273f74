#include "wmf/engine.h"

#include "ffglue/ffglue.h"

#include "wmf/codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <cerrno>
#include <unistd.h>
#include <fcntl.h>
#include <sched.h>

namespace wmf {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000; // 100 ns units
constexpr AVRational kMuxTimeBase = {1, 1000};
// Sound blocks whose time differs from the running sound clock by more than this are re-timed:
// a later block gets silence in front of it, an earlier one loses its overlapping start.
constexpr int64_t kSoundSlack = 200000; // 20 ms
// Samples written and not yet muxed before a caller waits, when the streams encode side by side on
// their own: a few pictures of the output size, and the sound between them.
constexpr unsigned kParallelWindow = 16;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct BufferPoolDeleter {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;

// The line sizes libavcodec gives a video encoder's own pictures: those of its frame pool for the
// picture with a 16-sample edge on each side, widened as that pool widens them until every line is
// aligned. A picture sent with these line sizes and aligned rows is taken by reference; any other
// layout is copied first, to the same effect.
bool EncoderLineSizes(AVCodecContext* c, int lines[4]) {
    int w = c->width + 32, h = c->height + 32;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(c, &w, &h, align);
    for (int tries = 0; tries < 16 && w > 0; ++tries) {
        if (av_image_fill_linesizes(lines, c->pix_fmt, w) < 0)
            return false;
        bool aligned = true;
        for (int i = 0; i < 4; ++i)
            aligned = aligned && (align[i] <= 0 || lines[i] % align[i] == 0);
        if (aligned)
            return true;
        w += w & ~(w - 1);
    }
    return false;
}

// A packet made for the muxer, with the times and key flag it is muxed with.
struct Encoded {
    PacketPtr packet;
    int64_t ptsMs = 0;
    int64_t durationMs = 0;
    bool key = false;
};
// Where a stream's packets go: null hands them to the muxer at once, else they are collected for an
// ordered commit.
using Sink = std::vector<Encoded>;

struct OutStream {
    StreamData cfg;
    int index = -1;
    AVStream* st = nullptr;
    AVCodecContext* enc = nullptr; // null: ready-encoded samples only
    int64_t lastDts = INT64_MIN;   // ms, last time handed to the muxer
    size_t lane = 0;               // the encoding thread this stream's samples go to
    PacketPtr packet;              // the encoder's or copied output being handed on

    // pictures
    int width = 0, height = 0;
    REFERENCE_TIME frameDuration = 0;
    int64_t lastEncPts = INT64_MIN;
    std::map<int64_t, int64_t> encTimes; // encoder pts -> sample time (100 ns)
    SwsContext* sws = nullptr;
    FramePtr picture;
    // Buffers for `picture` laid out as the encoder's own pictures (EncoderLineSizes), zeroed when
    // made: the encoder keeps a reference instead of a copy. Null: av_frame_get_buffer's layout.
    BufferPoolPtr picturePool;
    int pictureLines[3] = {};
    int pictureRows[3] = {};
    // Repeated pictures (slideshows repeat one picture many times) are converted once. The writing
    // thread numbers each picture, giving a picture equal to the one before it (same input, same
    // bytes) that one's number; the encoding side converts only when the number differs from the
    // one `picture` holds converted (0: none).
    std::mutex numbering; // writing side, for callers that write from several threads
    // A copy of the last picture's bytes (one reference), its input and number. A queued sample that
    // repeats it holds the copy instead of its own buffer, which goes back at once.
    SampleBuffer* lastInput = nullptr;
    const InputDef* lastFrom = nullptr;
    uint64_t lastNumber = 0;
    uint64_t convertedNumber = 0; // encoding side

    // sound
    DWORD avgBytesPerSec = 0;
    SwrContext* swr = nullptr;
    int inRate = 0, inChannels = 0;
    AVSampleFormat inFormat = AV_SAMPLE_FMT_NONE;
    AVAudioFifo* fifo = nullptr;
    bool soundStarted = false;
    int64_t nextEncPts = 0;     // samples at the output rate
    int64_t segmentStart = 0;   // 100 ns: time of the first sample of the running segment
    int64_t segmentSamples = 0; // input samples since segmentStart

    ~OutStream() {
        if (lastInput)
            lastInput->Release();
        avcodec_free_context(&enc);
        sws_freeContext(sws);
        swr_free(&swr);
        if (fifo)
            av_audio_fifo_free(fifo);
    }
};

// Gives `picture` a buffer of its own, its picture's contents left undefined (a conversion writes every
// sample of it next): from the pool in the encoder's layout, else a fresh one in the default layout.
int NewPictureBuffer(OutStream& s) {
    AVFrame* f = s.picture.get();
    const int format = f->format, width = f->width, height = f->height;
    av_frame_unref(f);
    f->format = format;
    f->width = width;
    f->height = height;
    if (!s.picturePool)
        return av_frame_get_buffer(f, 0);
    AVBufferRef* buf = av_buffer_pool_get(s.picturePool.get());
    if (!buf)
        return AVERROR(ENOMEM);
    f->buf[0] = buf;
    uint8_t* plane = buf->data;
    for (int i = 0; i < 3; ++i) {
        f->data[i] = plane;
        f->linesize[i] = s.pictureLines[i];
        plane += static_cast<size_t>(s.pictureLines[i]) * static_cast<size_t>(s.pictureRows[i]);
    }
    f->extended_data = f->data;
    return 0;
}

struct Job {
    bool toStream = false;
    DWORD input = 0;
    WORD stream = 0;
    QWORD time = 0;
    QWORD duration = 0;
    DWORD flags = 0;
    SampleBuffer* sample = nullptr; // one reference
};

// One sample written while the streams encode on threads of their own: each stream it feeds is a
// part, encoded in that stream's lane; the parts' packets reach the muxer in the order the samples
// were written, part after part, as encoding them one after another on one thread would.
struct Ticket {
    struct Part {
        OutStream* stream = nullptr;
        uint64_t number = 0; // the picture's number (NumberPicture)
        HRESULT result = S_OK;
        Sink out;
    };
    uint64_t seq = 0;
    Job job;
    std::vector<Part> parts;
    size_t left = 0; // parts not yet encoded; the sample is released when none is left
};

struct Lane {
    std::thread thread;
    std::deque<std::pair<Ticket*, size_t>> work; // ticket and part, in the order written
    std::condition_variable cv;                  // work arrived, or closing
    bool idle = false;                           // waiting on cv
};

// Processors this process may run on (its affinity may allow fewer than the machine has).
unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

AVPixelFormat InputPixelFormat(const MediaType& mt, bool* flip, int* width, int* height) {
    const VIDEOINFOHEADER* vih = mt.Video();
    if (!vih)
        return AV_PIX_FMT_NONE;
    *width = vih->bmiHeader.biWidth;
    *height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    *flip = false;
    const GUID& sub = mt.Sub();
    if (sub == WMMEDIASUBTYPE_RGB24) {
        *flip = vih->bmiHeader.biHeight > 0;
        return AV_PIX_FMT_BGR24;
    }
    if (sub == WMMEDIASUBTYPE_RGB32) {
        *flip = vih->bmiHeader.biHeight > 0;
        return AV_PIX_FMT_BGR0;
    }
    if (sub == WMMEDIASUBTYPE_I420 || sub == WMMEDIASUBTYPE_IYUV || sub == WMMEDIASUBTYPE_YV12)
        return AV_PIX_FMT_YUV420P;
    if (sub == WMMEDIASUBTYPE_YUY2)
        return AV_PIX_FMT_YUYV422;
    return AV_PIX_FMT_NONE;
}

} // namespace

std::vector<BYTE> NormalizeMpeg4Config(const BYTE* data, size_t size) {
    std::vector<BYTE> out;
    size_t vo = size;
    for (size_t i = 0; i + 4 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] <= 0x1F) {
            vo = i;
            break;
        }
    }
    if (vo == size)
        return out;
    size_t head = 0;
    // Visual object sequence (profile and level), then a visual object header of one byte:
    // no identifier, visual object type 1 (video), no signal type, stuffing.
    const BYTE sequence[] = {0, 0, 1, 0xB0, size >= 5 ? data[4] : BYTE(0), 0, 0, 1, 0xB5, 0x09};
    if (size >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xB0)
        head = sizeof(sequence);
    out.resize(head + (size - vo));
    std::memcpy(out.data(), sequence, head);
    std::memcpy(out.data() + head, data + vo, size - vo);
    return out;
}

unsigned DefaultQueueDepth() {
    if (const char* v = std::getenv("VIDMORPH_WMF_QUEUE")) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (end != v && n >= 0 && n <= 256)
            return static_cast<unsigned>(n);
    }
    // On the 2-core build machine encoding two streams side by side took 0.71 of the time of an
    // uncompressed 320x240 AVI with sound to WMV, and one encoded stream on a thread of its own 0.75
    // of the time of the same AVI to SD-Video (whose sound the caller encodes).
    return kParallelQueueDepth;
}

// The file output under the muxer. libavformat's ASF muxer leaves the header extension empty; this
// layer adds an extended stream properties object for every video stream, whose average time per
// frame tells readers the picture rate (without it some assume 25 per second). The header the muxer
// writes (at the start and again at the end) is collected, enlarged by those objects and written in
// front; everything after it lies that many bytes further on.
class HeaderExtendingOutput {
public:
    struct VideoStream {
        WORD number;
        DWORD bitrate;
        DWORD bufferWindow; // ms
        REFERENCE_TIME frameDuration;
    };

    ~HeaderExtendingOutput() {
        if (m_pb) {
            av_freep(&m_pb->buffer);
            avio_context_free(&m_pb);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Creates the file; the AVIOContext for the muxer, or a failure.
    HRESULT Open(const std::string& path, const std::vector<VideoStream>& videos, AVIOContext** out) {
        for (const VideoStream& v : videos)
            AppendExtendedStreamProperties(v);
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0)
            return errno == ENOENT ? NS_E_FILE_NOT_FOUND
                                   : ffglue::FromAvError(AVERROR(errno), NS_E_FILE_OPEN_FAILED);
        const int size = 65536;
        auto* buffer = static_cast<unsigned char*>(av_malloc(size));
        m_pb = buffer ? avio_alloc_context(buffer, size, 1, this, nullptr, &HeaderExtendingOutput::Write,
                                           &HeaderExtendingOutput::Seek)
                      : nullptr;
        if (!m_pb) {
            av_free(buffer);
            ::close(m_fd);
            m_fd = -1;
            ::unlink(path.c_str());
            return E_OUTOFMEMORY;
        }
        *out = m_pb;
        return S_OK;
    }
    // Flushes what the muxer's context holds; false when anything could not be written.
    bool Close() {
        bool ok = true;
        if (m_pb) {
            avio_flush(m_pb);
            ok = m_pb->error >= 0;
        }
        if (m_fd >= 0 && ::close(m_fd) != 0)
            ok = false;
        m_fd = -1;
        return ok && !m_failed;
    }

private:
    static constexpr BYTE kHeaderExtension[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    static constexpr BYTE kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    static constexpr BYTE kExtendedStreamProperties[16] = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                                           0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};

    static uint64_t Get64(const BYTE* p) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    }
    static void Put64(BYTE* p, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            p[i] = static_cast<BYTE>(v >> (8 * i));
    }
    void Add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            m_objects.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    void AppendExtendedStreamProperties(const VideoStream& v) {
        m_objects.insert(m_objects.end(), kExtendedStreamProperties, kExtendedStreamProperties + 16);
        Add(88, 8);                                     // object size
        Add(0, 8);                                      // start time
        Add(0, 8);                                      // end time
        Add(v.bitrate, 4);                              // data bitrate
        Add(v.bufferWindow, 4);                         // buffer size (ms)
        Add(0, 4);                                      // initial buffer fullness
        Add(v.bitrate, 4);                              // alternate data bitrate
        Add(v.bufferWindow, 4);                         // alternate buffer size
        Add(0, 4);                                      // alternate initial buffer fullness
        Add(0, 4);                                      // maximum object size: not stated
        Add(0x02, 4);                                   // flags: seekable
        Add(v.number, 2);                               // stream number
        Add(0, 2);                                      // stream language index
        Add(static_cast<uint64_t>(v.frameDuration), 8); // average time per frame (100 ns)
        Add(0, 2);                                      // stream name count
        Add(0, 2);                                      // payload extension system count
    }

    bool WriteAt(uint64_t pos, const BYTE* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::pwrite(m_fd, data, size, static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
            pos += static_cast<uint64_t>(n);
        }
        return true;
    }

    // The collected header with the objects added inside its header extension; false when it is not
    // the header the muxer writes.
    bool WriteHeader() {
        std::vector<BYTE>& h = m_header;
        if (h.size() < 30)
            return false;
        const uint64_t added = m_objects.size();
        std::vector<BYTE> out;
        out.reserve(h.size() + added);
        out.insert(out.end(), h.begin(), h.begin() + 30);
        Put64(out.data() + 16, h.size() + added);
        bool placed = false;
        for (size_t p = 30; p < h.size();) {
            if (h.size() - p < 24)
                return false;
            const uint64_t size = Get64(&h[p + 16]);
            if (size < 24 || size > h.size() - p)
                return false;
            const size_t at = out.size();
            out.insert(out.end(), h.begin() + static_cast<ptrdiff_t>(p),
                       h.begin() + static_cast<ptrdiff_t>(p + size));
            if (std::memcmp(&h[p], kFileProperties, 16) == 0 && size >= 48) {
                const uint64_t fileSize = Get64(&out[at + 40]);
                if (fileSize)
                    Put64(&out[at + 40], fileSize + added);
            } else if (!placed && std::memcmp(&h[p], kHeaderExtension, 16) == 0 && size >= 46) {
                const uint32_t dataSize = static_cast<uint32_t>(out[at + 42]) | (out[at + 43] << 8) |
                                          (out[at + 44] << 16) | (static_cast<uint32_t>(out[at + 45]) << 24);
                if (dataSize != size - 46)
                    return false;
                out.insert(out.end(), m_objects.begin(), m_objects.end());
                Put64(&out[at + 16], size + added);
                const uint32_t newSize = static_cast<uint32_t>(dataSize + added);
                for (int i = 0; i < 4; ++i)
                    out[at + 42 + i] = static_cast<BYTE>(newSize >> (8 * i));
                placed = true;
            }
            p += size;
        }
        if (!placed)
            return false;
        return WriteAt(0, out.data(), out.size());
    }

    int Put(const BYTE* data, int size) {
        size_t done = 0;
        const size_t total = static_cast<size_t>(size);
        while (done < total) {
            if (m_pos < m_headerSize) {
                // The header: collected until it is whole (its size stands in its first 24 bytes),
                // then written enlarged. The muxer writes it in one go from the start.
                if (m_pos != m_header.size())
                    return AVERROR(EINVAL);
                const uint64_t upTo = m_headerSize == UINT64_MAX ? 24 : m_headerSize;
                const size_t take = static_cast<size_t>(std::min<uint64_t>(upTo - m_pos, total - done));
                m_header.insert(m_header.end(), data + done, data + done + take);
                done += take;
                m_pos += take;
                if (m_headerSize == UINT64_MAX && m_pos == 24) {
                    const uint64_t headerSize = Get64(&m_header[16]);
                    if (headerSize < 30 || headerSize > (1u << 24))
                        return AVERROR(EINVAL);
                    m_headerSize = headerSize;
                }
                if (m_pos == m_headerSize && !WriteHeader()) {
                    m_failed = true;
                    return AVERROR(EIO);
                }
                continue;
            }
            if (!WriteAt(m_pos + m_objects.size(), data + done, total - done)) {
                m_failed = true;
                return AVERROR(EIO);
            }
            m_pos += total - done;
            done = total;
        }
        m_end = std::max(m_end, m_pos);
        return size;
    }

    static int Write(void* opaque, uint8_t* data, int size) {
        return static_cast<HeaderExtendingOutput*>(opaque)->Put(data, size);
    }
    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<HeaderExtendingOutput*>(opaque);
        if (whence == AVSEEK_SIZE)
            return static_cast<int64_t>(self->m_end);
        uint64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = self->m_pos;
            break;
        case SEEK_END:
            base = self->m_end;
            break;
        default:
            return AVERROR(EINVAL);
        }
        const int64_t target = static_cast<int64_t>(base) + offset;
        if (target < 0)
            return AVERROR(EINVAL);
        self->m_pos = static_cast<uint64_t>(target);
        // Back to the start: the muxer writes its final header again.
        if (self->m_pos == 0) {
            self->m_header.clear();
            self->m_headerSize = UINT64_MAX;
        } else if (self->m_pos < self->m_headerSize) {
            return AVERROR(EINVAL); // into the middle of the header: not done by the muxer
        }
        return target;
    }

    int m_fd = -1;
    AVIOContext* m_pb = nullptr;
    std::vector<BYTE> m_objects; // what goes into the header extension
    std::vector<BYTE> m_header;  // the muxer's header being collected
    uint64_t m_headerSize = UINT64_MAX;
    uint64_t m_pos = 0; // the muxer's position
    uint64_t m_end = 0;
    bool m_failed = false;
};

struct Engine::Impl {
    EngineConfig cfg;
    AVFormatContext* fmt = nullptr;
    bool headerWritten = false;
    std::vector<std::unique_ptr<OutStream>> streams; // in stream-number order
    std::map<WORD, OutStream*> byNumber;

    // Encoding on threads of the engine's own: one lane per encoded stream, or one for all.
    std::mutex qlock;
    std::condition_variable roomCv; // for callers waiting until fewer samples are held
    unsigned roomWaiters = 0;
    std::deque<std::unique_ptr<Ticket>> tickets; // written and not yet muxed, in order
    uint64_t nextSeq = 0;
    uint64_t failSeq = UINT64_MAX; // the first sample whose encoding failed
    bool committing = false;       // a thread is handing packets to the muxer
    bool closing = false;
    HRESULT asyncError = S_OK;
    std::vector<std::unique_ptr<Lane>> lanes; // started and joined under finishLock
    // Samples written and not yet muxed before a caller waits; 0 while encoding on the caller's
    // thread. Set under finishLock once the lanes run.
    std::atomic<unsigned> depth{0};

    std::mutex finishLock; // serialises encoding on the caller's thread and Finish
    bool finished = false;
    HRESULT finishResult = S_OK;
    std::atomic<QWORD> latest{0};
    std::unique_ptr<HeaderExtendingOutput> output; // fmt->pb belongs to it

    ~Impl() {
        streams.clear();
        if (fmt) {
            fmt->pb = nullptr;
            avformat_free_context(fmt);
        }
    }

    HRESULT Setup();
    HRESULT OpenVideo(OutStream& s);
    HRESULT OpenAudio(OutStream& s);
    HRESULT SetupCopy(OutStream& s);
    // The streams a job feeds, in the order they are encoded; false for a stream the engine lacks.
    bool Targets(const Job& job, std::vector<OutStream*>* out);
    HRESULT Process(Job& job);
    HRESULT ProcessPart(const Job& job, OutStream& s, uint64_t number, Sink* out);
    // On the writing thread: the number of the picture a job hands stream `s` (0 when it is no
    // picture to encode).
    uint64_t NumberPicture(const Job& job, OutStream& s, SampleBuffer** repeated = nullptr);
    HRESULT EncodeVideo(OutStream& s, const InputDef& in, QWORD time, DWORD flags, const BYTE* data,
                        DWORD length, uint64_t number, Sink* out);
    HRESULT EncodeAudio(OutStream& s, const InputDef& in, QWORD time, const BYTE* data, DWORD length,
                        Sink* out);
    HRESULT PushSilence(OutStream& s, int64_t samples);
    HRESULT DrainFifo(OutStream& s, bool flush, Sink* out);
    HRESULT SendFrame(OutStream& s, AVFrame* frame, Sink* out);
    HRESULT Emit(OutStream& s, AVPacket* pkt, int64_t ptsMs, int64_t durationMs, bool key, Sink* out);
    HRESULT Mux(OutStream& s, AVPacket* pkt, int64_t ptsMs, int64_t durationMs, bool key);
    HRESULT CopySample(OutStream& s, QWORD time, QWORD duration, DWORD flags, const BYTE* data, DWORD length,
                       Sink* out);
    HRESULT Close();
    // Lanes the streams would encode in: one per encoded stream when more than one is encoded and
    // more than one core runs, else one.
    size_t LaneCount() const;
    size_t EncodedStreams() const;
    void LaneLoop(Lane& lane);
    // Hands the packets of the finished samples at the front to the muxer; called with qlock held.
    void CommitReady(std::unique_lock<std::mutex>& lock);
    HRESULT Queue(Job job);
    // Starts the lanes (under finishLock, before anything is queued).
    bool StartLanes(size_t count, unsigned queueDepth);
    // Lets the lanes finish what they hold and joins them (under finishLock).
    void StopLanes();
};

HRESULT Engine::Impl::OpenVideo(OutStream& s) {
    const VIDEOINFOHEADER* vih = s.cfg.media.Video();
    if (!vih)
        return NS_E_INVALID_STREAM;
    const VideoCodecEntry* entry = FindVideoCodec(vih->bmiHeader.biCompression);
    if (!entry)
        return NS_E_VIDEO_CODEC_NOT_INSTALLED;
    const AVCodec* codec = avcodec_find_encoder_by_name(entry->encoder);
    if (!codec)
        return NS_E_VIDEO_CODEC_NOT_INSTALLED;
    s.width = vih->bmiHeader.biWidth;
    s.height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    if (s.width <= 0 || s.height <= 0 || s.width > 8192 || s.height > 8192 || (s.width & 1) || (s.height & 1))
        return NS_E_INVALID_STREAM;
    s.frameDuration = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : 333333;

    s.enc = avcodec_alloc_context3(codec);
    if (!s.enc)
        return E_OUTOFMEMORY;
    AVCodecContext* c = s.enc;
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    int num = 0, den = 0;
    av_reduce(&num, &den, s.frameDuration, kUnitsPerSecond, 65535);
    if (num <= 0 || den <= 0)
        return NS_E_INVALID_STREAM;
    c->time_base = AVRational{num, den};
    c->framerate = AVRational{den, num};
    DWORD bitrate = s.cfg.bitrate ? s.cfg.bitrate : vih->dwBitRate;
    c->bit_rate = bitrate ? bitrate : 300000;
    int64_t gop = s.cfg.maxKeyFrameSpacing > 0 ? s.cfg.maxKeyFrameSpacing / s.frameDuration : 0;
    c->gop_size = static_cast<int>(std::clamp<int64_t>(gop ? gop : 1, 1, 600));
    c->max_b_frames = 0;
    // Quality 0..100 trades smooth motion for sharp pictures: the sharper, the finer the coarsest
    // quantiser the rate control may use.
    c->qmin = 2;
    c->qmax = 31 - static_cast<int>(std::min<DWORD>(s.cfg.quality, 100) * 15 / 100);
    c->thread_count = 1;
    c->codec_tag = vih->bmiHeader.biCompression;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0)
        return ffglue::FromAvError(err, NS_E_VIDEO_CODEC_ERROR);

    s.picture.reset(av_frame_alloc());
    if (!s.picture)
        return E_OUTOFMEMORY;
    s.picture->format = c->pix_fmt;
    s.picture->width = c->width;
    s.picture->height = c->height;
    int lines[4] = {};
    if (c->pix_fmt == AV_PIX_FMT_YUV420P && EncoderLineSizes(c, lines)) {
        s.pictureRows[0] = c->height;
        s.pictureRows[1] = s.pictureRows[2] = (c->height + 1) / 2;
        size_t bytes = 64; // read-ahead room, as av_frame_get_buffer leaves
        for (int i = 0; i < 3; ++i) {
            s.pictureLines[i] = lines[i];
            bytes += static_cast<size_t>(lines[i]) * static_cast<size_t>(s.pictureRows[i]);
        }
        s.picturePool.reset(av_buffer_pool_init(bytes, av_buffer_allocz));
        if (!s.picturePool)
            return E_OUTOFMEMORY;
    }
    if (NewPictureBuffer(s) < 0)
        return E_OUTOFMEMORY;

    AVCodecParameters* par = s.st->codecpar;
    if (avcodec_parameters_from_context(par, c) < 0)
        return E_OUTOFMEMORY;
    par->codec_tag = vih->bmiHeader.biCompression;
    par->bit_rate = c->bit_rate;
    if (c->codec_id == AV_CODEC_ID_MPEG4 && par->extradata_size > 0) {
        std::vector<BYTE> normal;
        try {
            normal = NormalizeMpeg4Config(par->extradata, par->extradata_size);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (normal.empty())
            return NS_E_VIDEO_CODEC_ERROR;
        auto* extra = static_cast<uint8_t*>(av_mallocz(normal.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extra)
            return E_OUTOFMEMORY;
        std::memcpy(extra, normal.data(), normal.size());
        av_freep(&par->extradata);
        par->extradata = extra;
        par->extradata_size = static_cast<int>(normal.size());
    }
    s.st->time_base = kMuxTimeBase;
    s.st->avg_frame_rate = c->framerate;
    return S_OK;
}

HRESULT Engine::Impl::OpenAudio(OutStream& s) {
    const WAVEFORMATEX* wfx = s.cfg.media.Wave();
    if (!wfx)
        return NS_E_INVALID_STREAM;
    if (wfx->wFormatTag != WAVE_FORMAT_WMAUDIO2)
        return SetupCopy(s);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    if (!codec)
        return NS_E_AUDIO_CODEC_NOT_INSTALLED;
    if (wfx->nChannels < 1 || wfx->nChannels > 2 || wfx->nSamplesPerSec < 8000 ||
        wfx->nSamplesPerSec > 48000 || !wfx->nBlockAlign)
        return NS_E_INVALID_STREAM;
    s.enc = avcodec_alloc_context3(codec);
    if (!s.enc)
        return E_OUTOFMEMORY;
    AVCodecContext* c = s.enc;
    c->sample_rate = static_cast<int>(wfx->nSamplesPerSec);
    av_channel_layout_default(&c->ch_layout, wfx->nChannels);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // Decoders derive their coding parameters from the stream's byte rate: encode at exactly that rate.
    // A format whose block align does not follow from it cannot be produced.
    int64_t bitrate = static_cast<int64_t>(wfx->nAvgBytesPerSec) * 8;
    c->bit_rate = bitrate;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(c, codec, nullptr);
    if (err < 0)
        return ffglue::FromAvError(err, NS_E_AUDIO_CODEC_ERROR);
    if (c->block_align != wfx->nBlockAlign)
        return NS_E_AUDIO_CODEC_ERROR;
    s.fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, c->frame_size * 2);
    if (!s.fifo)
        return E_OUTOFMEMORY;
    AVCodecParameters* par = s.st->codecpar;
    if (avcodec_parameters_from_context(par, c) < 0)
        return E_OUTOFMEMORY;
    par->codec_tag = WAVE_FORMAT_WMAUDIO2;
    s.avgBytesPerSec = wfx->nAvgBytesPerSec;
    par->bit_rate = static_cast<int64_t>(wfx->nAvgBytesPerSec) * 8;
    s.st->time_base = kMuxTimeBase;
    return S_OK;
}

// Streams written with ready-encoded bytes: the container carries the profile's own format.
HRESULT Engine::Impl::SetupCopy(OutStream& s) {
    AVCodecParameters* par = s.st->codecpar;
    if (s.cfg.type == WMMEDIATYPE_Audio) {
        const WAVEFORMATEX* wfx = s.cfg.media.Wave();
        if (!wfx || !wfx->nChannels || !wfx->nSamplesPerSec)
            return NS_E_INVALID_STREAM;
        const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
        AVCodecID id = av_codec_get_id(tables, wfx->wFormatTag);
        if (id == AV_CODEC_ID_NONE)
            return NS_E_AUDIO_CODEC_NOT_INSTALLED;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = id;
        par->codec_tag = wfx->wFormatTag;
        par->sample_rate = static_cast<int>(wfx->nSamplesPerSec);
        av_channel_layout_default(&par->ch_layout, wfx->nChannels);
        par->block_align = wfx->nBlockAlign;
        par->bits_per_coded_sample = wfx->wBitsPerSample;
        par->bit_rate = static_cast<int64_t>(wfx->nAvgBytesPerSec) * 8;
        s.avgBytesPerSec = wfx->nAvgBytesPerSec;
        ULONG extra = std::min<ULONG>(wfx->cbSize, s.cfg.media.FormatSize() - sizeof(WAVEFORMATEX));
        if (extra) {
            par->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata)
                return E_OUTOFMEMORY;
            std::memcpy(par->extradata, s.cfg.media.Format() + sizeof(WAVEFORMATEX), extra);
            par->extradata_size = static_cast<int>(extra);
        }
    } else if (s.cfg.type == WMMEDIATYPE_Video) {
        const VIDEOINFOHEADER* vih = s.cfg.media.Video();
        if (!vih)
            return NS_E_INVALID_STREAM;
        const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
        AVCodecID id = av_codec_get_id(tables, vih->bmiHeader.biCompression);
        if (id == AV_CODEC_ID_NONE)
            return NS_E_VIDEO_CODEC_NOT_INSTALLED;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = id;
        par->codec_tag = vih->bmiHeader.biCompression;
        par->width = vih->bmiHeader.biWidth;
        par->height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
        par->bit_rate = s.cfg.bitrate;
        s.frameDuration = vih->AvgTimePerFrame;
    } else {
        // The ASF muxer underneath carries sound and pictures only.
        return NS_E_INVALID_STREAM;
    }
    s.st->time_base = kMuxTimeBase;
    return S_OK;
}

HRESULT Engine::Impl::Setup() {
    if (cfg.profile.streams.empty())
        return NS_E_NOT_CONFIGURED;
    int err = avformat_alloc_output_context2(&fmt, nullptr, "asf", cfg.path.c_str());
    if (err < 0 || !fmt)
        return ffglue::FromAvError(err, E_FAIL);

    // The container numbers its streams 1..n in the order they are added: add them by stream number.
    std::vector<const StreamData*> order;
    for (const StreamData& sd : cfg.profile.streams)
        order.push_back(&sd);
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->number < b->number; });
    for (const StreamData* sd : order) {
        auto os = std::make_unique<OutStream>();
        os->cfg = *sd;
        os->packet.reset(av_packet_alloc());
        os->st = avformat_new_stream(fmt, nullptr);
        if (!os->st || !os->packet)
            return E_OUTOFMEMORY;
        os->index = os->st->index;
        HRESULT hr;
        if (sd->type == WMMEDIATYPE_Video)
            hr = OpenVideo(*os);
        else if (sd->type == WMMEDIATYPE_Audio)
            hr = OpenAudio(*os);
        else
            hr = SetupCopy(*os);
        if (FAILED(hr))
            return hr;
        byNumber[sd->number] = os.get();
        streams.push_back(std::move(os));
    }

    // Inputs in a format the writer cannot take are refused before the file exists.
    for (const InputDef& in : cfg.inputs) {
        if (in.none)
            continue;
        for (WORD n : in.streams) {
            auto found = byNumber.find(n);
            if (found == byNumber.end())
                return NS_E_INVALID_STREAM;
            OutStream* s = found->second;
            bool same = in.props.Header().subtype == s->cfg.media.Sub() &&
                        in.props.FormatType() == s->cfg.media.FormatType() &&
                        in.props.FormatSize() == s->cfg.media.FormatSize() &&
                        std::memcmp(in.props.Format(), s->cfg.media.Format(), in.props.FormatSize()) == 0;
            if (!s->enc && !same)
                return s->cfg.type == WMMEDIATYPE_Audio ? NS_E_AUDIO_CODEC_NOT_INSTALLED
                                                        : NS_E_VIDEO_CODEC_NOT_INSTALLED;
        }
    }

    if (PacketSizeApplies(cfg.packetSize)) {
        err = av_opt_set_int(fmt->priv_data, "packet_size", cfg.packetSize, 0);
        if (err < 0)
            return E_INVALIDARG;
    }
    fmt->flags |= AVFMT_FLAG_BITEXACT;
    // The picture rate is stated for the Windows Media codecs, whose streams do not carry it; MPEG-4
    // streams state it exactly in their own headers (and SD-Video players get the header they expect).
    std::vector<HeaderExtendingOutput::VideoStream> videos;
    for (const auto& os : streams) {
        const VIDEOINFOHEADER* vih = os->cfg.type == WMMEDIATYPE_Video ? os->cfg.media.Video() : nullptr;
        const DWORD fourcc = vih ? vih->bmiHeader.biCompression : 0;
        const bool mpeg4 =
            fourcc == MAKEFOURCC('M', 'P', '4', 'S') || fourcc == MAKEFOURCC('M', '4', 'S', '2');
        if (vih && vih->AvgTimePerFrame > 0 && !mpeg4)
            videos.push_back({static_cast<WORD>(os->index + 1), os->cfg.bitrate, os->cfg.bufferWindow,
                              vih->AvgTimePerFrame});
    }
    output.reset(new HeaderExtendingOutput);
    HRESULT opened = output->Open(cfg.path, videos, &fmt->pb);
    if (FAILED(opened))
        return opened;
    err = avformat_write_header(fmt, nullptr);
    if (err < 0)
        return ffglue::FromAvError(err, NS_E_INVALID_OUTPUT_FORMAT);
    headerWritten = true;
    return S_OK;
}

HRESULT Engine::Impl::Mux(OutStream& s, AVPacket* pkt, int64_t ptsMs, int64_t durationMs, bool key) {
    // The container needs rising times per stream; equal millisecond times are nudged forward.
    if (s.lastDts != INT64_MIN && ptsMs <= s.lastDts)
        ptsMs = s.lastDts + 1;
    s.lastDts = ptsMs;
    pkt->stream_index = s.index;
    pkt->pts = ptsMs;
    pkt->dts = ptsMs;
    pkt->duration = durationMs;
    pkt->time_base = kMuxTimeBase;
    if (key)
        pkt->flags |= AV_PKT_FLAG_KEY;
    else
        pkt->flags &= ~AV_PKT_FLAG_KEY;
    int err = av_interleaved_write_frame(fmt, pkt);
    av_packet_unref(pkt);
    if (err < 0)
        return ffglue::FromAvError(err, NS_E_FILE_WRITE);
    return S_OK;
}

HRESULT Engine::Impl::Emit(OutStream& s, AVPacket* pkt, int64_t ptsMs, int64_t durationMs, bool key,
                           Sink* out) {
    if (!out)
        return Mux(s, pkt, ptsMs, durationMs, key);
    Encoded e;
    e.packet.reset(av_packet_alloc());
    if (!e.packet) {
        av_packet_unref(pkt);
        return E_OUTOFMEMORY;
    }
    av_packet_move_ref(e.packet.get(), pkt);
    e.ptsMs = ptsMs;
    e.durationMs = durationMs;
    e.key = key;
    out->push_back(std::move(e));
    return S_OK;
}

HRESULT Engine::Impl::SendFrame(OutStream& s, AVFrame* frame, Sink* out) {
    int err = avcodec_send_frame(s.enc, frame);
    if (err < 0)
        return ffglue::FromAvError(err, s.cfg.type == WMMEDIATYPE_Video ? NS_E_VIDEO_CODEC_ERROR
                                                                        : NS_E_AUDIO_CODEC_ERROR);
    for (;;) {
        AVPacket* packet = s.packet.get();
        err = avcodec_receive_packet(s.enc, packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return S_OK;
        if (err < 0)
            return ffglue::FromAvError(err, s.cfg.type == WMMEDIATYPE_Video ? NS_E_VIDEO_CODEC_ERROR
                                                                            : NS_E_AUDIO_CODEC_ERROR);
        HRESULT hr;
        if (s.cfg.type == WMMEDIATYPE_Video) {
            int64_t time = 0;
            auto it = s.encTimes.find(packet->pts);
            if (it != s.encTimes.end()) {
                time = it->second;
                s.encTimes.erase(s.encTimes.begin(), std::next(it));
            } else {
                time = av_rescale_q(packet->pts, s.enc->time_base, AVRational{1, kUnitsPerSecond});
            }
            bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            hr = Emit(s, packet, time / 10000, s.frameDuration / 10000, key, out);
        } else {
            AVRational tb = {1, s.enc->sample_rate};
            int64_t pts = av_rescale_q(packet->pts, tb, kMuxTimeBase);
            int64_t dur = av_rescale_q(packet->duration, tb, kMuxTimeBase);
            hr = Emit(s, packet, pts, dur, true, out);
        }
        if (FAILED(hr))
            return hr;
    }
}

uint64_t Engine::Impl::NumberPicture(const Job& job, OutStream& s, SampleBuffer** repeated) {
    if (job.toStream || !s.enc || s.cfg.type != WMMEDIATYPE_Video)
        return 0;
    const InputDef& in = cfg.inputs[job.input];
    if (in.none)
        return 0;
    const BYTE* data = job.sample->Data();
    const DWORD length = job.sample->Length();
    std::lock_guard<std::mutex> hold(s.numbering);
    if (s.lastInput && s.lastFrom == &in && s.lastInput->Length() == length &&
        std::memcmp(s.lastInput->Data(), data, length) == 0) {
        if (repeated) {
            s.lastInput->AddRef();
            *repeated = s.lastInput;
        }
        return s.lastNumber;
    }
    ++s.lastNumber;
    // A new copy, never one a queued sample may still read; made after the old one is let go, so
    // that its memory is usually the old one's.
    if (s.lastInput)
        s.lastInput->Release();
    s.lastInput = SampleBuffer::Create(length);
    s.lastFrom = nullptr; // without a copy, compared with nothing: the next picture gets a number of its own
    if (s.lastInput) {
        std::memcpy(s.lastInput->Data(), data, length);
        s.lastFrom = &in;
    }
    return s.lastNumber;
}

HRESULT Engine::Impl::EncodeVideo(OutStream& s, const InputDef& in, QWORD time, DWORD flags, const BYTE* data,
                                  DWORD length, uint64_t number, Sink* out) {
    bool flip = false;
    int w = 0, h = 0;
    AVPixelFormat src = InputPixelFormat(in.props, &flip, &w, &h);
    if (src == AV_PIX_FMT_NONE || w <= 0 || h <= 0)
        return NS_E_INVALID_INPUT_FORMAT;

    const uint8_t* planes[4] = {};
    int strides[4] = {};
    if (src == AV_PIX_FMT_BGR24 || src == AV_PIX_FMT_BGR0 || src == AV_PIX_FMT_YUYV422) {
        int bpp = src == AV_PIX_FMT_BGR24 ? 3 : src == AV_PIX_FMT_BGR0 ? 4 : 2;
        int64_t packed = static_cast<int64_t>(w) * bpp;
        int64_t stride = src == AV_PIX_FMT_YUYV422 ? packed : (packed + 3) & ~int64_t(3);
        if (static_cast<int64_t>(length) < stride * h) {
            if (static_cast<int64_t>(length) < packed * h)
                return NS_E_INVALID_INPUT_FORMAT;
            stride = packed; // rows without DWORD padding
        }
        if (flip) {
            planes[0] = data + stride * (h - 1);
            strides[0] = static_cast<int>(-stride);
        } else {
            planes[0] = data;
            strides[0] = static_cast<int>(stride);
        }
    } else {
        int cw = (w + 1) / 2, ch = (h + 1) / 2;
        int64_t need = static_cast<int64_t>(w) * h + 2 * static_cast<int64_t>(cw) * ch;
        if (static_cast<int64_t>(length) < need)
            return NS_E_INVALID_INPUT_FORMAT;
        const uint8_t* u = data + static_cast<int64_t>(w) * h;
        const uint8_t* v = u + static_cast<int64_t>(cw) * ch;
        if (in.props.Sub() == WMMEDIASUBTYPE_YV12)
            std::swap(u, v);
        planes[0] = data;
        planes[1] = u;
        planes[2] = v;
        strides[0] = w;
        strides[1] = strides[2] = cw;
    }

    // A repeated picture is still converted in `picture`. The encoder may keep a reference to that
    // frame's buffers; while it does, a new picture is converted into buffers of its own.
    if (!number || number != s.convertedNumber) {
        s.convertedNumber = 0;
        if (!av_frame_is_writable(s.picture.get()) && NewPictureBuffer(s) < 0)
            return E_OUTOFMEMORY;
        // BGR rows of the output's size have a faster conversion with the library's very bytes.
        if (src != AV_PIX_FMT_BGR24 || w != s.width || h != s.height ||
            !ffglue::Bgr24ToYuv420(planes[0], strides[0], w, h, s.picture->data, s.picture->linesize)) {
            s.sws = sws_getCachedContext(s.sws, w, h, src, s.width, s.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                         nullptr, nullptr, nullptr);
            if (!s.sws)
                return E_OUTOFMEMORY;
            sws_scale(s.sws, planes, strides, 0, h, s.picture->data, s.picture->linesize);
        }
        s.convertedNumber = number;
    }

    // Encoder time in frames; a frame whose time rounds onto the previous one takes the next slot,
    // while the container keeps the sample's own time.
    int64_t pts = av_rescale_q(static_cast<int64_t>(time), AVRational{1, kUnitsPerSecond}, s.enc->time_base);
    if (s.lastEncPts != INT64_MIN && pts <= s.lastEncPts)
        pts = s.lastEncPts + 1;
    s.lastEncPts = pts;
    try {
        s.encTimes[pts] = static_cast<int64_t>(time);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    s.picture->pts = pts;
    s.picture->pict_type = (flags & WM_SF_CLEANPOINT) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return SendFrame(s, s.picture.get(), out);
}

HRESULT Engine::Impl::PushSilence(OutStream& s, int64_t samples) {
    if (samples <= 0)
        return S_OK;
    FramePtr silence(av_frame_alloc());
    if (!silence)
        return E_OUTOFMEMORY;
    while (samples > 0) {
        int n = static_cast<int>(std::min<int64_t>(samples, 4096));
        silence->format = s.enc->sample_fmt;
        silence->nb_samples = n;
        if (av_channel_layout_copy(&silence->ch_layout, &s.enc->ch_layout) < 0 ||
            av_frame_get_buffer(silence.get(), 0) < 0)
            return E_OUTOFMEMORY;
        av_samples_set_silence(silence->extended_data, 0, n, s.enc->ch_layout.nb_channels, s.enc->sample_fmt);
        if (av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(silence->extended_data), n) < n)
            return E_OUTOFMEMORY;
        av_frame_unref(silence.get());
        samples -= n;
    }
    return S_OK;
}

HRESULT Engine::Impl::DrainFifo(OutStream& s, bool flush, Sink* out) {
    const int frameSize = s.enc->frame_size;
    if (flush) {
        int left = av_audio_fifo_size(s.fifo) % frameSize;
        if (left) {
            HRESULT hr = PushSilence(s, frameSize - left);
            if (FAILED(hr))
                return hr;
        }
    }
    while (av_audio_fifo_size(s.fifo) >= frameSize) {
        FramePtr frame(av_frame_alloc());
        if (!frame)
            return E_OUTOFMEMORY;
        frame->format = s.enc->sample_fmt;
        frame->nb_samples = frameSize;
        frame->sample_rate = s.enc->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &s.enc->ch_layout) < 0 ||
            av_frame_get_buffer(frame.get(), 0) < 0)
            return E_OUTOFMEMORY;
        if (av_audio_fifo_read(s.fifo, reinterpret_cast<void**>(frame->extended_data), frameSize) < frameSize)
            return E_FAIL;
        frame->pts = s.nextEncPts;
        s.nextEncPts += frameSize;
        HRESULT hr = SendFrame(s, frame.get(), out);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT Engine::Impl::EncodeAudio(OutStream& s, const InputDef& in, QWORD time, const BYTE* data,
                                  DWORD length, Sink* out) {
    const WAVEFORMATEX* wfx = in.props.Wave();
    if (!wfx || wfx->wFormatTag != WAVE_FORMAT_PCM || !wfx->nChannels || wfx->nChannels > 8 ||
        wfx->nSamplesPerSec < 1000 || wfx->nSamplesPerSec > 192000 ||
        (wfx->wBitsPerSample != 8 && wfx->wBitsPerSample != 16))
        return NS_E_INVALID_INPUT_FORMAT;
    const int channels = wfx->nChannels;
    const int rate = static_cast<int>(wfx->nSamplesPerSec);
    const AVSampleFormat format = wfx->wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    const int frameBytes = channels * (wfx->wBitsPerSample / 8);

    if (!s.swr || s.inRate != rate || s.inChannels != channels || s.inFormat != format) {
        swr_free(&s.swr);
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, channels);
        int err = swr_alloc_set_opts2(&s.swr, &s.enc->ch_layout, s.enc->sample_fmt, s.enc->sample_rate,
                                      &inLayout, format, rate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (err < 0 || swr_init(s.swr) < 0)
            return E_OUTOFMEMORY;
        s.inRate = rate;
        s.inChannels = channels;
        s.inFormat = format;
    }

    int64_t samples = length / frameBytes;
    const BYTE* start = data;
    int64_t t = static_cast<int64_t>(time);
    if (!s.soundStarted) {
        s.soundStarted = true;
        s.segmentStart = t;
        s.segmentSamples = 0;
        s.nextEncPts = av_rescale(t, s.enc->sample_rate, kUnitsPerSecond);
    } else {
        int64_t expected = s.segmentStart + av_rescale(s.segmentSamples, kUnitsPerSecond, rate);
        int64_t drift = t - expected;
        if (drift > kSoundSlack) {
            HRESULT hr = PushSilence(s, av_rescale(drift, s.enc->sample_rate, kUnitsPerSecond));
            if (FAILED(hr))
                return hr;
            s.segmentStart = t;
            s.segmentSamples = 0;
        } else if (drift < -kSoundSlack) {
            int64_t drop = std::min(samples, av_rescale(-drift, rate, kUnitsPerSecond));
            start += drop * frameBytes;
            samples -= drop;
            s.segmentStart = expected;
            s.segmentSamples = 0;
        }
    }
    if (samples <= 0)
        return S_OK;
    s.segmentSamples += samples;

    int64_t outMax = swr_get_out_samples(s.swr, static_cast<int>(samples));
    if (outMax < 0)
        return E_FAIL;
    FramePtr converted(av_frame_alloc());
    if (!converted)
        return E_OUTOFMEMORY;
    converted->format = s.enc->sample_fmt;
    converted->nb_samples = static_cast<int>(outMax) + 16;
    if (av_channel_layout_copy(&converted->ch_layout, &s.enc->ch_layout) < 0 ||
        av_frame_get_buffer(converted.get(), 0) < 0)
        return E_OUTOFMEMORY;
    const uint8_t* in8[1] = {start};
    int got =
        swr_convert(s.swr, converted->extended_data, converted->nb_samples, in8, static_cast<int>(samples));
    if (got < 0)
        return NS_E_AUDIO_CODEC_ERROR;
    if (got > 0 && av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(converted->extended_data), got) < got)
        return E_OUTOFMEMORY;
    return DrainFifo(s, false, out);
}

HRESULT Engine::Impl::CopySample(OutStream& s, QWORD time, QWORD duration, DWORD flags, const BYTE* data,
                                 DWORD length, Sink* out) {
    AVPacket* packet = s.packet.get();
    if (av_new_packet(packet, static_cast<int>(length)) < 0)
        return E_OUTOFMEMORY;
    if (length)
        std::memcpy(packet->data, data, length);
    int64_t durationMs = static_cast<int64_t>(duration / 10000);
    if (!duration && s.cfg.type == WMMEDIATYPE_Audio && s.avgBytesPerSec)
        durationMs = static_cast<int64_t>(length) * 1000 / s.avgBytesPerSec;
    if (!duration && s.cfg.type == WMMEDIATYPE_Video)
        durationMs = s.frameDuration / 10000;
    return Emit(s, packet, static_cast<int64_t>(time / 10000), durationMs, (flags & WM_SF_CLEANPOINT) != 0,
                out);
}

bool Engine::Impl::Targets(const Job& job, std::vector<OutStream*>* out) {
    if (job.toStream) {
        auto it = byNumber.find(job.stream);
        if (it == byNumber.end())
            return false;
        out->push_back(it->second);
        return true;
    }
    for (WORD n : cfg.inputs[job.input].streams) {
        auto it = byNumber.find(n);
        if (it == byNumber.end())
            return false;
        out->push_back(it->second);
    }
    return true;
}

HRESULT Engine::Impl::ProcessPart(const Job& job, OutStream& s, uint64_t number, Sink* out) {
    const BYTE* data = job.sample->Data();
    DWORD length = job.sample->Length();
    if (job.toStream)
        return CopySample(s, job.time, job.duration, job.flags, data, length, out);
    const InputDef& in = cfg.inputs[job.input];
    if (in.none || !s.enc)
        return CopySample(s, job.time, 0, job.flags, data, length, out);
    if (s.cfg.type == WMMEDIATYPE_Video)
        return EncodeVideo(s, in, job.time, job.flags, data, length, number, out);
    return EncodeAudio(s, in, job.time, data, length, out);
}

HRESULT Engine::Impl::Process(Job& job) {
    std::vector<OutStream*> targets;
    if (!Targets(job, &targets))
        return NS_E_INVALID_STREAM;
    for (OutStream* s : targets) {
        HRESULT hr = ProcessPart(job, *s, NumberPicture(job, *s), nullptr);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT Engine::Impl::Close() {
    HRESULT result = S_OK;
    if (headerWritten) {
        for (auto& s : streams) {
            if (!s->enc)
                continue;
            HRESULT hr = S_OK;
            if (s->cfg.type == WMMEDIATYPE_Audio && s->soundStarted) {
                if (s->swr) {
                    // What the converter still holds.
                    FramePtr out(av_frame_alloc());
                    if (out) {
                        out->format = s->enc->sample_fmt;
                        out->nb_samples = 4096;
                        if (av_channel_layout_copy(&out->ch_layout, &s->enc->ch_layout) >= 0 &&
                            av_frame_get_buffer(out.get(), 0) >= 0) {
                            int got = swr_convert(s->swr, out->extended_data, out->nb_samples, nullptr, 0);
                            if (got > 0)
                                av_audio_fifo_write(s->fifo, reinterpret_cast<void**>(out->extended_data),
                                                    got);
                        }
                    }
                }
                hr = DrainFifo(*s, true, nullptr);
            }
            if (SUCCEEDED(hr) && (s->cfg.type != WMMEDIATYPE_Audio || s->soundStarted))
                hr = SendFrame(*s, nullptr, nullptr);
            if (SUCCEEDED(result))
                result = hr;
        }
        int err = av_write_trailer(fmt);
        if (err < 0 && SUCCEEDED(result))
            result = ffglue::FromAvError(err, NS_E_FILE_WRITE);
    }
    if (fmt && fmt->pb) {
        if (fmt->pb->error < 0 && SUCCEEDED(result))
            result = NS_E_FILE_WRITE;
        if (!output->Close() && SUCCEEDED(result))
            result = NS_E_FILE_WRITE;
        fmt->pb = nullptr;
        output.reset();
    }
    return result;
}

size_t Engine::Impl::EncodedStreams() const {
    size_t encoded = 0;
    for (const auto& os : streams)
        encoded += os->enc != nullptr;
    return encoded;
}

size_t Engine::Impl::LaneCount() const {
    const size_t encoded = EncodedStreams();
    return encoded > 1 && UsableCores() > 1 ? encoded : 1;
}

void Engine::Impl::LaneLoop(Lane& lane) {
    std::unique_lock<std::mutex> lock(qlock);
    for (;;) {
        while (lane.work.empty() && !closing) {
            lane.idle = true;
            lane.cv.wait(lock);
            lane.idle = false;
        }
        if (lane.work.empty())
            return;
        auto [ticket, index] = lane.work.front();
        lane.work.pop_front();
        Ticket::Part& part = ticket->parts[index];
        // After a failure only the samples written before it are still encoded; what follows
        // would not reach the file.
        const bool wanted = ticket->seq <= failSeq;
        lock.unlock();
        HRESULT hr = S_OK;
        if (wanted) {
            try {
                hr = ProcessPart(ticket->job, *part.stream, part.number, &part.out);
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
        }
        lock.lock();
        part.result = hr;
        if (FAILED(hr)) {
            failSeq = std::min(failSeq, ticket->seq);
            if (SUCCEEDED(asyncError))
                asyncError = hr;
            roomCv.notify_all();
        }
        if (--ticket->left == 0) {
            ticket->job.sample->Release();
            ticket->job.sample = nullptr;
        }
        CommitReady(lock);
    }
}

void Engine::Impl::CommitReady(std::unique_lock<std::mutex>& lock) {
    if (committing)
        return; // the committing thread looks at the front again before it stops
    committing = true;
    while (!tickets.empty() && tickets.front()->left == 0) {
        std::unique_ptr<Ticket> ticket = std::move(tickets.front());
        tickets.pop_front();
        const uint64_t seq = ticket->seq;
        const bool wanted = seq <= failSeq;
        lock.unlock();
        HRESULT hr = S_OK;
        for (size_t i = 0; wanted && i < ticket->parts.size() && SUCCEEDED(hr); ++i) {
            Ticket::Part& part = ticket->parts[i];
            for (Encoded& e : part.out) {
                hr = Mux(*part.stream, e.packet.get(), e.ptsMs, e.durationMs, e.key);
                if (FAILED(hr))
                    break;
            }
            if (SUCCEEDED(hr))
                hr = part.result; // nothing after a failed part is muxed
        }
        ticket.reset();
        lock.lock();
        if (FAILED(hr)) {
            failSeq = std::min(failSeq, seq);
            if (SUCCEEDED(asyncError))
                asyncError = hr;
        }
        // Waiting callers are woken once half the room is free, not for every sample.
        if (roomWaiters && (tickets.size() <= depth / 2 || FAILED(asyncError)))
            roomCv.notify_all();
    }
    committing = false;
}

HRESULT Engine::Impl::Queue(Job job) {
    std::vector<OutStream*> targets;
    std::unique_ptr<Ticket> ticket;
    try {
        if (!Targets(job, &targets)) {
            job.sample->Release();
            return NS_E_INVALID_STREAM;
        }
        ticket = std::make_unique<Ticket>();
        ticket->parts.resize(targets.size());
        // Numbered before waiting for room: the comparison runs while the lanes encode. A sample for
        // one stream that repeats the picture before it holds that picture's copy instead: its own
        // buffer is free for the caller's next picture at once.
        for (size_t i = 0; i < targets.size(); ++i) {
            SampleBuffer* repeated = nullptr;
            ticket->parts[i].number =
                NumberPicture(job, *targets[i], targets.size() == 1 ? &repeated : nullptr);
            if (repeated) {
                job.sample->Release();
                job.sample = repeated;
            }
        }
    } catch (const std::bad_alloc&) {
        job.sample->Release();
        return E_OUTOFMEMORY;
    }
    std::unique_lock<std::mutex> lock(qlock);
    ++roomWaiters;
    roomCv.wait(lock, [&] { return tickets.size() < depth || closing || FAILED(asyncError); });
    --roomWaiters;
    HRESULT hr = closing ? NS_E_INVALID_REQUEST : asyncError;
    if (SUCCEEDED(hr) && !targets.empty()) {
        ticket->seq = nextSeq;
        ticket->job = job;
        ticket->left = targets.size();
        size_t queued = 0;
        try {
            for (size_t i = 0; i < targets.size(); ++i) {
                ticket->parts[i].stream = targets[i];
                Lane& lane = *lanes[targets[i]->lane];
                lane.work.emplace_back(ticket.get(), i);
                ++queued;
                if (lane.idle)
                    lane.cv.notify_one();
            }
            tickets.push_back(std::move(ticket));
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
        if (FAILED(hr)) {
            // Out of memory with parts already handed to lanes: those lanes must not see the ticket.
            for (size_t i = 0; i < queued; ++i)
                lanes[targets[i]->lane]->work.pop_back();
            asyncError = hr;
            job.sample->Release();
            return hr;
        }
        ++nextSeq;
        return S_OK;
    }
    job.sample->Release();
    return hr;
}

bool Engine::Impl::StartLanes(size_t count, unsigned queueDepth) {
    if (!lanes.empty())
        return true;
    try {
        for (size_t i = 0; i < count; ++i)
            lanes.push_back(std::make_unique<Lane>());
        size_t next = 0;
        for (auto& os : streams) {
            // Ready-encoded streams take little work: they share the first lane.
            if (os->enc && count > 1)
                os->lane = next++;
            else
                os->lane = 0;
        }
        for (auto& lane : lanes) {
            Lane* l = lane.get();
            l->thread = std::thread([this, l] { LaneLoop(*l); });
        }
    } catch (const std::exception&) {
        StopLanes();
        for (auto& os : streams)
            os->lane = 0;
        std::lock_guard<std::mutex> lock(qlock);
        closing = false;
        return false;
    }
    depth = queueDepth;
    return true;
}

void Engine::Impl::StopLanes() {
    {
        std::lock_guard<std::mutex> lock(qlock);
        closing = true;
        for (auto& lane : lanes)
            lane->cv.notify_all();
        roomCv.notify_all();
    }
    for (auto& lane : lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
    }
    lanes.clear();
    std::unique_lock<std::mutex> lock(qlock);
    CommitReady(lock);
    // Every lane has encoded all it held, so nothing is left to mux; a sample still held would
    // only be released here.
    for (auto& ticket : tickets) {
        if (ticket->job.sample)
            ticket->job.sample->Release();
    }
    tickets.clear();
}

Engine::Engine(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Engine::~Engine() {
    Finish();
}

HRESULT Engine::Open(EngineConfig config, std::shared_ptr<Engine>* out) {
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl());
    if (!impl)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    try {
        impl->cfg = std::move(config);
        hr = impl->Setup();
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        std::string path = impl->cfg.path;
        bool created = impl->fmt && impl->fmt->pb;
        impl.reset();
        if (created)
            std::remove(path.c_str());
        return hr;
    }
    Impl* raw = impl.get();
    std::shared_ptr<Engine> engine;
    try {
        engine.reset(new Engine(std::move(impl)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const unsigned queueDepth = raw->cfg.queueDepth;
    const size_t lanes = raw->LaneCount();
    // By default any encoding moves off the caller's thread when another core runs: a single encoded
    // stream (SD-Video's pictures, with its sound encoded by the caller) overlaps the caller's reading.
    if (queueDepth == kParallelQueueDepth ? raw->EncodedStreams() > 0 && UsableCores() > 1 : queueDepth > 0) {
        std::lock_guard<std::mutex> finish(raw->finishLock);
        // Without threads: encode on the caller's thread.
        raw->StartLanes(lanes, queueDepth == kParallelQueueDepth ? kParallelWindow : queueDepth);
    }
    *out = std::move(engine);
    return S_OK;
}

static HRESULT Submit(Engine::Impl& impl, Job job) {
    QWORD t = job.time;
    QWORD prev = impl.latest.load(std::memory_order_relaxed);
    while (t > prev && !impl.latest.compare_exchange_weak(prev, t)) {
    }
    // The worker may be started while this call waits for finishLock: then the sample is queued.
    std::unique_lock<std::mutex> finish(impl.finishLock, std::defer_lock);
    if (impl.depth == 0)
        finish.lock();
    if (impl.depth == 0) {
        if (impl.finished) {
            job.sample->Release();
            return NS_E_INVALID_REQUEST;
        }
        HRESULT hr = impl.asyncError;
        if (SUCCEEDED(hr)) {
            try {
                hr = impl.Process(job);
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
            if (FAILED(hr))
                impl.asyncError = hr;
        }
        job.sample->Release();
        return hr;
    }
    if (finish.owns_lock())
        finish.unlock();
    return impl.Queue(job);
}

HRESULT Engine::WriteInput(DWORD input, QWORD time, DWORD flags, SampleBuffer* sample) {
    if (input >= m_impl->cfg.inputs.size()) {
        sample->Release();
        return E_INVALIDARG;
    }
    // A picture too small for its input format is refused at once, without ending the writing.
    const InputDef& in = m_impl->cfg.inputs[input];
    if (!in.none && in.type == WMMEDIATYPE_Video) {
        bool flip = false;
        int w = 0, h = 0;
        AVPixelFormat format = InputPixelFormat(in.props, &flip, &w, &h);
        int size = format == AV_PIX_FMT_NONE ? 0 : av_image_get_buffer_size(format, w, h, 1);
        if (size < 0 || sample->Length() < static_cast<DWORD>(size)) {
            sample->Release();
            return NS_E_INVALID_INPUT_FORMAT;
        }
    }
    Job job;
    job.input = input;
    job.time = time;
    job.flags = flags;
    job.sample = sample;
    return Submit(*m_impl, job);
}

HRESULT Engine::WriteStream(WORD stream, QWORD time, QWORD duration, DWORD flags, SampleBuffer* sample) {
    if (!m_impl->byNumber.count(stream)) {
        sample->Release();
        return NS_E_INVALID_STREAM;
    }
    Job job;
    job.toStream = true;
    job.stream = stream;
    job.time = time;
    job.duration = duration;
    job.flags = flags;
    job.sample = sample;
    return Submit(*m_impl, job);
}

HRESULT Engine::Finish() {
    Impl& impl = *m_impl;
    std::lock_guard<std::mutex> finish(impl.finishLock);
    if (impl.finished)
        return impl.finishResult;
    impl.StopLanes();
    HRESULT hr = impl.asyncError;
    HRESULT closed;
    try {
        closed = impl.Close();
    } catch (const std::bad_alloc&) {
        closed = E_OUTOFMEMORY;
    }
    impl.finished = true;
    impl.finishResult = FAILED(hr) ? hr : closed;
    return impl.finishResult;
}

HRESULT Engine::EncodeOnOwnThread(unsigned queueDepth) {
    if (queueDepth == 0 || queueDepth > 256)
        return E_INVALIDARG;
    Impl& impl = *m_impl;
    std::lock_guard<std::mutex> finish(impl.finishLock);
    if (impl.finished)
        return NS_E_INVALID_REQUEST;
    return impl.StartLanes(impl.LaneCount(), queueDepth) ? S_OK : E_OUTOFMEMORY;
}

QWORD Engine::LatestTime() const {
    return m_impl->latest.load(std::memory_order_relaxed);
}

} // namespace wmf
