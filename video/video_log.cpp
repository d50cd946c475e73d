// FFmpeg's messages about a run's own files, kept out of the host's log
// unless the run asks for them; every other message reaches FFmpeg's log as
// before. FFmpeg's log level is never changed.
#include "video_log.h"

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

/* The objects of quiet runs, for the callback; a slot holds null when free.
 * Written under list_mutex, read by the callback on any thread. */
#define GW_LOG_SLOTS 32
static std::atomic<const void *> listed[GW_LOG_SLOTS];
static const void *listed_by[GW_LOG_SLOTS]; /* the run that listed it; under list_mutex */
static std::mutex list_mutex;

static int quiet(const VideoRun *r)
{
    return r->hooks.ffmpeg_log == 0;
}

static int is_listed(const void *obj)
{
    for (int i = 0; i < GW_LOG_SLOTS; i++)
        if (listed[i].load(std::memory_order_acquire) == obj)
            return 1;
    return 0;
}

/* A message's object is the run's own when it is listed, when it is a codec
 * context of a quiet run (its thread copies carry the same offset), or when
 * its parent, as FFmpeg's own log prefix follows it, is. */
static int from_own_object(void *obj)
{
    static const AVClass *const codec_class = avcodec_get_class();
    for (int depth = 0; obj && depth < 4; depth++) {
        const AVClass *c = *(const AVClass *const *)obj;
        if (!c)
            return 0;
        if (c == codec_class && ((const AVCodecContext *)obj)->log_level_offset == GW_VIDEO_LOG_OFFSET)
            return 1;
        if (is_listed(obj))
            return 1;
        if (!c->parent_log_context_offset)
            return 0;
        obj = *(void **)((uint8_t *)obj + c->parent_log_context_offset);
    }
    return 0;
}

static void quiet_callback(void *obj, int level, const char *fmt, va_list vl)
{
    if (!from_own_object(obj))
        av_log_default_callback(obj, level, fmt, vl);
}

static std::once_flag installed;

static void install(void)
{
    std::call_once(installed, [] { av_log_set_callback(quiet_callback); });
}

void video_log_begin(const VideoRun *r)
{
    if (quiet(r))
        install();
}

/* Lists obj for owner; null is ignored. */
static void own(const void *owner, const void *obj)
{
    if (!obj)
        return;
    std::lock_guard<std::mutex> lock(list_mutex);
    for (int i = 0; i < GW_LOG_SLOTS; i++) {
        if (listed[i].load(std::memory_order_relaxed) == obj)
            return;
    }
    for (int i = 0; i < GW_LOG_SLOTS; i++) {
        if (!listed[i].load(std::memory_order_relaxed)) {
            listed_by[i] = owner;
            listed[i].store(obj, std::memory_order_release);
            return;
        }
    }
    /* Full (more runs at once than the library makes): the object's
     * messages go to FFmpeg's log. */
}

void video_log_own(const VideoRun *r, const void *obj)
{
    if (quiet(r))
        own(r, obj);
}

void video_log_forget(const void *obj)
{
    if (!obj)
        return;
    std::lock_guard<std::mutex> lock(list_mutex);
    for (int i = 0; i < GW_LOG_SLOTS; i++) {
        if (listed[i].load(std::memory_order_relaxed) == obj) {
            listed[i].store(NULL, std::memory_order_release);
            listed_by[i] = NULL;
        }
    }
}

void video_log_end(const VideoRun *r)
{
    gw_video_log_release(r);
}

void gw_video_log_keep_out(const void *owner, void *obj, int codec)
{
    if (!obj)
        return;
    install();
    if (codec)
        ((AVCodecContext *)obj)->log_level_offset = GW_VIDEO_LOG_OFFSET;
    else
        own(owner, obj);
}

void gw_video_log_release(const void *owner)
{
    std::lock_guard<std::mutex> lock(list_mutex);
    for (int i = 0; i < GW_LOG_SLOTS; i++) {
        if (listed_by[i] == owner) {
            listed[i].store(NULL, std::memory_order_release);
            listed_by[i] = NULL;
        }
    }
}

int video_log_codec_options(const VideoRun *r, AVDictionary **opts, int x264)
{
    if (!quiet(r))
        return 0;
    if (av_dict_set_int(opts, "log_level_offset", GW_VIDEO_LOG_OFFSET, 0) < 0)
        return -1;
    /* libx264's own level: none (its statistics and notes are not even
     * formatted); its options string in the stream does not hold it. */
    if (x264 && av_dict_set(opts, "x264-params", "log=-1", 0) < 0)
        return -1;
    return 0;
}

struct SwsContext *video_scaler_new(const VideoRun *r, int src_w, int src_h, enum AVPixelFormat src_fmt, int dst_w,
                                    int dst_h, enum AVPixelFormat dst_fmt, int flags)
{
    struct SwsContext *s = sws_alloc_context();
    if (!s)
        return NULL;
    video_log_own(r, s);
    if (av_opt_set_int(s, "sws_flags", flags, 0) < 0 || av_opt_set_int(s, "srcw", src_w, 0) < 0 ||
        av_opt_set_int(s, "srch", src_h, 0) < 0 || av_opt_set_int(s, "src_format", src_fmt, 0) < 0 ||
        av_opt_set_int(s, "dstw", dst_w, 0) < 0 || av_opt_set_int(s, "dsth", dst_h, 0) < 0 ||
        av_opt_set_int(s, "dst_format", dst_fmt, 0) < 0 || sws_init_context(s, NULL, NULL) < 0) {
        video_scaler_free(&s);
        return NULL;
    }
    return s;
}

void video_scaler_free(struct SwsContext **s)
{
    video_log_forget(*s);
    sws_freeContext(*s);
    *s = NULL;
}
