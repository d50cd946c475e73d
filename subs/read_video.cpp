// Reading a video's subtitles: decode only, follow lines on the luma, look
// for and read lines only where the tracker asks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/platform.h"
#include "subs.h"

// Reads a video's subtitles. gw_sub_read_video opens the file with FFmpeg and decodes its best
// video stream packet by packet. Each picture's luma goes to the tracker, whose flags decide
// whether an RGB copy is made for ops->find to look for lines and for ops->read to read the lines
// the tracker queues. The first decoded picture fixes the size and creates the tracker and
// buffers; later pictures are scaled to that size. SubRead owns every resource and starts zeroed,
// so the one cleanup path at the end frees whatever was made. Calls return 0, -1 with a message,
// -2 when cancelled, or what the ops return.
#define MAX_SIDE 8192   /* as the cleaning pipeline: larger pictures are refused */
#define MAX_FOUND 64

/* Everything one reading owns; all null/zero before it starts. */
typedef struct SubRead {
    AVFormatContext *fmt;
    AVCodecContext *dec;
    AVFrame *frame;
    AVPacket *pkt;
    // Scaler contexts are kept across pictures and handed back to sws_getCachedContext, which
    // builds them again only when the input changes.
    struct SwsContext *to_gray, *to_rgb;
    uint8_t *gray, *rgb;
    int stream, width, height;
    int64_t start_pts;       /* the stream's first time, subtracted from every picture */
    int64_t last_us, step_us;/* the last picture's time and one picture's duration */
    int64_t duration_us;
    int32_t pictures;
    SubTracker tracker;
    // Set only once the tracker is initialised, so cleanup frees the tracker only in that case.
    int tracker_ready;
    const SubReadOps *ops;
    const VideoHooks *hooks;
    // Percentages of the picture height that bound the band given to the tracker; an end of 0
    // passes a band of 0..0.
    int y_start_pct, y_end_pct;
} SubRead;

static int cancelled(const SubRead *s)
{
    // The hook's flag is polled with a relaxed load before each packet and before each picture.
    return s->hooks && s->hooks->cancel && gw_load_relaxed(s->hooks->cancel) != 0;
}

