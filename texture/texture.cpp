// Texture synthesis of a hole, coarse to fine: a pyramid of the window around
// the part to refine; at each scale a nearest-neighbour field (each patch
// that reaches the hole -> the most similar source patch) is found by
// PatchMatch (propagation from the neighbours, random search around the best
// match) and each hole pixel is voted from its patch's match, a few rounds
// per scale. The coarsest scale starts from what the hole holds (the fill
// model's output); each finer one from the field of the scale above. The
// distances favour grainy sources as much as flat ones (a share of each
// source's variance is taken off), and the result keeps the entry's local
// mean, so the model sets the shading and the synthesis adds the grain.
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "texture_internal.h"

#define MIN_SOURCES 16    /* fewer source patches in a scale: it is not used */
#define RANDOM_TRIES 16   /* draws for a random source patch */
#define GAIN_PERCENT 55   /* share of a source patch's variance taken off its distances */
#define MEAN_RADIUS 6     /* box radius of the entry's local mean kept in the result */

typedef struct Synth {
    Level lv[MAX_LEVELS];
    int levels;
    int32_t *dist;     /* patch distance of each CENTER pixel (level 0 size) */
    int32_t *list;     /* CENTER pixels of the current level, in scan order */
    uint8_t *mean_in, *mean_out; /* box means of the entry and of the synthesis (level 0 size) */
    int32_t *cols;     /* column counts of the box test; 6 rows of sums for the variances */
    int ncenter;
    uint32_t rng;
    const int32_t *cancel;
} Synth;

void gw_texture_arena_free(TextureArena *a)
{
    free(a->mem);
    a->mem = NULL;
    a->cap = 0;
}

static size_t round64(size_t n) { return (n + 63) & ~(size_t)63; }

static inline uint32_t next_rand(uint32_t *s)
{
    uint32_t x = *s; /* xorshift32: fixed seeds, the same draws on every run */
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

/* A draw in 0..n-1 (multiply-high: no division). */
static inline int rand_below(uint32_t *s, int n) { return (int)(((uint64_t)next_rand(s) * (uint32_t)n) >> 32); }

static int cancelled(const Synth *s) { return s->cancel && __atomic_load_n(s->cancel, __ATOMIC_RELAXED) != 0; }

/* Sum of squared differences of one full patch row (PS pixels, 3 bytes
 * each) of a and b. */
static_assert(PS * 3 == 21, "row_ssd reads rows of 21 bytes");
static inline int32_t row_ssd(const uint8_t *a, const uint8_t *b)
{
#if defined(__SSE2__)
    /* Bytes 0..15, then 13..20 with the three already counted masked off. */
    const __m128i z = _mm_setzero_si128();
    const __m128i va = _mm_loadu_si128((const __m128i *)a), vb = _mm_loadu_si128((const __m128i *)b);
    const __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(va, z), _mm_unpacklo_epi8(vb, z));
    const __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(va, z), _mm_unpackhi_epi8(vb, z));
    const __m128i tail = _mm_set_epi16(-1, -1, -1, -1, -1, 0, 0, 0);
    const __m128i dt = _mm_and_si128(_mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(a + 13)), z),
                                                   _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(b + 13)), z)),
                                     tail);
    __m128i acc = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh)), _mm_madd_epi16(dt, dt));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(acc);
#else
    int32_t row = 0;
    for (int i = 0; i < PS * 3; i++) {
        const int32_t d = (int32_t)a[i] - (int32_t)b[i];
        row += d * d;
    }
    return row;
#endif
}

/* Sum of squared differences between the patch at target pixel t and the
 * one at source centre s, over the target patch's pixels inside the level;
 * stops once past limit. */
static int32_t patch_dist(const Level *l, int t, int s, int32_t limit)
{
    const int tx = t % l->w, ty = t / l->w, sx = s % l->w, sy = s / l->w;
    const int ax = imax(-PR, -tx), bx = imin(PR, l->w - 1 - tx);
    const int ay = imax(-PR, -ty), by = imin(PR, l->h - 1 - ty);
    const int n = (bx - ax + 1) * 3;
    const size_t stride = (size_t)l->w * 3;
    const uint8_t *a = l->img + (size_t)(ty + ay) * stride + (size_t)(tx + ax) * 3;
    const uint8_t *b = l->img + (size_t)(sy + ay) * stride + (size_t)(sx + ax) * 3;
    int32_t sum = 0;
    for (int dy = ay; dy <= by; dy++, a += stride, b += stride) {
        if (n == PS * 3) {
            sum += row_ssd(a, b); /* the usual case */
        } else {
            for (int i = 0; i < n; i++) {
                const int32_t d = (int32_t)a[i] - (int32_t)b[i];
                sum += d * d;
            }
        }
        if (sum >= limit)
            return sum;
    }
    return sum;
}

