// Finding the backing box around detected lines and estimating its blend.
//
// A box edge is a straight line along which every inside pixel is the same
// blend of the pixel just outside: inside = alpha * outside + beta per
// channel. Each side is looked for outward from the text, one row (or
// column) at a time; then the four sides together give the blend, and the
// rows across each side its soft border.
#include <algorithm>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "fit.h"

#define MIN_STEP 6.0f        /* mean step across an edge, levels */
#define RESID_SHARE 0.3f     /* fit residual over step */
#define FAINT_SLOPE 0.4f     /* inside over outside of a blend of opacity 0.6 or less */
#define STRIP_RESID_SHARE 0.35f  /* the same over a full-width strip's sides */
#define MIN_VAR 100.0f       /* outside variance that tells alpha from beta */
#define MIN_OPACITY 0.05f



/* A fit that tells an edge; share: the residual allowed over the step. */
static int edge_ok(const EdgeFit *fit, float share)
{
    if (fit->n < 8 || fit->kept < 0.75f || fit->step < MIN_STEP || fit->resid > share * fit->step ||
        fit->stepping < 0.5f)
        return 0;
    for (int c = 0; c < 3; c++)
        if (fit->alpha[c] > 0.97f || fit->alpha[c] < -0.1f)
            return 0;
    return 1;
}

/* The edge whose first outside line is e (dir > 0: inside lies after e, as
 * at a top or left side; dir < 0: before it), over positions a..b. */
static int edge_at(Finder *f, int horizontal, int e, int dir, int a, int b, EdgeFit *fit)
{
    const int lim = horizontal ? f->height : f->width;
    const int in = dir > 0 ? e + 1 : e - 2, out = dir > 0 ? e - 2 : e + 1;
    f->pairs.n = 0;
    if (in < 0 || out < 0 || in >= lim || out >= lim || b - a < 8)
        return 0;
    f->pairs.n = 0;
    bk_add_pairs(&f->pairs, f->rgb, f->width, horizontal, out, in, a, b);
    bk_fit_pairs(&f->pairs, fit);
    return edge_ok(fit, RESID_SHARE);
}

/* Whether the pairs now in f follow the blend ref (the box's other side):
 * three quarters of them within a few levels of it, across a real step. */
static int follows(const Finder *f, const EdgeFit *ref, float share)
{
    int close = 0, stepping = 0;
    double step = 0.0;
    for (int i = 0; i < f->pairs.n; i++) {
        float d = 0.0f, st = 0.0f;
        for (int c = 0; c < 3; c++) {
            const float x = f->pairs.out[i * 3 + c], y = f->pairs.in[i * 3 + c];
            d += fabsf(y - (ref->alpha[c] * x + ref->beta[c]));
            st += fabsf(y - x);
        }
        if (d <= 3.0f * fmaxf(6.0f, 0.35f * ref->step)) {
            close++;
            step += st;
            stepping += st >= 3.0f * MIN_STEP;
        }
    }
    /* The step is that of the pairs that follow, and most of them step:
     * letters beside the box's inside are no edge. */
    return f->pairs.n >= 8 && close * 4 >= f->pairs.n * 3 && stepping >= share * f->pairs.n &&
           step / (3.0 * close) >= MIN_STEP;
}

/* Whether fit, a good edge of its own, tells the blend of ref, a faint
 * one: the two agree within a few levels over the range of values. Over
 * texture an edge's pairs stray from another side's blend one by one,
 * while its own fit still finds that blend. Not for a nearly opaque blend:
 * any edge with an even inside tells that one, the letters' own too. */
static int same_blend(const EdgeFit *fit, const EdgeFit *ref)
{
    const float tol = fmaxf(4.0f, 0.15f * ref->step);
    for (int c = 0; c < 3; c++)
        if (ref->alpha[c] < FAINT_SLOPE || fit->alpha[c] < FAINT_SLOPE)
            return 0;
    for (int c = 0; c < 3; c++)
        for (float x = 32.0f; x <= 224.0f; x += 192.0f)
            if (fabsf(fit->alpha[c] * x + fit->beta[c] - (ref->alpha[c] * x + ref->beta[c])) > tol)
                return 0;
    return 1;
}

