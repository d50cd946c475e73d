// Glyph mask: inside each (grown) text box, mark only the pixels that belong
// to the letters (fill, outline, shadow) and a margin scaled with the box's
// height, so the background between and inside the letters is kept.
//
// The background is modelled from a ring of pixels just outside the box:
// its colours are clustered (k-means, a few clusters; where that finds too
// few letter pixels on the cores, less the colours the cores hold far more
// of than the ring: the letters' own, also found beside them), and a pixel inside the box is a letter pixel when it lies far from
// every background cluster and near a pixel of the text's colours (those of
// the letter pixels on the cores). Of those, only connected pieces that
// touch the detector's own text cores are kept. Where this cannot tell the letters apart (too few of the core pixels
// are letter pixels, or nearly all of the box is), the whole box is marked.
// Beside the box, up to a box height away, a letter-sized piece standing
// alone within the box's rows is a letter the detector left out (a narrow
// first "I" after its space).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "inpaint_internal.h"

#define GLYPH_K 5              /* background clusters */
#define GLYPH_ITERS 6          /* k-means rounds */
#define GLYPH_MAX_SAMPLES 4096 /* ring pixels used for the clusters */
#define TEXT_REACH 2           /* letter pixels lie this near a pixel of the text's colours */
#define TEXT_LIMIT 40.0f       /* distance within which a pixel has one of the text's colours */
#define LETTER_SHARE 10        /* % of the core a ring colour must hold to be the letters' own */
#define LETTER_RATIO 4.0       /* ... and that many times its share of the ring */
#define TEXT_SHARE 15          /* % of the core's letter pixels a text colour holds at least */


typedef struct Cluster {
    float r, g, b;
    float limit2;  /* squared distance beyond which a pixel is not this colour */
    int n;
} Cluster;

typedef struct Rect {
    int x0, y0, x1, y1;  /* x1, y1 exclusive */
} Rect;

static inline int in_rect(const Rect *r, int x, int y) { return x >= r->x0 && x < r->x1 && y >= r->y0 && y < r->y1; }

static inline float dist2(const uint8_t *p, const Cluster *c)
{
    const float dr = (float)p[0] - c->r, dg = (float)p[1] - c->g, db = (float)p[2] - c->b;
    return dr * dr + dg * dg + db * db;
}

/* Collects up to GLYPH_MAX_SAMPLES ring pixels around box (inside the frame,
 * outside every text box); returns how many. */
static int ring_samples(const uint8_t *rgb, int width, int height, const Rect *box, const Rect *boxes, int nboxes,
                        uint8_t *out)
{
    const int h = box->y1 - box->y0;
    const int gap = 1 + h / 16, rw = imax(2, h / 6);
    const Rect outer = {imax(box->x0 - gap - rw, 0), imax(box->y0 - gap - rw, 0), imin(box->x1 + gap + rw, width),
                        imin(box->y1 + gap + rw, height)};
    const Rect inner = {box->x0 - gap, box->y0 - gap, box->x1 + gap, box->y1 + gap};
    const long long total = (long long)(outer.x1 - outer.x0) * (outer.y1 - outer.y0) -
                            (long long)(imin(inner.x1, outer.x1) - imax(inner.x0, outer.x0)) *
                                (imin(inner.y1, outer.y1) - imax(inner.y0, outer.y0));
    const int step = total > GLYPH_MAX_SAMPLES ? (int)((total + GLYPH_MAX_SAMPLES - 1) / GLYPH_MAX_SAMPLES) : 1;
    int n = 0;
    long long k = 0;
    for (int y = outer.y0; y < outer.y1; y++)
        for (int x = outer.x0; x < outer.x1; x++) {
            if (in_rect(&inner, x, y))
                continue;
            if (k++ % step)
                continue;
            int other = 0;
            for (int i = 0; i < nboxes && !other; i++)
                other = in_rect(&boxes[i], x, y);
            if (other || n >= GLYPH_MAX_SAMPLES)
                continue;
            memcpy(out + (size_t)n * 3, rgb + ((size_t)y * width + x) * 3, 3);
            n++;
        }
    return n;
}

static int by_luma(const void *a, const void *b)
{
    const uint8_t *p = (const uint8_t *)a, *q = (const uint8_t *)b;
    const int la = 2 * p[0] + 5 * p[1] + p[2], lb = 2 * q[0] + 5 * q[1] + q[2];
    return (la > lb) - (la < lb);
}

/* k-means over the samples, seeded at luminance quantiles; returns the
 * clusters kept (those holding at least 3 % of the samples). */
