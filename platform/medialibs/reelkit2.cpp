// Reelkit2 over libavformat/libavcodec: DV frames through the AVI demuxer's index, sound by sample
// position from the sound stream's index (type 2) or from the sound the DV demuxer takes out of each
// frame (type 1).
#include "medialibs/reelkit2.h"

#include "ffglue/ffglue.h"

#include "win32/paths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

// One open movie. Opening it builds the offset tables below, and from then on pictures and type 2
// sound are read straight from their file offsets; only type 1 sound goes through the demuxer's
// packets. The caller's thread and one worker take turns with the decoder.
struct RkitMovie {
    ~RkitMovie();

    AVFormatContext* fmt = nullptr;
    int video = -1, audio = -1;
    bool typeOne = false; // sound inside the DV frames
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;    // the demuxer's (sound of type 1)
    AVPacket* decPkt = nullptr; // the decoder's
    AVFrame* frame = nullptr;
    ffglue::Bgr24Converter bgr{{SWS_POINT}};

    int width = 0, height = 0;
    // Denominator and numerator of the video stream's time base, so 30000 and 1001 stand for about
    // 29.97 frames per second. Opening refuses values that are not positive, since
    // FrameStartSample divides by rate.
    DWORD rate = 0, scale = 0;
    std::vector<int64_t> framePos; // chunk data offsets of the video frames
    // Parallel to framePos: both are indexed by frame number, and each size is above zero.
    std::vector<int> frameSize;

    // Set once the sound format has passed the checks at opening. Until then wave is all zero, and
    // its nBlockAlign must not be used as a divisor.
    bool hasSound = false;
    WAVEFORMATEX wave{};
    // Type 2: sound chunks (data offset, size) and the first sample of each (one more at the end).
    std::vector<int64_t> soundPos;
    std::vector<int> soundSize;
    std::vector<uint64_t> soundStart;
    // In sample frames, one sample for each channel: the sum of the chunks for type 2, worked out
    // from the picture count for type 1.
    uint64_t totalSamples = 0;

    // dib is the picture last handed to the caller, so it may change only inside the next call for
    // a frame.
    std::vector<uint8_t> dib, chunk;

    // Frames read in order are decoded one step ahead on a worker thread while the caller uses the
    // frame before. The caller reads the next chunk from the file (the file is the caller's alone);
    // the decoder, `ahead` and `aheadChunk` are the worker's while `busy` is set.
    struct Ahead {
        std::thread worker;
        std::mutex lock;
        std::condition_variable wake;
        // Both are guarded by `lock`. The caller sets busy to hand over a job and the worker
        // clears it when the result is stored.
        bool busy = false, quit = false;
        bool valid = false; // `dib` holds frame `index` (or its failure in `result`)
        DWORD index = 0;
        int size = 0;
        int32_t result = RKIT_OK;
        std::vector<uint8_t> chunk, dib;
    } ahead;
    // The frame asked for last, or -1 before the first request.
    int64_t lastFrame = -1;
    // The latest steps between frames read in order, newest last: a picture-rate change repeats a
    // short pattern of steps (25 to 15 per second reads 1, 2, 2, 1, 2, 2, ...).
    std::array<int64_t, 8> steps{};
    // How many entries at the end of steps are real; it stops at 8 and falls to 0 when the reading
    // goes back or repeats a frame.
    size_t stepCount = 0;
    // The step the next read will most likely take: that of the longest period (up to 4 reads) the
    // latest steps repeat with (a longer one also holds for 1, 2, 2 where the last two alone agree),
    // else the latest step.
    int64_t NextStep() const;

