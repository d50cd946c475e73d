// The event mode of video repainting (option "events" = N).
//
// Picture i, when decoded, is checked cheaply: every open event's letters
// against its template (a change inside the letters ends the event at i - 1),
// and the strong steps of the rows where text has been found, outside the
// events' boxes, against the last picture and the last detection (something
// new may have appeared). The detector runs on i at a change, at the first
// picture and, as a safety net, N pictures after its last run once a coarse
// glance shows that some part of the picture changed since. A line it finds
// that no event holds starts an event; its first picture is found by
// checking the held pictures before i against the new template. Text that
// moves with the camera fails the check at the next picture; found again
// close by, it goes on there as a new event, without the detector.
//
// Picture t is given back N + 1 pictures after it was decoded (so that a
// line found by the safety net still reaches its first picture), with the
// holes of the events that cover it: where a still camera shows the same
// background around a hole as when the event was filled, the event's patch
// is pasted; the rest is filled from the previous output and the next
// pictures (temporal/), and what no picture saw goes to the fill model (with
// "texture", its texture rebuilt). The filled pixels count as seen for the
// next picture, so a fill is carried.
#include "event_video.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "engine.h"
#include "events/events.h"
#include "temporal/temporal.h"
#include "texture/texture.h"
#include "video/video.h"

#define EV_FUTURE 2     /* later pictures the fill looks at */
#define EV_UNCLIP 1.5f  /* least growth of a detected box (unclip ratio) */
#define EV_FADE_MAX 25  /* most pictures a line may take to fade out */
#define EV_FADE_STEP 2.0f  /* letters fade: mean |difference| over the hole from the picture before */
#define EV_MOTION_SIDE 480 /* long side of the pictures the camera's motion is estimated on */
#define EV_GLANCE_CHANGE 2.0f /* the safety net runs once a glance block changed this much since the last run */

namespace {

struct Pic {
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> state;  /* GW_PIXEL_* of the output, once given back */
};

}  // namespace

struct EventVideo {
    int interval, lag;
    VideoBandPct band;
    int width, height, ys, ye;
    std::vector<Pic> ring;
    std::vector<GwEvent> events;
    std::vector<uint8_t> rows;     /* rows where text has been found */
    std::vector<uint8_t> letters;  /* glyph plane of a detection */
    std::vector<uint8_t> left;     /* what goes to the fill model */
    std::vector<uint8_t> glance;   /* of the last detection's picture */
    std::vector<uint8_t> scratch;  /* the glyph mask's, kept from run to run */
    std::vector<TemporalPicture> pics;
    TemporalContext *ctx;
    bool per_picture;              /* the picture size is beyond the fill's: each picture alone */
    long long decoded, done, last_detect;
    int64_t prev_edges, ref_edges;
    EventVideoStats stats;
};

static int cancel_hook(void *) { return gw_cancel_requested(); }

EventVideo *gw_event_video_new(int interval, VideoBandPct band)
{
    EventVideo *ev = new (std::nothrow) EventVideo();
    if (!ev)
        return NULL;
    ev->interval = interval;
    ev->lag = interval + 1;
    ev->band = band;
    ev->last_detect = -1;
    return ev;
}

void gw_event_video_free(EventVideo *ev)
{
    if (!ev)
        return;
    for (GwEvent &e : ev->events)
        gw_event_free(&e);
    gw_temporal_free(ev->ctx);
    delete ev;
}

EventVideoStats gw_event_video_stats(const EventVideo *ev) { return ev->stats; }

static Pic &pic(EventVideo *ev, long long i) { return ev->ring[(size_t)(i % (long long)ev->ring.size())]; }

/* Context and ring for the first picture's size; a size the context cannot
 * take leaves each picture to itself (said once, on standard error). 0, or
 * -1 with the error text. */