/* A source patch centre drawn at random; the level's first one after
 * RANDOM_TRIES misses. */
static int random_source(Synth *s, const Level *l)
{
    for (int k = 0; k < RANDOM_TRIES; k++) {
        const int x = rand_below(&s->rng, l->w), y = rand_below(&s->rng, l->h);
        if (l->flag[(size_t)y * l->w + x] & SOURCE)
            return y * l->w + x;
    }
    return l->first;
}

/* The CENTER pixels of level l into s->list. */
static void list_centers(Synth *s, const Level *l)
{
    s->ncenter = 0;
    for (int i = 0; i < l->w * l->h; i++)
        if (l->flag[i] & CENTER)
            s->list[s->ncenter++] = i;
}

/* Tries candidate c for target t; keeps it when closer. */
static inline void try_source(const Level *l, int t, int c, int32_t *nnf, int32_t *dist)
{
    if (c < 0 || c == nnf[t] || !(l->flag[c] & SOURCE))
        return;
    const int32_t g = l->gain[c];
    const int32_t d = patch_dist(l, t, c, dist[t] + g) - g;
    if (d < dist[t]) {
        dist[t] = d;
        nnf[t] = c;
    }
}

/* One PatchMatch pass over the centres, forward (dir 1) or backward (-1):
 * the shifted matches of the two neighbours already seen, then random
 * search in windows halving from radius rmax. */
static void patchmatch_pass(Synth *s, const Level *l, int dir, int rmax)
{
    int32_t *nnf = l->nnf, *dist = s->dist;
    const int w = l->w, h = l->h;
    for (int k = 0; k < s->ncenter; k++) {
        const int t = s->list[dir > 0 ? k : s->ncenter - 1 - k];
        const int x = t % w, y = t / w;
        if (x - dir >= 0 && x - dir < w && (l->flag[t - dir] & CENTER)) {
            const int c = nnf[t - dir], cx = c % w + dir;
            if (cx >= 0 && cx < w)
                try_source(l, t, c + dir, nnf, dist);
        }
        if (y - dir >= 0 && y - dir < h && (l->flag[t - dir * w] & CENTER)) {
            const int c = nnf[t - dir * w], cy = c / w + dir;
            if (cy >= 0 && cy < h)
                try_source(l, t, c + dir * w, nnf, dist);
        }
        for (int r = rmax; r >= 1; r /= 2) {
            const int b = nnf[t], bx = b % w, by = b / w;
            const int cx = imin(imax(bx + rand_below(&s->rng, 2 * r + 1) - r, 0), w - 1);
            const int cy = imin(imax(by + rand_below(&s->rng, 2 * r + 1) - r, 0), h - 1);
            try_source(l, t, cy * w + cx, nnf, dist);
        }
    }
}

/* Rebuilds the SYNTH pixels of a level: of the patches that cover a pixel,
 * the vote goes to the one centred on it, so each pixel takes the colour at
 * its own match's centre. (A mean over all covering patches was measured:
 * it smooths what the matches disagree on, and the smoothed hole then draws
 * smooth matches, scale after scale; texture energy 0.41 against 0.54.)
 * Sources hold no SYNTH pixel, so the copy reads no pixel it writes. */
static void vote(const Synth *s, Level *l)
{
    for (int k = 0; k < s->ncenter; k++) {
        const int t = s->list[k];
        if (l->flag[t] & SYNTH)
            memcpy(l->img + (size_t)t * 3, l->img + (size_t)l->nnf[t] * 3, 3);
    }
}

/* The distances of the current field. */
static void field_dists(Synth *s, const Level *l)
{
    for (int k = 0; k < s->ncenter; k++) {
        const int t = s->list[k];
        s->dist[t] = patch_dist(l, t, l->nnf[t], INT32_MAX) - l->gain[l->nnf[t]];
    }
}

/* The field of level l from the coarser one: each centre takes its parent's
 * match at twice the position (the same offset within the 2x2), or a random
 * source where that is none. */
