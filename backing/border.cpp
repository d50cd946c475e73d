// The soft border of a box and its corners: how much of the blend each
// line across a side carries, and the corner radius.
#include <algorithm>
#include <math.h>

#include "fit.h"

/* The coverage profile of one side from the blend: each line across the
 * border compared with the picture interpolated between the outside line
 * (d = -3) and the recovered inside line (d = +2); medians along the side. */
void bk_side_profile(Finder *f, const BackingBox *b, int side, int a, int bnd, float *edge)
{
    const int horizontal = side == SIDE_TOP || side == SIDE_BOTTOM;
    const int e = side == SIDE_TOP ? b->y0 : side == SIDE_BOTTOM ? b->y1 - 1 : side == SIDE_LEFT ? b->x0 : b->x1 - 1;
    const int inward = side == SIDE_TOP || side == SIDE_LEFT ? 1 : -1;
    const int lim = horizontal ? f->height : f->width, along = horizontal ? f->width : f->height;
    /* The lines read run from 3 outside the border to 2 inside it; a side
     * closer than that to the picture's edge keeps the plain ramp. */
    const int first = std::min(e - 3 * inward, e + 2 * inward), last = std::max(e - 3 * inward, e + 2 * inward);
    const bool lines_inside = first >= 0 && last < lim;
    a = std::max(a, 0);
    bnd = std::min(bnd, along);
    edge[0] = 0.0f;
    edge[5] = 1.0f;
    for (int d = -2; d <= 1; d++) {
        int n = 0;
        for (int t = a; lines_inside && t < bnd && n < f->pairs.cap * 3; t++) {
            const int lo = e - 3 * inward, hi = e + 2 * inward, at = e + d * inward;
            const uint8_t *po = horizontal ? bk_px(f->rgb, f->width, t, lo) : bk_px(f->rgb, f->width, lo, t);
            const uint8_t *pi = horizontal ? bk_px(f->rgb, f->width, t, hi) : bk_px(f->rgb, f->width, hi, t);
            const uint8_t *px = horizontal ? bk_px(f->rgb, f->width, t, at) : bk_px(f->rgb, f->width, at, t);
            for (int c = 0; c < 3; c++) {
                const float al = b->alpha[c];
                const float rec = (pi[c] - al * b->colour[c]) / (1.0f - al);
                const float p = po[c] + (rec - po[c]) * (float)(d + 3) / 5.0f;
                const float sig = al * (p - b->colour[c]);
                if (fabsf(sig) >= 10.0f)
                    f->scratch[n++] = (p - px[c]) / sig;
            }
        }
        float k = (float)(d + 3) / 5.0f;
        if (n >= 8) {
            std::nth_element(f->scratch, f->scratch + n / 2, f->scratch + n);
            k = f->scratch[n / 2];
        }
        edge[d + 3] = fminf(1.0f, fmaxf(k, edge[d + 2]));  /* rising from outside to inside */
    }
}

/* Sum of the differences between neighbours of the picture recovered in a
 * corner's square, for one corner radius. Each difference is weighed by
 * what the blend keeps of the picture there (1 - a k): undoing the blend
 * multiplies the picture's own noise by 1 / (1 - a), and unweighed that
 * noise would favour the radius that recovers the fewest pixels. */
static double corner_energy(const Finder *f, const BackingBox *b, int cx, int cy, int size)
{
    double sum = 0.0;
    float prev_row[3 * 64], prev_keep[64];
    const int x0 = std::max(cx, 0), x1 = std::min(cx + size, f->width);
    const int y0 = std::max(cy, 0), y1 = std::min(cy + size, f->height);
    const float mean_a = (b->alpha[0] + b->alpha[1] + b->alpha[2]) / 3.0f;
    for (int y = y0; y < y1; y++) {
        float left[3] = {0, 0, 0}, left_keep = 1.0f;
        for (int x = x0; x < x1; x++) {
            const float k = bk_coverage(b, x, y);
            const float keep = 1.0f - mean_a * k;
            const uint8_t *p = bk_px(f->rgb, f->width, x, y);
            for (int c = 0; c < 3; c++) {
                const float a = b->alpha[c] * k;
                const float v = (p[c] - a * b->colour[c]) / (1.0f - a);
                if (x > x0)
                    sum += fabsf(v - left[c]) * 0.5f * (keep + left_keep);
                if (y > y0)
                    sum += fabsf(v - prev_row[(x - x0) * 3 + c]) * 0.5f * (keep + prev_keep[x - x0]);
                left[c] = v;
                prev_row[(x - x0) * 3 + c] = v;
            }
            left_keep = keep;
            prev_keep[x - x0] = keep;
        }
    }
    return sum;
}

/* The corner radius whose recovered corners are the smoothest. */
int bk_corner_radius(const Finder *f, BackingBox *b)
{
    const int rmax = std::min(std::min(b->y1 - b->y0, b->x1 - b->x0) / 2, 56);
    const int size = rmax + 6;
    int best = 0;
    double best_e = 0.0;
    for (int r = 0; r <= rmax; r++) {
        b->radius = r;
        double e = 0.0;
        if (b->x0 > 0) {
            e += corner_energy(f, b, b->x0 - 3, b->y0 - 3, size);
            e += corner_energy(f, b, b->x0 - 3, b->y1 + 3 - size, size);
        }
        if (b->x1 < f->width) {
            e += corner_energy(f, b, b->x1 + 3 - size, b->y0 - 3, size);
            e += corner_energy(f, b, b->x1 + 3 - size, b->y1 + 3 - size, size);
        }
        if (r == 0 || e < best_e) {
            best = r;
            best_e = e;
        }
    }
    return best;
}