static int background_clusters(uint8_t *s, int n, Cluster *cl)
{
    qsort(s, (size_t)n, 3, by_luma);
    for (int k = 0; k < GLYPH_K; k++) {
        const uint8_t *p = s + (size_t)((2 * k + 1) * n / (2 * GLYPH_K)) * 3;
        cl[k].r = p[0], cl[k].g = p[1], cl[k].b = p[2];
    }
    double sum[GLYPH_K][4];
    for (int it = 0; it <= GLYPH_ITERS; it++) {
        memset(sum, 0, sizeof sum);
        for (int i = 0; i < n; i++) {
            const uint8_t *p = s + (size_t)i * 3;
            int best = 0;
            float bd = dist2(p, &cl[0]);
            for (int k = 1; k < GLYPH_K; k++) {
                const float d = dist2(p, &cl[k]);
                if (d < bd)
                    bd = d, best = k;
            }
            sum[best][0] += p[0], sum[best][1] += p[1], sum[best][2] += p[2];
            sum[best][3] += it == GLYPH_ITERS ? bd : 1.0;  /* last round: spread */
            if (it == GLYPH_ITERS)
                cl[best].n++;
        }
        if (it == GLYPH_ITERS)
            break;
        for (int k = 0; k < GLYPH_K; k++) {
            cl[k].n = 0;
            if (sum[k][3] > 0) {
                cl[k].r = (float)(sum[k][0] / sum[k][3]);
                cl[k].g = (float)(sum[k][1] / sum[k][3]);
                cl[k].b = (float)(sum[k][2] / sum[k][3]);
            }
        }
    }
    int kept = 0;
    for (int k = 0; k < GLYPH_K; k++) {
        if (cl[k].n * 100 < n * 3)
            continue;
        const float rms = sqrtf((float)(sum[k][3] / cl[k].n));
        const float lim = fmaxf(30.0f, 2.5f * rms);
        cl[kept] = cl[k];
        cl[kept].limit2 = lim * lim;
        kept++;
    }
    return kept;
}

/* Square OR-dilation of a w x h plane by r, through tmp (w*h bytes). */
static void dilate_plane(uint8_t *m, uint8_t *tmp, int w, int h, int r)
{
    for (int y = 0; y < h; y++) {
        const uint8_t *row = m + (size_t)y * w;
        uint8_t *t = tmp + (size_t)y * w;
        int last = -1000000;  /* last set column seen, scanning right */
        for (int x = 0; x < w; x++) {
            if (row[x])
                last = x;
            t[x] = x - last <= r;
        }
        last = 1000000;
        for (int x = w - 1; x >= 0; x--) {
            if (row[x])
                last = x;
            t[x] |= last - x <= r;
        }
    }
    for (int x = 0; x < w; x++) {
        int last = -1000000;
        for (int y = 0; y < h; y++) {
            if (tmp[(size_t)y * w + x])
                last = y;
            m[(size_t)y * w + x] = y - last <= r;
        }
        last = 1000000;
        for (int y = h - 1; y >= 0; y--) {
            if (tmp[(size_t)y * w + x])
                last = y;
            m[(size_t)y * w + x] |= last - y <= r;
        }
    }
}

/* Score at a frame pixel, nearest map sample. */
static inline float score_at(const DetectionResult *det, int width, int height, int x, int y)
{
    const int mx = imin((int)((long long)x * det->map_width / width), det->map_width - 1);
    const int my = imin((int)((long long)y * det->map_height / height), det->map_height - 1);
    return det->score_map[(size_t)my * det->map_width + mx];
}

static void mark_rect(uint8_t *plane, int width, const Rect *r)
{
    for (int y = r->y0; y < r->y1; y++)
        memset(plane + (size_t)y * width + r->x0, 1, (size_t)(r->x1 - r->x0));
}

/* Where the candidates of one box lie in its plane: columns x0..x1-1 (the
 * box's own bx0..bx1-1), rows y0..y1-1; and the least height of a letter. */
typedef struct PieceRule {
    int x0, x1, bx0, bx1, y0, y1, min_h;
} PieceRule;

/* A piece that touches no core is kept when it lies mostly beside the box,
 * wholly inside the candidate area (not cut by its edges, so not part of
 * something larger), and is letter-shaped: at least min_h rows high and at
 * most twice as wide as high. */
static int letter_beside(const PieceRule *r, int x0, int y0, int x1, int y1, long beside, long n)
{
    const int pw = x1 - x0 + 1, ph = y1 - y0 + 1;
    return beside * 2 >= n && y0 > r->y0 && y1 < r->y1 - 1 && x0 > r->x0 && x1 < r->x1 - 1 && ph >= r->min_h &&
           pw <= 2 * ph;
}