static int setup(EventVideo *ev, int width, int height)
{
    TemporalConfig cfg;
    char err[256] = "";
    ev->width = width, ev->height = height;
    gw_video_band_rows(ev->band, height, &ev->ys, &ev->ye);
    gw_temporal_defaults(&cfg, width, height, 2 + EV_FUTURE);
    cfg.motion_side = EV_MOTION_SIDE;
    cfg.cancel = cancel_hook;
    if (gw_temporal_memory(&cfg) == 0) {
        if (gw_engine.opt.ffmpeg_log)  /* said only where "log" asks for the run's messages */
            fprintf(stderr, "glyphwipe: events: pictures of %dx%d are outside 16..8192 a side; each picture is "
                            "repainted alone\n", width, height);
        ev->per_picture = true;
        return 0;
    }
    if (gw_temporal_create(&cfg, &ev->ctx, err, sizeof err) != GW_TEMPORAL_OK) {
        gw_set_error("%s", err);
        return -1;
    }
    const size_t px = (size_t)width * height;
    try {
        ev->ring.resize((size_t)ev->lag + 2);
        for (Pic &p : ev->ring)
            p.rgb.resize(px * 3), p.state.resize(px);
        ev->rows.assign((size_t)height, 0);
        ev->letters.resize(px);
        ev->left.resize(px);
        ev->glance.resize(gw_event_glance_size(width, height));
        ev->pics.reserve(2 + EV_FUTURE);
        ev->events.reserve(GW_MAX_BOXES);
    } catch (const std::bad_alloc &) {
        gw_set_error("events: cannot allocate %zu bytes for the held pictures", px * 4 * ((size_t)ev->lag + 2));
        return -1;
    }
    return 0;
}

/* The strong steps in the text rows outside the open events' boxes. */
static int64_t row_edges(EventVideo *ev, const uint8_t *rgb)
{
    GwEventBox skip[GW_MAX_BOXES];
    int n = 0;
    for (const GwEvent &e : ev->events)
        if (e.last < 0 && n < GW_MAX_BOXES)
            skip[n++] = e.box;
    return gw_event_row_edges(rgb, ev->width, ev->height, ev->rows.data(), skip, n);
}

/* Whether box b is mostly inside an open event's box. */
static GwEvent *holder(EventVideo *ev, const TextBox &b)
{
    for (GwEvent &e : ev->events) {
        if (e.last >= 0 || e.fading >= 0)
            continue;
        const int x0 = std::max(b.x, e.box.x), x1 = std::min(b.x + b.w, e.box.x + e.box.w);
        const int y0 = std::max(b.y, e.box.y), y1 = std::min(b.y + b.h, e.box.y + e.box.h);
        if (x1 > x0 && y1 > y0 && 2LL * (x1 - x0) * (y1 - y0) >= (long long)b.w * b.h)
            return &e;
    }
    return NULL;
}

/* Whether the glyph plane has a letter pixel in box b. */
static bool any_letter(const EventVideo *ev, const TextBox &b)
{
    for (int y = b.y; y < b.y + b.h; y++)
        for (int x = b.x; x < b.x + b.w; x++)
            if (ev->letters[(size_t)y * ev->width + x])
                return true;
    return false;
}

/* Runs the detector on picture i and starts an event for every line that no
 * open event holds, reaching back over the held pictures that show it.
 * 0, -1 or -2. */