/* The mean of channel c over lines e + d0 * inward .. e + d1 * inward at
 * position t along a side. */
static float band(const Finder *f, int horizontal, int e, int inward, int d0, int d1, int t, int c)
{
    float sum = 0.0f;
    for (int d = d0; d <= d1; d++) {
        const int l = e + d * inward;
        sum += (horizontal ? bk_px(f->rgb, f->width, t, l) : bk_px(f->rgb, f->width, l, t))[c];
    }
    return sum / (float)(d1 - d0 + 1);
}

/* The pairs (outside, inside) of channel c across b's sides, each band
 * carried on to the border along the picture's own gradient (from the band
 * beyond it), so that shading across the border does not pass for the
 * box's blend; into f->pairs (out[i], in[i]). */
static int border_pairs(Finder *f, const BackingBox *b, int c, int xa, int xb, int ya, int yb)
{
    int n = 0;
    for (int s = SIDE_TOP; s <= SIDE_RIGHT; s++) {
        const int horizontal = s == SIDE_TOP || s == SIDE_BOTTOM;
        const int e = s == SIDE_TOP ? b->y0 : s == SIDE_BOTTOM ? b->y1 - 1 : s == SIDE_LEFT ? b->x0 : b->x1 - 1;
        const int inward = s == SIDE_TOP || s == SIDE_LEFT ? 1 : -1;
        const int lim = horizontal ? f->height : f->width, along = horizontal ? f->width : f->height;
        const int lo = std::min(e - 9 * inward, e + 8 * inward), hi = std::max(e - 9 * inward, e + 8 * inward);
        if (lo < 0 || hi >= lim || (!horizontal && (e == 0 || e == f->width - 1)))
            continue;  /* the bands leave the picture, or the box runs on past it */
        const int a = std::max(horizontal ? xa : ya, 0), z = std::min(horizontal ? xb : yb, along);
        for (int t = a; t < z && n < f->pairs.cap; t++) {
            const float in = band(f, horizontal, e, inward, 3, 5, t, c);
            const float out = band(f, horizontal, e, inward, -6, -4, t, c);
            f->pairs.in[n] = in + 1.5f * (in - band(f, horizontal, e, inward, 6, 8, t, c));
            f->pairs.out[n] = out + 1.5f * (out - band(f, horizontal, e, inward, -9, -7, t, c));
            n++;
        }
    }
    return n;
}

/* The mean of the middle half of v[0..n) (sorted in place): letters and
 * edges of the picture that cross the bands go, the rest counts as the
 * eye sees it. */
static float middle_mean(float *v, int n)
{
    std::sort(v, v + n);
    double sum = 0.0;
    for (int i = n / 4; i < n - n / 4; i++)
        sum += v[i];
    return (float)(sum / (double)(n - 2 * (n / 4)));
}

void bk_refine_colour(Finder *f, BackingBox *b, int xa, int xb, int ya, int yb)
{
    int dark = 1;
    for (int c = 0; c < 3; c++) {
        const int n = border_pairs(f, b, c, xa, xb, ya, yb);
        if (n < 16)
            return;
        for (int i = 0; i < n; i++)
            f->scratch[i] = f->pairs.in[i] - (1.0f - b->alpha[c]) * f->pairs.out[i];
        b->colour[c] = fminf(255.0f, fmaxf(0.0f, middle_mean(f->scratch, n) / b->alpha[c]));
        dark &= b->colour[c] < 8.0f;
    }
    if (!dark)
        return;
    /* A black box, as most are: the colour is 0 and the bands tell the
     * opacity alone, inside over outside where the outside is bright
     * enough to say. */
    for (int c = 0; c < 3; c++) {
        const int n = border_pairs(f, b, c, xa, xb, ya, yb);
        int m = 0;
        for (int i = 0; i < n; i++)
            if (f->pairs.out[i] >= 24.0f)
                f->scratch[m++] = f->pairs.in[i] / f->pairs.out[i];
        b->colour[c] = 0.0f;
        if (m < 16)
            continue;
        /* About the median ratio, the ratio of the spreads (as for the
         * fit across the edge: both lines carry the picture's change). */
        std::nth_element(f->scratch, f->scratch + m / 2, f->scratch + m);
        const float r0 = f->scratch[m / 2];
        double sin = 0.0, sout = 0.0;
        for (int i = 0; i < n; i++)
            if (f->pairs.out[i] >= 24.0f && fabsf(f->pairs.in[i] - r0 * f->pairs.out[i]) <= 8.0f) {
                sin += (double)f->pairs.in[i] * f->pairs.in[i];
                sout += (double)f->pairs.out[i] * f->pairs.out[i];
            }
        if (sout > 0.0)
            b->alpha[c] = fminf(BK_MAX_OPACITY, fmaxf(0.05f, 1.0f - (float)sqrt(sin / sout)));
    }
}
