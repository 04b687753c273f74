// Frame decompression: uncompressed DIBs are converted directly, everything else is decoded with
// libavcodec (codec chosen from the stream's FourCC); the result is a 24-bit packed DIB of the size
// asked for. Sequential reads continue the running decoder; other positions restart at the key frame
// before them.
#include "avifile/avifile_internal.h"
#include "ffglue/ffglue.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int32_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = 36ll * 1000 * 1000;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool IsRawCompression(DWORD c) {
    return c == BI_RGB || c == MAKEFOURCC('D', 'I', 'B', ' ') || c == MAKEFOURCC('R', 'G', 'B', ' ') ||
           c == MAKEFOURCC('R', 'A', 'W', ' ');
}

} // namespace

struct AviGetFrameObject {
    ~AviGetFrameObject();
    bool Init(const BITMAPINFOHEADER* wanted, HRESULT* error);
    LPVOID Get(LONG pos);

    AviStreamObject* stream = nullptr; // one reference held
    int32_t outW = 0, outH = 0;
    bool topDown = false;
    uint32_t outStride = 0;
    std::vector<uint8_t> dib;
    int64_t current = -1; // entry whose picture is in dib

    // Source picture.
    int32_t srcW = 0, srcH = 0;
    bool raw = false;
    bool rawTopDown = false;
    AVPixelFormat rawFormat = AV_PIX_FMT_NONE;
    uint32_t rawStride = 0;
    uint32_t palette[256]{};
    std::vector<uint8_t> chunk;

    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    bool primed = false;
    int64_t nextSend = 0;
    int64_t lastOut = -1; // presentation index of the last picture the decoder returned
    int64_t waitKey = -1; // after a restart: the key chunk whose picture comes first, or -1
    // With B-frames: presentation index -> chunk of the key frames whose place is known.
    std::map<int64_t, int64_t> keyAt;
    // Set once the first key frame was decoded to learn whether the decoder reorders.
    bool reorderKnown = false;
    bool draining = false; // the end of the stream was sent; the decoder hands out what it holds

    ffglue::Bgr24Converter bgr{{SWS_POINT, SWS_BILINEAR}};

    // Sequential reading decodes the next frames on a worker thread while the caller converts and
    // uses the current one. The decoder state and the slots are the worker's while `busy` is set.
    // A caller that skips frames (a lower output rate) finds the frames it steps to decoded already:
    // the worker decodes as many ahead as the largest recent step.
    static constexpr int kSlots = 4;
    struct Slot {
        AVFrame* frame = nullptr;
        int64_t index = -1; // entry whose picture the slot holds, -1 for none
    };
    LONG lastPos = -1;
    int64_t lastStep = 1;
    std::thread worker;
    std::mutex lock;
    std::condition_variable wake;
    bool busy = false, quit = false, workerFailed = false;
    Slot slots[kSlots];
    std::vector<int64_t> work; // entries the worker decodes, in order

private:
    bool Convert(const uint8_t* const planes[4], const int strides[4], int w, int h, AVPixelFormat fmt);
    bool ConvertFrame(AVFrame* f) {
        return Convert(f->data, f->linesize, f->width, f->height, AVPixelFormat(f->format));
    }
    bool DecodeRaw(int64_t k);
    bool DecodeTo(int64_t k, AVFrame* out);
    void LearnReorder(AVFrame* scratch);
    bool SendEntry(int64_t k);
    void WaitAhead();
    void StartAhead(int64_t k);
    void DropSlotsUpTo(int64_t k);
    void WorkerLoop();
};

AviGetFrameObject::~AviGetFrameObject() {
    if (worker.joinable()) {
        {
            std::lock_guard<std::mutex> g(lock);
            quit = true;
        }
        wake.notify_all();
        worker.join();
    }
    for (Slot& slot : slots)
        av_frame_free(&slot.frame);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    AVIStreamRelease(stream);
}