static void upsample_field(Synth *s, Level *l, const Level *c)
{
    for (int k = 0; k < s->ncenter; k++) {
        const int t = s->list[k], x = t % l->w, y = t / l->w;
        const int px = imin(x / 2, c->w - 1), py = imin(y / 2, c->h - 1), pc = py * c->w + px;
        int m = -1;
        if (c->flag[pc] & CENTER) {
            const int sx = imin(2 * (c->nnf[pc] % c->w) + (x & 1), l->w - 1);
            const int sy = imin(2 * (c->nnf[pc] / c->w) + (y & 1), l->h - 1);
            m = sy * l->w + sx;
        }
        if (m < 0 || !(l->flag[m] & SOURCE))
            m = random_source(s, l);
        l->nnf[t] = m;
    }
}

/* Random start of the coarsest field. */
static void random_field(Synth *s, Level *l)
{
    for (int k = 0; k < s->ncenter; k++)
        l->nnf[s->list[k]] = random_source(s, l);
}

/* PatchMatch and voting rounds at one level; -2 when cancelled. */
static int refine_level(Synth *s, int li)
{
    Level *l = &s->lv[li];
    const int coarsest = li == s->levels - 1;
    const int rounds = coarsest ? 4 : li == 0 ? 1 : 2;
    /* Random search: the whole level at the coarsest scale; below, the field
     * comes from the scale above and is only nudged, at the finest scale
     * within two patch widths. */
    const int rmax = coarsest ? imax(l->w, l->h) : li == 0 ? 2 * PS : imax(PS, imax(l->w, l->h) >> 4);
    list_centers(s, l);
    gw_tex_source_gains(l, s->cols, GAIN_PERCENT);
    s->rng = 0x9E3779B9u ^ (uint32_t)(li * 0x85EBCA6Bu);
    if (coarsest) {
        random_field(s, l);
    } else {
        upsample_field(s, l, &s->lv[li + 1]);
        vote(s, l); /* the finer level's start */
    }
    field_dists(s, l);
    for (int r = 0; r < rounds; r++) {
        for (int pass = 0; pass < (li == 0 ? 1 : 2); pass++) { /* finest: one forward pass */
            if (cancelled(s))
                return -2;
            patchmatch_pass(s, l, pass ? -1 : 1, rmax);
        }
        vote(s, l);
        if (r + 1 < rounds)
            field_dists(s, l);
    }
    return 0;
}

/* Lays out the pyramid of a w x h window in the arena; 0 or -1. */
static int bind(TextureArena *a, int w, int h, Synth *s)
{
    int dims[MAX_LEVELS][2];
    int n = 1;
    dims[0][0] = w, dims[0][1] = h;
    while (n < MAX_LEVELS && imin(dims[n - 1][0], dims[n - 1][1]) / 2 >= 2 * PS) {
        dims[n][0] = (dims[n - 1][0] + 1) / 2;
        dims[n][1] = (dims[n - 1][1] + 1) / 2;
        n++;
    }
    const size_t area = (size_t)w * h;
    size_t need = round64(area * sizeof(int32_t)) * 2 + round64((size_t)6 * w * sizeof(int32_t)) +
                  2 * round64(area * 3);
    for (int i = 0; i < n; i++) {
        const size_t la = (size_t)dims[i][0] * dims[i][1];
        need += round64(la * 3) + round64(la) + 2 * round64(la * sizeof(int32_t));
    }
    if (a->cap < need) {
        free(a->mem);
        a->mem = (uint8_t *)malloc(need);
        a->cap = a->mem ? need : 0;
        if (!a->mem)
            return -1;
    }
    uint8_t *m = a->mem;
    s->dist = (int32_t *)m, m += round64(area * sizeof(int32_t));
    s->list = (int32_t *)m, m += round64(area * sizeof(int32_t));
    s->cols = (int32_t *)m, m += round64((size_t)6 * w * sizeof(int32_t));
    s->mean_in = m, m += round64(area * 3);
    s->mean_out = m, m += round64(area * 3);
    for (int i = 0; i < n; i++) {
        Level *l = &s->lv[i];
        const size_t la = (size_t)dims[i][0] * dims[i][1];
        l->w = dims[i][0], l->h = dims[i][1];
        l->img = m, m += round64(la * 3);
        l->flag = m, m += round64(la);
        l->nnf = (int32_t *)m, m += round64(la * sizeof(int32_t));
        l->gain = (int32_t *)m, m += round64(la * sizeof(int32_t));
    }
    s->levels = n;
    return 0;
}