    bool ReadAt(int64_t pos, void* buffer, int size);
    uint64_t FrameStartSample(uint64_t frame) const;
    int32_t Decode(DWORD index);
    // Reads chunk `index` into `into` (with the decoder's padding); its size, or an RKIT_E_ code.
    int32_t ReadChunk(DWORD index, std::vector<uint8_t>& into);
    // Decodes a chunk of `size` bytes into a packed DIB in `out`.
    int32_t DecodeChunk(DWORD index, uint8_t* data, int size, std::vector<uint8_t>& out);
    // Waits until the worker is idle; afterwards the decoder is the caller's.
    void WaitAhead();
    // Reads chunk `index` and hands it to the worker; false when it cannot (decoded in turn then).
    bool StartAhead(DWORD index);
    void WorkerLoop();
    // Replaces the decoder by one that decodes at 1/2^lowres of the coded size.
    int32_t OpenDecoder(int lowres);
    int32_t SoundTypeTwo(uint64_t from, uint64_t to, uint8_t* out, uint64_t* bytes);
    int32_t SoundTypeOne(DWORD first, DWORD count, uint8_t* out, DWORD* bytes);
};

// The worker has to be joined before anything is freed, because a decode under way still uses dec,
// decPkt and frame. The free functions accept null, so a movie whose opening failed halfway can be
// deleted as well.
RkitMovie::~RkitMovie() {
    if (ahead.worker.joinable()) {
        {
            std::lock_guard<std::mutex> g(ahead.lock);
            ahead.quit = true;
        }
        ahead.wake.notify_all();
        ahead.worker.join();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_packet_free(&decPkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
}

// A short read counts as a failure. This moves the demuxer's own file position, which is why
// SoundTypeOne seeks before it reads packets.
bool RkitMovie::ReadAt(int64_t pos, void* buffer, int size) {
    if (size == 0)
        return true;
    if (avio_seek(fmt->pb, pos, SEEK_SET) < 0)
        return false;
    return avio_read(fmt->pb, static_cast<unsigned char*>(buffer), size) == size;
}

// Neighbouring frames share a boundary, so their sound joins without gap or overlap while the
// length varies. At 48000 Hz and 30000 / 1001, frame 1 starts at 1601.6, rounded up to 1602, frame
// 2 at 3204 and frame 3 at 4805: lengths of 1602, 1602 and 1601.
uint64_t RkitMovie::FrameStartSample(uint64_t i) const {
    double x = double(i) * double(scale) / double(rate) * double(wave.nSamplesPerSec);
    return uint64_t(std::ceil(x));
}

namespace {

int32_t Check(HRKITMOVIE movie) {
    return movie ? RKIT_OK : RKIT_E_PARAM;
}

} // namespace

// *movie stays null until every step has succeeded. Each failure deletes the half-built movie, and
// the destructor releases whatever it had gained by then.
int32_t RKITMovieOpenFile(HRKITMOVIE* movie, LPCSTR path) {
    if (!movie || !path)
        return RKIT_E_PARAM;
    *movie = nullptr;
    auto* m = new (std::nothrow) RkitMovie;
    if (!m)
        return RKIT_E_MEMORY;
    try {
        std::optional<std::string> posix = win32::WindowsToPosixPath(path);
        const AVInputFormat* avi = av_find_input_format("avi");
        ffglue::QuietLog();
        // Naming the AVI demuxer turns off format probing, so a file in another container fails
        // here.
        if (!posix || !avi || avformat_open_input(&m->fmt, posix->c_str(), avi, nullptr) < 0) {
            delete m;
            return RKIT_E_OPEN;
        }
        if (avformat_find_stream_info(m->fmt, nullptr) < 0) {
            delete m;
            return RKIT_E_OPEN;
        }
        // The first DV stream and the first stream of 16-bit or unsigned 8-bit PCM are taken;
        // further ones are ignored.
        for (unsigned i = 0; i < m->fmt->nb_streams; ++i) {
            const AVCodecParameters* p = m->fmt->streams[i]->codecpar;
            if (m->video < 0 && p->codec_id == AV_CODEC_ID_DVVIDEO)
                m->video = int(i);
            else if (m->audio < 0 &&
                     (p->codec_id == AV_CODEC_ID_PCM_S16LE || p->codec_id == AV_CODEC_ID_PCM_U8))
                m->audio = int(i);
        }
        if (m->video < 0) {
            delete m;
            return RKIT_E_NOTDV;
        }
        AVStream* vs = m->fmt->streams[m->video];
        m->width = vs->codecpar->width;
        m->height = vs->codecpar->height;
        AVRational tb = vs->time_base;
        if (tb.num <= 0 || tb.den <= 0) {
            delete m;
            return RKIT_E_NOTDV;
        }
        m->rate = DWORD(tb.den);
        m->scale = DWORD(tb.num);
        int entries = avformat_index_get_entries_count(vs);
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(vs, i);
            if (!e || e->size <= 0)
                continue;
            // The index points at the chunk's header. Its four-byte id and four-byte size are
            // skipped to reach the data. Entries without data were passed over, so frame numbers
            // count the chunks that hold a picture.
            m->framePos.push_back(e->pos + 8);
            m->frameSize.push_back(e->size);
        }
        // Type 1: the DV demuxer inside the AVI demuxer makes the sound stream; it has no index.
        if (m->audio >= 0 && avformat_index_get_entries_count(m->fmt->streams[m->audio]) == 0)
            m->typeOne = true;
        if (m->audio >= 0) {
            const AVCodecParameters* p = m->fmt->streams[m->audio]->codecpar;
            int bits = p->codec_id == AV_CODEC_ID_PCM_U8 ? 8 : 16;
            int channels = p->ch_layout.nb_channels;
            // These bounds keep nBlockAlign above zero, which the divisions further down rely on.
            // 16-bit stereo at 48000 Hz gives a block of 4 bytes and 192000 bytes per second.
            if (channels >= 1 && channels <= 8 && p->sample_rate > 0) {
                m->wave.wFormatTag = WAVE_FORMAT_PCM;
                m->wave.nChannels = WORD(channels);
                m->wave.nSamplesPerSec = DWORD(p->sample_rate);
                m->wave.wBitsPerSample = WORD(bits);
                m->wave.nBlockAlign = WORD(bits / 8 * channels);
                m->wave.nAvgBytesPerSec = m->wave.nSamplesPerSec * m->wave.nBlockAlign;
                m->wave.cbSize = 0;
                m->hasSound = true;
            }
        }
        if (m->hasSound && !m->typeOne) {
            AVStream* as = m->fmt->streams[m->audio];
            int n = avformat_index_get_entries_count(as);
            uint64_t total = 0;
            for (int i = 0; i < n; ++i) {
                const AVIndexEntry* e = avformat_index_get_entry(as, i);
                if (!e || e->size <= 0)
                    continue;
                m->soundPos.push_back(e->pos + 8);
                m->soundSize.push_back(e->size);
                m->soundStart.push_back(total);
                // Counted in whole sample frames: with 4-byte blocks, chunks of 7680 and 3840
                // bytes start at samples 0 and 1920, and the closing entry is 2880.
                total += uint64_t(e->size) / m->wave.nBlockAlign;
            }
            // The extra entry gives the last chunk an end, so SoundTypeTwo can read soundStart[e +
            // 1] for each chunk.
            m->soundStart.push_back(total);
            m->totalSamples = total;
        } else if (m->hasSound) {
            // There is no sound index to add up, so the sound is taken to last as long as the
            // pictures. rate, scale and wave must be set before this.
            m->totalSamples = m->FrameStartSample(m->framePos.size());
        }

        m->pkt = av_packet_alloc();
        m->decPkt = av_packet_alloc();
        m->frame = av_frame_alloc();
        if (!m->pkt || !m->decPkt || !m->frame) {
            delete m;
            return RKIT_E_MEMORY;
        }
        const int32_t opened = m->OpenDecoder(0);
        if (opened != RKIT_OK) {
            delete m;
            return opened == RKIT_E_MEMORY ? RKIT_E_MEMORY : RKIT_E_NOTDV;
        }
    } catch (...) {
        // The containers and strings above report lack of memory by throwing; no exception may
        // leave this function.
        delete m;
        return RKIT_E_MEMORY;
    }
    *movie = m;
    return RKIT_OK;
}

int32_t RKITMovieCloseFile(HRKITMOVIE movie) {
    if (!movie)
        return RKIT_E_PARAM;
    delete movie;
    return RKIT_OK;
}

int32_t RKITMovieGetWaveFormat(HRKITMOVIE movie, WAVEFORMATEX* format) {
    if (!movie || !format)
        return RKIT_E_PARAM;
    if (!movie->hasSound)
        return RKIT_E_NOSOUND;
    *format = movie->wave;
    return RKIT_OK;
}

// The size is that of the coded picture even after RKITMovieSetReduction; the header inside each
// decoded DIB has the reduced one. biSizeImage counts rows padded to 4 bytes: 720 x 480 gives 2160
// x 480 = 1036800.
int32_t RKITMovieGetVideoFormat(HRKITMOVIE movie, BITMAPINFOHEADER* format) {
    if (!movie || !format)
        return RKIT_E_PARAM;
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof(bi);
    bi.biWidth = movie->width;
    bi.biHeight = movie->height;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = MAKEFOURCC('d', 'v', 's', 'd');
    bi.biSizeImage = DWORD(((movie->width * 3 + 3) / 4) * 4 * movie->height);
    *format = bi;
    return RKIT_OK;
}

int32_t RKITMovieGetVideoRatio(HRKITMOVIE movie, DWORD* rate, DWORD* scale) {
    if (!movie || !rate || !scale)
        return RKIT_E_PARAM;
    *rate = movie->rate;
    *scale = movie->scale;
    return RKIT_OK;
}

int32_t RKITMovieGetAudioRatio(HRKITMOVIE movie, DWORD* samplesPerSecond) {
    if (!movie || !samplesPerSecond)
        return RKIT_E_PARAM;
    if (!movie->hasSound)
        return RKIT_E_NOSOUND;
    *samplesPerSecond = movie->wave.nSamplesPerSec;
    return RKIT_OK;
}

int32_t RKITMovieGetTotalFrames(HRKITMOVIE movie, DWORD* frames) {
    if (!movie || !frames)
        return RKIT_E_PARAM;
    *frames = DWORD(movie->framePos.size());
    return RKIT_OK;
}

DWORD RKITMovieGetTotalSamplesVFW(HRKITMOVIE movie) {
    if (Check(movie) != RKIT_OK || !movie->hasSound)
        return 0;
    // A count beyond 32 bits is held at the largest DWORD instead of wrapping round.
    return DWORD(std::min<uint64_t>(movie->totalSamples, 0xFFFFFFFFu));
}

// Copies samples [from, to) across as many chunks as they span. A range past the end is cut to the
// sound that exists, and *bytes tells the caller how much that was.
int32_t RkitMovie::SoundTypeTwo(uint64_t from, uint64_t to, uint8_t* out, uint64_t* bytes) {
    *bytes = 0;
    to = std::min(to, totalSamples);
    if (from >= to)
        return RKIT_OK;
    const uint32_t align = wave.nBlockAlign;
    // Finds the last chunk starting at or before `from`. With starts 0, 1920 and 2880, sample 2000
    // gives chunk 1, and reading begins (2000 - 1920) x 4 = 320 bytes into it. The first start is
    // 0 and `from` is below the total, so the index is in range.
    size_t e = size_t(std::upper_bound(soundStart.begin(), soundStart.end(), from) - soundStart.begin()) - 1;
    uint64_t pos = from;
    while (pos < to && e < soundPos.size()) {
        uint64_t end = std::min<uint64_t>(soundStart[e + 1], to);
        // A chunk too short for one whole sample frame has equal start and end and is stepped
        // over.
        if (end > pos) {
            int64_t at = soundPos[e] + int64_t((pos - soundStart[e]) * align);
            if (!ReadAt(at, out + *bytes, int((end - pos) * align)))
                return RKIT_E_READ;
            *bytes += (end - pos) * align;
            pos = end;
        }
        ++e;
    }
    return RKIT_OK;
}

// Reads packets in file order from a seek point at or before `first`. A sound packet is counted to
// the video packet read before it, so sound met before frame `first` is dropped. The end of the
// file ends the loop without an error.
int32_t RkitMovie::SoundTypeOne(DWORD first, DWORD count, uint8_t* out, DWORD* bytes) {
    *bytes = 0;
    if (av_seek_frame(fmt, video, int64_t(first), AVSEEK_FLAG_BACKWARD) < 0)
        return RKIT_E_READ;
    int64_t current = -1;
    DWORD inFrame = 0;
    for (;;) {
        int r = av_read_frame(fmt, pkt);
        if (r < 0)
            break;
        if (pkt->stream_index == video) {
            // The timestamp serves as the frame number; a packet without one is taken to follow
            // the frame before.
            current = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : current + 1;
            inFrame = 0;
            // The first picture after the range ends the reading: for frames 10 and 11 that is
            // number 12, by which time the sound packets of frame 11 have been read.
            if (current >= int64_t(first) + int64_t(count)) {
                av_packet_unref(pkt);
                break;
            }
        } else if (pkt->stream_index == audio && current >= int64_t(first)) {
            // Keeps one frame within the space the caller has set aside for it. After 5000 bytes
            // of a frame, a second packet of 5000 gives its first 3100.
            DWORD take = DWORD(std::min<int64_t>(pkt->size, RKIT_MAX_WAVE_BYTES_PER_FRAME - inFrame));
            if (take)
                std::memcpy(out + *bytes, pkt->data, take);
            *bytes += take;
            inFrame += take;
        }
        av_packet_unref(pkt);
    }
    return RKIT_OK;
}

int32_t RKITMovieGetWaveData(HRKITMOVIE movie, DWORD first, DWORD count, void* buffer, DWORD* bytes) {
    if (!movie || !buffer || !bytes)
        return RKIT_E_PARAM;
    *bytes = 0;
    if (!movie->hasSound)
        return RKIT_E_NOSOUND;
    const uint64_t frames = movie->framePos.size();
    if (first >= frames || count == 0)
        return RKIT_E_PARAM;
    // A range running past the last picture is shortened; `first` is below `frames` here, so the
    // subtraction cannot wrap.
    count = DWORD(std::min<uint64_t>(count, frames - first));
    auto* out = static_cast<uint8_t*>(buffer);
    if (movie->typeOne)
        return movie->SoundTypeOne(first, count, out, bytes);
    // Frame by frame, so that no frame gives more than the per-frame limit.
    const uint32_t align = movie->wave.nBlockAlign;
    // The limit in whole sample frames: 8100 / 4 = 2025 for 16-bit stereo.
    const uint64_t limit = RKIT_MAX_WAVE_BYTES_PER_FRAME / align;
    for (DWORD i = 0; i < count; ++i) {
        uint64_t from = movie->FrameStartSample(uint64_t(first) + i);
        uint64_t to = movie->FrameStartSample(uint64_t(first) + i + 1);
        to = std::min(to, from + limit);
        uint64_t got = 0;
        int32_t r = movie->SoundTypeTwo(from, to, out + *bytes, &got);
        if (r != RKIT_OK)
            return r;
        *bytes += DWORD(got);
        // SoundTypeTwo gives less than asked only when the sound has run out, so later frames
        // would have none.
        if (got < (to - from) * align)
            break; // the end of the sound
    }
    return RKIT_OK;
}

// The index must be below the frame count. Sizes are positive and error codes negative, so one
// return value carries both.
int32_t RkitMovie::ReadChunk(DWORD index, std::vector<uint8_t>& into) {
    const int size = frameSize[index];
    try {
        into.resize(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE);
    } catch (...) {
        return RKIT_E_MEMORY;
    }
    // The decoder may read a little past the data, so the padding must exist and be zero, also
    // when the buffer is reused for a smaller chunk.
    std::fill(into.begin() + size, into.end(), 0);
    if (!ReadAt(framePos[index], into.data(), size))
        return RKIT_E_READ;
    return size;
}

// Decodes on the caller's thread with the same decoder, packet and frame the worker uses, so
// WaitAhead has to come first.
int32_t RkitMovie::Decode(DWORD index) {
    const int32_t size = ReadChunk(index, chunk);
    if (size < 0)
        return size;
    return DecodeChunk(index, chunk.data(), size, dib);
}

// Runs on either thread, but on one at a time. One packet in must give one picture out, so a
// decoder that holds its output back would make this fail.
int32_t RkitMovie::DecodeChunk(DWORD index, uint8_t* data, int size, std::vector<uint8_t>& out) {
    decPkt->data = data;
    decPkt->size = size;
    decPkt->pts = decPkt->dts = index;
    int r = avcodec_send_packet(dec, decPkt);
    // The bytes belong to the caller's vector, so the packet must not keep pointing at them.
    decPkt->data = nullptr;
    decPkt->size = 0;
    if (r < 0)
        return RKIT_E_DECODE;
    if (avcodec_receive_frame(dec, frame) < 0)
        return RKIT_E_DECODE;
    // The size comes from the decoded frame, not from the movie, because a reduced decoder gives
    // smaller pictures. A width of 90 makes 270 bytes of pixels in a stride of 272.
    const int w = frame->width, h = frame->height;
    const size_t stride = ((size_t(w) * 3 + 3) / 4) * 4;
    const size_t rowBytes = size_t(w) * 3;
    int32_t result = RKIT_OK;
    try {
        out.resize(sizeof(BITMAPINFOHEADER) + stride * size_t(h));
    } catch (...) {
        result = RKIT_E_MEMORY;
    }
    uint8_t* pixels = out.data() + sizeof(BITMAPINFOHEADER);
    // Bottom-up rows: the top row is the last one in memory.
    if (result == RKIT_OK && (w <= 0 || h <= 0 ||
                              !bgr.Convert(frame->data, frame->linesize, w, h, AVPixelFormat(frame->format),
                                           w, h, pixels + size_t(h - 1) * stride, -ptrdiff_t(stride))))
        result = RKIT_E_DECODE;
    av_frame_unref(frame);
    if (result != RKIT_OK)
        return result;
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof(bi);
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    bi.biSizeImage = DWORD(stride * size_t(h));
    std::memcpy(out.data(), &bi, sizeof(bi));
    // Clears the padding at the end of each row, so no bytes of an earlier picture stay in a
    // reused buffer.
    for (int y = 0; y < h; ++y)
        std::memset(pixels + size_t(y) * stride + rowBytes, 0, stride - rowBytes);
    return RKIT_OK;
}

// Returns at once when no worker has been started, as busy is false then. Taking the lock also
// makes the worker's finished picture visible to this thread.
void RkitMovie::WaitAhead() {
    std::unique_lock<std::mutex> g(ahead.lock);
    ahead.wake.wait(g, [this] { return !ahead.busy; });
}

// The worker must be idle, since its chunk buffer is filled here without the lock. A failure costs
// only the head start: valid stays false and the frame is decoded when it is asked for.
bool RkitMovie::StartAhead(DWORD index) {
    ahead.valid = false;
    const int32_t size = ReadChunk(index, ahead.chunk);
    if (size < 0)
        return false;
    // The thread is started with the first job and kept until the movie closes. It has to exist
    // before busy is set, or a failed start would leave WaitAhead waiting forever.
    if (!ahead.worker.joinable()) {
        try {
            ahead.worker = std::thread([this] { WorkerLoop(); });
        } catch (...) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> g(ahead.lock);
        ahead.index = index;
        ahead.size = size;
        ahead.busy = true;
    }
    ahead.wake.notify_all();
    return true;
}

void RkitMovie::WorkerLoop() {
    std::unique_lock<std::mutex> g(ahead.lock);
    for (;;) {
        // The condition is tested before sleeping, so a job handed over before the thread got here
        // is not missed.
        ahead.wake.wait(g, [this] { return ahead.busy || ahead.quit; });
        // Tested ahead of busy, so a job not yet begun is dropped when the movie closes.
        if (ahead.quit)
            return;
        const DWORD index = ahead.index;
        const int size = ahead.size;
        // The decode runs without the lock; busy, still set, keeps the caller away from the
        // decoder and the buffers.
        g.unlock();
        const int32_t result = DecodeChunk(index, ahead.chunk.data(), size, ahead.dib);
        g.lock();
        ahead.result = result;
        ahead.valid = true;
        ahead.busy = false;
        ahead.wake.notify_all();
    }
}

// The new decoder is complete before the old one is freed, so a failure leaves the movie able to
// decode as before. The worker must be idle, as `dec` is replaced.
int32_t RkitMovie::OpenDecoder(int lowres) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    if (!codec)
        return RKIT_E_DECODE;
    AVCodecContext* made = avcodec_alloc_context3(codec);
    if (!made || avcodec_parameters_to_context(made, fmt->streams[video]->codecpar) < 0) {
        avcodec_free_context(&made);
        return RKIT_E_MEMORY;
    }
    made->thread_count = 2;
    // Threads share the slices of one picture. Frame threading would delay the output and break
    // the one packet, one picture rule of DecodeChunk.
    made->thread_type = FF_THREAD_SLICE;
    made->lowres = std::min(lowres, int(codec->max_lowres));
    // A reduction beyond what the codec offers was cut down just above; the difference shows here
    // and is refused.
    if (made->lowres != lowres || avcodec_open2(made, codec, nullptr) < 0) {
        avcodec_free_context(&made);
        return RKIT_E_DECODE;
    }
    avcodec_free_context(&dec);
    dec = made;
    return RKIT_OK;
}