static int open_input(SubRead *s, const char *path, char *msg, size_t msg_size)
{
    char url[4096];
    if (strncmp(path, "file:", 5) == 0)
        path += 5;
    if (gw_file_is_regular(path) != 1) {
        snprintf(msg, msg_size, "not a readable regular file: %s", path);
        return -1;
    }
    /* opened as a file whatever the name looks like */
    if (snprintf(url, sizeof url, "file:%s", path) >= (int)sizeof url) {
        snprintf(msg, msg_size, "cannot open input: %s (path too long)", path);
        return -1;
    }
    // Without a log hook, FFmpeg's messages from each context are kept out.
    const int quiet = !s->hooks || !s->hooks->ffmpeg_log;
    s->fmt = avformat_alloc_context();
    if (!s->fmt) {
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    if (quiet)
        gw_video_log_keep_out(s, s->fmt, 0);
    AVDictionary *opts = NULL;
    // The whitelist lets the demuxer open only the file protocol, even when the container names
    // other URLs.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int ret = avformat_open_input(&s->fmt, url, NULL, &opts);
    av_dict_free(&opts);
    if (ret != 0 || avformat_find_stream_info(s->fmt, NULL) < 0) {
        snprintf(msg, msg_size, "cannot open input: %s", path);
        return -1;
    }
    s->stream = av_find_best_stream(s->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, NULL, 0);
    if (s->stream < 0) {
        snprintf(msg, msg_size, "no video stream in %s", path);
        return -1;
    }
    const AVStream *st = s->fmt->streams[s->stream];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec || !(s->dec = avcodec_alloc_context3(codec)) ||
        avcodec_parameters_to_context(s->dec, st->codecpar) != 0) {
        snprintf(msg, msg_size, "no decoder for the video of %s", path);
        return -1;
    }
    if (quiet)
        gw_video_log_keep_out(s, s->dec, 1);
    // The decoder refuses pictures above 8192 by 8192 pixels.
    s->dec->max_pixels = (int64_t)MAX_SIDE * MAX_SIDE;
    s->dec->thread_count = 0; /* as many as the machine has */
    if (avcodec_open2(s->dec, codec, NULL) != 0) {
        snprintf(msg, msg_size, "cannot open the decoder for %s", path);
        return -1;
    }
    s->start_pts = st->start_time;
    // Without a usable rate, one picture lasts 40000 µs, which is 25 per second.
    s->step_us = 40000;
    AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        s->step_us = av_rescale_q(1, av_inv_q(rate), AVRational{1, 1000000});
    // The container's duration is in microseconds and is used only for progress.
    if (s->fmt->duration > 0)
        s->duration_us = s->fmt->duration;
    s->frame = av_frame_alloc();
    s->pkt = av_packet_alloc();
    if (!s->frame || !s->pkt) {
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    // -1 marks that no picture has been timed yet.
    s->last_us = -1;
    return 0;
}

/* The picture's time in microseconds from the stream's start; a picture
 * without one, or not after the last, follows it by one picture. */
static int64_t picture_time(SubRead *s)
{
    const AVStream *st = s->fmt->streams[s->stream];
    int64_t pts = s->frame->best_effort_timestamp;
    int64_t us = -1;
    if (pts != AV_NOPTS_VALUE) {
        if (s->start_pts != AV_NOPTS_VALUE)
            pts -= s->start_pts;
        us = av_rescale_q(pts, st->time_base, AVRational{1, 1000000});
    }
    // For example, with the last picture at 1000000 µs and a 40000 µs step, a picture stamped
    // 990000 or unstamped gets 1040000. The very first picture, if unstamped, gets 0.
    if (us < 0 || (s->last_us >= 0 && us <= s->last_us))
        us = s->last_us < 0 ? 0 : s->last_us + s->step_us;
    return us;
}

/* The first picture fixes the size; every later one is scaled to it. */
static int setup_size(SubRead *s, char *msg, size_t msg_size)
{
    s->width = s->frame->width;
    s->height = s->frame->height;
    if (s->width < 8 || s->height < 8 || s->width > MAX_SIDE || s->height > MAX_SIDE) {
        snprintf(msg, msg_size, "picture size %dx%d not taken (8 to %d a side)", s->width, s->height, MAX_SIDE);
        return -1;
    }
    int band0 = 0, band1 = 0;
    if (s->y_end_pct > 0) {
        // For example, a height of 1080 with 70 and 100 gives a band from row 756 to 1080.
        band0 = (int)((int64_t)s->y_start_pct * s->height / 100);
        band1 = (int)((int64_t)s->y_end_pct * s->height / 100);
    }
    s->gray = (uint8_t *)malloc((size_t)s->width * s->height + 64);
    s->rgb = (uint8_t *)malloc(gw_video_rgb_buffer_size(s->width, s->height));
    if (!s->gray || !s->rgb || gw_sub_tracker_init(&s->tracker, s->width, s->height, band0, band1) != 0) {
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    s->tracker_ready = 1;
    return 0;
}

/* Converts the frame into dst (fmt: GRAY8 or RGB24 at the set-up size). */
static int convert(SubRead *s, struct SwsContext **ctx, enum AVPixelFormat fmt, uint8_t *dst, int bpp)
{
    *ctx = sws_getCachedContext(*ctx, s->frame->width, s->frame->height, (enum AVPixelFormat)s->frame->format,
                                s->width, s->height, fmt, SWS_BILINEAR, NULL, NULL, NULL);
    if (!*ctx)
        return -1;
    if (!s->hooks || !s->hooks->ffmpeg_log)
        gw_video_log_keep_out(s, *ctx, 0);
    uint8_t *planes[4] = {dst, NULL, NULL, NULL};
    int strides[4] = {s->width * bpp, 0, 0, 0};
    // Success only when the scaler writes all rows of the set-up height.
    return sws_scale(*ctx, s->frame->data, s->frame->linesize, 0, s->frame->height, planes, strides) == s->height
               ? 0
               : -1;
}

/* The picture's luma: its own plane when the decoder gives planar YUV of
 * the set-up size, else a conversion. */
static const uint8_t *luma_of(SubRead *s, size_t *stride)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get((enum AVPixelFormat)s->frame->format);
    // The luma plane is used in place when the format is not RGB, paletted or big-endian, has
    // three or more components, and keeps 8-bit luma one byte apart in plane 0 at the set-up size.
    // Its stride is the frame's linesize, which may exceed the width.
    if (d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) && d->nb_components >= 3 &&
        d->comp[0].plane == 0 && d->comp[0].depth == 8 && d->comp[0].step == 1 && s->frame->width == s->width &&
        s->frame->height == s->height && s->frame->linesize[0] > 0) {
        *stride = (size_t)s->frame->linesize[0];
        return s->frame->data[0];
    }
    *stride = (size_t)s->width;
    // Otherwise the picture is scaled into the gray buffer with stride equal to the width, or null
    // is returned on failure.
    return convert(s, &s->to_gray, AV_PIX_FMT_GRAY8, s->gray, 1) == 0 ? s->gray : NULL;
}

