// Following subtitle lines over pictures by their glyphs' luma.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "track.h"

#define SIG_BLOCK 32          /* letter-like pixels are counted in blocks this wide */
#define SIG_CHANGE 12.0f      /* a count moving more (and by a third) is a change */
#define GLYPH_TOLERANCE 48    /* a glyph pixel within this of its value is still there */
#define GLYPH_SHOWN 0.7       /* share of glyph pixels that must still be there */
#define GLYPH_CONTRAST 80     /* a glyph pixel differs this much from a pixel 2-3 away */

int gw_sub_tracker_init(SubTracker *t, int width, int height, int band0, int band1)
{
    memset(t, 0, sizeof *t);
    t->width = width;
    t->height = height;
    if (band1 <= band0 || band0 < 0 || band1 > height) {
        band0 = 0;
        band1 = height;
    }
    t->band0 = band0;
    t->band1 = band1;
    t->picture = -1;
    t->last_look = -1;
    t->sig_w = (width + SIG_BLOCK - 1) / SIG_BLOCK;
    t->sig_h = (band1 - band0 + SIG_BLOCK - 1) / SIG_BLOCK;
    const size_t n = (size_t)t->sig_w * (size_t)t->sig_h;
    t->sig = (float *)calloc(n, sizeof(float));
    t->look_sig = (float *)calloc(n, sizeof(float));
    for (int i = 0; i <= GW_SUB_LOOK_EVERY; i++)
        t->hist[i] = (uint8_t *)malloc((size_t)width * (size_t)(band1 - band0));
    for (int i = 0; i <= GW_SUB_LOOK_EVERY; i++)
        if (!t->hist[i]) {
            gw_sub_tracker_free(t);
            return -1;
        }
    if (!t->sig || !t->look_sig) {
        gw_sub_tracker_free(t);
        return -1;
    }
    return 0;
}

static void free_votes(SubTrack *k)
{
    for (int i = 0; i < k->vote_n; i++)
        free(k->vote_text[i]);
    k->vote_n = 0;
}

void gw_sub_tracker_free(SubTracker *t)
{
    for (int i = 0; i < t->track_count; i++)
        free_votes(&t->tracks[i]);
    free(t->tracks);
    for (int i = 0; i <= GW_SUB_LOOK_EVERY; i++)
        free(t->hist[i]);
    free(t->sig);
    free(t->look_sig);
    memset(t, 0, sizeof *t);
}

/* Neighbours a glyph pixel is compared with: 2 or 3 pixels away. */
static const int NX[8] = {-3, 3, 0, 0, -2, 2, -2, 2}, NY[8] = {0, 0, -3, 3, -2, -2, 2, 2};

/* Share of the line's glyph pixels that keep their value and still stand
 * out from the neighbour they stood out from (a background of the letters'
 * brightness keeps the one but rarely the other). */
static double glyphs_shown(const SubTrack *k, const uint8_t *luma, size_t stride, int row0)
{
    int same = 0;
    for (int i = 0; i < k->mask_n; i++) {
        const uint8_t *p = luma + (size_t)(k->mask_y[i] - row0) * stride + k->mask_x[i];
        const int v = p[0], u = p[(ptrdiff_t)NY[k->mask_n8[i]] * (ptrdiff_t)stride + NX[k->mask_n8[i]]];
        const int stands_out = k->mask_v[i] >= 128 ? v - u >= GLYPH_CONTRAST / 2 : u - v >= GLYPH_CONTRAST / 2;
        same += abs(v - (int)k->mask_v[i]) <= GLYPH_TOLERANCE && stands_out;
    }
    return k->mask_n ? (double)same / k->mask_n : 0.0;
}

/* Per SIG_BLOCK block of the band, the letter-like pixels on a grid of
 * every 2nd pixel and row: light ones with a dark pixel 3 to the side or
 * below, or dark ones with a light one. Letters change it where they come
 * or go; a background moving under the camera changes it far less than it
 * changes the luma. */
