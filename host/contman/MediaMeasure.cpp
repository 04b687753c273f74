/*
 * Recognises a file by its first bytes, then fills a contents record with its path, size, play
 * time and thumbnail. MeasureFile drives the work: pictures go through the imaging layer, while
 * every other accepted kind is opened with libavformat and, if it has video, decoded up to one
 * frame. Both routes scale the image with FitBox and finish in PackedDibOf, so their thumbnails
 * share one layout. The record is filled step by step, so after a false return it may hold some of
 * the values and should be discarded.
 */
#include "MediaMeasure.h"

#include "imaging/dib.h"
#include "win32/globalmem.h"
#include "imaging/load.h"
#include "imaging/transform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace contman {
namespace {

const unsigned char kAsfHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Returns the extension without its dot, lowering ASCII letters only, so the result does not
// depend on the locale. "/v/Clip.DVR-MS" gives "dvr-ms"; "/a.b/clip" gives an empty string,
// because its last dot lies before the last slash and belongs to a directory.
std::string LowerExtension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Centres a picture already fitted into the thumbnail box on a black thumbnail and makes a packed
// DIB of it through the imaging layer.
std::vector<BYTE> PackedDibOf(BITMAPHANDLE* fitted) {
    // Stays empty on every failure, which callers take as "no thumbnail".
    std::vector<BYTE> out;
    BITMAPHANDLE thumb{};
    if (L_CreateBitmap(&thumb, IMG_MEMORY_CONVENTIONAL, kThumbWidth, kThumbHeight, 24, IMG_ORDER_BGR, nullptr,
                       IMG_VIEW_BOTTOM_UP, nullptr, 0) != IMG_SUCCESS)
        return out;
    HGLOBAL dib = nullptr;
    // The offsets split the unused space evenly: a 96 by 54 picture lands at (0, 9). They would
    // turn negative for a picture larger than the box, so the caller must have fitted it first.
    if (L_CombineBitmap(&thumb, (kThumbWidth - fitted->width) / 2, (kThumbHeight - fitted->height) / 2,
                        fitted->width, fitted->height, fitted, 0, 0, IMG_COMBINE_COPY) == IMG_SUCCESS)
        dib = L_ConvertToDIB(&thumb);
    L_FreeBitmap(&thumb);
    if (!dib)
        return out;
    // The bytes are copied out while the block is locked, since the block is freed before
    // returning.
    const BYTE* p = static_cast<const BYTE*>(GlobalLock(dib));
    SIZE_T size = GlobalSize(dib);
    if (p && size > 0)
        out.assign(p, p + size);
    GlobalUnlock(dib);
    GlobalFree(dib);
    return out;
}

// Uses the smaller of the two ratios so that neither side leaves the box: 1920 by 1080 gives
// min(0.05, 0.067) and so 96 by 54. Small pictures are enlarged, 48 by 36 becoming 96 by 72. The
// lower bound of 1 keeps very flat pictures from rounding to nothing: 5000 by 10 would otherwise
// get height 0. Both inputs must be positive because they are divisors.
void FitBox(int width, int height, int* w, int* h) {
    double scale = std::min(double(kThumbWidth) / width, double(kThumbHeight) / height);
    *w = std::max(1, int(width * scale + 0.5));
    *h = std::max(1, int(height * scale + 0.5));
}

std::vector<BYTE> PictureThumbnail(const char* windowsPath) {
    BITMAPHANDLE bitmap{};
    if (L_LoadBitmap(windowsPath, &bitmap, 24, IMG_ORDER_BGR, nullptr, nullptr) != IMG_SUCCESS)
        return {};
    int w, h;
    FitBox(bitmap.width, bitmap.height, &w, &h);
    std::vector<BYTE> out;
    if (L_SizeBitmap(&bitmap, w, h, 2) == IMG_SUCCESS)
        out = PackedDibOf(&bitmap);
    L_FreeBitmap(&bitmap);
    return out;
}

// Owns the libav objects of one measurement, so every early return releases them. Pass it by
// reference: a copy would free the same objects a second time.
struct FormatCloser {
    AVFormatContext* ctx = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Each of these calls accepts a pointer that is still null, so members that were never
    // allocated need no check.
    ~FormatCloser() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        avformat_close_input(&ctx);
    }
};