/* Keeps the 8-connected pieces of cand (w x h; bit 1 letter pixel, bit 2
 * core pixel) that hold a core pixel, or are letters beside the box (rule);
 * cand becomes 0/1. list holds w*h ints. Returns the pixels kept. */
static long keep_letter_pieces(uint8_t *cand, int w, int h, const PieceRule *rule, int *list)
{
    enum { LETTER = 1, CORE = 2, SEEN = 4, KEEP = 8 };
    long kept = 0;
    for (int start = 0; start < w * h; start++) {
        if ((cand[start] & (LETTER | SEEN)) != LETTER)
            continue;
        /* Breadth-first: list[0..n) holds the piece, list[next..n) the front. */
        int n = 0, next = 0, touches = 0;
        int x0 = w, y0 = h, x1 = -1, y1 = -1;
        long beside = 0;
        list[n++] = start;
        cand[start] |= SEEN;
        while (next < n) {
            const int p = list[next++];
            touches |= cand[p] & CORE;
            const int px = p % w, py = p / w;
            x0 = imin(x0, px), x1 = imax(x1, px), y0 = imin(y0, py), y1 = imax(y1, py);
            beside += px < rule->bx0 || px >= rule->bx1;
            for (int qy = imax(py - 1, 0); qy <= imin(py + 1, h - 1); qy++)
                for (int qx = imax(px - 1, 0); qx <= imin(px + 1, w - 1); qx++) {
                    const int q = qy * w + qx;
                    if ((cand[q] & (LETTER | SEEN)) == LETTER) {
                        cand[q] |= SEEN;
                        list[n++] = q;
                    }
                }
        }
        if (touches || letter_beside(rule, x0, y0, x1, y1, beside, n)) {
            for (int i = 0; i < n; i++)
                cand[list[i]] |= KEEP;
            kept += n;
        }
    }
    for (int i = 0; i < w * h; i++)
        cand[i] = (cand[i] & KEEP) ? 1 : 0;
    return kept;
}

/* The margin of a box h rows high. */
static int box_margin(int h) { return imin(1 + (int)lroundf(0.05f * (float)h), 16); }

/* How far beside a box h rows high letters are looked for. */
static int box_beside(int h) { return h; }

/* Scratch bytes of one box of w x h pixels: the ring samples, then the
 * candidate, spare and list planes of the box with its margin. */
static size_t box_scratch(int w, int h)
{
    const int m = box_margin(h);
    const size_t pa = (size_t)(w + 2 * (m + box_beside(h))) * (h + 2 * m);
    return (size_t)GLYPH_MAX_SAMPLES * 3 + 2 * pa + pa * sizeof(int) + sizeof(int);
}

/* Drops from the k ring clusters (of n samples) the letters' own colours:
 * those that hold at least LETTER_SHARE % of the box's core pixels and
 * LETTER_RATIO times their share of the ring. The ring can hold the
 * letters' colours (white and black beside a white title with a black
 * outline, or another line's edge); taken as background they leave too few
 * letter pixels to find, and the whole box would become the hole. Returns the
 * clusters left (none: the box cannot be told apart). */
static int drop_letter_colours(const uint8_t *rgb, int width, int height, const DetectionResult *det, float threshold,
                               const Rect *box, Cluster *cl, int k, int n)
{
    long in[GLYPH_K] = {0}, core = 0;
    for (int y = box->y0; y < box->y1; y += 2)
        for (int x = box->x0; x < box->x1; x += 2) {
            if (score_at(det, width, height, x, y) < threshold)
                continue;
            const uint8_t *p = rgb + ((size_t)y * width + x) * 3;
            int best = -1;
            float bd = 0;
            for (int c = 0; c < k; c++) {
                const float d = dist2(p, &cl[c]);
                if (d <= cl[c].limit2 && (best < 0 || d < bd))
                    best = c, bd = d;
            }
            core++;
            if (best >= 0)
                in[best]++;
        }
    int kept = 0;
    for (int c = 0; c < k; c++) {
        const int letter = core > 0 && in[c] * 100 >= core * LETTER_SHARE &&
                           (double)in[c] / (double)core >= LETTER_RATIO * (double)cl[c].n / (double)n;
        if (!letter)
            cl[kept++] = cl[c];
    }
    return kept;
}

