/*
 * Opens a media file with libavformat and describes each of its streams in one line of text,
 * beside the container's name and the length in seconds. An unknown length is given as 0, and the
 * lines are appended to the caller's vector in stream order.
 */
#include "Probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstdio>

namespace cli {

bool ReadStreams(const std::string& posixPath, std::string* container, double* seconds,
                 std::vector<StreamInfo>* streams, std::string* reason) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* ctx = nullptr;
    int rc = avformat_open_input(&ctx, posixPath.c_str(), nullptr, nullptr);
    // A failed open leaves ctx null, so there is nothing to close on this path.
    if (rc < 0) {
        char text[128];
        av_strerror(rc, text, sizeof(text));
        *reason = text;
        return false;
    }
    avformat_find_stream_info(ctx, nullptr);
    *container = ctx->iformat ? ctx->iformat->name : "";
    *seconds = ctx->duration > 0 ? static_cast<double>(ctx->duration) / AV_TIME_BASE : 0.0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* p = ctx->streams[i]->codecpar;
        const char* codec = avcodec_get_name(p->codec_id);
        char text[256];
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
            AVRational r = ctx->streams[i]->avg_frame_rate;
            // A zero denominator would make the division meaningless, so such a rate is shown as
            // 0. The format keeps three significant digits: 30000/1001 reads as 30 fps.
            double fps = r.den ? static_cast<double>(r.num) / r.den : 0.0;
            std::snprintf(text, sizeof(text), "video: %s %dx%d %.3g fps", codec, p->width, p->height, fps);
        } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
            std::snprintf(text, sizeof(text), "sound: %s %d Hz %d channel(s) %lld bit/s", codec,
                          p->sample_rate, p->ch_layout.nb_channels, static_cast<long long>(p->bit_rate));
        } else {
            const char* type = av_get_media_type_string(p->codec_type);
            std::snprintf(text, sizeof(text), "%s: %s", type ? type : "other", codec);
        }
        streams->push_back(StreamInfo{text});
    }
    avformat_close_input(&ctx);
    return true;
}

} // namespace cli
