// The engine: lifecycle, options, the one-call-at-a-time claim and the error text.
#include "engine.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "glyphwipe.h"
#include "names.h"
#include "parse.h"
#include "platform/platform.h"

Engine gw_engine;

/* The error text of the calling thread: each caller reads what its own last
 * call wrote, never a text another thread's call wrote or cleared since. */
static thread_local char error_text[GW_ERRBUF_SIZE];

/* state_mutex guards running_call, and every whole-record change of the engine
 * against the functions that may run beside a call (progress, cancel, the
 * region count). */
static std::mutex state_mutex;
static const char *running_call;  /* name of the call that holds the engine, or null */

void gw_set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error_text, sizeof error_text, fmt, ap);
    va_end(ap);
}

void gw_clear_error(void) { error_text[0] = '\0'; }

const char *gw_error_text(void) { return error_text; }

int gw_initialized(void) { return gw_engine.det_loaded && gw_engine.fill_loaded; }

int gw_ready(const char *what, const char *path_a, const char *path_b)
{
    if (!gw_initialized()) {
        gw_set_error(GW_NOT_INITIALIZED);
        return -1;
    }
    if (!path_a || !path_b) {
        gw_set_error("%s: NULL path", what);
        return -1;
    }
    return 0;
}

int gw_op_begin(const char *name)
{
    const char *busy;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        busy = running_call;
        if (!busy)
            running_call = name;
    }
    if (busy) {
        gw_set_error("busy: %s is running", busy);
        return -1;
    }
    return 0;
}

void gw_op_end(void)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    running_call = NULL;
    ort_runs_allow();  /* a cancel during the call stopped them */
}

void gw_op_start_work(void)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    gw_store_relaxed(&gw_engine.cancel_requested, 0);
    gw_store_relaxed(&gw_engine.regions_left_out, 0);
    gw_engine.backing_track.count = 0;
    ort_runs_allow();
}

int gw_cancel_requested(void) { return gw_load_relaxed(&gw_engine.cancel_requested) != 0; }

void gw_count_regions_left_out(int n)
{
    if (n > 0) /* only the running call writes it */
        gw_store_relaxed(&gw_engine.regions_left_out, gw_load_relaxed(&gw_engine.regions_left_out) + n);
}

/* Sets every byte of the engine to zero, under the lock that progress and
 * cancel take. */
static void clear_state(void)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    memset(&gw_engine, 0, sizeof gw_engine);
}

DetectOptions gw_detect_options(const Engine *e)
{
    DetectOptions o;
    o.threshold = e->opt.threshold;
    o.unclip = e->opt.unclip;
    o.min_scale = e->opt.detect_min_scale;
    return o;
}

InpaintOptions gw_inpaint_options(const Engine *e)
{
    InpaintOptions o;
    o.threshold = e->opt.threshold;
    o.radius = e->opt.inpaint_radius;
    o.unclip = e->opt.unclip;
    o.mask_mode = e->opt.mask_mode;
    o.texture = e->opt.texture;
    o.cancel = &e->cancel_requested;
    return o;
}

/* Releases whatever session is live; the record itself is left to the caller. */
static void release_sessions(void)
{
    if (gw_engine.det_loaded)
        ort_session_destroy(&gw_engine.det);
    if (gw_engine.fill_loaded)
        ort_session_destroy(&gw_engine.fill);
    gw_engine.det_loaded = 0;
    gw_engine.fill_loaded = 0;
    gw_release_recognition(&gw_engine);
}

/* Joins dir and file with the platform's separator; 0, or -1 when it needs
 * 2048 bytes or more. */