/* Of the letter candidates (bit 1 of cand, the box's plane: pw x ph, the
 * box at column ox, row margin), keeps those within TEXT_REACH pixels of a
 * pixel of the text's own colours: the clusters of the candidates on the
 * detector's cores that hold a fair share of them. What differs from the surround yet is neither letter
 * nor outline colour (a bright galaxy or a white sleeve the letters touch)
 * then stays background: taken as a letter it would be painted over with
 * the surround's colours. Anti-aliased edges lie within reach of the pure
 * colours. samples holds GLYPH_MAX_SAMPLES pixels; on and spare pw * ph
 * bytes each. */
static void keep_text_colours(const uint8_t *rgb, int width, const Rect *box, int margin, int ox, int pw, int ph,
                              uint8_t *cand, uint8_t *on, uint8_t *samples, uint8_t *spare)
{
    long total = 0;
    for (int i = 0; i < pw * ph; i++)
        total += (cand[i] & 3) == 3;
    const long step = total > GLYPH_MAX_SAMPLES ? (total + GLYPH_MAX_SAMPLES - 1) / GLYPH_MAX_SAMPLES : 1;
    int n = 0;
    long k = 0;
    for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++) {
            if ((cand[(size_t)y * pw + x] & 3) != 3 || k++ % step || n >= GLYPH_MAX_SAMPLES)
                continue;
            memcpy(samples + (size_t)n * 3, rgb + ((size_t)(box->y0 - margin + y) * width + box->x0 - ox + x) * 3, 3);
            n++;
        }
    Cluster cl[GLYPH_K];
    memset(cl, 0, sizeof cl);
    const int found = n >= 24 ? background_clusters(samples, n, cl) : 0;
    int nk = 0;
    for (int c = 0; c < found; c++)
        if (cl[c].n * 100 >= n * TEXT_SHARE)
            cl[nk++] = cl[c];
    if (nk == 0)
        return;
    for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++) {
            const size_t i = (size_t)y * pw + x;
            int near = 0;
            if (cand[i] & 1) {
                const uint8_t *p = rgb + ((size_t)(box->y0 - margin + y) * width + box->x0 - ox + x) * 3;
                for (int c = 0; c < nk && !near; c++)
                    near = dist2(p, &cl[c]) <= TEXT_LIMIT * TEXT_LIMIT;
            }
            on[i] = (uint8_t)near;
        }
    dilate_plane(on, spare, pw, ph, TEXT_REACH);
    for (size_t i = 0; i < (size_t)pw * ph; i++)
        if (!on[i])
            cand[i] &= (uint8_t)~1;
}

/* The letters of one box into plane; the whole box where they cannot be
 * told apart or the scratch is too small. */