/* One decoded picture through the tracker. 0, -1 or -2 with msg. */
static int take_picture(SubRead *s, char *msg, size_t msg_size)
{
    // Only the first picture sets up the size, buffers and tracker.
    if (!s->tracker_ready && setup_size(s, msg, msg_size) != 0)
        return -1;
    const int64_t us = picture_time(s);
    // Stored before tracking, so the next picture's time is checked against this one.
    s->last_us = us;
    size_t stride = 0;
    const uint8_t *luma = luma_of(s, &stride);
    if (!luma) {
        snprintf(msg, msg_size, "cannot convert picture %d", (int)s->pictures);
        return -1;
    }
    // A negative result means no memory. Any set flag means the tracker wants the RGB copy, for
    // finding lines or for reading queued ones.
    const int flags = gw_sub_picture(&s->tracker, luma, stride, us);
    if (flags < 0) {
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    if (flags && convert(s, &s->to_rgb, AV_PIX_FMT_RGB24, s->rgb, 3) != 0) {
        snprintf(msg, msg_size, "cannot convert picture %d", (int)s->pictures);
        return -1;
    }
    if (flags & GW_SUB_LOOK) {
        TextBox boxes[MAX_FOUND];
        // At most MAX_FOUND boxes are taken per picture; an error from find ends the reading with
        // its own message.
        int n = 0, r = s->ops->find(s->rgb, s->width, s->height, boxes, MAX_FOUND, &n, s->ops->user, msg, msg_size);
        if (r != 0)
            return r;
        if (gw_sub_found(&s->tracker, luma, stride, boxes, n) != 0) {
            snprintf(msg, msg_size, "oom");
            return -1;
        }
    }
    int32_t id;
    TextBox box;
    // Each line the tracker queues is read from this picture's RGB copy, and its text and
    // confidence go back to the tracker.
    while (gw_sub_next_read(&s->tracker, &id, &box)) {
        char text[GW_SUB_TEXT_MAX];
        float conf = 0.0f;
        int r = s->ops->read(s->rgb, s->width, s->height, &box, text, sizeof text, &conf, s->ops->user, msg, msg_size);
        if (r != 0)
            return r;
        gw_sub_add_text(&s->tracker, id, text, conf);
    }
    s->pictures++;
    // Progress is stored every fifth picture, clamped to 0..99. For example, 30 s into 120 s gives
    // 25. 100 is written only after a successful finish.
    if (s->hooks && s->hooks->progress && s->duration_us > 0 && s->pictures % 5 == 0) {
        int64_t p = us * 100 / s->duration_us;
        gw_store_relaxed(s->hooks->progress, (int32_t)(p < 0 ? 0 : p > 99 ? 99 : p));
    }
    return 0;
}

/* Every picture the decoder has ready. */
static int drain_decoder(SubRead *s, char *msg, size_t msg_size)
{
    for (;;) {
        int ret = avcodec_receive_frame(s->dec, s->frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return 0; /* a damaged picture is skipped, as a player would */
        // Cancellation is checked before each picture and ends the drain with -2.
        if (cancelled(s))
            ret = -2;
        else
            ret = take_picture(s, msg, msg_size);
        // The frame is released after each picture, also when an error is returned.
        av_frame_unref(s->frame);
        if (ret != 0)
            return ret;
    }
}

static int read_all(SubRead *s, char *msg, size_t msg_size)
{
    int ret = 0;
    while (ret == 0) {
        if (cancelled(s))
            return -2;
        const int rd = av_read_frame(s->fmt, s->pkt);
        if (rd < 0)
            break;
        // Packets of other streams, and those the decoder rejects, are dropped.
        if (s->pkt->stream_index == s->stream && avcodec_send_packet(s->dec, s->pkt) >= 0)
            ret = drain_decoder(s, msg, msg_size);
        av_packet_unref(s->pkt);
    }
    if (ret != 0)
        return ret;
    // A null packet puts the decoder into draining, so its buffered pictures come out in the last
    // drain.
    avcodec_send_packet(s->dec, NULL);
    return drain_decoder(s, msg, msg_size);
}

int gw_sub_read_video(const char *in_path, int y_start_pct, int y_end_pct, const SubReadOps *ops,
                      const VideoHooks *hooks, SubCues *out, char *msg, size_t msg_size)
{
    SubRead s;
    memset(&s, 0, sizeof s);
    memset(out, 0, sizeof *out);
    s.ops = ops;
    s.hooks = hooks;
    s.y_start_pct = y_start_pct;
    s.y_end_pct = y_end_pct;
    int ret = open_input(&s, in_path, msg, msg_size);
    if (ret == 0)
        ret = read_all(&s, msg, msg_size);
    if (ret == -2)
        snprintf(msg, msg_size, "cancelled");
    // Decoding no picture at all counts as failure, since no size or tracker exists.
    if (ret == 0 && s.pictures == 0) {
        snprintf(msg, msg_size, "no picture could be decoded from %s", in_path);
        ret = -1;
    }
    // The last line ends one picture's duration after the last picture's time.
    if (ret == 0 && gw_sub_finish(&s.tracker, s.last_us + s.step_us, out) != 0) {
        snprintf(msg, msg_size, "oom");
        ret = -1;
    }
    if (ret == 0 && hooks && hooks->progress)
        gw_store_relaxed(hooks->progress, 100);
    // Cleanup runs on every path; each release call here accepts the null or zero fields left by
    // an early failure.
    if (s.tracker_ready)
        gw_sub_tracker_free(&s.tracker);
    free(s.gray);
    free(s.rgb);
    sws_freeContext(s.to_gray);
    sws_freeContext(s.to_rgb);
    av_packet_free(&s.pkt);
    av_frame_free(&s.frame);
    avcodec_free_context(&s.dec);
    avformat_close_input(&s.fmt);
    gw_video_log_release(&s);
    return ret;
}