static int detect(EventVideo *ev, long long i)
{
    Pic &p = pic(ev, i);
    DetectionResult det;
    char msg[512] = "";
    memset(&det, 0, sizeof det);
    const DetectOptions dopt = gw_detect_options(&gw_engine);
    if (gw_detect_run_in(&gw_engine.det, &dopt, &gw_engine.det_arena, p.rgb.data(), ev->width, ev->height, &det, msg,
                         sizeof msg) != 0) {
        gw_detection_free(&det);
        if (gw_cancel_requested())
            return -2;
        gw_set_error("detect: %s", msg);
        return -1;
    }
    ev->stats.detector_runs++;
    ev->last_detect = i;
    gw_event_glance(p.rgb.data(), ev->width, ev->height, ev->glance.data());
    int r = 0;
    /* A line's letters reach past the detector's text cores: its box is
     * grown as the tool grows boxes for photographs. */
    if (gw_engine.opt.unclip < EV_UNCLIP)
        gw_det_unclip_boxes(det.boxes, &det.box_count, ev->width, ev->height, EV_UNCLIP);
    if (det.box_count > 0) {
        memset(ev->letters.data(), 0, ev->letters.size());
        ev->scratch.resize(gw_inpaint_glyph_scratch_size(&det, ev->width, ev->height));
        gw_inpaint_glyph_mask(p.rgb.data(), ev->width, ev->height, &det, gw_engine.opt.threshold, ev->ys, ev->ye,
                              ev->letters.data(), ev->scratch.data(), ev->scratch.size());
    }
    for (int k = 0; k < std::min((int)det.box_count, GW_MAX_BOXES) && r == 0; k++) {
        const TextBox &b = det.boxes[k];
        if (ev->ye > ev->ys && (b.y + b.h <= ev->ys || b.y >= ev->ye))
            continue;  /* outside the band */
        for (int y = std::max(0, b.y - b.h / 2); y < std::min(ev->height, b.y + b.h + b.h / 2); y++)
            ev->rows[(size_t)y] = 1;
        if (GwEvent *e = holder(ev, b)) {
            gw_event_add_letters(e, ev->letters.data(), ev->width, ev->height);
            continue;
        }
        GwEvent e;
        const GwEventBox box = {b.x, b.y, b.w, b.h};
        if (!any_letter(ev, b))  /* letters not told apart: the whole box */
            for (int y = b.y; y < b.y + b.h; y++)
                memset(ev->letters.data() + (size_t)y * ev->width + b.x, 1, (size_t)b.w);
        if (gw_event_start(&e, p.rgb.data(), ev->letters.data(), ev->width, ev->height, box, i) != 0) {
            gw_detection_free(&det);
            gw_set_error("events: out of memory");
            return -1;
        }
        while (e.first - 1 >= ev->done && gw_event_present(&e, pic(ev, e.first - 1).rgb.data(), ev->width, 0))
            e.first--;
        /* Letters fading in on a still camera: the pictures before, while
         * the hole changes from one to the next. */
        for (long long j = e.first - 1; j >= ev->done && j > 0 && j > e.first - EV_FADE_MAX; j = e.first - 1) {
            const float change = gw_event_hole_change(&e, pic(ev, j).rgb.data(), pic(ev, j - 1).rgb.data(), ev->width);
            if (!(change > EV_FADE_STEP && change < 255.0f))
                break;
            e.first = j;
        }
        try {
            ev->events.push_back(e);
            ev->stats.events++;
        } catch (const std::bad_alloc &) {
            gw_event_free(&e);
            gw_set_error("events: out of memory");
            r = -1;
        }
    }
    gw_detection_free(&det);
    ev->ref_edges = ev->prev_edges = row_edges(ev, p.rgb.data());
    return r;
}

/* Checks the picture just decoded and runs the detector where needed. 0, -1 or -2. */
static int take_picture(EventVideo *ev, const uint8_t *rgb)
{
    const long long i = ev->decoded;
    Pic &p = pic(ev, i);
    memcpy(p.rgb.data(), rgb, p.rgb.size());
    ev->decoded++;
    ev->stats.pictures++;
    bool run = i == 0;
    std::vector<GwEvent> carried;
    carried.reserve(ev->events.size());  /* the push_back below cannot throw */
    for (GwEvent &e : ev->events) {
        if (e.last >= 0 || (e.fading < 0 && gw_event_present(&e, p.rgb.data(), ev->width, 1)))
            continue;
        /* Letters fading out on a still camera keep the hole while they
         * change it from picture to picture. */
        const float change = i > 0 ? gw_event_hole_change(&e, p.rgb.data(), pic(ev, i - 1).rgb.data(), ev->width) : 0;
        if (i - (e.fading < 0 ? i : e.fading) < EV_FADE_MAX && change > EV_FADE_STEP && change < 255.0f) {
            if (e.fading < 0)
                run = true;  /* a new line may come in its place */
            e.fading = e.fading < 0 ? i : e.fading;
            continue;
        }
        e.last = i - 1;
        /* Text carried by a moving camera (scene text) goes on as a new
         * event where it moved to, found without the detector. */
        int dx, dy;
        GwEvent m;
        if (i > 0 && change >= 255.0f &&
            gw_event_find_moved(&e, p.rgb.data(), ev->width, ev->height, &dx, &dy) &&
            gw_event_start_moved(&m, &e, p.rgb.data(), ev->width, ev->height, dx, dy, i) == 0) {
            carried.push_back(m);
            continue;
        }
        run = true;
    }
    for (size_t k = 0; k < carried.size(); k++) {
        try {
            ev->events.push_back(carried[k]);
        } catch (const std::bad_alloc &) {
            for (; k < carried.size(); k++)
                gw_event_free(&carried[k]);
            gw_set_error("events: out of memory");
            return -1;
        }
    }
    const int64_t edges = row_edges(ev, p.rgb.data());
    if (llabs(edges - ev->prev_edges) > std::max<int64_t>(300, ev->prev_edges * 15 / 100) ||
        llabs(edges - ev->ref_edges) > std::max<int64_t>(600, ev->ref_edges * 30 / 100))
        run = true;
    ev->prev_edges = edges;
    /* The safety net waits while nothing changed: the detector would find the same. */
    if (!run && i - ev->last_detect >= ev->interval)
        run = gw_event_glance_change(ev->glance.data(), p.rgb.data(), ev->width, ev->height) > EV_GLANCE_CHANGE;
    return run ? detect(ev, i) : 0;
}

