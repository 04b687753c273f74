/*
 * Gives random access to an MPEG program stream through FFmpeg: pictures by frame slot as 24-bit
 * DIBs, sound by sample position as 16-bit PCM. ProgramStream::Open first reads through the input
 * and indexes its pictures in coded order, with display order, field starts and key pictures;
 * ReadFrame and ReadSound work from that index. A picture's coded index enters the decoder as the
 * packet time and comes back with the frame, which ties decoder output to the index. Pictures and
 * sound have separate demultiplexers, so a jump in one leaves the other's position alone.
 */
#include "medialibs/mpegcore.h"

#include "ffglue/ffglue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace mpegcore {

namespace {

// Picture rates of the sequence header's frame_rate_code 1..8.
const int kRates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                          {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};

// How far ahead a wanted picture's key may lie before jumping there beats decoding forward.
const uint32_t kForwardReach = 64;
// How many packets after a jump may pass before the key picture is given up for a restart.
const int kSeekPatience = 256;

} // namespace

void QuietFfmpegLog() {
    ffglue::QuietLog();
}

// Walks the start codes up to the first slice that follows a picture header. `out` is reset first,
// while `sequence` is updated in place and keeps its old values where the data has no sequence
// header. The result is true when a picture header was found; sequence data is taken over even
// when it is false.
bool ParsePictureHeader(const uint8_t* data, size_t size, SequenceInfo* sequence, PictureHeader* out) {
    *out = PictureHeader();
    bool picture = false;
    bool pictureExtension = false;
    uint8_t pictureStructure = 3;
    size_t i = 0;
    while (i + 4 <= size) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            ++i;
            continue;
        }
        const uint8_t code = data[i + 3];
        const uint8_t* b = data + i;
        const size_t left = size - i;
        if (code >= 0x01 && code <= 0xAF) {
            if (picture)
                break; // first slice: the headers are over
            i += 4;    // the tail of a picture cut off in front (a clip's first bytes)
            continue;
        }
        // The size test keeps b[7] inside the data. Width and height are 12 bits each and share
        // the middle byte: 0x16 0x01 0x20 gives 0x160 = 352 by 0x120 = 288.
        if (code == 0xB3 && left >= 8) {
            out->sequenceHeader = true;
            const int w = (b[4] << 4) | (b[5] >> 4);
            const int h = ((b[5] & 0x0F) << 8) | b[6];
            const int frc = b[7] & 0x0F;
            if (w > 0 && h > 0) {
                sequence->width = w;
                sequence->height = h;
            }
            if (frc >= 1 && frc <= 8) {
                sequence->rateNum = kRates[frc][0];
                sequence->rateDen = kRates[frc][1];
            }
        } else if (code == 0xB5 && left >= 9) {
            // The upper four bits tell the extensions apart: 1 belongs to the sequence and marks
            // the stream as MPEG-2, 8 belongs to the picture. The latter counts only after a
            // picture header, so one left over from a cut-off picture in front is ignored.
            const int id = b[4] >> 4;
            if (id == 1) {
                sequence->mpeg2 = true;
                sequence->progressive = (b[5] >> 3) & 1;
            } else if (id == 8 && picture) {
                pictureExtension = true;
                pictureStructure = b[6] & 3;
                const bool tff = (b[7] >> 7) & 1;
                const bool rff = (b[7] >> 1) & 1;
                // Display time in fields. In a progressive sequence a repeat shows the whole frame
                // two or three times (4 or 6 fields); otherwise it adds one field. Film at 3:2
                // pulldown thus gives 3, 2, 3, 2: four pictures fill ten fields, or five frames.
                if (sequence->progressive)
                    out->fields = rff ? (tff ? 6 : 4) : 2;
                else
                    out->fields = rff ? 3 : 2;
            }
        } else if (code == 0xB8 && left >= 8) {
            out->gopHeader = true;
            out->closedGop = (b[7] >> 6) & 1;
            out->brokenLink = (b[7] >> 5) & 1;
        } else if (code == 0x00 && left >= 6) {
            picture = true;
            // The type follows the 10-bit temporal reference, which is not read: Scan derives the
            // display order from the picture types alone.
            const int type = (b[5] >> 3) & 7;
            out->type = type >= 1 && type <= 4 ? static_cast<PictureType>(type) : kPictureUnknown;
        }
        i += 4;
    }
    // A field picture counts as a single field; its partner follows as a picture of its own.
    if (pictureExtension && pictureStructure != 3)
        out->fields = 1;
    return picture;
}

DibConverter::~DibConverter() {
    sws_freeContext(m_sws);
}

