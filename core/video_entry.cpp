// The two video entry points and the per-picture callback with its band.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "glyphwipe.h"
#include "engine.h"
#include "platform/platform.h"
#include "subs_entry.h"
#include "event_video.h"
#include "temporal_video.h"
#include "video/video.h"

void gw_video_band_rows(VideoBandPct band, int height, int *y_start, int *y_end)
{
    *y_start = *y_end = 0;
    if (band.y_end_pct > 0) {
        /* In 64 bits: percent times a tall picture's height can pass INT_MAX. */
        *y_start = (int)((int64_t)band.y_start_pct * height / 100);
        *y_end = (int)((int64_t)band.y_end_pct * height / 100);
    }
}

/* Turns the band into rows of this picture and cleans it; every picture is
 * given back at once. */
static int frame_cb(unsigned char *rgb, int width, int height, int flush, void *user)
{
    const VideoBandPct *band = (const VideoBandPct *)user;
    int y_start = 0, y_end = 0;
    if (flush)
        return GW_FRAME_HELD;  /* none kept back */
    gw_video_band_rows(*band, height, &y_start, &y_end);
    return gw_process_frame_rgb(rgb, width, height, y_start, y_end);
}

/* A picture callback and what made it fail: the pipeline's own text names
 * the picture, the step's text (left in the error text by the callback) the
 * cause. */
typedef struct TracedCallback {
    FrameCallback cb;
    void *user;
    char cause[GW_ERRBUF_SIZE];
} TracedCallback;

static int traced_cb(unsigned char *rgb, int width, int height, int flush, void *user)
{
    TracedCallback *t = (TracedCallback *)user;
    const int r = t->cb(rgb, width, height, flush, t->user);
    if (r != GW_FRAME_READY && r != GW_FRAME_HELD && r != -2)
        snprintf(t->cause, sizeof t->cause, "%s", gw_error_text());
    return r;
}

/* A run's callback seen through the display matrix: with a band, the
 * inner callback gets every picture turned as a player shows it, so that
 * the band's rows are the rows shown, and gives it back turned as stored. */
typedef struct Turned {
    FrameCallback inner;
    void *inner_user;
    int32_t turns;   /* set by the pipeline before the first picture */
    bool band;
    std::vector<unsigned char> buf;
} Turned;

/* dst: src (w x h, RGB24) turned k quarter turns clockwise. */
static void turn_picture(const unsigned char *src, int w, int h, int k, unsigned char *dst)
{
    const int dw = k % 2 ? h : w, dh = k % 2 ? w : h;
    for (int y = 0; y < dh; y++)
        for (int x = 0; x < dw; x++) {
            const int sx = k == 1 ? y : k == 2 ? w - 1 - x : k == 3 ? w - 1 - y : x;
            const int sy = k == 1 ? h - 1 - x : k == 2 ? h - 1 - y : k == 3 ? x : y;
            memcpy(dst + ((size_t)y * dw + x) * 3, src + ((size_t)sy * w + sx) * 3, 3);
        }
}

static int turned_cb(unsigned char *rgb, int width, int height, int flush, void *user)
{
    Turned *t = (Turned *)user;
    const int k = t->band ? t->turns : 0;
    if (k == 0)
        return t->inner(rgb, width, height, flush, t->inner_user);
    try {
        if (t->buf.empty())
            t->buf.resize(gw_video_rgb_buffer_size(width, height));
    } catch (const std::bad_alloc &) {
        gw_set_error("process_video: cannot allocate a %dx%d picture", width, height);
        return -1;
    }
    const int tw = k % 2 ? height : width, th = k % 2 ? width : height;
    if (!flush)
        turn_picture(rgb, width, height, k, t->buf.data());
    const int r = t->inner(t->buf.data(), tw, th, flush, t->inner_user);
    if (r == GW_FRAME_READY)
        turn_picture(t->buf.data(), tw, th, (4 - k) % 4, rgb);
    return r;
}

static int video_call(const char *in_path, const char *out_path, int y_start_pct, int y_end_pct);

static int run_video(const char *name, const char *in_path, const char *out_path, int y_start_pct, int y_end_pct)
{
    return gw_claimed(name, -1, [&] { return video_call(in_path, out_path, y_start_pct, y_end_pct); });
}

