// The input side of a run: demuxer, stream choice, decoder, timing.
#include <errno.h>
#include <stdio.h>

#include <math.h>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include "video_internal.h"
#include "video_log.h"

/* Reads the run's duration and one picture's duration from the stream. */
static void read_timing(VideoRun *r, const AVStream *in_video)
{
    if (r->in_ctx->duration > 0)
        r->duration_s = (double)r->in_ctx->duration / 1000000.0;
    else if (in_video->duration > 0)
        r->duration_s = (double)in_video->duration * av_q2d(in_video->time_base);
    else
        r->duration_s = 0.0;
    r->video_tb_s = in_video->time_base.den != 0 ? av_q2d(in_video->time_base) : 0.0;
    r->start_s = in_video->start_time != AV_NOPTS_VALUE ? (double)in_video->start_time * r->video_tb_s : 0.0;
    r->span_s = in_video->duration > 0 ? (double)in_video->duration * r->video_tb_s : r->duration_s;
    AVRational rate = in_video->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = in_video->r_frame_rate;
    r->pts_step = 1;
    if (rate.num > 0 && rate.den > 0 && in_video->time_base.num > 0 && in_video->time_base.den > 0)
        r->pts_step = av_rescale_q(1, av_inv_q(rate), in_video->time_base);
    if (r->pts_step < 1)
        r->pts_step = 1;
}

/* Quarter turns clockwise a player gives the stream's pictures (0..3). */
static int32_t display_turns(const AVStream *in_video)
{
    const uint8_t *m = av_stream_get_side_data(in_video, AV_PKT_DATA_DISPLAYMATRIX, NULL);
    const double ccw = m ? av_display_rotation_get((const int32_t *)m) : 0.0;
    if (!isfinite(ccw))
        return 0;
    return (int32_t)((lround(-ccw / 90.0) % 4 + 4) % 4);
}

static int too_large(VideoRun *r, int w, int h)
{
    if (w <= GW_VIDEO_MAX_SIDE && h <= GW_VIDEO_MAX_SIDE)
        return 0;
    snprintf(r->msg, sizeof r->msg, "picture too large: %dx%d (limit %dx%d)", w, h, GW_VIDEO_MAX_SIDE,
             GW_VIDEO_MAX_SIDE);
    return 1;
}

static int open_decoder(VideoRun *r, const AVStream *in_video)
{
    const AVCodec *dec = avcodec_find_decoder(in_video->codecpar->codec_id);
    if (!dec) {
        snprintf(r->msg, sizeof r->msg, "no decoder for codec %d", (int)in_video->codecpar->codec_id);
        return -1;
    }
    r->dec_ctx = avcodec_alloc_context3(dec);
    if (!r->dec_ctx) {
        snprintf(r->msg, sizeof r->msg, "avcodec_alloc_context3 failed");
        return -1;
    }
    if (avcodec_parameters_to_context(r->dec_ctx, in_video->codecpar) != 0) {
        snprintf(r->msg, sizeof r->msg, "avcodec_parameters_to_context failed");
        return -1;
    }
    /* The decoder refuses larger pictures before allocating them. */
    r->dec_ctx->max_pixels = (int64_t)GW_VIDEO_MAX_SIDE * GW_VIDEO_MAX_SIDE;
    AVDictionary *opts = NULL;
    const int ret = video_log_codec_options(r, &opts, 0) == 0 ? avcodec_open2(r->dec_ctx, dec, &opts) : -1;
    av_dict_free(&opts);
    if (ret != 0) {
        snprintf(r->msg, sizeof r->msg, "avcodec_open2 (decode) failed");
        return -1;
    }
    r->width = r->dec_ctx->width;
    r->height = r->dec_ctx->height;
    return too_large(r, r->width, r->height) ? -1 : 0;
}

/* The streams' parameters, read by decoders of FFmpeg's own that get the
 * run's codec options. */