int64_t RkitMovie::NextStep() const {
    const size_t n = stepCount, last = steps.size() - 1;
    if (n == 0)
        return 1;
    // Half of n bounds the period, so both runs compared are recorded steps. After 1, 2, 2, 1, 2,
    // 2 the period 3 matches and gives steps[5] = 1; period 1, tried first, would have said 2.
    // With a single step the loop does not run.
    for (size_t period = std::min<size_t>(4, n / 2); period >= 1; --period) {
        bool repeats = true;
        for (size_t i = 0; i < period && repeats; ++i)
            repeats = steps[last - i] == steps[last - i - period];
        if (repeats)
            return steps[last + 1 - period];
    }
    return steps[last];
}

int32_t RKITMovieSetReduction(HRKITMOVIE movie, DWORD shift) {
    if (!movie || shift > 3)
        return RKIT_E_PARAM;
    // Asking for the present size again keeps the frame decoded ahead.
    if (movie->dec && movie->dec->lowres == int(shift))
        return RKIT_OK;
    // A frame decoded ahead has the former size: it is decoded again.
    movie->WaitAhead();
    movie->ahead.valid = false;
    return movie->OpenDecoder(int(shift));
}

// Takes the picture from the worker if it guessed this frame, otherwise decodes it here, then
// notes the step and sets the worker on the likely next frame. *data stays null on failure.
int32_t RKITMovieGetUncompressedDataEx(HRKITMOVIE movie, DWORD frame, void** data, DWORD mode) {
    if (!data)
        return RKIT_E_PARAM;
    *data = nullptr;
    if (!movie || mode != RKIT_UNCOMPRESSED_DIB24 || frame >= movie->framePos.size())
        return RKIT_E_PARAM;
    // Nothing of `ahead` or the decoder may be touched before this.
    movie->WaitAhead();
    int32_t r;
    if (movie->ahead.valid && movie->ahead.index == frame) {
        r = movie->ahead.result;
        // Swapping copies no pixels and gives the worker the old buffer to reuse, which is what
        // ends the life of the pointer returned by the previous call.
        movie->dib.swap(movie->ahead.dib);
    } else {
        r = movie->Decode(frame);
    }
    movie->ahead.valid = false;
    // The next frame of a reading in order is decoded while this one is used.
    if (movie->lastFrame >= 0 && frame > movie->lastFrame) {
        // Moves the history one place forward to free the last slot; going from frame 10 to 12
        // then stores 2.
        std::copy(movie->steps.begin() + 1, movie->steps.end(), movie->steps.begin());
        movie->steps.back() = frame - movie->lastFrame;
        movie->stepCount = std::min(movie->stepCount + 1, movie->steps.size());
    } else {
        movie->stepCount = 0;
    }
    movie->lastFrame = frame;
    const int64_t step = movie->NextStep();
    // A wrong guess costs one unused decode, which the next call waits for. Nothing is started
    // after a failed frame, for a step above 8 or past the last picture.
    if (r == RKIT_OK && step <= 8 && int64_t(frame) + step < int64_t(movie->framePos.size()))
        movie->StartAhead(DWORD(frame + step));
    if (r != RKIT_OK)
        return r;
    *data = movie->dib.data();
    return RKIT_OK;
}