bool AviGetFrameObject::Init(const BITMAPINFOHEADER* wanted, HRESULT* error) {
    const auto& s = stream->Data();
    *error = AVIERR_BADFORMAT;
    if (s.format.size() < sizeof(BITMAPINFOHEADER))
        return false;
    BITMAPINFOHEADER bi;
    std::memcpy(&bi, s.format.data(), sizeof(bi));
    if (bi.biWidth <= 0 || bi.biHeight == 0 || bi.biWidth > kMaxSide || bi.biHeight < -kMaxSide ||
        bi.biHeight > kMaxSide)
        return false;
    srcW = bi.biWidth;
    srcH = bi.biHeight < 0 ? -bi.biHeight : bi.biHeight;
    outW = srcW;
    outH = srcH;
    if (wanted) {
        if ((wanted->biBitCount != 24 && wanted->biBitCount != 0) || wanted->biCompression != BI_RGB) {
            *error = AVIERR_NOCOMPRESSOR;
            return false;
        }
        if (wanted->biWidth > 0)
            outW = wanted->biWidth;
        if (wanted->biHeight != 0) {
            topDown = wanted->biHeight < 0;
            outH = topDown ? -wanted->biHeight : wanted->biHeight;
        }
    }
    if (outW > kMaxSide || outH > kMaxSide || int64_t(outW) * outH > kMaxPixels)
        return false;
    outStride = ((uint32_t(outW) * 3 + 3) / 4) * 4;

    *error = AVIERR_MEMORY;
    try {
        dib.assign(sizeof(BITMAPINFOHEADER) + size_t(outStride) * size_t(outH), 0);
    } catch (...) {
        return false;
    }
    BITMAPINFOHEADER out{};
    out.biSize = sizeof(BITMAPINFOHEADER);
    out.biWidth = outW;
    out.biHeight = topDown ? -outH : outH;
    out.biPlanes = 1;
    out.biBitCount = 24;
    out.biCompression = BI_RGB;
    out.biSizeImage = outStride * uint32_t(outH);
    std::memcpy(dib.data(), &out, sizeof(out));

    DWORD compression = bi.biCompression;
    if (IsRawCompression(compression)) {
        raw = true;
        rawTopDown = bi.biHeight < 0;
        switch (bi.biBitCount) {
        case 8: {
            rawFormat = AV_PIX_FMT_PAL8;
            size_t colours = bi.biClrUsed ? std::min<size_t>(bi.biClrUsed, 256) : 256;
            size_t have = (s.format.size() - std::min<size_t>(s.format.size(), bi.biSize)) / 4;
            colours = std::min(colours, have);
            const uint8_t* p = s.format.data() + std::min<size_t>(s.format.size(), bi.biSize);
            for (size_t i = 0; i < colours; ++i)
                palette[i] = Le32(p + 4 * i) | 0xFF000000u;
            break;
        }
        case 16:
            rawFormat = AV_PIX_FMT_RGB555LE;
            break;
        case 24:
            rawFormat = AV_PIX_FMT_BGR24;
            break;
        case 32:
            rawFormat = AV_PIX_FMT_BGR0;
            break;
        default:
            *error = AVIERR_NOCOMPRESSOR;
            return false;
        }
        rawStride = ((uint32_t(srcW) * bi.biBitCount + 31) / 32) * 4;
        return true;
    }

    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    AVCodecID id = av_codec_get_id(tags, compression);
    if (id == AV_CODEC_ID_NONE)
        id = av_codec_get_id(tags, s.info.fccHandler);
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec) {
        *error = AVIERR_NOCOMPRESSOR;
        return false;
    }
    ffglue::QuietLog();
    ctx = avcodec_alloc_context3(codec);
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    if (!ctx || !pkt || !frame)
        return false;
    ctx->width = srcW;
    ctx->height = srcH;
    ctx->codec_tag = compression;
    ctx->bits_per_coded_sample = bi.biBitCount;
    if (s.format.size() > sizeof(BITMAPINFOHEADER)) {
        size_t n = s.format.size() - sizeof(BITMAPINFOHEADER);
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata)
            return false;
        std::memcpy(ctx->extradata, s.format.data() + sizeof(BITMAPINFOHEADER), n);
        ctx->extradata_size = int(n);
    }
    // A picture asked for at 1/2, 1/4 or 1/8 of the coded size is decoded at that size when the
    // decoder can (DV and JPEG can), which is much cheaper than decoding whole and scaling down.
    for (int k = 1; k <= codec->max_lowres; ++k) {
        if (outW == AV_CEIL_RSHIFT(srcW, k) && outH == AV_CEIL_RSHIFT(srcH, k)) {
            ctx->lowres = k;
            break;
        }
    }
    unsigned cores = std::thread::hardware_concurrency();
    ctx->thread_count = int(std::clamp(cores, 1u, 4u));
    ctx->thread_type = FF_THREAD_SLICE | FF_THREAD_FRAME;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        *error = AVIERR_COMPRESSOR;
        return false;
    }
    return true;
}