/* Marks in picture t's state the holes of the events that cover it. */
static bool mark_holes(EventVideo *ev, long long t)
{
    Pic &p = pic(ev, t);
    bool any = false;
    memset(p.state.data(), GW_PIXEL_SEEN, p.state.size());
    for (const GwEvent &e : ev->events)
        if (gw_event_covers(&e, t)) {
            gw_event_mark(&e, p.state.data(), ev->width, GW_PIXEL_HOLE);
            any = true;
        }
    return any;
}

/* Rebuilds the texture of what the fill model painted in picture t (the
 * plane left) for each event that covers t. What no picture saw is painted
 * once: on a still camera the event's patch then carries those pixels
 * unchanged to its other pictures, on a moving one the next picture takes
 * them from this one with the motion, and only what the motion uncovers
 * is painted again, so the synthesis does not flicker. Text that lives one
 * picture (it moves with the scene) is left to the fill model, as each of
 * its pictures is filled anew. 0, -1 or -2. */
static int synthesise(EventVideo *ev, long long t)
{
    for (GwEvent &e : ev->events) {
        if (!gw_event_covers(&e, t) || e.last == e.first)
            continue;
        TextureRect r = {e.box.x + e.box.w, e.box.y + e.box.h, e.box.x, e.box.y};
        for (int y = e.box.y; y < e.box.y + e.box.h; y++)
            for (int x = e.box.x; x < e.box.x + e.box.w; x++)
                if (ev->left[(size_t)y * ev->width + x]) {
                    r.x0 = std::min(r.x0, x), r.x1 = std::max(r.x1, x + 1);
                    r.y0 = std::min(r.y0, y), r.y1 = std::max(r.y1, y + 1);
                }
        if (r.x0 >= r.x1)
            continue;
        /* Surroundings in proportion to the hole, as for a photograph. */
        const int margin = std::max(16, std::min(64, std::min(r.x1 - r.x0, r.y1 - r.y0)));
        const int k = gw_texture_fill(pic(ev, t).rgb.data(), ev->width, ev->height, ev->left.data(), r, margin,
                                      &gw_engine.cancel_requested, &gw_engine.arena.texture);
        if (k == -1)
            gw_set_error("texture: cannot allocate the work memory for a %dx%d hole", r.x1 - r.x0, r.y1 - r.y0);
        if (k != 0)
            return k;
    }
    return 0;
}

/* Fills what is left of picture t's hole from the previous output and the
 * next pictures, then the fill model. 0, -1 or -2. */
static int fill_rest(EventVideo *ev, long long t)
{
    Pic &p = pic(ev, t);
    const long long lo = std::max(0LL, t - 1), hi = std::min(ev->decoded - 1, t + EV_FUTURE);
    ev->pics.clear();
    for (long long i = lo; i <= hi; i++) {
        if (i > t)
            mark_holes(ev, i);
        ev->pics.push_back({pic(ev, i).rgb.data(), pic(ev, i).state.data()});
    }
    if (ev->pics.size() > 1) {
        const TemporalWindow win = {ev->pics.data(), (int32_t)ev->pics.size(), (int32_t)(t - lo), lo};
        const int r = gw_temporal_fill(ev->ctx, &win, p.rgb.data(), p.state.data(), NULL);
        if (r == GW_TEMPORAL_CANCELLED)
            return -2;
        if (r != GW_TEMPORAL_OK) {
            gw_set_error("%s", gw_temporal_error(ev->ctx));
            return -1;
        }
    }
    const size_t px = (size_t)ev->width * ev->height;
    bool any = false;
    for (size_t i = 0; i < px; i++) {
        ev->left[i] = p.state[i] == GW_PIXEL_HOLE;
        any = any || ev->left[i];
    }
    if (!any)
        return 0;
    TextBox boxes[GW_MAX_BOXES];
    DetectionResult d;
    memset(&d, 0, sizeof d);
    d.boxes = boxes;
    for (const GwEvent &e : ev->events)
        if (gw_event_covers(&e, t) && d.box_count < GW_MAX_BOXES)
            boxes[d.box_count++] = {e.box.x, e.box.y, e.box.w, e.box.h, 1.0f};
    /* The texture is rebuilt per event below, not per picture. */
    InpaintOptions iopt = gw_inpaint_options(&gw_engine);
    iopt.texture = GW_TEXTURE_OFF;
    const int k = gw_inpaint_frame_hole(&gw_engine.fill, &iopt, &gw_engine.arena, p.rgb.data(), ev->width, ev->height,
                                        &d, 0, 0, ev->left.data());
    if (k == -2)
        return -2;
    if (k == -1) {
        gw_set_error("inpaint: cannot allocate the work memory for a %dx%d picture", ev->width, ev->height);
        return -1;
    }
    gw_count_regions_left_out(k);
    ev->stats.fill_runs++;
    const int s = gw_engine.opt.texture == GW_TEXTURE_PATCH ? synthesise(ev, t) : 0;
    if (s != 0)
        return s;
    for (size_t i = 0; i < px; i++)
        if (ev->left[i])
            p.state[i] = GW_PIXEL_FILLED;  /* carried to the next picture */
    return 0;
}