/* Boundaries from `from` to `to` (inclusive, either direction); the middle
 * of the first run of edges with a good fit of their own, or with ref given
 * of the run following ref (or telling its blend by a good fit of their own)
 * that steps the most; -1 for none. *fit_out: the
 * fit in that run. */
static int scan(Finder *f, int horizontal, int from, int to, int dir, int a, int b, const EdgeFit *ref,
                EdgeFit *fit_out)
{
    const int step = from <= to ? 1 : -1;
    int first = -1, last = -1, found = -1;
    float best = -1.0f, run_step = 0.0f, found_step = -1.0f;
    for (int e = from; e != to + step; e += step) {
        EdgeFit fit;
        const int ok = edge_at(f, horizontal, e, dir, a, b, &fit);
        if (ref ? (f->pairs.n > 0 && (follows(f, ref, 0.5f) || (ok && same_blend(&fit, ref)))) : ok) {
            if (first < 0)
                first = e, run_step = 0.0f;
            last = e;
            run_step = fmaxf(run_step, fit.step);
            if (fit_out && fit.step - 2.0f * fit.resid > best) {
                best = fit.step - 2.0f * fit.resid;
                *fit_out = fit;
            }
            continue;
        }
        if (first < 0)
            continue;
        /* Following a blend, the run that steps the most: an edge of the
         * picture under the box may follow it by chance, with less step. */
        if (run_step > found_step)
            found = (first + last) / 2, found_step = run_step;
        first = -1;
        if (!ref)
            break;
    }
    if (first >= 0 && run_step > found_step)
        found = (first + last) / 2;
    return found;
}

/* bk_add_flat_pairs for lines out and in (and the two lines beyond them
 * that it reads) only where all four lie in the picture, over the part of
 * a..b that does. */
static void flat_pairs(Finder *f, int horizontal, int out, int in, int a, int b, float tol_out, float tol_in)
{
    const int lim = horizontal ? f->height : f->width, along = horizontal ? f->width : f->height;
    const int lo = std::min(out, in) - 2, hi = std::max(out, in) + 2;
    if (lo < 0 || hi >= lim)
        return;
    bk_add_flat_pairs(&f->pairs, f->rgb, f->width, horizontal, out, in, std::max(a, 0), std::min(b, along), tol_out,
                      tol_in);
}

/* The blend of box b from the pairs across its sides; 0 when the sides do
 * not tell one consistent blend (no box). */