bool AviGetFrameObject::Convert(const uint8_t* const planes[4], const int strides[4], int w, int h,
                                AVPixelFormat fmt) {
    uint8_t* pixels = dib.data() + sizeof(BITMAPINFOHEADER);
    uint8_t* dst[4] = {topDown ? pixels : pixels + size_t(outH - 1) * outStride, nullptr, nullptr, nullptr};
    int dstStride[4] = {topDown ? int(outStride) : -int(outStride), 0, 0, 0};
    if (fmt == AV_PIX_FMT_BGR24 && w == outW && h == outH) {
        size_t row = size_t(w) * 3;
        for (int y = 0; y < h; ++y)
            std::memcpy(dst[0] + ptrdiff_t(y) * dstStride[0], planes[0] + ptrdiff_t(y) * strides[0], row);
        return true;
    }
    return bgr.Convert(planes, strides, w, h, fmt, outW, outH, dst[0], dstStride[0]);
}

bool AviGetFrameObject::DecodeRaw(int64_t k) {
    const auto& e = stream->Data().entries[size_t(k)];
    uint64_t need = uint64_t(rawStride) * uint64_t(srcH);
    if (e.size < need)
        return false;
    try {
        chunk.resize(size_t(need));
    } catch (...) {
        return false;
    }
    avifile::FileReader file(stream->file->fd, stream->file->data.fileSize);
    if (!file.Read(e.offset, chunk.data(), chunk.size()))
        return false;
    // Convert takes rows from the top of the picture down: a bottom-up source is read from its last row.
    const uint8_t* base = chunk.data();
    int stride = int(rawStride);
    if (!rawTopDown) {
        base = chunk.data() + size_t(srcH - 1) * rawStride;
        stride = -stride;
    }
    const uint8_t* planes[4] = {base, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (rawFormat == AV_PIX_FMT_PAL8) {
        planes[1] = reinterpret_cast<const uint8_t*>(palette);
        strides[1] = 0;
    }
    return Convert(planes, strides, srcW, srcH, rawFormat);
}

bool AviGetFrameObject::SendEntry(int64_t k) {
    const auto& e = stream->Data().entries[size_t(k)];
    if (e.size == 0)
        return true;
    if (av_new_packet(pkt, int(e.size)) < 0)
        return false;
    avifile::FileReader file(stream->file->fd, stream->file->data.fileSize);
    bool ok = file.Read(e.offset, pkt->data, e.size);
    if (ok) {
        pkt->pts = pkt->dts = k;
        if (e.key)
            pkt->flags |= AV_PKT_FLAG_KEY;
        int r = avcodec_send_packet(ctx, pkt);
        ok = r >= 0 || r == AVERROR_INVALIDDATA;
    }
    av_packet_unref(pkt);
    return ok;
}

void AviGetFrameObject::LearnReorder(AVFrame* scratch) {
    reorderKnown = true;
    const auto& entries = stream->Data().entries;
    const int64_t count = int64_t(entries.size());
    int64_t next = 0;
    while (next < count && !(entries[size_t(next)].key && entries[size_t(next)].size))
        ++next;
    const int64_t limit = std::min(count, next + 16 + int64_t(ctx->thread_count));
    avcodec_flush_buffers(ctx);
    primed = false;
    bool ended = false;
    for (;;) {
        const int r = avcodec_receive_frame(ctx, scratch);
        if (r == 0) {
            av_frame_unref(scratch);
            break;
        }
        if (r == AVERROR(EAGAIN) && !ended) {
            if (next < limit) {
                if (!SendEntry(next++))
                    break;
            } else {
                avcodec_send_packet(ctx, nullptr);
                ended = true;
            }
            continue;
        }
        if (r == AVERROR_INVALIDDATA && !ended)
            continue;
        break;
    }
    avcodec_flush_buffers(ctx);
    draining = false;
}

bool AviGetFrameObject::DecodeTo(int64_t k, AVFrame* out) {
    const auto& entries = stream->Data().entries;
    const int64_t count = int64_t(entries.size());
    // A decoder that has not returned a picture yet does not tell whether it reorders: the first
    // key frame is decoded once, before the first picture is placed.
    if (!reorderKnown)
        LearnReorder(out);
    // Chunks are stored in decode order; pictures are asked for in presentation order. Every packet
    // carries its chunk index as its time stamp, which the decoder hands back with the picture.
    // Without B-frames the two orders agree. With B-frames the decoder returns pictures in
    // presentation order, so they are counted from a key frame whose place is known (the first one,
    // or one met before while decoding on); the key frame of an open group is shown after the
    // B-frames that follow it in the file, so its place is not its chunk index.
    const bool reorder = ctx->has_b_frames > 0;
    int64_t key = std::min(k, count - 1), shows = -1;
    while (key > 0 && !(entries[size_t(key)].key && entries[size_t(key)].size))
        --key;
    shows = key;
    if (reorder) {
        if (keyAt.empty()) {
            int64_t first = 0;
            while (first < count && !(entries[size_t(first)].key && entries[size_t(first)].size))
                ++first;
            keyAt.emplace(first < count ? first : 0, first < count ? first : 0);
        }
        auto it = keyAt.upper_bound(k);
        if (it != keyAt.begin())
            --it;
        shows = it->first;
        key = it->second;
    }
    const bool carryOn = primed && lastOut < k && key <= nextSend;
    if (!carryOn) {
        avcodec_flush_buffers(ctx);
        primed = true;
        nextSend = key;
        lastOut = shows - 1;
        waitKey = key;
        draining = false;
    }
    // A decoder that gives nothing for many chunks past the wanted one cannot deliver it.
    const int64_t window = 16 + int64_t(ctx->thread_count) + 2 * int64_t(ctx->has_b_frames);
    for (;;) {
        int r = avcodec_receive_frame(ctx, out);
        if (r == 0) {
            const int64_t chunk = out->pts;
            if (waitKey >= 0) {
                // Pictures before the key frame's own are shown before it (B-frames of an open group
                // that lost their reference): not wanted.
                if (chunk != AV_NOPTS_VALUE && chunk != waitKey) {
                    av_frame_unref(out);
                    continue;
                }
                waitKey = -1;
            }
            int64_t at = lastOut + 1;
            if (!ctx->has_b_frames && chunk != AV_NOPTS_VALUE && chunk > lastOut)
                at = chunk;
            lastOut = at;
            if (ctx->has_b_frames && chunk >= 0 && chunk < count && entries[size_t(chunk)].key)
                keyAt.emplace(at, chunk);
            if (at < k) {
                av_frame_unref(out);
                continue;
            }
            const bool ok = at == k;
            if (!ok)
                av_frame_unref(out);
            // A draining decoder still holds the pictures after this one: the next call takes them.
            if (!ok)
                primed = false;
            return ok;
        }
        if (r == AVERROR(EAGAIN) && !draining) {
            if (nextSend - k > window) {
                primed = false;
                return false;
            }
            if (nextSend < count) {
                if (!SendEntry(nextSend++)) {
                    primed = false;
                    return false;
                }
            } else {
                avcodec_send_packet(ctx, nullptr);
                draining = true;
            }
            continue;
        }
        if (r == AVERROR_INVALIDDATA && !draining)
            continue;
        primed = false;
        return false;
    }
}

void AviGetFrameObject::WorkerLoop() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        wake.wait(g, [this] { return quit || busy; });
        if (quit)
            return;
        const std::vector<int64_t> todo = work;
        g.unlock();
        for (int64_t k : todo) {
            Slot* free = nullptr;
            for (Slot& slot : slots)
                if (slot.index < 0) {
                    free = &slot;
                    break;
                }
            if (!free)
                break;
            bool ok = false;
            try {
                ok = DecodeTo(k, free->frame);
            } catch (...) {
                ok = false;
            }
            if (!ok)
                break;
            free->index = k;
        }
        g.lock();
        busy = false;
        wake.notify_all();
    }
}

