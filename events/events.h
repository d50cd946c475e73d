/* Subtitle events: a line of text that stays put and unchanged over a run of
 * pictures while the background under it may move. Each event keeps the
 * letters as first seen (its template), the letter pixels that have stayed
 * constant so far (what the per-picture check reads), one hole for its whole
 * life shaped like its letters, and once filled the repainted area that later
 * pictures of a still camera take over unchanged.
 *
 * A leaf: plain records and functions, nothing of the engine. Pictures are
 * packed RGB24 (width * 3 bytes a row), all of one width x height; planes are
 * width x height bytes. The records are plain so that other code (a cue
 * builder, a report) can read first, last and box directly. */
#ifndef GW_EVENTS_H
#define GW_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GW_EVENT_MARGIN 5        /* pixels the hole reaches past the letters' mask */
#define GW_EVENT_RING 8          /* pixels of background around the box kept with the fill */
#define GW_EVENT_PIXEL_DIFF 40   /* a letter pixel differs: any channel off by more than this */
#define GW_EVENT_MAX_CHANGE 0.4f /* letters changed: more than this share of them differ */
#define GW_EVENT_MIN_CORE 0.2f   /* letters changed: fewer than this share of them stayed constant */
#define GW_EVENT_STILL 5.0f      /* a still background: mean |difference| per channel around the hole */
#define GW_EVENT_DRIFT 1.5f     /* a still background: mean difference of any one channel around the hole */
#define GW_EVENT_REACH 24        /* most pixels text carried by the camera moves a picture */
#define GW_EVENT_MOVED_CHANGE 0.2f /* letters carried: at most this share of them differ at the shift found */
#define GW_EVENT_FEATHER 6       /* pixels past the hole that a fill's blend may touch */
#define GW_EVENT_TILE 32         /* columns of the area judged together for the patch */

/* A rectangle of picture pixels: x, y inclusive, w x h, inside the picture. */
typedef struct GwEventBox {
    int32_t x, y, w, h;
} GwEventBox;

typedef struct GwEvent {
    int64_t first;       /* picture number of its first picture */
    int64_t last;        /* of its last picture; -1 while it lasts */
    GwEventBox box;      /* the letters with their margin */
    GwEventBox area;     /* box grown by GW_EVENT_RING: what the fill keeps */
    uint8_t *tmpl;       /* box: RGB24 of the letters as first seen */
    uint8_t *core;       /* box: 1 = a letter pixel constant in every picture checked so far */
    uint8_t *hole;       /* box: 1 = repainted in every picture of the event */
    int32_t core_start;  /* letter pixels at the start */
    int32_t core_count;  /* of them, still constant */
    uint8_t *patch;      /* area: RGB24 after filling; null until filled */
    int64_t patch_at;    /* picture number the patch was last taken from */
    uint8_t *fit;        /* per tile of GW_EVENT_TILE columns of the area: 1 = the patch fits now */
    uint8_t *judged;     /* area: 1 = a pixel the fit compares (beyond GW_EVENT_FEATHER of the hole) */
    int32_t tiles;
    int64_t fading;      /* picture number where its letters began to fade out; -1 while they do not */
} GwEvent;

/* Starts an event at picture `at` for the text in box: letters is a plane
 * (nonzero = letter pixel, e.g. the detector's glyph mask), rgb the picture.
 * The box is grown by the margin and clipped. 0, or -1 without memory or
 * without any letter pixel in the box (ev is then empty). */
int gw_event_start(GwEvent *ev, const uint8_t *rgb, const uint8_t *letters, int width, int height, GwEventBox box,
                   int64_t at);

/* Releases the buffers; the record becomes empty. NULL-safe, repeatable. */
void gw_event_free(GwEvent *ev);

/* Share of the constant letter pixels (0..1) that differ from the template
 * in rgb; 1 for an empty core. */
float gw_event_change(const GwEvent *ev, const uint8_t *rgb, int width);

/* Whether the letters are still there in rgb (change within
 * GW_EVENT_MAX_CHANGE and enough of them constant). When they are and
 * update is nonzero, the letter pixels that differ now leave the core: on a
 * moving background what stays is the letters themselves. */
int gw_event_present(GwEvent *ev, const uint8_t *rgb, int width, int update);

/* Looks for the event's letters carried by the camera in rgb: the shift of
 * up to GW_EVENT_REACH pixels each way, box inside the picture, at which
 * the fewest constant letter pixels differ from the template. 1 with the
 * shift in *dx, *dy when at most GW_EVENT_MOVED_CHANGE of them differ
 * there, else 0. */