// Converts to BGR24 at the frame's own size first and scales afterwards if needed, so a half-size
// frame from a lowres decoder still fills the requested size. `dib` must hold `height` rows of
// DibStride(width) bytes.
bool DibConverter::Convert(const AVFrame* frame, int width, int height, uint8_t* dib) {
    if (!frame || !dib || width <= 0 || height <= 0 || frame->width <= 0 || frame->height <= 0)
        return false;
    const int w = frame->width, h = frame->height;
    // The cached context is reused while size and pixel format stay the same and replaced when
    // they change. Source and target sizes are equal, so this step changes the pixel format
    // without scaling.
    m_sws = sws_getCachedContext(m_sws, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                 AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    if (!m_sws)
        return false;
    // The scaler's vector code may write a few bytes past a row's end: it writes into a padded scratch
    // buffer, copied or resized into the caller's exact size.
    const int stride = static_cast<int>(DibStride(w));
    const size_t bytes = static_cast<size_t>(h) * stride;
    try {
        if (m_scratch.size() < bytes + 64)
            m_scratch.resize(bytes + 64);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A DIB stores its bottom row first. Starting at the last row with a negative stride turns the
    // picture over during conversion: with h = 288, picture row 0 lands in scratch row 287 and
    // picture row 287 in scratch row 0.
    uint8_t* dst[4] = {m_scratch.data() + static_cast<size_t>(h - 1) * stride, nullptr, nullptr, nullptr};
    int dstStride[4] = {-stride, 0, 0, 0};
    if (sws_scale(m_sws, frame->data, frame->linesize, 0, h, dst, dstStride) <= 0)
        return false;
    if (w == width && h == height) {
        std::memcpy(dib, m_scratch.data(), bytes);
        return true;
    }
    try {
        m_resizer.Resize(m_scratch.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                         static_cast<uint32_t>(width), static_cast<uint32_t>(height), dib,
                         static_cast<uint32_t>(DibStride(width)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// VideoDecoder

VideoDecoder::~VideoDecoder() {
    Close();
}

// Both calls accept null and leave the pointer null, so closing twice does no harm. A null m_ctx
// is what Send, Receive and Flush take as "not open".
void VideoDecoder::Close() {
    avcodec_free_context(&m_ctx);
    av_packet_free(&m_packet);
}

int VideoDecoder::Open(int lowres) {
    Close();
    QuietFfmpegLog();
    // The MPEG-2 decoder reads MPEG-1 streams as well.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec)
        return MPEGCORE_E_DECODE;
    m_ctx = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    if (!m_ctx || !m_packet) {
        Close();
        return MPEGCORE_E_MEMORY;
    }
    m_lowres = std::clamp(lowres, 0, 1);
    // Must be set before avcodec_open2. With 1 the frames come out at half the width and height,
    // which makes decoding faster for small outputs.
    m_ctx->lowres = m_lowres;
    // The MPEG-1/2 decoder threads by slices (it has no frame threads): the slices of one picture are
    // decoded on as many threads as libavcodec picks for the machine.
    m_ctx->thread_count = 0;
    m_ctx->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(m_ctx, codec, nullptr) < 0) {
        Close();
        return MPEGCORE_E_DECODE;
    }
    return MPEGCORE_OK;
}

// Feeds one packet, or with null data announces the end so that the decoder hands out the pictures
// it still holds. Call Receive until it returns 0 before sending: a decoder with frames waiting
// may refuse the packet, which is reported as MPEGCORE_E_DECODE. The data is copied, so the
// caller's buffer is free again on return.
int VideoDecoder::Send(const uint8_t* data, size_t size, int64_t tag) {
    if (!m_ctx)
        return MPEGCORE_E_PARAM;
    int r;
    if (!data) {
        r = avcodec_send_packet(m_ctx, nullptr);
    } else {
        av_packet_unref(m_packet);
        // av_new_packet also adds the zeroed padding behind the data that libavcodec's readers may
        // run into; passing the caller's buffer directly would lack it.
        if (av_new_packet(m_packet, static_cast<int>(size)) < 0)
            return MPEGCORE_E_MEMORY;
        std::memcpy(m_packet->data, data, size);
        // The tag travels in the time field. The decoder reorders it together with the picture, so
        // Receive can tell which packet a frame came from.
        m_packet->pts = tag;
        m_packet->dts = AV_NOPTS_VALUE;
        r = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
    }
    return r < 0 && r != AVERROR_EOF ? MPEGCORE_E_DECODE : MPEGCORE_OK;
}

// Returns 1 with a frame, 0 when more input is needed and -1 at the end or when not open. Decoding
// errors also give 0, so the caller goes on with the next packet after a damaged one.
int VideoDecoder::Receive(AVFrame* frame, int64_t* tag) {
    if (!m_ctx)
        return -1;
    const int r = avcodec_receive_frame(m_ctx, frame);
    if (r == 0) {
        *tag = frame->pts;
        return 1;
    }
    if (r == AVERROR_EOF)
        return -1;
    return 0;
}

// Besides dropping pending pictures and references, this ends the draining begun by a null Send;
// without it the decoder would accept no further packets.
void VideoDecoder::Flush() {
    if (m_ctx)
        avcodec_flush_buffers(m_ctx);
}

// ---------------------------------------------------------------------------------------------------
// ProgramStream

struct ProgramStream::Demux {
    AVFormatContext* fmt = nullptr;
    AVPacket* packet = nullptr;
    ~Demux() {
        av_packet_free(&packet);
        avformat_close_input(&fmt);
    }
    int Open(const std::string& path) {
        QuietFfmpegLog();
        packet = av_packet_alloc();
        if (!packet)
            return MPEGCORE_E_MEMORY;
        // Naming the format skips probing, so a file of another kind is not picked up by a
        // different demultiplexer.
        const AVInputFormat* ps = av_find_input_format("mpeg");
        if (!ps || avformat_open_input(&fmt, path.c_str(), ps, nullptr) < 0)
            return MPEGCORE_E_OPEN;
        return MPEGCORE_OK;
    }
    // The next packet of the stream with this id and media type; false at the end (or a read error).
    bool Next(int id, AVMediaType type) {
        // The packet belongs to the demultiplexer object and its contents last until the following
        // call, which releases them first.
        for (;;) {
            av_packet_unref(packet);
            if (av_read_frame(fmt, packet) < 0)
                return false;
            // Streams are matched by id, not by index: a demultiplexer numbers streams in the
            // order it meets them, and that can differ after a jump into the middle of the file.
            const AVStream* st = fmt->streams[packet->stream_index];
            if (st->id == id && st->codecpar->codec_type == type)
                return true;
        }
    }
    // Jumps to a byte position. The outcome is not passed on, so SeekVideo checks the position of
    // the packets that follow.
    void SeekBytes(int64_t pos) { avformat_seek_file(fmt, -1, INT64_MIN, pos, INT64_MAX, AVSEEK_FLAG_BYTE); }
};

struct ProgramStream::Sound {
    Demux demux;
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVFrame* frame = nullptr;
    // Sample frame k of the window starts at pcm[k * m_channels] and has the position winStart +
    // k. A winStart of INT64_MAX means that nothing is placed yet, and must be tested before
    // adding to it, since the sum would overflow.
    std::vector<int16_t> pcm; // interleaved, from winStart on
    int64_t winStart = 0;
    // Set after a jump: the next decoded frame fixes winStart from its own time, or from
    // fallbackPos if it has none.
    bool needSync = true;
    // `drained` says that the end was announced to the decoder, which may still hold frames;
    // `ended` says that nothing more will come until PlaceSound starts over.
    bool drained = false;
    bool ended = false;
    int64_t fallbackPos = 0; // position for a first picture without a time
    int swrFormat = -1;      // the input format the resampler is set up for
    int swrRate = 0;
    AVChannelLayout swrLayout{};
    ~Sound() {
        av_frame_free(&frame);
        swr_free(&swr);
        avcodec_free_context(&dec);
        av_channel_layout_uninit(&swrLayout);
    }
};

ProgramStream::~ProgramStream() {
    av_frame_free(&m_held);
}

// Sets *out only on success and leaves it empty on failure. A maxPictures of 0 indexes the whole
// input; another value stops the scan after that many pictures, which also ends the list of sound
// packets there.
int ProgramStream::Open(const std::string& posixPath, std::unique_ptr<ProgramStream>* out,
                        uint32_t maxPictures) {
    if (!out)
        return MPEGCORE_E_PARAM;
    out->reset();
    std::unique_ptr<ProgramStream> ps(new (std::nothrow) ProgramStream);
    if (!ps)
        return MPEGCORE_E_MEMORY;
    ps->m_path = posixPath;
    try {
        int r = ps->Scan(maxPictures);
        if (r != MPEGCORE_OK)
            return r;
        ps->m_video.reset(new Demux);
        r = ps->m_video->Open(posixPath);
        if (r != MPEGCORE_OK)
            return r;
        ps->m_held = av_frame_alloc();
        if (!ps->m_held)
            return MPEGCORE_E_MEMORY;
        if (ps->m_audioStreamId >= 0 && ps->OpenSound() != MPEGCORE_OK)
            ps->m_audioStreamId = -1; // sound that cannot be decoded becomes silence
    } catch (const std::bad_alloc&) {
        return MPEGCORE_E_MEMORY;
    }
    *out = std::move(ps);
    return MPEGCORE_OK;
}

// Builds the index in passes that depend on each other: coded order from the file, then display
// order, then field starts, then keys (which compare display numbers), and time zero last (which
// needs the field starts).
int ProgramStream::Scan(uint32_t maxPictures) {
    Demux d;
    int r = d.Open(m_path);
    if (r != MPEGCORE_OK)
        return r;
    for (;;) {
        av_packet_unref(d.packet);
        // A read error counts as the end of the input, so a damaged file can be used up to that
        // point.
        if (av_read_frame(d.fmt, d.packet) < 0)
            break;
        const AVStream* st = d.fmt->streams[d.packet->stream_index];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO &&
            (par->codec_id == AV_CODEC_ID_MPEG2VIDEO || par->codec_id == AV_CODEC_ID_MPEG1VIDEO) &&
            (m_videoStreamId < 0 || st->id == m_videoStreamId)) {
            IndexedPicture p;
            // Packets without a picture header get no index entry. ReadFrame advances m_nextFeed
            // by the same test, and the two must agree or the tags would point to the wrong
            // pictures.
            if (!ParsePictureHeader(d.packet->data, static_cast<size_t>(d.packet->size), &m_sequence,
                                    &p.header))
                continue;
            if (m_videoStreamId < 0) {
                m_videoStreamId = st->id;
                m_tbNum = st->time_base.num;
                m_tbDen = st->time_base.den;
            }
            p.pos = d.packet->pos;
            // INT64_MIN stands for "no time"; the search for time zero below passes over such
            // pictures.
            p.pts = d.packet->pts == AV_NOPTS_VALUE ? INT64_MIN : d.packet->pts;
            m_pictures.push_back(p);
            if (maxPictures && m_pictures.size() >= maxPictures)
                break;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO &&
                   (m_audioStreamId < 0 ? avcodec_find_decoder(par->codec_id) != nullptr
                                        : st->id == m_audioStreamId)) {
            if (m_audioStreamId < 0) {
                m_audioStreamId = st->id;
                m_audioCodecId = par->codec_id;
                m_audioTbNum = st->time_base.num;
                m_audioTbDen = st->time_base.den;
            }
            // Packets without a time are left out, because PlaceSound compares entries by their
            // time.
            if (d.packet->pts != AV_NOPTS_VALUE)
                m_audioPackets.push_back({d.packet->pts, d.packet->pos});
        }
    }
    if (m_pictures.empty() || m_sequence.width <= 0 || m_sequence.height <= 0 || m_sequence.rateNum <= 0 ||
        m_tbNum <= 0 || m_tbDen <= 0)
        return MPEGCORE_E_NOVIDEO;

    // Display order: a B picture shows at once, an I or P picture when the next I or P arrives.
    const uint32_t n = static_cast<uint32_t>(m_pictures.size());
    m_displayOrder.reserve(n);
    int64_t pending = -1;
    for (uint32_t q = 0; q < n; ++q) {
        if (m_pictures[q].header.type == kPictureB) {
            m_displayOrder.push_back(q);
        } else {
            if (pending >= 0)
                m_displayOrder.push_back(static_cast<uint32_t>(pending));
            pending = q;
        }
    }
    if (pending >= 0)
        m_displayOrder.push_back(static_cast<uint32_t>(pending));
    // m_fieldStart[i] is the number of fields shown before display picture i. Durations of 3, 2,
    // 3, 2 give starts 0, 3, 5, 8 and a total of ten fields, hence five frames; an odd total is
    // rounded up.
    m_fieldStart.resize(n);
    uint64_t fields = 0;
    for (uint32_t i = 0; i < n; ++i) {
        m_pictures[m_displayOrder[i]].display = i;
        m_fieldStart[i] = static_cast<uint32_t>(std::min<uint64_t>(fields, UINT32_MAX));
        fields += m_pictures[m_displayOrder[i]].header.fields;
    }
    m_frameCount = static_cast<uint32_t>(std::min<uint64_t>((fields + 1) / 2, UINT32_MAX));

    // Key pictures: the last I picture at or before each picture; a B picture shown before that I
    // picture (an open GOP's leading pictures) needs the I picture before it.
    int64_t lastI = -1, prevI = -1;
    for (uint32_t q = 0; q < n; ++q) {
        IndexedPicture& p = m_pictures[q];
        if (p.header.type == kPictureI) {
            prevI = lastI;
            lastI = q;
        }
        int64_t key = lastI >= 0 ? lastI : 0;
        if (p.header.type == kPictureB && lastI >= 0 && p.display < m_pictures[lastI].display && prevI >= 0)
            key = prevI;
        p.key = static_cast<uint32_t>(key);
    }

    // Time zero: the display time of the first picture.
    const double fieldTicks =
        static_cast<double>(m_tbDen) * m_sequence.rateDen / (2.0 * m_tbNum * m_sequence.rateNum);
    // The first displayed picture may have no time, so it is worked out from the first one that
    // has. At 25 pictures a second and a 1/90000 time base a field lasts 1800 ticks; a time of
    // 97200 at field 4 gives 97200 - 7200 = 90000. Without times it stays 0.
    m_startPts = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const IndexedPicture& p = m_pictures[m_displayOrder[i]];
        if (p.pts != INT64_MIN) {
            m_startPts = p.pts - static_cast<int64_t>(m_fieldStart[i] * fieldTicks + 0.5);
            break;
        }
    }
    return MPEGCORE_OK;
}

// A slot is one output frame of two fields and shows the picture on display at its first field.
// With starts 0, 3, 5, 8 the slots 0 to 4 show pictures 0, 0, 1, 2, 3.
uint32_t ProgramStream::PictureOfSlot(uint32_t slot) const {
    const uint64_t field = static_cast<uint64_t>(slot) * 2;
    auto it = std::upper_bound(m_fieldStart.begin(), m_fieldStart.end(), field);
    if (it == m_fieldStart.begin())
        return 0;
    return static_cast<uint32_t>(it - m_fieldStart.begin() - 1);
}

// The first slot at or after the picture's start: a start at field 3 gives slot 2. A single-field
// picture that starts on an odd field has no slot of its own, so the result then belongs to what
// follows it.
uint32_t ProgramStream::SlotOfPicture(uint32_t display) const {
    if (display >= m_fieldStart.size())
        return m_frameCount;
    return (m_fieldStart[display] + 1) / 2;
}

int ProgramStream::NextVideoPacket() {
    return m_video->Next(m_videoStreamId, AVMEDIA_TYPE_VIDEO) ? 0 : -1;
}

// Leaves the demultiplexer just behind picture m_nextFeed - 1, with the decoder empty or holding
// just the key picture. ReadFrame relies on this to number the packets it reads next.
void ProgramStream::SeekVideo(uint32_t key) {
    m_decoder.Flush();
    av_frame_unref(m_held);
    m_heldDisplay = -1;
    m_fedEnd = false;
    m_streamValid = true;
    m_startKey = key;
    const int64_t target = key < m_pictures.size() ? m_pictures[key].pos : -1;
    if (key > 0 && target > 0) {
        m_video->SeekBytes(target);
        SequenceInfo seq = m_sequence;
        // A packet past the target means that the key was missed, and the search ends at once. The
        // headers are parsed into a copy so that m_sequence keeps the values Scan found.
        for (int i = 0; i < kSeekPatience && NextVideoPacket() == 0; ++i) {
            const AVPacket* pk = m_video->packet;
            if (pk->pos > target)
                break;
            PictureHeader h;
            // The position alone may not be enough, as two pictures can carry the same one; the
            // type has to match too.
            if (pk->pos == target && ParsePictureHeader(pk->data, static_cast<size_t>(pk->size), &seq, &h) &&
                h.type == m_pictures[key].header.type) {
                m_decoder.Send(pk->data, static_cast<size_t>(pk->size), key);
                m_nextFeed = key + 1;
                return;
            }
        }
    }
    // From the start: slower, always right.
    m_startKey = 0;
    m_video->SeekBytes(0);
    m_nextFeed = 0;
}

// Delivers the picture of *slot. If that picture cannot be decoded, the next later one that comes
// out is delivered instead and *slot is changed to its slot, so callers must read it back.
int ProgramStream::ReadFrame(uint32_t* slot, int lowres, int width, int height, uint8_t* dib) {
    if (!slot || !dib || width <= 0 || height <= 0)
        return MPEGCORE_E_PARAM;
    if (*slot >= m_frameCount)
        return MPEGCORE_E_RANGE;
    // The held picture has the size of the old lowres setting, so it is dropped along with the
    // decoder state, and the next step is forced to seek.
    if (!m_decoder.IsOpen() || m_decoder.Lowres() != lowres) {
        const int r = m_decoder.Open(lowres);
        if (r != MPEGCORE_OK)
            return r;
        av_frame_unref(m_held);
        m_heldDisplay = -1;
        m_streamValid = false;
    }
    const uint32_t display = PictureOfSlot(*slot);
    const uint32_t key = m_pictures[m_displayOrder[display]].key;
    // Slots that repeat a picture, or the same slot at another output size, need no decoding: the
    // held frame is converted again.
    if (m_heldDisplay != static_cast<int64_t>(display)) {
        // Decoding on works if the wanted picture lies ahead, decoding began at or before its key,
        // and the key is near. With m_nextFeed at 100 a key of 163 is still reached by decoding,
        // while 164 causes a jump. After the end was announced the decoder needs a flush, so that
        // case seeks as well.
        const bool forward = m_streamValid && !m_fedEnd && m_heldDisplay < static_cast<int64_t>(display) &&
                             key >= m_startKey && key < m_nextFeed + kForwardReach;
        if (!forward)
            SeekVideo(key);
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return MPEGCORE_E_MEMORY;
        int result = MPEGCORE_E_DECODE;
        // Takes what the decoder has before feeding it, so that Send finds room for the packet.
        for (;;) {
            int64_t tag = -1;
            const int got = m_decoder.Receive(frame, &tag);
            if (got == 1) {
                // Drops frames shown before the wanted one and those with tag -1, which came from
                // packets without a picture header. The decoder keeps its own references, so
                // dropping them here does not disturb later pictures.
                if (tag < 0 || tag >= static_cast<int64_t>(m_pictures.size()) ||
                    m_pictures[tag].display < display) {
                    av_frame_unref(frame);
                    continue;
                }
                av_frame_unref(m_held);
                av_frame_move_ref(m_held, frame);
                m_heldDisplay = m_pictures[tag].display;
                result = MPEGCORE_OK;
                break;
            }
            if (got < 0) {
                // Everything decodable has come out: the next request starts over.
                m_streamValid = false;
                break;
            }
            // The end was announced and still no frame came; leaving here keeps the loop from
            // spinning.
            if (m_fedEnd) {
                m_streamValid = false;
                break;
            }
            if (NextVideoPacket() != 0) {
                m_decoder.Send(nullptr, 0, 0);
                m_fedEnd = true;
                continue;
            }
            const AVPacket* pk = m_video->packet;
            PictureHeader h;
            SequenceInfo seq = m_sequence;
            const bool picture = ParsePictureHeader(pk->data, static_cast<size_t>(pk->size), &seq, &h);
            // A B picture shown before the wanted one is no reference of anything: not decoded at all.
            const bool skip = picture && h.type == kPictureB && m_nextFeed < m_pictures.size() &&
                              m_pictures[m_nextFeed].display < display;
            if (!skip)
                m_decoder.Send(pk->data, static_cast<size_t>(pk->size), picture ? m_nextFeed : -1);
            // Skipped pictures count too, so m_nextFeed stays the coded index of the next packet.
            if (picture)
                ++m_nextFeed;
        }
        av_frame_free(&frame);
        if (result != MPEGCORE_OK)
            return result;
        if (m_heldDisplay != static_cast<int64_t>(display))
            *slot = SlotOfPicture(static_cast<uint32_t>(m_heldDisplay));
    }
    return m_dib.Convert(m_held, width, height, dib) ? MPEGCORE_OK : MPEGCORE_E_DECODE;
}

// ---------------------------------------------------------------------------------------------------
// Sound

int64_t ProgramStream::SamplePosition(int64_t audioPts) const {
    // Position 0 is the time of the first picture, so earlier sound gets negative positions. With
    // both time bases 1/90000, a start of 90000 and a packet at 99000, the difference is 0.1 s, or
    // sample 4410 at 44100 Hz.
    const double start = static_cast<double>(m_startPts) * m_tbNum / m_tbDen;
    const double t = static_cast<double>(audioPts) * m_audioTbNum / m_audioTbDen;
    const double pos = (t - start) * m_sampleRate;
    return static_cast<int64_t>(pos < 0 ? pos - 0.5 : pos + 0.5);
}

// Computed from the slot number itself, so rounding does not add up over a long film. Slot 30 at
// 30000/1001 and 44100 Hz is 44144.1, cut to 44144.
int64_t ProgramStream::SoundPositionOfSlot(uint32_t slot) const {
    return static_cast<int64_t>(static_cast<double>(slot) * m_sampleRate * m_sequence.rateDen /
                                m_sequence.rateNum);
}

int ProgramStream::OpenSound() {
    m_sound.reset(new Sound);
    Sound& s = *m_sound;
    int r = s.demux.Open(m_path);
    if (r != MPEGCORE_OK)
        return r;
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(m_audioCodecId));
    s.dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    s.frame = av_frame_alloc();
    if (!s.dec || !s.frame)
        return MPEGCORE_E_MEMORY;
    // Parameters the demultiplexer found in the stream headers (the LPCM format, for one).
    for (unsigned i = 0; i < s.demux.fmt->nb_streams; ++i)
        if (s.demux.fmt->streams[i]->id == m_audioStreamId)
            avcodec_parameters_to_context(s.dec, s.demux.fmt->streams[i]->codecpar);
    s.dec->thread_count = 1;
    if (avcodec_open2(s.dec, codec, nullptr) < 0)
        return MPEGCORE_E_DECODE;
    // The sound's format is what its first decoded frame says.
    for (int i = 0; i < 256 && s.demux.Next(m_audioStreamId, AVMEDIA_TYPE_AUDIO); ++i) {
        if (avcodec_send_packet(s.dec, s.demux.packet) < 0)
            continue;
        if (avcodec_receive_frame(s.dec, s.frame) == 0 && s.frame->sample_rate > 0 &&
            s.frame->ch_layout.nb_channels > 0) {
            m_sampleRate = static_cast<uint32_t>(s.frame->sample_rate);
            // The delivered format is mono or stereo; the resampler set up in DecodeSound mixes
            // further channels down to two.
            m_channels = s.frame->ch_layout.nb_channels >= 2 ? 2 : 1;
            av_frame_unref(s.frame);
            // The trial has moved the demultiplexer and the decoder forward. The flush and the
            // unplaced window make the first ReadSound start with PlaceSound.
            avcodec_flush_buffers(s.dec);
            s.winStart = INT64_MAX; // nothing placed yet
            return MPEGCORE_OK;
        }
    }
    return MPEGCORE_E_DECODE;
}

void ProgramStream::PlaceSound(int64_t first) {
    Sound& s = *m_sound;
    // The last packet that starts at or before `first`, and one more before it for the decoder to settle.
    size_t j = 0;
    // Expects times in rising order and stops at the first later packet. With packets at 0, 1152,
    // 2304 and 3456 and `first` at 3000, j is 2 here and 1 after the step back, so decoding starts
    // at 1152.
    for (size_t k = 0; k < m_audioPackets.size(); ++k) {
        if (SamplePosition(m_audioPackets[k].pts) > first)
            break;
        j = k;
    }
    j = j >= 1 ? j - 1 : 0;
    if (j == 0 || m_audioPackets.empty() || m_audioPackets[j].pos < 0) {
        s.demux.SeekBytes(0);
        s.fallbackPos = m_audioPackets.empty() ? 0 : SamplePosition(m_audioPackets[0].pts);
    } else {
        s.demux.SeekBytes(m_audioPackets[j].pos);
        s.fallbackPos = SamplePosition(m_audioPackets[j].pts);
    }
    avcodec_flush_buffers(s.dec);
    s.pcm.clear();
    s.winStart = INT64_MAX;
    s.needSync = true;
    s.drained = false;
    s.ended = false;
}

// Appends the PCM of one decoded frame to the window and returns true, or returns false once the
// sound has ended. Undecodable packets and frames that cannot be converted are passed over.
bool ProgramStream::DecodeSound() {
    Sound& s = *m_sound;
    while (!s.ended) {
        const int r = avcodec_receive_frame(s.dec, s.frame);
        if (r == AVERROR_EOF) {
            s.ended = true;
            return false;
        }
        // Covers both "needs input" and a decoding error; either way the next packet is fed. Once
        // the end was announced there is nothing left to feed, so it finishes.
        if (r < 0) {
            if (s.drained) {
                s.ended = true;
                return false;
            }
            if (s.demux.Next(m_audioStreamId, AVMEDIA_TYPE_AUDIO)) {
                avcodec_send_packet(s.dec, s.demux.packet);
            } else {
                avcodec_send_packet(s.dec, nullptr);
                s.drained = true;
            }
            continue;
        }
        // A frame: bring it to 16-bit interleaved PCM of the delivered format.
        if (!s.swr || s.swrFormat != s.frame->format || s.swrRate != s.frame->sample_rate ||
            av_channel_layout_compare(&s.swrLayout, &s.frame->ch_layout) != 0) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, static_cast<int>(m_channels));
            swr_free(&s.swr);
            const int made = swr_alloc_set_opts2(
                &s.swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(m_sampleRate), &s.frame->ch_layout,
                static_cast<AVSampleFormat>(s.frame->format), s.frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&outLayout);
            av_channel_layout_uninit(&s.swrLayout);
            if (made < 0 || swr_init(s.swr) < 0 ||
                av_channel_layout_copy(&s.swrLayout, &s.frame->ch_layout) < 0) {
                swr_free(&s.swr);
                av_frame_unref(s.frame);
                continue;
            }
            s.swrFormat = s.frame->format;
            s.swrRate = s.frame->sample_rate;
        }
        const int room = swr_get_out_samples(s.swr, s.frame->nb_samples);
        if (room <= 0) {
            av_frame_unref(s.frame);
            continue;
        }
        const size_t at = s.pcm.size();
        // The position just behind the window, where this frame would follow on without a gap.
        const int64_t windowEnd =
            s.winStart == INT64_MAX ? INT64_MIN : s.winStart + static_cast<int64_t>(at / m_channels);
        int64_t pos = s.frame->pts != AV_NOPTS_VALUE ? SamplePosition(s.frame->pts) : INT64_MIN;
        if (s.needSync) {
            s.winStart = pos != INT64_MIN ? pos : s.fallbackPos;
            // Jumps of up to a tenth of a second are taken as jitter and the frame is simply
            // appended; those of a minute or more are taken as broken times. At 48000 Hz with the
            // window ending at 96000, a frame at 110400 puts 14400 silent samples in between.
            s.needSync = false;
        } else if (pos != INT64_MIN && pos > windowEnd + static_cast<int64_t>(m_sampleRate / 10) &&
                   pos - windowEnd < 60ll * m_sampleRate) {
            // A gap in the sound: silence until the frame's time.
            s.pcm.resize(at + static_cast<size_t>(pos - windowEnd) * m_channels, 0);
        }
        const size_t base = s.pcm.size();
        s.pcm.resize(base + static_cast<size_t>(room) * m_channels);
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(s.pcm.data() + base)};
        const int got = swr_convert(s.swr, outPlanes, room,
                                    const_cast<const uint8_t**>(s.frame->extended_data), s.frame->nb_samples);
        // The window was enlarged by the upper estimate `room`; it is cut back to what was really
        // written, or to nothing on an error, so that positions stay exact.
        s.pcm.resize(base + static_cast<size_t>(got > 0 ? got : 0) * m_channels);
        av_frame_unref(s.frame);
        return true;
    }
    return false;
}