// The first picture of a movie's first video stream, as a packed DIB fitting the thumbnail box.
std::vector<BYTE> FirstFrameThumbnail(FormatCloser& f, int videoIndex) {
    const AVCodecParameters* par = f.ctx->streams[videoIndex]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder)
        return {};
    f.codec = avcodec_alloc_context3(decoder);
    f.frame = av_frame_alloc();
    f.packet = av_packet_alloc();
    if (!f.codec || !f.frame || !f.packet || avcodec_parameters_to_context(f.codec, par) < 0 ||
        avcodec_open2(f.codec, decoder, nullptr) < 0)
        return {};
    // The limit counts packets of the video stream only; packets of other streams are read and
    // dropped without using it up. A decoder may need several packets before its first picture, so
    // a failed receive simply leads to the next read.
    bool got = false;
    // A bounded number of packets: a file whose pictures never decode ends the search.
    for (int packets = 0; !got && packets < 2000;) {
        int rc = av_read_frame(f.ctx, f.packet);
        if (rc < 0) {
            // At the end of the file a null packet makes the decoder release pictures it was
            // holding back for reordering, which lets very short clips still yield one.
            avcodec_send_packet(f.codec, nullptr);
            got = avcodec_receive_frame(f.codec, f.frame) == 0;
            break;
        }
        if (f.packet->stream_index == videoIndex) {
            ++packets;
            avcodec_send_packet(f.codec, f.packet); // a damaged packet is skipped
            got = avcodec_receive_frame(f.codec, f.frame) == 0;
        }
        // av_read_frame hands over a new reference each time; without this, each packet's buffer
        // would leak.
        av_packet_unref(f.packet);
    }
    if (!got || f.frame->width <= 0 || f.frame->height <= 0)
        return {};
    int w, h;
    FitBox(f.frame->width, f.frame->height, &w, &h);
    SwsContext* sws =
        sws_getContext(f.frame->width, f.frame->height, static_cast<AVPixelFormat>(f.frame->format), w, h,
                       AV_PIX_FMT_BGR24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws)
        return {};
    // Rounds a row of 3-byte pixels up to a multiple of 4 bytes, as DIB rows are: w = 50 gives 150
    // bytes, padded to 152.
    int stride = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> rows(size_t(stride) * h);
    uint8_t* dst[4] = {rows.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    // sws_scale returns the number of rows written, so anything but h means the picture is
    // incomplete.
    int done = sws_scale(sws, f.frame->data, f.frame->linesize, 0, f.frame->height, dst, dstStride);
    sws_freeContext(sws);
    if (done != h)
        return {};
    BITMAPHANDLE bitmap{};
    // The scaler writes the top row first, hence a top-down view here although the final thumbnail
    // is bottom-up. The pixel buffer stays in scope until after L_FreeBitmap.
    if (L_CreateBitmap(&bitmap, IMG_MEMORY_USER, w, h, 24, IMG_ORDER_BGR, nullptr, IMG_VIEW_TOP_DOWN,
                       rows.data(), rows.size()) != IMG_SUCCESS)
        return {};
    std::vector<BYTE> out = PackedDibOf(&bitmap);
    L_FreeBitmap(&bitmap);
    return out;
}

} // namespace

// Each test checks the size before touching the bytes, so a short head falls through to the later
// tests. The extension must be in lower case and without its dot, as LowerExtension returns it.
DataFormatType DetectDataFormatType(const unsigned char* head, size_t size, const std::string& extension) {
    if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0) {
        if (std::memcmp(head + 8, "AVI ", 4) == 0)
            return DFT_AVI;
        if (std::memcmp(head + 8, "WAVE", 4) == 0)
            return DFT_SOUND;
        // A RIFF file of another kind is refused at once and never reaches the picture test below.
        return DFT_UNKNOWN;
    }
    if (size >= 16 && std::memcmp(head, kAsfHeaderGuid, 16) == 0) {
        // These kinds share the same leading bytes, so only the extension can separate them.
        if (extension == "wmv")
            return DFT_WMV;
        if (extension == "dvr-ms")
            return DFT_DVRMS;
        return DFT_ASF;
    }
    // 00 00 01 BA starts an MPEG pack. In the next byte MPEG-2 has the top bits 01, so 0x44 & 0xC0
    // is 0x40, while MPEG-1 starts with 0010, so 0x21 gives 0.
    if (size >= 5 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA)
        return (head[4] & 0xC0) == 0x40 ? DFT_MPEG2 : DFT_MPEG1;
    if (imaging::DetectFormat(head, size) > 0)
        return DFT_PICTURE;
    return DFT_UNKNOWN;
}