static int estimate(Finder *f, BackingBox *b)
{
    const int h = b->y1 - b->y0;
    const int left_border = b->x0 == 0, right_border = b->x1 == f->width;
    const int xa = b->x0 + (left_border ? 0 : h / 2 + 3), xb = b->x1 - (right_border ? 0 : h / 2 + 3);
    const int ya = b->y0 + h / 4, yb = b->y1 - h / 4;
    int start[5];
    EdgeFit fit;
    /* First over all the pairs, then, for the slope, only where the picture
     * is flat across the edge: texture that differs between the two lines
     * would flatten the slope (too high an opacity). */
    for (int pass = 0; pass < 2; pass++) {
        const float tol_in = pass == 0 ? 255.0f : fmaxf(2.0f, 4.0f * (fit.alpha[0] + fit.alpha[1] + fit.alpha[2]) / 3.0f);
        const float tol_out = pass == 0 ? 255.0f : 4.0f;
        f->pairs.n = 0;
        start[0] = 0;
        flat_pairs(f, 1, b->y0 - 3, b->y0 + 2, xa, xb, tol_out, tol_in);
        start[1] = f->pairs.n;
        flat_pairs(f, 1, b->y1 + 2, b->y1 - 3, xa, xb, tol_out, tol_in);
        start[2] = f->pairs.n;
        if (!left_border)
            flat_pairs(f, 0, b->x0 - 3, b->x0 + 2, ya, yb, tol_out, tol_in);
        start[3] = f->pairs.n;
        if (!right_border)
            flat_pairs(f, 0, b->x1 + 2, b->x1 - 3, ya, yb, tol_out, tol_in);
        start[4] = f->pairs.n;
        EdgeFit flat;
        bk_fit_pairs(&f->pairs, pass == 0 ? &fit : &flat);
        /* A strip's long sides cross more texture the blend hides. */
        if (pass == 0 && !edge_ok(&fit, left_border && right_border ? STRIP_RESID_SHARE : RESID_SHARE))
            return 0;
        /* Enough flat pairs with enough spread: their blend. */
        if (pass == 1 && flat.n >= 64 && flat.var_out[0] + flat.var_out[1] + flat.var_out[2] >= 3.0f * MIN_VAR)
            fit = flat;
    }
    /* The two lines of a pair differ by the picture's own change across
     * the edge, d: outside x = p - d, inside y = (1 - a) p + a c, so x
     * carries the noise d and y the noise (1 - a) d. Least squares of y on
     * x flattens the slope by that noise (too high an opacity); the ratio
     * of the spreads matches the two noises and keeps it. */
    for (int c = 0; c < 3; c++)
        if (fit.var_out[c] >= MIN_VAR && fit.alpha[c] > 0.0f) {
            fit.alpha[c] = sqrtf(fit.var_in[c] / fit.var_out[c]);
            fit.beta[c] = fit.mean_in[c] - fit.alpha[c] * fit.mean_out[c];
        }
    /* Every side follows the one blend. */
    for (int s = 0; s < 4; s++) {
        double step = 0.0, resid = 0.0;
        const int n = start[s + 1] - start[s];
        if (n == 0)
            continue;
        for (int i = start[s]; i < start[s + 1]; i++)
            for (int c = 0; c < 3; c++) {
                const float x = f->pairs.out[i * 3 + c], y = f->pairs.in[i * 3 + c];
                step += fabsf(y - x);
                resid += fabsf(y - (fit.alpha[c] * x + fit.beta[c]));
            }
        if (step / (3.0 * n) < 4.0 || resid > 0.45 * step + 1.5 * 3.0 * n)
            return 0;
    }
    /* Opacity per channel where the outside varies enough to tell it from
     * the colour; the others take the mean of those (weighted by the
     * spread), and so do all when they agree: one opacity, as most boxes
     * are drawn, estimated from all three. */
    float sum = 0.0f, weight = 0.0f;
    int known = 0;
    for (int c = 0; c < 3; c++)
        if (fit.var_out[c] >= MIN_VAR) {
            sum += (1.0f - fit.alpha[c]) * fit.var_out[c];
            weight += fit.var_out[c];
            known++;
        }
    const float mean_a = known ? sum / weight : 1.0f - (fit.alpha[0] + fit.alpha[1] + fit.alpha[2]) / 3.0f;
    if (mean_a < MIN_OPACITY)
        return 0;
    int agree = 1;
    for (int c = 0; c < 3; c++)
        agree &= fit.var_out[c] < MIN_VAR || fabsf(1.0f - fit.alpha[c] - mean_a) <= 0.04f;
    b->opaque = known == 0 || mean_a > BK_MAX_OPACITY;
    for (int c = 0; c < 3 && !b->opaque; c++) {
        const int own = fit.var_out[c] >= MIN_VAR && !agree;
        const float a = own ? 1.0f - fit.alpha[c] : mean_a;
        const float beta = own ? fit.beta[c] : fit.mean_in[c] - (1.0f - a) * fit.mean_out[c];
        const float col = beta / a;
        if (a < MIN_OPACITY || a > BK_MAX_OPACITY || col < -12.0f || col > 267.0f)
            b->opaque = 1;
        b->alpha[c] = a;
        b->colour[c] = fminf(255.0f, fmaxf(0.0f, col));
    }
    if (b->opaque) {
        for (int c = 0; c < 3; c++) {
            b->alpha[c] = 1.0f;
            b->colour[c] = fminf(255.0f, fmaxf(0.0f, fit.mean_in[c]));
        }
        return 1;
    }
    bk_refine_colour(f, b, xa, xb, ya, yb);
    bk_side_profile(f, b, SIDE_TOP, xa, xb, b->edge[SIDE_TOP]);
    bk_side_profile(f, b, SIDE_BOTTOM, xa, xb, b->edge[SIDE_BOTTOM]);
    for (int s = SIDE_LEFT; s <= SIDE_RIGHT; s++) {
        if ((s == SIDE_LEFT && left_border) || (s == SIDE_RIGHT && right_border))
            for (int i = 0; i < 6; i++)
                b->edge[s][i] = 1.0f;
        else
            bk_side_profile(f, b, s, ya, yb, b->edge[s]);
    }
    b->radius = bk_corner_radius(f, b);
    return 1;
}