static void signature(const SubTracker *t, const uint8_t *luma, size_t stride, float *sig)
{
    for (int i = 0; i < t->sig_w * t->sig_h; i++)
        sig[i] = 0.0f;
    const int y_end = t->band1 - 3 < t->height - 3 ? t->band1 - 3 : t->height - 3;
    for (int y = t->band0; y < y_end; y += 2) {
        const uint8_t *row = luma + (size_t)y * stride, *below = row + 3 * stride;
        float *srow = sig + (size_t)((y - t->band0) / SIG_BLOCK) * t->sig_w;
        for (int x = 0; x + 3 < t->width; x += 2) {
            const int v = row[x], d1 = v - row[x + 3], d2 = v - below[x];
            srow[x / SIG_BLOCK] += (d1 >= GLYPH_CONTRAST || d1 <= -GLYPH_CONTRAST || d2 >= GLYPH_CONTRAST ||
                                    d2 <= -GLYPH_CONTRAST);
        }
    }
}

/* A block whose count moved by more than SIG_CHANGE and by a third. */
static int signature_changed(const SubTracker *t)
{
    const int n = t->sig_w * t->sig_h;
    for (int i = 0; i < n; i++) {
        const float d = fabsf(t->sig[i] - t->look_sig[i]);
        const float m = t->sig[i] > t->look_sig[i] ? t->sig[i] : t->look_sig[i];
        if (d > SIG_CHANGE && d * 3.0f > m)
            return 1;
    }
    return 0;
}

/* Keeps this picture's band rows as the newest of the kept pictures. */
static void keep_picture(SubTracker *t, const uint8_t *luma, size_t stride)
{
    if (t->hist_count == GW_SUB_LOOK_EVERY + 1) {
        uint8_t *oldest = t->hist[0];
        memmove(t->hist, t->hist + 1, GW_SUB_LOOK_EVERY * sizeof *t->hist);
        memmove(t->hist_us, t->hist_us + 1, GW_SUB_LOOK_EVERY * sizeof *t->hist_us);
        t->hist[GW_SUB_LOOK_EVERY] = oldest;
        t->hist_count--;
    }
    uint8_t *dst = t->hist[t->hist_count];
    for (int y = t->band0; y < t->band1; y++)
        memcpy(dst + (size_t)(y - t->band0) * t->width, luma + (size_t)y * stride, (size_t)t->width);
    t->hist_us[t->hist_count++] = t->now_us;
}

static int live(const SubTrack *k) { return k->end < 0; }

static int wants_read(const SubTracker *t, const SubTrack *k)
{
    if (!live(k) || k->misses > 0 || k->reads >= GW_SUB_READS || t->picture - k->first < 2)
        return 0;
    /* the first reading once the line has lasted; another later in its
     * life only when the first was unsure (or read nothing) */
    if (k->reads == 0)
        return 1;
    const int sure = k->vote_n == 1 && k->vote_conf[0] / k->vote_count[0] >= GW_SUB_SURE;
    return !sure && t->picture - k->last_read >= 12 * k->reads;
}

/* Forgets ended lines too short to be subtitles (scene text sliding by
 * lives a picture or two): a long video keeps only what can become cues. */
static void drop_short_lives(SubTracker *t)
{
    for (int i = 0; i < t->track_count;) {
        SubTrack *k = &t->tracks[i];
        if (live(k) || k->end - k->first >= GW_SUB_MIN_PICTURES) {
            i++;
            continue;
        }
        free_votes(k);
        t->tracks[i] = t->tracks[--t->track_count];
    }
}

int gw_sub_picture(SubTracker *t, const uint8_t *luma, size_t stride, int64_t t_us)
{
    int flags = 0;
    t->picture++;
    t->now_us = t_us;
    for (int i = 0; i < t->track_count; i++) {
        SubTrack *k = &t->tracks[i];
        if (!live(k))
            continue;
        if (glyphs_shown(k, luma, stride, 0) >= GLYPH_SHOWN) {
            k->misses = 0;
            continue;
        }
        /* gone: ends at its first picture without the glyphs, once a
         * second one confirms it (a single bad picture is no end) */
        if (k->misses++ == 0) {
            k->miss_picture = t->picture;
            k->miss_us = t_us;
            flags |= GW_SUB_LOOK;
        } else {
            k->end = k->miss_picture;
            k->end_us = k->miss_us;
        }
    }
    drop_short_lives(t);
    signature(t, luma, stride, t->sig);
    if (t->last_look < 0 || (t->picture - t->last_look >= GW_SUB_LOOK_EVERY && signature_changed(t)))
        flags |= GW_SUB_LOOK;
    keep_picture(t, luma, stride);
    for (int i = 0; i < t->track_count; i++)
        if (wants_read(t, &t->tracks[i]))
            flags |= GW_SUB_READ;
    return flags;
}

