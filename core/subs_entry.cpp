// Subtitles: reading a video's burned-in lines into SRT, WebVTT or JSON.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "glyphwipe.h"
#include "engine.h"
#include "names.h"
#include "platform/platform.h"
#include "subs/subs.h"
#include "subs_entry.h"
#include "temporal_video.h"

#define REC_GROWTH 1.5f  /* a line is read from its box grown by this unclip ratio */

// Destroys the session only when one is loaded, but frees the dictionary and arena every time.
// rec_loaded goes back to 0, so the next load_recognition loads both files again.
void gw_release_recognition(Engine *e)
{
    if (e->rec_loaded)
        ort_session_destroy(&e->rec);
    e->rec_loaded = 0;
    gw_rec_dict_free(&e->rec_dict);
    gw_rec_arena_free(&e->rec_arena);
}

/* Loads the recognition model and its dictionary from the model folder
 * once; later calls find them loaded. 0, or -1 with the error text. */
static int load_recognition(void)
{
    char model[2048], dict[2048], msg[1024] = "";
    if (gw_engine.rec_loaded)
        return 0;
    // A snprintf result of the buffer size or more means the path was cut short, for example with
    // a model folder name of over 2000 characters.
    if (snprintf(model, sizeof model, "%s" GW_PATH_SEP "%s", gw_engine.model_dir, GW_REC_MODEL_FILE) >=
            (int)sizeof model ||
        snprintf(dict, sizeof dict, "%s" GW_PATH_SEP "%s", gw_engine.model_dir, GW_REC_DICT_FILE) >= (int)sizeof dict) {
        gw_set_error("subtitles: model_dir path too long");
        return -1;
    }
    // Both files are checked before any loading, so the message names each one that is missing;
    // with only the dictionary missing, only its name is given, with no " and ".
    const int have_model = gw_file_is_regular(model) == 1, have_dict = gw_file_is_regular(dict) == 1;
    if (!have_model || !have_dict) {
        gw_set_error("subtitles need the recognition model: %s%s%s missing in %s (scripts/setup.sh installs them)",
                     have_model ? "" : GW_REC_MODEL_FILE, !have_model && !have_dict ? " and " : "",
                     have_dict ? "" : GW_REC_DICT_FILE, gw_engine.model_dir);
        return -1;
    }
    if (gw_rec_dict_load(dict, &gw_engine.rec_dict, msg, sizeof msg) != 0) {
        gw_set_error("load recognition dictionary failed: %s: %s", GW_REC_DICT_FILE, msg);
        return -1;
    }
    if (ort_session_create(model, &gw_engine.rec, msg, sizeof msg) != 0) {
        gw_set_error("load recognition model failed: %s", msg);
        // The dictionary was loaded first, so it is freed again when the model fails to load.
        gw_rec_dict_free(&gw_engine.rec_dict);
        return -1;
    }
    // Set before the fit check so that gw_release_recognition destroys the session when the check
    // fails.
    gw_engine.rec_loaded = 1;
    if (gw_rec_check_model(&gw_engine.rec, &gw_engine.rec_dict, msg, sizeof msg) != 0) {
        gw_set_error("load recognition model failed: %s does not fit %s: %s", GW_REC_MODEL_FILE, GW_REC_DICT_FILE, msg);
        gw_release_recognition(&gw_engine);
        return -1;
    }
    return 0;
}

/* The band in rows of a picture, for detection on the band alone. */
typedef struct SubsCall {
    int y_start_pct, y_end_pct;
} SubsCall;

/* Finds lines on the band's rows only (all rows without a band). */
static int find_lines(const uint8_t *rgb, int width, int height, TextBox *boxes, int cap, int *count, void *user,
                      char *msg, size_t msg_size)
{
    const SubsCall *c = (const SubsCall *)user;
    VideoBandPct band = {c->y_start_pct, c->y_end_pct};
    int y0 = 0, y1 = 0;
    // A band that is empty or under 16 rows tall is replaced by the whole picture.
    gw_video_band_rows(band, height, &y0, &y1);
    if (y1 <= y0 || y1 - y0 < 16) {
        y0 = 0;
        y1 = height;
    }
    DetectionResult res;
    memset(&res, 0, sizeof res);
    DetectOptions dopt = gw_detect_options(&gw_engine);
    dopt.unclip = 0.0f; /* lines are followed by their boxes as found; reading grows them itself */
    char inner[512] = "";
    // Detection sees only the band's rows, starting at row y0 with height y1 - y0. Its boxes come
    // back in band coordinates, which is why y0 is added back to each one.
    if (gw_detect_run_in(&gw_engine.det, &dopt, &gw_engine.det_arena, rgb + (size_t)y0 * width * 3, width, y1 - y0,
                         &res, inner, sizeof inner) != 0) {
        if (gw_cancel_requested())
            return -2;
        snprintf(msg, msg_size, "detect: %s", inner);
        return -1;
    }
    *count = 0;
    // At most cap boxes are copied; any further ones are dropped.
    for (int i = 0; i < res.box_count && *count < cap; i++) {
        boxes[*count] = res.boxes[i];
        boxes[*count].y += y0;
        (*count)++;
    }
    gw_detection_free(&res);
    return 0;
}