/* How many of column x's pairs across the top and bottom sides follow the
 * blend (0..2). */
static int column_follows(const Finder *f, const BackingBox *b, const EdgeFit *ref, int x)
{
    if (b->y0 - 3 < 0 || b->y1 + 2 >= f->height || x < 0 || x >= f->width)
        return 0;  /* the pairs would lie outside the picture */
    const uint8_t *to = bk_px(f->rgb, f->width, x, b->y0 - 3), *ti = bk_px(f->rgb, f->width, x, b->y0 + 2);
    const uint8_t *bo = bk_px(f->rgb, f->width, x, b->y1 + 2), *bi = bk_px(f->rgb, f->width, x, b->y1 - 3);
    const float tol = 3.0f * fmaxf(8.0f, 0.4f * ref->step);
    float dt = 0.0f, db = 0.0f, st = 0.0f, sb = 0.0f;
    for (int c = 0; c < 3; c++) {
        dt += fabsf(ti[c] - (ref->alpha[c] * to[c] + ref->beta[c]));
        db += fabsf(bi[c] - (ref->alpha[c] * bo[c] + ref->beta[c]));
        st += fabsf((float)(ti[c] - to[c]));
        sb += fabsf((float)(bi[c] - bo[c]));
    }
    /* A pair that does not step says nothing: a dark picture beside a dark
     * box follows its blend by chance. It counts half. */
    const float lim = 3.0f * MIN_STEP;
    return (dt <= tol) * (st >= lim ? 2 : 1) + (db <= tol) * (sb >= lim ? 2 : 1);
}

/* The last column of the straight top and bottom sides from column x on
 * in direction dir: where fewer than a quarter of the pairs of the last 24 columns
 * follow the blend, the last column whose both pairs did; -1 when they run
 * on to the picture's border: a full-width strip. */
static int side_end(const Finder *f, const BackingBox *b, const EdgeFit *ref, int x, int dir)
{
    int last = x, sum = 0, hist[24] = {0};
    for (int i = 0; x >= 0 && x < f->width; x += dir, i++) {
        const int sc = column_follows(f, b, ref, x);
        sum += sc - hist[i % 24];
        hist[i % 24] = sc;
        if (sc == 4)
            last = x;
        if (i >= 24 && sum < 24)
            return last;
    }
    return (dir < 0 ? last <= 8 : last >= f->width - 9) ? -1 : last;
}

/* The first column from x on in direction dir where the top and bottom
 * sides follow the blend again, both pairs stepping, over 8 columns in a
 * row; -1 when they never do before the picture's border. */
static int side_resumes(const Finder *f, const BackingBox *b, const EdgeFit *ref, int x, int dir)
{
    for (int run = 0; x >= 0 && x < f->width; x += dir) {
        run = column_follows(f, b, ref, x) == 4 ? run + 1 : 0;
        if (run == 8)
            return x - 7 * dir;
    }
    return -1;
}