static int overlap_share(const TextBox *a, const TextBox *b)
{
    const int x0 = a->x > b->x ? a->x : b->x, y0 = a->y > b->y ? a->y : b->y;
    const int x1 = a->x + a->w < b->x + b->w ? a->x + a->w : b->x + b->w;
    const int y1 = a->y + a->h < b->y + b->h ? a->y + a->h : b->y + b->h;
    if (x1 <= x0 || y1 <= y0)
        return 0;
    const int64_t inter = (int64_t)(x1 - x0) * (y1 - y0);
    const int64_t uni = (int64_t)a->w * a->h + (int64_t)b->w * b->h - inter;
    return inter * 2 >= uni;  /* intersection over union at least one half */
}

/* The glyph sample of a line: pixels of its box that stand out from a pixel
 * 2 or 3 away, in the polarity (light or dark letters) that has more. */
static void take_glyphs(SubTrack *k, const uint8_t *luma, size_t stride, int width, int band0, int band1)
{
    /* the pixels and their neighbours inside the box and the kept rows */
    const int x0 = k->box.x + 3, x1 = k->box.x + k->box.w - 3;
    const int y0 = k->box.y + 3 > band0 + 3 ? k->box.y + 3 : band0 + 3;
    const int y1 = k->box.y + k->box.h - 3 < band1 - 3 ? k->box.y + k->box.h - 3 : band1 - 3;
    int light = 0, dark = 0;
    k->mask_n = 0;
    if (x1 <= x0 || y1 <= y0 || x0 < 3 || x1 > width - 3)
        return;
    /* a grid of at most about 4096 candidates */
    const int64_t area = (int64_t)(x1 - x0) * (y1 - y0);
    int step = (int)sqrt((double)area / 4096.0);
    if (step < 1)
        step = 1;
    for (int pass = 0; pass < 2; pass++) {
        const int want_light = pass == 0 ? 1 : light >= dark;
        int seen = 0, total = want_light ? light : dark;
        for (int y = y0; y < y1; y += step)
            for (int x = x0; x < x1; x += step) {
                const int v = luma[(size_t)y * stride + x];
                int lo = 255, hi = 0, lo_j = 0, hi_j = 0;
                for (int j = 0; j < 8; j++) {
                    const int u = luma[(size_t)(y + NY[j]) * stride + (x + NX[j])];
                    if (u < lo) {
                        lo = u;
                        lo_j = j;
                    }
                    if (u > hi) {
                        hi = u;
                        hi_j = j;
                    }
                }
                const int is_light = v - lo >= GLYPH_CONTRAST && v >= 128;
                const int is_dark = hi - v >= GLYPH_CONTRAST && v < 128;
                if (pass == 0) {
                    light += is_light;
                    dark += is_dark;
                    continue;
                }
                if (!(want_light ? is_light : is_dark))
                    continue;
                /* evenly over the box when there are more than the sample holds */
                const int64_t before = (int64_t)seen * GW_SUB_MASK / total;
                seen++;
                if ((total <= GW_SUB_MASK || (int64_t)seen * GW_SUB_MASK / total != before) &&
                    k->mask_n < GW_SUB_MASK) {
                    k->mask_x[k->mask_n] = (uint16_t)x;
                    k->mask_y[k->mask_n] = (uint16_t)y;
                    k->mask_v[k->mask_n] = (uint8_t)v;
                    k->mask_n8[k->mask_n] = (uint8_t)(want_light ? lo_j : hi_j);
                    k->mask_n++;
                }
            }
    }
}

