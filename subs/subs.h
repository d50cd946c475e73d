/* Subtitles: the lines a video shows over its pictures, as timed cues, and
 * the cues as SRT, WebVTT or JSON. A leaf: the caller passes how lines are
 * found and read (SubReadOps), the band and the hooks.
 *
 * A line's life is followed on the pictures' luma: when a line is found,
 * the positions of its letters' high-contrast pixels and their values are
 * kept (its glyph sample); it lasts as long as most of them keep their
 * values, so a line moving with the background (scene text) lives for a
 * picture or two and is dropped. Lines are looked for (detection) only on
 * the first picture, where a line ended, and where the band's coarse luma
 * changed since the last look, at most every GW_SUB_LOOK_EVERY pictures; a
 * line found later than it appeared gets its true first picture from the
 * pictures kept since the last look. */
#ifndef GW_SUBS_H
#define GW_SUBS_H

#include <stddef.h>
#include <stdint.h>

#include "detection/detection.h"
#include "video/video.h"

#define GW_SUB_LOOK_EVERY 12     /* pictures between two looks while the band keeps changing */
#define GW_SUB_CUE_LINES 8       /* lines of one cue at most */
#define GW_SUB_MIN_PICTURES 3    /* a shorter life is no subtitle */
#define GW_SUB_MIN_US 200000     /* nor a life under 0.2 s */
#define GW_SUB_MIN_CONF 0.6f     /* nor a text read with less confidence */
#define GW_SUB_TEXT_MAX 1024     /* bytes of one line's text, NUL included */

/* One cue: lines shown together, top to bottom. */
typedef struct SubCue {
    int64_t start_us, end_us;        /* first picture's time; the time of the picture after the last */
    int32_t first_picture, end_picture; /* picture numbers from 0: first, one past the last */
    int32_t line_count;              /* 1..GW_SUB_CUE_LINES */
    TextBox boxes[GW_SUB_CUE_LINES];
    char *text;                      /* valid UTF-8, lines joined by '\n'; owned */
} SubCue;

typedef struct SubCues {
    SubCue *items;
    int32_t count, cap;
} SubCues;

void gw_sub_cues_free(SubCues *c);

/* ---- following lines over pictures ------------------------------------------ */

typedef struct SubTrack SubTrack;

typedef struct SubTracker {
    int32_t width, height;       /* luma plane */
    int32_t band0, band1;        /* rows where lines count: band0 <= centre < band1 */
    int32_t picture;             /* number of the current picture */
    int64_t now_us;              /* its time */
    SubTrack *tracks;            /* live and ended lines */
    int32_t track_count, track_cap;
    /* the band's luma rows of the pictures since the last look, oldest first */
    uint8_t *hist[GW_SUB_LOOK_EVERY + 1];
    int64_t hist_us[GW_SUB_LOOK_EVERY + 1];
    int32_t hist_count;
    float *sig, *look_sig;       /* coarse luma of the band: now and at the last look */
    int32_t sig_w, sig_h;
    int32_t last_look;           /* picture number of the last look, -1 before the first */
} SubTracker;

/* What gw_sub_picture asks of the caller on the current picture. */
#define GW_SUB_LOOK 1   /* find the lines (gw_sub_found) */
#define GW_SUB_READ 2   /* read the text of lines (gw_sub_next_read / gw_sub_add_text) */

/* 0, or -1 without memory. Rows band0..band1-1 ((0,0): all). */
int gw_sub_tracker_init(SubTracker *t, int width, int height, int band0, int band1);
void gw_sub_tracker_free(SubTracker *t);

/* The next picture's luma (width x height, stride bytes a row) at time t_us.
 * Ends the lines that left it; returns GW_SUB_LOOK | GW_SUB_READ flags, or
 * -1 without memory. */
int gw_sub_picture(SubTracker *t, const uint8_t *luma, size_t stride, int64_t t_us);

/* The boxes found on the current picture (after GW_SUB_LOOK): boxes of live
 * lines are theirs, the others start lines (from the earliest kept picture
 * that shows them). -1 without memory. */
int gw_sub_found(SubTracker *t, const uint8_t *luma, size_t stride, const TextBox *boxes, int count);

/* A live line whose text should be read on the current picture: 1 with its
 * id and box, 0 when none is left. */
int gw_sub_next_read(SubTracker *t, int32_t *id, TextBox *box);
/* The text read for line id (valid UTF-8), and how sure the reading is. */
void gw_sub_add_text(SubTracker *t, int32_t id, const char *text, float conf);

/* Ends every live line at end_us and turns the lines into cues (lines that
 * start and end together within a picture form one cue). -1 without memory. */
int gw_sub_finish(SubTracker *t, int64_t end_us, SubCues *out);

/* ---- the cues as files ------------------------------------------------------------ */

typedef enum SubFormat { GW_SUB_SRT, GW_SUB_VTT, GW_SUB_JSON, GW_SUB_UNKNOWN } SubFormat;

/* By the path's extension, any case: .srt, .vtt, .json. */
SubFormat gw_sub_format_of(const char *path);

/* The cues as a file's text in a malloc'd NUL-terminated string (*size its
 * length). A cue's text cannot end its block or start markup: in SRT and
 * WebVTT, "-->" becomes "->>" (or "-&gt;" in WebVTT), blank lines are
 * dropped, and in WebVTT '<' and '&' are escaped. Null without memory. */
char *gw_sub_write(const SubCues *cues, SubFormat format, size_t *size);

/* Text of one cue with every invalid UTF-8 sequence replaced by U+FFFD;
 * malloc'd, null without memory. */
char *gw_sub_valid_utf8(const char *text, size_t n);

/* ---- reading a video ----------------------------------------------------------- */

/* How lines are found and read; each returns 0, -1 with msg set, or -2
 * when cancelled. find fills at most cap boxes and their count. */
typedef struct SubReadOps {
    int (*find)(const uint8_t *rgb, int width, int height, TextBox *boxes, int cap, int *count, void *user, char *msg,
                size_t msg_size);
    int (*read)(const uint8_t *rgb, int width, int height, const TextBox *box, char *text, size_t text_size,
                float *conf, void *user, char *msg, size_t msg_size);
    void *user;
} SubReadOps;

/* Reads the subtitles of the video in_path: lines whose centre lies in the
 * band y_start_pct..y_end_pct percent of the height ((0,0): all). Decodes
 * only; cues into *out (the caller frees them). 0, -1 with msg, -2 when
 * hooks->cancel was set. */
int gw_sub_read_video(const char *in_path, int y_start_pct, int y_end_pct, const SubReadOps *ops,
                      const VideoHooks *hooks, SubCues *out, char *msg, size_t msg_size);

#endif /* GW_SUBS_H */