// Fills `out` with `count` sample frames from position `first`, which may be negative. It is
// zeroed beforehand, so stretches outside the decoded sound stay silent.
int ProgramStream::ReadSound(int64_t first, uint32_t count, int16_t* out) {
    if (!out)
        return MPEGCORE_E_PARAM;
    std::fill(out, out + static_cast<size_t>(count) * m_channels, int16_t(0));
    if (!m_sound || count == 0)
        return MPEGCORE_OK;
    Sound& s = *m_sound;
    const int64_t end = first + count;
    try {
        const int64_t have = static_cast<int64_t>(s.pcm.size() / m_channels);
        // Decodes on if the request starts inside the window or at most a second behind its end,
        // and jumps otherwise. At 44100 Hz with a window of 0 to 88200, a start at 130000 is
        // reached by decoding and one at 140000 by PlaceSound.
        if (s.winStart == INT64_MAX ? true : (first < s.winStart || first > s.winStart + have + m_sampleRate))
            PlaceSound(first);
        while (
            (s.winStart == INT64_MAX || s.winStart + static_cast<int64_t>(s.pcm.size() / m_channels) < end) &&
            DecodeSound()) {
        }
        if (s.winStart == INT64_MAX)
            return MPEGCORE_OK;
        const int64_t winEnd = s.winStart + static_cast<int64_t>(s.pcm.size() / m_channels);
        // Copies the overlap of request and window. With `first` -100, `count` 300 and a window
        // from 0, samples 0 to 199 go to offset 100 and the first 100 stay silent.
        const int64_t from = std::max(first, s.winStart);
        const int64_t to = std::min(end, winEnd);
        if (to > from)
            std::memcpy(out + static_cast<size_t>(from - first) * m_channels,
                        s.pcm.data() + static_cast<size_t>(from - s.winStart) * m_channels,
                        static_cast<size_t>(to - from) * m_channels * sizeof(int16_t));
        // Keep a little behind the end for the overlap of the next request; drop the rest.
        const int64_t keepFrom = end - 4096;
        // Trimming waits until the window holds more than two seconds, because erasing at the
        // front moves the rest of the data.
        if (keepFrom > s.winStart && winEnd - s.winStart > 2 * static_cast<int64_t>(m_sampleRate)) {
            // A request may reach past the last decoded sample, so the cut is limited to the
            // window's end. winStart moves by the same amount, which keeps the remaining samples
            // at their positions.
            const int64_t drop = std::min(keepFrom, winEnd) - s.winStart;
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<ptrdiff_t>(drop * m_channels));
            s.winStart += drop;
        }
    } catch (const std::bad_alloc&) {
        return MPEGCORE_E_MEMORY;
    }
    return MPEGCORE_OK;
}

} // namespace mpegcore