/* A new line for box, from the earliest kept picture that shows it. */
static int start_track(SubTracker *t, const uint8_t *luma, size_t stride, const TextBox *box)
{
    if (t->track_count == t->track_cap) {
        const int32_t cap = t->track_cap ? t->track_cap * 2 : 16;
        SubTrack *p = (SubTrack *)realloc(t->tracks, (size_t)cap * sizeof *p);
        if (!p)
            return -1;
        t->tracks = p;
        t->track_cap = cap;
    }
    SubTrack *k = &t->tracks[t->track_count];
    memset(k, 0, sizeof *k);
    k->box = *box;
    k->end = -1;
    k->last_read = -1;
    take_glyphs(k, luma, stride, t->width, t->band0, t->band1);
    if (k->mask_n < GW_SUB_MASK_MIN)
        return 0; /* cannot be followed */
    k->first = t->picture;
    k->start_us = t->now_us;
    /* hist[hist_count - 1] is this picture */
    for (int h = t->hist_count - 2; h >= 0; h--) {
        if (glyphs_shown(k, t->hist[h], (size_t)t->width, t->band0) < GLYPH_SHOWN)
            break;
        k->first--;
        k->start_us = t->hist_us[h];
    }
    t->track_count++;
    return 0;
}

int gw_sub_found(SubTracker *t, const uint8_t *luma, size_t stride, const TextBox *boxes, int count)
{
    t->last_look = t->picture;
    memcpy(t->look_sig, t->sig, (size_t)t->sig_w * t->sig_h * sizeof(float));
    for (int b = 0; b < count; b++) {
        const int centre = boxes[b].y + boxes[b].h / 2;
        if (centre < t->band0 || centre >= t->band1)
            continue;
        int known = 0;
        for (int i = 0; i < t->track_count && !known; i++)
            known = live(&t->tracks[i]) && t->tracks[i].misses == 0 && overlap_share(&t->tracks[i].box, &boxes[b]);
        if (!known && start_track(t, luma, stride, &boxes[b]) != 0)
            return -1;
    }
    /* kept pictures serve to date lines found on this look only */
    if (t->hist_count > 1) {
        uint8_t *cur = t->hist[t->hist_count - 1];
        t->hist[t->hist_count - 1] = t->hist[0];
        t->hist[0] = cur;
        t->hist_us[0] = t->hist_us[t->hist_count - 1];
        t->hist_count = 1;
    }
    return 0;
}

int gw_sub_next_read(SubTracker *t, int32_t *id, TextBox *box)
{
    for (int i = 0; i < t->track_count; i++)
        if (wants_read(t, &t->tracks[i])) {
            t->tracks[i].reads++;
            t->tracks[i].last_read = t->picture;
            *id = i;
            *box = t->tracks[i].box;
            return 1;
        }
    return 0;
}

void gw_sub_add_text(SubTracker *t, int32_t id, const char *text, float conf)
{
    if (id < 0 || id >= t->track_count || !text[0])
        return;
    SubTrack *k = &t->tracks[id];
    for (int i = 0; i < k->vote_n; i++)
        if (strcmp(k->vote_text[i], text) == 0) {
            k->vote_count[i]++;
            k->vote_conf[i] += conf;
            return;
        }
    if (k->vote_n == GW_SUB_VOTES)
        return;
    char *copy = gw_sub_valid_utf8(text, strlen(text));
    if (!copy)
        return; /* a reading lost to memory: the others still vote */
    k->vote_text[k->vote_n] = copy;
    k->vote_count[k->vote_n] = 1;
    k->vote_conf[k->vote_n] = conf;
    k->vote_n++;
}

int gw_sub_finish(SubTracker *t, int64_t end_us, SubCues *out)
{
    for (int i = 0; i < t->track_count; i++) {
        SubTrack *k = &t->tracks[i];
        if (live(k)) {
            k->end = t->picture + 1;
            k->end_us = end_us;
        }
    }
    return gw_sub_make_cues(t->tracks, t->track_count, out);
}