static int video_call(const char *in_path, const char *out_path, int y_start_pct, int y_end_pct)
{
    VideoBandPct band;
    VideoHooks hooks;
    TemporalVideo *tv = NULL;
    EventVideo *ev = NULL;
    char msg[512] = "";
    int status;

    if (gw_ready("process_video", in_path, out_path) != 0)
        return -1;
    band.y_start_pct = y_start_pct;
    band.y_end_pct = y_end_pct;

    gw_op_start_work();
    gw_store_relaxed(&gw_engine.progress, 0);
    Turned turned;
    turned.turns = 0;
    turned.band = band.y_end_pct > 0;
    hooks.progress = &gw_engine.progress;
    hooks.cancel = &gw_engine.cancel_requested;
    hooks.display_turns = &turned.turns;
    hooks.ffmpeg_log = gw_engine.opt.ffmpeg_log;
    TracedCallback traced = {turned_cb, &turned, ""};
    turned.inner = frame_cb;
    turned.inner_user = &band;
    /* A soft subtitle track: the input's lines read first, in the band. */
    SubCues cues = {NULL, 0, 0};
    VideoTextCue *text_cues = NULL;
    VideoTextTrack track, *text = NULL;
    if (gw_engine.opt.subtitle_track[0]) {
        const int r = gw_read_subtitles(in_path, y_start_pct, y_end_pct, NULL, &cues);
        if (r != 0)
            return r;
        if (gw_text_track(&cues, &track, &text_cues) != 0) {
            gw_sub_cues_free(&cues);
            gw_set_error("subtitles: out of memory");
            return -1;
        }
        text = &track;
    }
    if (gw_engine.opt.events > 0) {
        ev = gw_event_video_new(gw_engine.opt.events, band);
        if (!ev) {
            free(text_cues);
            gw_sub_cues_free(&cues);
            gw_set_error("events: out of memory");
            return -1;
        }
        turned.inner = gw_event_video_cb;
        turned.inner_user = ev;
    } else if (gw_engine.opt.temporal > 0) {
        /* The window may take half of what the process can still have,
         * unless the host said how much. */
        size_t budget = (size_t)gw_engine.opt.temporal_memory_mb << 20;
        if (budget == 0)
            budget = gw_memory_headroom() / 2;
        tv = gw_temporal_video_new(gw_engine.opt.temporal, band, budget);
        if (!tv) {
            free(text_cues);
            gw_sub_cues_free(&cues);
            gw_set_error("temporal: out of memory");
            return -1;
        }
        turned.inner = gw_temporal_video_cb;
        turned.inner_user = tv;
    }
    gw_clear_error();
    status = gw_video_process_text(in_path, out_path, traced_cb, &traced, &hooks, text, msg, sizeof msg);
    /* For reports: the model runs the events saved. */
    if (ev && status == 0 && getenv("GLYPHWIPE_EVENT_STATS")) {
        const EventVideoStats s = gw_event_video_stats(ev);
        fprintf(stderr, "events: %lld pictures, %lld detector runs, %lld fill-model runs, %lld events\n",
                (long long)s.pictures, (long long)s.detector_runs, (long long)s.fill_runs, (long long)s.events);
    }
    gw_event_video_free(ev);
    gw_temporal_video_free(tv);
    free(text_cues);
    gw_sub_cues_free(&cues);

    if (status == -2) {
        gw_set_error("cancelled by glyphwipe_cancel()");
        return -2;
    }
    if (status != 0 && traced.cause[0]) {
        gw_set_error("%s: %s", msg, traced.cause);  /* "frame processing failed at frame 12: detect: ..." */
        return -1;
    }
    if (status != 0) {
        gw_set_error("%s", msg);
        return -1;
    }
    gw_clear_error();
    return 0;
}

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_process_video(const char *in_path, const char *out_path)
{
    return run_video("glyphwipe_process_video", in_path, out_path, 0, 0);
}

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_process_video_region(const char *in_path, const char *out_path,
                                                                          int y_start_pct, int y_end_pct)
{
    if (y_start_pct < 0 || y_start_pct >= y_end_pct || y_end_pct > 100) {
        gw_set_error("region: need 0 <= y_start_pct < y_end_pct <= 100");
        return -1;
    }
    return run_video("glyphwipe_process_video_region", in_path, out_path, y_start_pct, y_end_pct);
}