void AviGetFrameObject::WaitAhead() {
    if (!worker.joinable())
        return;
    std::unique_lock<std::mutex> g(lock);
    wake.wait(g, [this] { return !busy; });
}

void AviGetFrameObject::DropSlotsUpTo(int64_t k) {
    for (Slot& slot : slots)
        if (slot.index >= 0 && slot.index <= k) {
            av_frame_unref(slot.frame);
            slot.index = -1;
        }
}

void AviGetFrameObject::StartAhead(int64_t k) {
    if (workerFailed)
        return;
    const auto& entries = stream->Data().entries;
    const int64_t count = int64_t(entries.size());
    // The entries up to k + the largest recent step that are not decoded yet, past the decoder's
    // position (earlier ones would make it start again).
    std::vector<int64_t> todo;
    int64_t have = lastOut;
    for (const Slot& slot : slots)
        have = std::max(have, slot.index);
    int64_t freeSlots = 0;
    for (Slot& slot : slots) {
        if (!slot.frame && !(slot.frame = av_frame_alloc()))
            return;
        freeSlots += slot.index < 0;
    }
    for (int64_t next = k; next < count && next <= k + lastStep - 1 && int64_t(todo.size()) < freeSlots;
         ++next) {
        if (entries[size_t(next)].size == 0 || next <= have)
            continue;
        todo.push_back(next);
    }
    if (todo.empty())
        return;
    if (!worker.joinable()) {
        try {
            worker = std::thread([this] { WorkerLoop(); });
        } catch (...) {
            workerFailed = true;
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(lock);
        work = std::move(todo);
        busy = true;
    }
    wake.notify_all();
}

LPVOID AviGetFrameObject::Get(LONG pos) {
    const auto& s = stream->Data();
    const int64_t k0 = int64_t(pos) - int64_t(s.info.dwStart);
    if (k0 < 0 || uint64_t(k0) >= s.entries.size())
        return nullptr;
    // An empty chunk repeats the frame before it.
    int64_t k = k0;
    while (k >= 0 && s.entries[size_t(k)].size == 0)
        --k;
    if (k < 0) {
        std::fill(dib.begin() + sizeof(BITMAPINFOHEADER), dib.end(), 0);
        current = -1;
        return dib.data();
    }
    const int64_t step = int64_t(pos) - int64_t(lastPos);
    const bool sequential = step >= 1 && step <= kSlots;
    if (sequential)
        lastStep = step > lastStep ? step : std::max<int64_t>(1, (lastStep + step + 1) / 2);
    lastPos = pos;
    if (k == current)
        return dib.data();
    current = -1;
    if (raw) {
        if (!DecodeRaw(k))
            return nullptr;
        current = k;
        return dib.data();
    }
    WaitAhead();
    bool ok = false, found = false;
    for (Slot& slot : slots)
        if (slot.index == k) {
            ok = ConvertFrame(slot.frame);
            found = true;
            break;
        }
    if (!found) {
        // Not among the decoded ones: what the slots hold is of no use.
        DropSlotsUpTo(INT64_MAX);
        ok = DecodeTo(k, frame);
        if (ok) {
            ok = ConvertFrame(frame);
            av_frame_unref(frame);
        }
    }
    DropSlotsUpTo(k);
    if (!ok)
        return nullptr;
    current = k;
    if (sequential)
        StartAhead(k + 1);
    return dib.data();
}

PGETFRAME AVIStreamGetFrameOpen(PAVISTREAM pavi, const BITMAPINFOHEADER* lpbiWanted) {
    if (!pavi) {
        SetLastError(DWORD(AVIERR_BADHANDLE));
        return nullptr;
    }
    DWORD type = pavi->Data().info.fccType;
    if (type != streamtypeVIDEO && type != streamtypeIAVS) {
        SetLastError(DWORD(AVIERR_BADFORMAT));
        return nullptr;
    }
    auto* g = new (std::nothrow) AviGetFrameObject;
    if (!g) {
        SetLastError(DWORD(AVIERR_MEMORY));
        return nullptr;
    }
    g->stream = pavi;
    AVIStreamAddRef(pavi);
    HRESULT error = AVIERR_OK;
    if (!g->Init(lpbiWanted, &error)) {
        delete g;
        SetLastError(DWORD(error));
        return nullptr;
    }
    return g;
}

LPVOID AVIStreamGetFrame(PGETFRAME pg, LONG lPos) {
    if (!pg)
        return nullptr;
    try {
        return pg->Get(lPos);
    } catch (...) {
        return nullptr;
    }
}

HRESULT AVIStreamGetFrameClose(PGETFRAME pg) {
    if (!pg)
        return AVIERR_BADHANDLE;
    delete pg;
    return AVIERR_OK;
}