int gw_event_find_moved(const GwEvent *ev, const uint8_t *rgb, int width, int height, int *dx, int *dy);

/* Starts dst at picture `at` as src carried by (dx, dy) (box inside the
 * picture): the same letters and hole, the template taken from rgb. 0, or
 * -1 without memory (dst is then empty). */
int gw_event_start_moved(GwEvent *dst, const GwEvent *src, const uint8_t *rgb, int width, int height, int dx,
                         int dy, int64_t at);

/* Adds the letter pixels of a plane (as for gw_event_start) inside the box
 * to the event's hole, with the pixels of the letters' colour that touch
 * them (what the plane missed of a stroke) and the margin. */
void gw_event_add_letters(GwEvent *ev, const uint8_t *letters, int width, int height);

/* On a still camera (the area outside the box agrees between rgb and
 * before within GW_EVENT_STILL), adds to the hole, with the margin, every
 * pixel of the box where rgb differs from `before`, a picture without the
 * event's letters: the glyphs exactly, outlines and dots included. 1 when
 * added, 0 when the camera moved. */
int gw_event_add_changes(GwEvent *ev, const uint8_t *rgb, const uint8_t *before, int width);

/* Sets to value every pixel of the event's hole in a plane. */
void gw_event_mark(const GwEvent *ev, uint8_t *plane, int width, uint8_t value);

/* Keeps the tiles of a filled picture's area that did not fit (all of them
 * the first time) as the event's patch. 0, or -1 without memory. */
int gw_event_keep_patch(GwEvent *ev, const uint8_t *rgb, int width, int64_t at);

/* Judges each tile of the area: the patch fits where the mean |difference|
 * per channel between rgb and the patch beyond GW_EVENT_FEATHER pixels of
 * the hole as it was when the patch was first kept (and outside the
 * nonzero pixels of skip, a plane, e.g. other lines' holes; may be NULL) is
 * within GW_EVENT_STILL and no channel's mean difference beyond
 * GW_EVENT_DRIFT (a still camera, nothing passing). Returns the
 * tiles that fit (0 without a patch) and keeps the verdicts in ev->fit. */
int gw_event_fit(GwEvent *ev, const uint8_t *rgb, const uint8_t *skip, int width);

/* Writes the patch's pixels into the event's hole of rgb where its tile fits
 * and sets those pixels to value in state (may be NULL). */
void gw_event_paste(const GwEvent *ev, uint8_t *rgb, int width, uint8_t *state, uint8_t value);

/* Sets to value the hole pixels of the tiles that do not fit, in a plane. */
void gw_event_mark_unfit(const GwEvent *ev, uint8_t *plane, int width, uint8_t value);

/* Mean |difference| per channel between pictures a and b over the event's
 * hole; 255 when the area outside the box differs by more than
 * GW_EVENT_STILL (the camera moved). On a still camera, letters fading in or
 * out change the hole from picture to picture. */
float gw_event_hole_change(const GwEvent *ev, const uint8_t *a, const uint8_t *b, int width);

/* Whether the event covers picture t. */
int gw_event_covers(const GwEvent *ev, int64_t t);

/* The change measure of the rows where text is looked for: pixels with a
 * strong horizontal step in luma in the rows flagged in rows (height
 * bytes), leaving out the boxes in skip[0..nskip). */
int64_t gw_event_row_edges(const uint8_t *rgb, int width, int height, const uint8_t *rows, const GwEventBox *skip,
                           int nskip);

/* A glance: the luma of every GW_EVENT_GLANCE_STEP-th pixel of every
 * GW_EVENT_GLANCE_STEP-th row, gw_event_glance_size bytes. */
#define GW_EVENT_GLANCE_STEP 4
#define GW_EVENT_GLANCE_BLOCK 8  /* samples a side judged together (32 x 32 pixels) */

size_t gw_event_glance_size(int width, int height);
void gw_event_glance(const uint8_t *rgb, int width, int height, uint8_t *glance);

/* The largest mean |difference| of luma over a block of
 * GW_EVENT_GLANCE_BLOCK x GW_EVENT_GLANCE_BLOCK samples between a glance
 * and the picture rgb (width x height): how much any part of it changed. */
float gw_event_glance_change(const uint8_t *glance, const uint8_t *rgb, int width, int height);

#ifdef __cplusplus
}
#endif

#endif /* GW_EVENTS_H */