/* Writes the rebuilt SYNTH pixels of level 0 (window at wx0, wy0) back to
 * rgb, keeping the local mean of what the hole held on entry: each pixel is
 * the entry's box mean of radius r plus the synthesis's deviation from its
 * own box mean. The fill model sets the shading and colour, the synthesis
 * the grain: a patch copied from a differently lit place keeps its texture,
 * not its brightness. r 0 copies the synthesis as it is. */
static void write_back(Synth *s, uint8_t *rgb, int width, int wx0, int wy0, int r)
{
    const Level *l0 = &s->lv[0];
    const int w = l0->w, h = l0->h;
    const size_t stride = (size_t)width * 3;
    uint8_t *base = rgb + (size_t)wy0 * stride + (size_t)wx0 * 3;
    if (r > 0) {
        gw_tex_box_mean(base, stride, w, h, r, s->mean_in, s->cols);
        gw_tex_box_mean(l0->img, (size_t)w * 3, w, h, r, s->mean_out, s->cols);
    }
    for (int y = 0; y < h; y++) {
        const uint8_t *f = l0->flag + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            if (!(f[x] & SYNTH))
                continue;
            const size_t i = ((size_t)y * w + x) * 3;
            uint8_t *o = base + (size_t)y * stride + (size_t)x * 3;
            for (int c = 0; c < 3; c++)
                o[c] = r > 0 ? (uint8_t)imin(imax(s->mean_in[i + c] + l0->img[i + c] - s->mean_out[i + c], 0), 255)
                             : l0->img[i + c];
        }
    }
}

int gw_texture_fill(uint8_t *rgb, int width, int height, const uint8_t *hole, TextureRect part, int margin,
                    const int32_t *cancel, TextureArena *arena)
{
    part.x0 = imax(part.x0, 0), part.y0 = imax(part.y0, 0);
    part.x1 = imin(part.x1, width), part.y1 = imin(part.y1, height);
    if (!rgb || !hole || part.x0 >= part.x1 || part.y0 >= part.y1)
        return 0;
    margin = imax(margin, PS);
    const int wx0 = imax(part.x0 - margin, 0), wy0 = imax(part.y0 - margin, 0);
    const int wx1 = imin(part.x1 + margin, width), wy1 = imin(part.y1 + margin, height);
    const int w = wx1 - wx0, h = wy1 - wy0;
    if (w < 2 * PS || h < 2 * PS)
        return 0;
    Synth s;
    memset(&s, 0, sizeof s);
    s.cancel = cancel;
    if (bind(arena, w, h, &s) != 0)
        return -1;

    /* Level 0: the window as it is. */
    Level *l0 = &s.lv[0];
    int any = 0;
    for (int y = 0; y < h; y++) {
        memcpy(l0->img + (size_t)y * w * 3, rgb + ((size_t)(wy0 + y) * width + wx0) * 3, (size_t)w * 3);
        const uint8_t *hr = hole + (size_t)(wy0 + y) * width + wx0;
        uint8_t *f = l0->flag + (size_t)y * w;
        const int in_y = wy0 + y >= part.y0 && wy0 + y < part.y1;
        for (int x = 0; x < w; x++) {
            const int in = in_y && wx0 + x >= part.x0 && wx0 + x < part.x1;
            f[x] = (uint8_t)(hr[x] ? (in ? HOLE | SYNTH : HOLE) : 0);
            any |= in && hr[x];
        }
    }
    if (!any)
        return 0;
    for (int i = 1; i < s.levels; i++)
        gw_tex_downsample(&s.lv[i - 1], &s.lv[i]);
    /* Only the scales where the holes leave at least half the sources of
     * the full scale (in proportion to its area) take part: further down,
     * grown holes would leave sources only far from the part. */
    int levels = 0;
    long full = 0;
    while (levels < s.levels) {
        const long n = gw_tex_mark_patches(&s.lv[levels], s.cols);
        if (levels == 0)
            full = n;
        if (n < MIN_SOURCES || (levels > 0 && n * 2 * (1L << (2 * levels)) < full))
            break;
        levels++;
    }
    if (levels == 0)
        return 0;
    s.levels = levels;

    for (int li = levels - 1; li >= 0; li--) {
        if (refine_level(&s, li) != 0)
            return -2;
    }
    write_back(&s, rgb, width, wx0, wy0, MEAN_RADIUS);
    return 0;
}