/* The end of the straight top and bottom sides from column x on in
 * direction dir and the vertical side there (*side, else -1): as
 * side_end, but where no vertical side stands at an end, the sides only
 * crossed texture that hides the blend (or a picture as dark as the box)
 * and are followed on from where they resume. A side lies beyond column
 * `beyond` (the text). -1: a full-width strip. */
static int side_end_at(Finder *f, const BackingBox *b, const EdgeFit *ref, int x, int dir, int ya, int yb, int rmax,
                       int beyond, int *side)
{
    *side = -1;
    int e = x;
    for (int tries = 0; tries < 4; tries++) {
        e = side_end(f, b, ref, x, dir);
        if (e < 0)
            return -1;
        /* From a little inside the end, clear of a chance follower outside;
         * then from further in, for sides carried past a corner over a
         * picture as dark as the box. */
        for (int back = 8; back <= 8 + 2 * rmax && *side < 0; back += rmax) {
            *side = dir < 0 ? scan(f, 0, std::min(e + back, x), std::max(3, e - rmax), 1, ya, yb, ref, NULL)
                            : scan(f, 0, std::max(e - back, x), std::min(f->width - 3, e + rmax), -1, ya, yb, ref,
                                   NULL);
            /* A side that would cut into the text is the picture's own. */
            if (dir < 0 ? *side > beyond : *side >= 0 && *side < beyond)
                *side = -1;
        }
        if (*side >= 0)
            return e;
        x = side_resumes(f, b, ref, e + dir * 8, dir);
        if (x < 0)
            break;
    }
    return e;
}

/* The box around group g, or 0. The top and bottom are looked for from a
 * quarter into the text outward (a grown text box may reach past the box);
 * they run out where a corner begins, and the left and right sides are
 * looked for beyond, following the blend found at the top. */
static int find_box(Finder *f, const Group *g, BackingBox *b, EdgeFit *ref_out)
{
    const int pad = g->lh * 3 / 2 + 8, qy = (g->y1 - g->y0) / 4, qx = std::min((g->x1 - g->x0) / 4, g->lh);
    memset(b, 0, sizeof *b);
    EdgeFit ref;
    memset(&ref, 0, sizeof ref);
    int top = scan(f, 1, g->y0, std::max(3, g->y0 - pad), 1, g->x0 + qx, g->x1 - qx, NULL, &ref);
    if (top < 0)
        top = scan(f, 1, g->y0 + qy, g->y0 + 1, 1, g->x0 + qx, g->x1 - qx, NULL, &ref);
    if (top < 0)
        return 0;
    int bottom = scan(f, 1, g->y1, std::min(f->height - 3, g->y1 + pad), -1, g->x0 + qx, g->x1 - qx, &ref, NULL);
    if (bottom < 0)
        bottom = scan(f, 1, g->y1 - qy, g->y1 - 1, -1, g->x0 + qx, g->x1 - qx, &ref, NULL);
    if (top < 3 || bottom < 0 || bottom - top < 12)
        return 0;
    /* Edges give the first outside line; the box keeps the inside ones. */
    b->y0 = top;
    b->y1 = bottom;
    const int h = bottom - top, ya = top + h / 4, yb = bottom - h / 4, cx = (g->x0 + g->x1) / 2;
    const int rmax = h / 2 + 4;
    int left = -1, right = -1;
    const int le = side_end_at(f, b, &ref, cx, -1, ya, yb, rmax, g->x0 + qx, &left);
    const int re = side_end_at(f, b, &ref, cx, 1, ya, yb, rmax, g->x1 - qx, &right);
    b->x0 = le < 0 ? 0 : left;
    b->x1 = re < 0 ? f->width : right;
    /* Sides followed over most of the width that end without a vertical
     * side: a strip whose rest lies over a picture that hides the blend (as
     * dark as the box, or textured across its sides); the blend of the whole
     * strip must then hold. */
    const int strip = (re < 0 ? f->width : re) - (le < 0 ? 0 : le) >= f->width * 3 / 5;
    if ((le >= 0 && left < 0) || (re >= 0 && right < 0)) {
        if (!strip)
            return 0;
        b->x0 = left < 0 ? 0 : b->x0;
        b->x1 = right < 0 ? f->width : b->x1;
    }
    if (b->x0 > g->x0 + qx || b->x1 < g->x1 - qx || b->x1 - b->x0 < 16)
        return 0;
    *ref_out = ref;
    return estimate(f, b);
}