/* Reads one line from its grown box. */
static int read_line(const uint8_t *rgb, int width, int height, const TextBox *box, char *text, size_t text_size,
                     float *conf, void *user, char *msg, size_t msg_size)
{
    (void)user;
    // The box is grown in a copy so the caller's box stays as found; with n = 1, only that one box
    // is unclipped.
    TextBox grown = *box;
    int32_t n = 1;
    gw_det_unclip_boxes(&grown, &n, width, height, REC_GROWTH);
    const int r = gw_rec_read_line(&gw_engine.rec, &gw_engine.rec_dict, &gw_engine.rec_arena, rgb, width, height,
                                   &grown, text, text_size, conf, msg, msg_size);
    // A read that fails during a cancel is reported as -2 rather than as an error.
    if (r != 0 && gw_cancel_requested())
        return -2;
    return r;
}

/* Writes the cues into path in the format its extension names. 0, or -1
 * with the error text. */
static int write_cues(const SubCues *cues, const char *path)
{
    const SubFormat f = gw_sub_format_of(path);
    size_t size = 0;
    GwOutFile out;
    memset(&out, 0, sizeof out);
    // The whole file is built in memory first, then opened, written and committed. Each step runs
    // only if the one before it succeeded, and on any failure the partial output is discarded.
    char *text = gw_sub_write(cues, f, &size);
    if (!text) {
        gw_set_error("subtitles: out of memory");
        return -1;
    }
    int r = gw_out_open(&out, path);
    if (r == 0)
        r = gw_out_write(&out, text, size);
    if (r == 0)
        r = gw_out_commit(&out);
    free(text);
    if (r != 0) {
        gw_set_error("subtitles: cannot write %s (%s)", path, gw_out_strerror(out.error));
        gw_out_discard(&out);
    }
    return r;
}

// Loads the recognition model first, then hands gw_sub_read_video the two callbacks, with the band
// as their user data, along with the engine's progress counter and cancel flag. Gives 0, -1 or -2,
// with the matching error text set.
int gw_read_subtitles(const char *in_path, int y_start_pct, int y_end_pct, int32_t *progress, SubCues *cues)
{
    char msg[512] = "";
    if (load_recognition() != 0)
        return -1;
    SubsCall call = {y_start_pct, y_end_pct};
    SubReadOps ops = {find_lines, read_line, &call};
    VideoHooks hooks = {progress, &gw_engine.cancel_requested, NULL, gw_engine.opt.ffmpeg_log};
    const int r = gw_sub_read_video(in_path, y_start_pct, y_end_pct, &ops, &hooks, cues, msg, sizeof msg);
    if (r == -2)
        gw_set_error("cancelled by glyphwipe_cancel()");
    else if (r != 0)
        gw_set_error("subtitles: %s", msg);
    return r;
}

// Allocates room for at least one cue, so a count of 0 never asks malloc for 0 bytes. The text
// pointers are shared with cues rather than copied, so cues must outlive the track; the caller
// owns *cues_out.
int gw_text_track(const SubCues *cues, VideoTextTrack *track, VideoTextCue **cues_out)
{
    *cues_out = (VideoTextCue *)malloc((size_t)(cues->count > 0 ? cues->count : 1) * sizeof **cues_out);
    if (!*cues_out)
        return -1;
    for (int i = 0; i < cues->count; i++) {
        (*cues_out)[i].start_us = cues->items[i].start_us;
        (*cues_out)[i].end_us = cues->items[i].end_us;
        (*cues_out)[i].text = cues->items[i].text;
    }
    track->cues = *cues_out;
    track->count = cues->count;
    // The language comes from the subtitle_track option, cut short to fit the field.
    snprintf(track->language, sizeof track->language, "%s", gw_engine.opt.subtitle_track);
    return 0;
}

static int subtitles_call(const char *in_path, const char *out_path, int y_start_pct, int y_end_pct)
{
    if (!gw_initialized()) {
        gw_set_error(GW_NOT_INITIALIZED);
        return -1;
    }
    if (!in_path || !out_path) {
        gw_set_error("subtitles: NULL path");
        return -1;
    }
    if (gw_sub_format_of(out_path) == GW_SUB_UNKNOWN) {
        gw_set_error("subtitles: %s: the name must end in .srt, .vtt or .json", out_path);
        return -1;
    }
    // A y_end_pct of 0 means no band and skips the check; 80 and 100 pass, while 50 and 50 are
    // refused.
    if (y_end_pct != 0 && (y_start_pct < 0 || y_start_pct >= y_end_pct || y_end_pct > 100)) {
        gw_set_error("region: need 0 <= y_start_pct < y_end_pct <= 100");
        return -1;
    }
    gw_op_start_work();
    gw_store_relaxed(&gw_engine.progress, 0);
    SubCues cues = {NULL, 0, 0};
    int r = gw_read_subtitles(in_path, y_start_pct, y_end_pct, &gw_engine.progress, &cues);
    if (r == 0)
        r = write_cues(&cues, out_path);
    // The cues are freed whether reading or writing failed.
    gw_sub_cues_free(&cues);
    if (r == 0)
        gw_clear_error();
    return r;
}

extern "C" GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_subtitles(const char *in_path, const char *out_path,
                                                               int y_start_pct, int y_end_pct)
{
    // gw_op_end runs after every outcome of subtitles_call, but only when gw_op_begin succeeded.
    if (gw_op_begin("glyphwipe_subtitles") != 0)
        return -1;
    int r = subtitles_call(in_path, out_path, y_start_pct, y_end_pct);
    gw_op_end();
    return r;
}