static void glyphs_of_box(const uint8_t *rgb, int width, int height, const DetectionResult *det, float threshold,
                          const Rect *box, const Rect *boxes, int nboxes, uint8_t *plane, uint8_t *scratch,
                          size_t scratch_size)
{
    const int w = box->x1 - box->x0, h = box->y1 - box->y0;
    const size_t area = (size_t)w * h;
    const int margin = box_margin(h), side = box_beside(h);
    const int ox = margin + side;                       /* the box's first column in the plane */
    const int pw = w + 2 * ox, ph = h + 2 * margin;     /* box, the area beside it, room for the margin */
    const size_t pa = (size_t)pw * ph;
    const int fits = scratch && scratch_size >= box_scratch(w, h);
    uint8_t *samples = scratch;
    uint8_t *cand = fits ? samples + (size_t)GLYPH_MAX_SAMPLES * 3 : NULL;
    uint8_t *tmp = fits ? cand + pa : NULL;
    /* int-aligned after the two byte planes */
    int *stack = fits ? (int *)(((uintptr_t)(tmp + pa) + sizeof(int) - 1) & ~(uintptr_t)(sizeof(int) - 1)) : NULL;
    Cluster cl[GLYPH_K];
    int whole = 1;

    if (!fits || !det->score_map || det->map_width < 1 || det->map_height < 1)
        goto done;
    memset(cand, 0, pa);
    {
        const int n = ring_samples(rgb, width, height, box, boxes, nboxes, samples);
        memset(cl, 0, sizeof cl);
        int k = n >= 24 ? background_clusters(samples, n, cl) : 0;
        long core = 0, core_hit = 0, hits = 0;
        /* First with every ring colour; when that finds too few letter pixels
         * on the cores, again without the letters' own colours. */
        for (int attempt = 0; attempt < 2; attempt++) {
            if (attempt > 0) {
                const int fewer = drop_letter_colours(rgb, width, height, det, threshold, box, cl, k, n);
                if (fewer == k)
                    break;
                k = fewer;
            }
            if (k == 0)
                goto done;
            core = core_hit = hits = 0;
            for (int y = 0; y < h; y++)
                for (int x = -side; x < w + side; x++) {
                    const int fx = box->x0 + x, fy = box->y0 + y;
                    if (fx < 0 || fx >= width)
                        continue;
                    const uint8_t *p = rgb + ((size_t)fy * width + fx) * 3;
                    int far = 1;
                    for (int i = 0; i < k && far; i++)
                        far = dist2(p, &cl[i]) > cl[i].limit2;
                    const int inside = x >= 0 && x < w;
                    if (!inside) { /* beside the box: no core, and not in another box */
                        for (int i = 0; i < nboxes && far; i++)
                            far = !in_rect(&boxes[i], fx, fy);
                        cand[(size_t)(y + margin) * pw + x + ox] = (uint8_t)far;
                        continue;
                    }
                    const int is_core = score_at(det, width, height, fx, fy) >= threshold;
                    cand[(size_t)(y + margin) * pw + x + ox] = (uint8_t)(far | (is_core ? 2 : 0));
                    core += is_core;
                    hits += far;
                    core_hit += far && is_core;
                }
            if (core > 0 && core_hit * 25 >= core)
                break;
        }
        /* Unsure: the letters hardly differ from the surround, or the box
         * differs from it almost everywhere. */
        if (core == 0 || core_hit * 25 < core || (double)hits > 0.85 * (double)area)
            goto done;
        keep_text_colours(rgb, width, box, margin, ox, pw, ph, cand, tmp, samples, (uint8_t *)stack);
        /* Dots, accents and punctuation lie near the cores rather than on
         * them: the cores are widened by a fifth of the box height. */
        for (size_t i = 0; i < (size_t)pw * ph; i++)
            tmp[i] = (cand[i] & 2) != 0;
        dilate_plane(tmp, (uint8_t *)stack, pw, ph, imax(2, h / 5));
        for (size_t i = 0; i < (size_t)pw * ph; i++)
            cand[i] = (uint8_t)((cand[i] & 1) | (tmp[i] ? 2 : 0));
        const PieceRule rule = {imax(margin, ox - box->x0), imin(pw - margin, ox + width - box->x0), ox, ox + w, margin,
                                margin + h, imax(3, h / 3)};
        if (keep_letter_pieces(cand, pw, ph, &rule, stack) == 0)
            goto done;
        dilate_plane(cand, tmp, pw, ph, margin);
        for (int y = 0; y < ph; y++) {
            const int fy = box->y0 - margin + y;
            if (fy < 0 || fy >= height)
                continue;
            for (int x = 0; x < pw; x++) {
                const int fx = box->x0 - ox + x;
                if (fx >= 0 && fx < width && cand[(size_t)y * pw + x])
                    plane[(size_t)fy * width + fx] = 1;
            }
        }
        whole = 0;
    }
done:
    if (whole)
        mark_rect(plane, width, box);
}

/* The boxes of det clipped to the picture; how many. */
static int clipped_boxes(const DetectionResult *det, int width, int height, Rect *boxes)
{
    const int count = det && det->boxes ? imin(det->box_count, GW_MAX_BOXES) : 0;
    int n = 0;
    for (int i = 0; i < count; i++) {
        const TextBox *b = &det->boxes[i];
        const Rect r = {imax(b->x, 0), imax(b->y, 0), imin(b->x + b->w, width), imin(b->y + b->h, height)};
        if (r.x1 > r.x0 && r.y1 > r.y0)
            boxes[n++] = r;
    }
    return n;
}

size_t gw_inpaint_glyph_scratch_size(const DetectionResult *det, int width, int height)
{
    Rect boxes[GW_MAX_BOXES];
    const int n = clipped_boxes(det, width, height, boxes);
    size_t need = 0;
    for (int i = 0; i < n; i++) {
        const size_t b = box_scratch(boxes[i].x1 - boxes[i].x0, boxes[i].y1 - boxes[i].y0);
        need = b > need ? b : need;
    }
    return need;
}

void gw_inpaint_glyph_mask(const uint8_t *rgb, int width, int height, const DetectionResult *det, float threshold, int ys,
                   int ye, uint8_t *plane, void *scratch, size_t scratch_size)
{
    Rect boxes[GW_MAX_BOXES];
    const int n = clipped_boxes(det, width, height, boxes);
    for (int i = 0; i < n; i++) {
        if (ys < ye && !(boxes[i].y0 < ye && boxes[i].y1 > ys))
            continue;  /* wholly outside the band */
        glyphs_of_box(rgb, width, height, det, threshold, &boxes[i], boxes, n, plane, (uint8_t *)scratch,
                      scratch_size);
    }
}