static int find_stream_info(VideoRun *r)
{
    const unsigned n = r->in_ctx->nb_streams;
    AVDictionary **opts = n ? (AVDictionary **)av_calloc(n, sizeof *opts) : NULL;
    int ret = n && !opts ? AVERROR(ENOMEM) : 0;
    for (unsigned i = 0; i < n && ret == 0; i++)
        ret = video_log_codec_options(r, &opts[i], 0);
    if (ret == 0)
        ret = avformat_find_stream_info(r->in_ctx, opts);
    for (unsigned i = 0; opts && i < n; i++)
        av_dict_free(&opts[i]);
    av_free(opts);
    return ret;
}

/* The input is read through the platform layer, so that a read error is
 * told from the end of the file: AVERROR_EOF only at the end. */
static int in_read(void *opaque, uint8_t *buf, int size)
{
    const int64_t n = gw_read((FILE *)opaque, buf, (size_t)size);
    if (n < 0)
        return AVERROR(errno ? errno : EIO);
    return n == 0 ? AVERROR_EOF : (int)n;
}

static int64_t in_seek(void *opaque, int64_t offset, int whence)
{
    FILE *f = (FILE *)opaque;
    const int64_t r = (whence & AVSEEK_SIZE) ? gw_file_size(f) : gw_seek(f, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno ? errno : EIO) : r;
}

/* Opens in_file (a regular file) for reading and the demuxer's I/O over it. */
static int open_file(VideoRun *r, const char *in_file)
{
    int not_regular = 0;
    r->in_file = gw_open_regular(in_file, &not_regular);
    if (!r->in_file) {
        snprintf(r->msg, sizeof r->msg, not_regular ? "not a regular file: %s" : "cannot open input: %s",
                 r->in_name);
        return -1;
    }
    uint8_t *buf = (uint8_t *)av_malloc(GW_IN_IO_BUFFER);
    r->in_io = buf ? avio_alloc_context(buf, GW_IN_IO_BUFFER, 0, r->in_file, in_read, NULL, in_seek) : NULL;
    r->in_ctx = r->in_io ? avformat_alloc_context() : NULL;
    if (!r->in_ctx) {
        if (!r->in_io)
            av_free(buf);
        snprintf(r->msg, sizeof r->msg, "alloc failed");
        return -1;
    }
    r->in_ctx->pb = r->in_io;
    return 0;
}

int video_open_input(VideoRun *r, const char *in_file, const char *in_url)
{
    AVDictionary *opts = NULL;

    /* Made here, so that what the demuxer says while probing is the run's. */
    video_log_begin(r);
    if (open_file(r, in_file) != 0)
        return -1;
    video_log_own(r, r->in_ctx);
    video_log_own(r, r->in_io);
    /* Whatever the input holds (a playlist, a concatenation list) opens
     * nothing but files. */
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int ret = avformat_open_input(&r->in_ctx, in_url, NULL, &opts);
    av_dict_free(&opts);
    if (ret != 0) {
        snprintf(r->msg, sizeof r->msg, "cannot open input: %s", r->in_name);
        return -1;
    }
    if (find_stream_info(r) < 0) {
        snprintf(r->msg, sizeof r->msg, "avformat_find_stream_info failed: %s", r->in_name);
        return -1;
    }
    for (unsigned i = 0; i < r->in_ctx->nb_streams; i++) {
        enum AVMediaType type = r->in_ctx->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && r->in_video_idx < 0)
            r->in_video_idx = (int)i;
        else if (type == AVMEDIA_TYPE_AUDIO && r->in_audio_idx < 0)
            r->in_audio_idx = (int)i;
    }
    if (r->in_video_idx < 0) {
        snprintf(r->msg, sizeof r->msg, "no video stream in %s", r->in_name);
        return -1;
    }
    const AVStream *in_video = r->in_ctx->streams[r->in_video_idx];
    if (too_large(r, in_video->codecpar->width, in_video->codecpar->height))
        return -1;
    if (open_decoder(r, in_video) != 0)
        return -1;
    read_timing(r, in_video);
    if (r->hooks.display_turns)
        *r->hooks.display_turns = display_turns(in_video);
    return 0;
}