/* Repaints picture t and puts it into out. 0, -1 or -2. */
static int finish(EventVideo *ev, long long t, uint8_t *out)
{
    Pic &p = pic(ev, t);
    /* A line that starts here on a still camera: its hole is where it
     * changed the picture given back before it. */
    for (GwEvent &e : ev->events)
        if (e.first == t && t > 0 && !e.patch)
            gw_event_add_changes(&e, p.rgb.data(), pic(ev, t - 1).rgb.data(), ev->width);
    if (mark_holes(ev, t)) {
        bool rest = false;
        for (GwEvent &e : ev->events) {
            if (!gw_event_covers(&e, t))
                continue;
            int fitting = gw_event_fit(&e, p.rgb.data(), p.state.data(), ev->width);
            if (fitting * 2 < e.tiles) {  /* the camera moved: nothing fits */
                memset(e.fit, 0, (size_t)e.tiles);
                fitting = 0;
            }
            gw_event_paste(&e, p.rgb.data(), ev->width, p.state.data(), GW_PIXEL_FILLED);
            if (fitting < e.tiles) {
                rest = true;
                /* A still camera with something passing: what the last
                 * picture carried there is out of date. */
                if (fitting > 0 && t > 0)
                    gw_event_mark_unfit(&e, pic(ev, t - 1).state.data(), ev->width, GW_PIXEL_HOLE);
            }
        }
        const int r = rest ? fill_rest(ev, t) : 0;
        if (r != 0)
            return r;
        for (GwEvent &e : ev->events)
            if (gw_event_covers(&e, t) && gw_event_keep_patch(&e, p.rgb.data(), ev->width, t) != 0) {
                gw_set_error("events: out of memory");
                return -1;
            }
    }
    memcpy(out, p.rgb.data(), p.rgb.size());
    ev->done = t + 1;
    /* Events that ended before the next picture to give back are done. */
    size_t keep = 0;
    for (size_t k = 0; k < ev->events.size(); k++) {
        if (ev->events[k].last >= 0 && ev->events[k].last < ev->done)
            gw_event_free(&ev->events[k]);
        else
            ev->events[keep++] = ev->events[k];
    }
    ev->events.resize(keep);
    return 0;
}

static int event_video_cb(unsigned char *rgb, int width, int height, int flush, EventVideo *ev)
{
    if (gw_cancel_requested())
        return -2;
    if (!flush) {
        if (ev->ring.empty() && !ev->per_picture && setup(ev, width, height) != 0)
            return -1;
        if (ev->per_picture)
            return gw_process_frame_rgb(rgb, width, height, ev->ys, ev->ye);
        int r = take_picture(ev, rgb);
        const long long t = ev->decoded - 1 - ev->lag;
        if (r == 0 && t >= 0)
            r = finish(ev, t, rgb);
        if (r != 0)
            return r == -2 || gw_cancel_requested() ? -2 : -1;
        return t >= 0 ? GW_FRAME_READY : GW_FRAME_HELD;
    }
    if (ev->done >= ev->decoded)
        return GW_FRAME_HELD;
    const int r = finish(ev, ev->done, rgb);
    return r == 0 ? GW_FRAME_READY : r;
}

int gw_event_video_cb(unsigned char *rgb, int width, int height, int flush, void *user)
{
    try {
        return event_video_cb(rgb, width, height, flush, (EventVideo *)user);
    } catch (const std::bad_alloc &) {
        gw_set_error("events: out of memory");
        return -1;
    }
}