/* No side of a box between two lines of one group (the bottom of one box,
 * the top of another): else each has its own box. */
static int no_edge_between(Finder *f, const TextBox *a, const TextBox *b, const EdgeFit *ref)
{
    const int xa = std::max(a->x, b->x), xb = std::min(a->x + a->w, b->x + b->w);
    for (int e = a->y + a->h / 2; e <= b->y + b->h / 2; e++) {
        EdgeFit fit;
        edge_at(f, 1, e, -1, xa, xb, &fit);
        if (follows(f, ref, 0.75f))
            return 0;
        edge_at(f, 1, e, 1, xa, xb, &fit);
        if (follows(f, ref, 0.75f))
            return 0;
    }
    return 1;
}

/* Each pair of vertically following lines of g is without an edge between. */
static int group_is_one_box(Finder *f, const DetectionResult *det, const Group *g, const EdgeFit *ref)
{
    for (int i = 0; i < det->box_count; i++)
        for (int j = 0; j < det->box_count; j++) {
            const TextBox *a = &det->boxes[i], *b = &det->boxes[j];
            if (((g->lines >> i) & 1) && ((g->lines >> j) & 1) && a->y + a->h / 2 < b->y && !no_edge_between(f, a, b, ref)) {
                return 0;
            }
        }
    return 1;
}

int gw_backing_find(const uint8_t *rgb, int width, int height, const DetectionResult *det, int ys, int ye,
                    BackingBox *out, int max)
{
    if (!det || det->box_count <= 0 || width < 32 || height < 32 || max <= 0)
        return 0;
    Finder f;
    f.rgb = rgb;
    f.width = width;
    f.height = height;
    f.pairs.cap = 2 * (width + height);
    f.pairs.n = 0;
    f.pairs.out = (float *)malloc(sizeof(float) * 3 * (size_t)f.pairs.cap);
    f.pairs.in = (float *)malloc(sizeof(float) * 3 * (size_t)f.pairs.cap);
    f.pairs.keep = (uint8_t *)malloc((size_t)f.pairs.cap);
    f.scratch = (float *)malloc(sizeof(float) * 3 * (size_t)f.pairs.cap);
    int n = 0;
    if (f.pairs.out && f.pairs.in && f.pairs.keep && f.scratch) {
        Group groups[64];
        const int ng = bk_group_lines(det, ys, ye, groups);
        uint64_t done = 0;
        for (int i = 0; i < ng && n < max; i++) {
            if (groups[i].lines & done)
                continue;
            BackingBox b;
            EdgeFit ref;
            if (find_box(&f, &groups[i], &b, &ref) && group_is_one_box(&f, det, &groups[i], &ref) &&
                (b.lines = bk_lines_inside(det, &b)) && !bk_cuts_lines(det, &b)) {
                done |= b.lines;
                out[n++] = b;
                continue;
            }
            /* Lines with a box each. */
            for (int j = 0; j < det->box_count && n < max; j++) {
                if (!((groups[i].lines >> j) & 1) || ((done >> j) & 1) || groups[i].lines == ((uint64_t)1 << j))
                    continue;
                const Group one = bk_line_group(&det->boxes[j], j);
                if (find_box(&f, &one, &b, &ref) && (b.lines = bk_lines_inside(det, &b)) && !bk_cuts_lines(det, &b)) {
                    done |= b.lines;
                    out[n++] = b;
                }
            }
        }
    }
    free(f.pairs.out);
    free(f.pairs.in);
    free(f.pairs.keep);
    free(f.scratch);
    return n;
}