static int join_model_path(char *out, size_t size, const char *dir, const char *file)
{
    int n = snprintf(out, size, "%s" GW_PATH_SEP "%s", dir, file);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

static int init_engine(const char *model_dir);

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_init(const char *model_dir)
{
    return gw_claimed("glyphwipe_init", -1, [&] { return init_engine(model_dir); });
}

static int init_engine(const char *model_dir)
{
    char msg[1024];
    char det_path[2048];
    char lama_path[2048];

    if (!model_dir) {
        gw_set_error("model_dir is NULL");
        return -1;
    }
    memset(msg, 0, sizeof msg);
    if (join_model_path(det_path, sizeof det_path, model_dir, GW_DET_MODEL_FILE) != 0 ||
        join_model_path(lama_path, sizeof lama_path, model_dir, GW_FILL_MODEL_FILE) != 0) {
        gw_set_error("model_dir path too long");
        return -1;
    }

    /* Both models are loaded into new sessions first: a failure leaves a
     * live engine (a second init without cleanup) as it was. */
    ModelSession det, fill;
    if (ort_session_create(det_path, &det, msg, sizeof msg) != 0) {
        gw_set_error("load det model failed: %s", msg);
        return -1;
    }
    if (ort_session_create(lama_path, &fill, msg, sizeof msg) != 0) {
        gw_set_error("load lama model failed: %s", msg);
        ort_session_destroy(&det);
        return -1;
    }

    /* Then the old sessions and work memory go and the new ones take their
     * place. */
    release_sessions();
    gw_inpaint_arena_free(&gw_engine.arena);
    gw_detect_arena_free(&gw_engine.det_arena);
    clear_state();
    snprintf(gw_engine.model_dir, sizeof gw_engine.model_dir, "%s", model_dir);
    gw_engine.opt.threshold = GW_THRESHOLD_DEFAULT;
    gw_engine.opt.inpaint_radius = GW_RADIUS_DEFAULT;
    ort_set_log_quiet(0);
    snprintf(gw_engine.opt.device, sizeof gw_engine.opt.device, "%s", "cpu");
    gw_engine.det = det;
    gw_engine.fill = fill;
    gw_engine.det_loaded = 1;
    gw_engine.fill_loaded = 1;
    gw_clear_error();
    return 0;
}

extern "C" GLYPHWIPE_API void GLYPHWIPE_CALL glyphwipe_cleanup(void)
{
    /* Refused while another call runs: its sessions stay until a later cleanup. */
    if (gw_op_begin("glyphwipe_cleanup") != 0)
        return;
    release_sessions();
    gw_inpaint_arena_free(&gw_engine.arena);
    gw_detect_arena_free(&gw_engine.det_arena);
    clear_state();
    gw_op_end();
}

static int apply_option(const char *option, const char *value);

/* The option "preset": sets of the options that shape the hole and its fill,
 * so that every host gets the measured settings from one place
 * (docs/quality.md). Threshold, device and log are left as they are. */
typedef struct Preset {
    const char *name;
    float unclip;
    int32_t mask_mode;
    int32_t inpaint_radius;
    float detect_min_scale;
    int32_t temporal;
    int32_t backing;
    int32_t texture;
    int32_t events;
} Preset;

static const Preset PRESETS[] = {
    /* the library's own defaults */
    {"plain", 0.0f, GW_MASK_BOXES, GW_RADIUS_DEFAULT, 0.0f, 0, 0, GW_TEXTURE_OFF, 0},
    /* best on photographs with burned-in text: the letters' own pixels */
    {"best", 1.5f, GW_MASK_GLYPHS, 1, 0.5f, 0, 1, GW_TEXTURE_PATCH, 0},
    /* best on videos, repainted from a window of pictures: there a hole
     * that covers the letters' outlines generously costs nothing */
    {"best-video", 1.5f, GW_MASK_BOXES, 5, 0.5f, GW_PRESET_VIDEO_TEMPORAL, 1, GW_TEXTURE_PATCH, GW_PRESET_VIDEO_EVENTS},
};

static int apply_preset(const char *value)
{
    for (const Preset &p : PRESETS) {
        if (strcmp(value, p.name) != 0)
            continue;
        gw_engine.opt.unclip = p.unclip;
        gw_engine.opt.mask_mode = p.mask_mode;
        gw_engine.opt.inpaint_radius = p.inpaint_radius;
        gw_engine.opt.detect_min_scale = p.detect_min_scale;
        gw_engine.opt.temporal = p.temporal;
        gw_engine.opt.backing = p.backing;
        gw_engine.opt.texture = p.texture;
        gw_engine.opt.events = p.events;
        return 0;
    }
    gw_set_error("preset must be plain, best or best-video");
    return -1;
}

/* A number from 0 to max into *out; otherwise the error text, -1. */
static int set_ratio(const char *value, float max, float *out, const char *error)
{
    float v = 0.0f;
    if (gw_parse_float(value, &v) != 0 || !(v >= 0.0f && v <= max)) {
        gw_set_error("%s", error);
        return -1;
    }
    *out = v;
    return 0;
}

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_set_option(const char *option, const char *value)
{
    return gw_claimed("glyphwipe_set_option", -1, [&] { return apply_option(option, value); });
}

/* Numbers follow one rule in every locale (core/parse.h). */
static int apply_option(const char *option, const char *value)
{
    if (!option || !value) {
        gw_set_error("set_option: NULL arg");
        return -1;
    }
    if (strcmp(option, "device") == 0) {
        if (strcmp(value, "cpu") != 0 && strcmp(value, "cuda") != 0) {
            gw_set_error("device must be cpu or cuda");
            return -1;
        }
        snprintf(gw_engine.opt.device, sizeof gw_engine.opt.device, "%s", "cpu"); /* both run on the CPU */
        return 0;
    }
    if (strcmp(option, "threshold") == 0) {
        float v = 0.0f;
        if (gw_parse_float(value, &v) != 0 || !(v > 0.0f && v < 1.0f)) {
            gw_set_error("threshold must be in (0,1)");
            return -1;
        }
        gw_engine.opt.threshold = v;
        return 0;
    }
    if (strcmp(option, "inpaint_radius") == 0) {
        long v = 0;
        if (gw_parse_int(value, &v) != 0 || v < 0 || v > GW_RADIUS_MAX) {
            gw_set_error("inpaint_radius must be 0..128");
            return -1;
        }
        gw_engine.opt.inpaint_radius = (int32_t)v;
        return 0;
    }
    if (strcmp(option, "unclip") == 0)
        return set_ratio(value, GW_UNCLIP_MAX, &gw_engine.opt.unclip, "unclip must be a ratio from 0 to 4");
    if (strcmp(option, "detect_scale") == 0)
        return set_ratio(value, GW_DETECT_SCALE_MAX, &gw_engine.opt.detect_min_scale, "detect_scale must be from 0 to 1");
    if (strcmp(option, "temporal") == 0) {
        long v = 0;
        if (gw_parse_int(value, &v) != 0 || v < 0 || v == 1 || v > GW_TEMPORAL_MAX) {
            gw_set_error("temporal must be 0 (each picture alone) or a window of 2 to %d pictures", GW_TEMPORAL_MAX);
            return -1;
        }
        gw_engine.opt.temporal = (int32_t)v;
        return 0;
    }
    if (strcmp(option, "events") == 0) {
        long v = 0;
        if (gw_parse_int(value, &v) != 0 || v < 0 || v > GW_EVENTS_MAX) {
            gw_set_error("events must be 0 (off) or the detector's interval of 1 to %d pictures", GW_EVENTS_MAX);
            return -1;
        }
        gw_engine.opt.events = (int32_t)v;
        return 0;
    }
    if (strcmp(option, "temporal_memory") == 0) {
        long v = 0;
        if (gw_parse_int(value, &v) != 0 || v < 0 || v > GW_TEMPORAL_MEMORY_MAX) {
            gw_set_error("temporal_memory must be 0 (automatic) or a budget of 1 to %d MB", GW_TEMPORAL_MEMORY_MAX);
            return -1;
        }
        gw_engine.opt.temporal_memory_mb = (int32_t)v;
        return 0;
    }
    if (strcmp(option, "preset") == 0)
        return apply_preset(value);
    if (strcmp(option, "mask") == 0) {
        if (strcmp(value, "boxes") == 0)
            gw_engine.opt.mask_mode = GW_MASK_BOXES;
        else if (strcmp(value, "glyphs") == 0)
            gw_engine.opt.mask_mode = GW_MASK_GLYPHS;
        else {
            gw_set_error("mask must be boxes or glyphs");
            return -1;
        }
        return 0;
    }
    if (strcmp(option, "backing") == 0) {
        if (strcmp(value, "off") != 0 && strcmp(value, "on") != 0) {
            gw_set_error("backing must be off or on");
            return -1;
        }
        gw_engine.opt.backing = strcmp(value, "on") == 0;
        return 0;
    }
    if (strcmp(option, "texture") == 0) {
        if (strcmp(value, "off") == 0)
            gw_engine.opt.texture = GW_TEXTURE_OFF;
        else if (strcmp(value, "patch") == 0)
            gw_engine.opt.texture = GW_TEXTURE_PATCH;
        else {
            gw_set_error("texture must be off or patch");
            return -1;
        }
        return 0;
    }
    if (strcmp(option, "subtitle_track") == 0) {
        const int off = value[0] == '\0' || strcmp(value, "none") == 0;
        const int code = strlen(value) == 3 && value[0] >= 'a' && value[0] <= 'z' && value[1] >= 'a' &&
                         value[1] <= 'z' && value[2] >= 'a' && value[2] <= 'z';
        if (!off && !code) {
            gw_set_error("subtitle_track must be none or a language code of three lower-case letters (ISO 639-2)");
            return -1;
        }
        snprintf(gw_engine.opt.subtitle_track, sizeof gw_engine.opt.subtitle_track, "%s", off ? "" : value);
        return 0;
    }
    if (strcmp(option, "log") == 0) {
        /* The runtime's and FFmpeg's own messages; the library's error text
         * is unaffected. */
        const int ffmpeg = strcmp(value, "ffmpeg") == 0;
        if (strcmp(value, "errors") != 0 && strcmp(value, "none") != 0 && !ffmpeg) {
            gw_set_error("log must be errors, none or ffmpeg");
            return -1;
        }
        ort_set_log_quiet(strcmp(value, "none") == 0);
        gw_engine.opt.ffmpeg_log = ffmpeg;
        return 0;
    }
    gw_set_error("unknown option: %s", option);
    return -1;
}

/* The calling thread's own text: another thread's call neither changes nor
 * clears it. */
extern "C" GLYPHWIPE_API const char *GLYPHWIPE_CALL glyphwipe_last_error(void)
{
    return error_text[0] ? error_text : "no error";
}

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_progress(void)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return gw_load_relaxed(&gw_engine.progress);
}

/* Also stops a model run in progress, so that a call waits for no network to
 * finish (inference/ort_helpers.h). */
extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_cancel(void)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    gw_store_relaxed(&gw_engine.cancel_requested, 1);
    if (running_call)
        ort_runs_stop();
    return 0;
}

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_regions_left_out(void)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return gw_load_relaxed(&gw_engine.regions_left_out);
}