bool MeasureFile(const std::string& posixPath, const char* windowsPath, CContentsData* content,
                 std::string* reason) {
    int fd = open(posixPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = "cannot be opened";
        return false;
    }
    struct stat st {};
    unsigned char head[4096];
    ssize_t got = 0;
    // Opening a directory for reading succeeds, so the file type has to be checked separately.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok)
        got = read(fd, head, sizeof(head));
    close(fd);
    if (!ok || got <= 0) {
        *reason = ok ? "is empty or cannot be read" : "is not a regular file";
        return false;
    }
    DataFormatType type = DetectDataFormatType(head, size_t(got), LowerExtension(posixPath));
    if (type == DFT_UNKNOWN) {
        *reason = "is of no kind the catalogue keeps";
        return false;
    }
    content->SetFilePath(windowsPath);
    content->SetString(content->GetFileName());
    content->SetMediaType(MEDIA_HDD);
    // Rounds up to whole kilobytes, so 1 byte counts as 1 and 1025 bytes as 2. The next line caps
    // the value at the largest DWORD instead of letting it wrap.
    uint64_t kb = (uint64_t(st.st_size) + 1023) / 1024;
    content->SetFileVolume(kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(kb));

    if (type == DFT_PICTURE) {
        std::vector<BYTE> thumb = PictureThumbnail(windowsPath);
        // A picture must yield a thumbnail to be accepted, unlike a movie, which is kept without
        // one.
        if (thumb.empty()) {
            *reason = "is a picture that cannot be decoded";
            return false;
        }
        content->SetDataFormatType(type);
        content->SetPlayTime(0);
        content->SetThumbNail(std::move(thumb));
        return true;
    }

    // This level applies to the whole process, not just to this call.
    av_log_set_level(AV_LOG_QUIET);
    FormatCloser f;
    if (avformat_open_input(&f.ctx, posixPath.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(f.ctx, nullptr) < 0) {
        *reason = "cannot be read as media";
        return false;
    }
    int video = av_find_best_stream(f.ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // DV inside AVI cannot be told from the leading bytes, so the type is refined once the codec
    // is known.
    if (type == DFT_AVI && video >= 0 && f.ctx->streams[video]->codecpar->codec_id == AV_CODEC_ID_DVVIDEO)
        type = DFT_AVI_DV;
    // Play time: the video stream's own length where it states one, else the container's.
    int64_t ms = -1;
    // An unknown duration is a negative value in libav, so the test for more than 0 excludes it
    // too. A duration of 900900 in units of 1/90000 s becomes 10010 ms.
    if (video >= 0) {
        const AVStream* s = f.ctx->streams[video];
        if (s->duration > 0 && s->time_base.den > 0)
            ms = av_rescale_q(s->duration, s->time_base, AVRational{1, 1000});
    }
    // The container's duration is in microseconds: 2500000 becomes 2500 ms.
    if (ms < 0 && f.ctx->duration > 0)
        ms = av_rescale(f.ctx->duration, 1000, AV_TIME_BASE);
    if (ms < 0) {
        *reason = "has no length that can be measured";
        return false;
    }
    content->SetDataFormatType(type);
    content->SetPlayTime(uint64_t(ms));
    // Done last, since it reads packets and moves the demuxer forward. An empty result is stored
    // as it is and does not fail the file.
    if (video >= 0)
        content->SetThumbNail(FirstFrameThumbnail(f, video));
    return true;
}

} // namespace contman
