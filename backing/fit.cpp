// The blend fit across a box's edge and the coverage model of a box.
#include "fit.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

void bk_add_pairs(PairSet *p, const uint8_t *rgb, int width, int horizontal, int out, int in, int a, int b)
{
    for (int t = a; t < b && p->n < p->cap; t++) {
        const uint8_t *o = horizontal ? bk_px(rgb, width, t, out) : bk_px(rgb, width, out, t);
        const uint8_t *i = horizontal ? bk_px(rgb, width, t, in) : bk_px(rgb, width, in, t);
        float *po = p->out + (size_t)p->n * 3, *pi = p->in + (size_t)p->n * 3;
        for (int c = 0; c < 3; c++) {
            po[c] = o[c];
            pi[c] = i[c];
        }
        p->n++;
    }
}

/* Pixel at position t of line l. */
static const uint8_t *at(const uint8_t *rgb, int width, int horizontal, int l, int t)
{
    return horizontal ? bk_px(rgb, width, t, l) : bk_px(rgb, width, l, t);
}

void bk_add_flat_pairs(PairSet *p, const uint8_t *rgb, int width, int horizontal, int out, int in, int a, int b,
                       float tol_out, float tol_in)
{
    const int out2 = out + (out < in ? -2 : 2), in2 = in + (in > out ? 2 : -2);
    for (int t = a; t < b && p->n < p->cap; t++) {
        const uint8_t *o = at(rgb, width, horizontal, out, t), *o2 = at(rgb, width, horizontal, out2, t);
        const uint8_t *i = at(rgb, width, horizontal, in, t), *i2 = at(rgb, width, horizontal, in2, t);
        int flat = 1;
        for (int c = 0; c < 3; c++)
            flat &= abs(o[c] - o2[c]) <= tol_out && abs(i[c] - i2[c]) <= tol_in;
        if (!flat)
            continue;
        /* Both lines carried on to the middle of the border along their own
         * gradient, so that a picture brightening across the edge does not
         * pass for a blend. */
        const float gap = (float)abs(in - out) / 4.0f;
        float *po = p->out + (size_t)p->n * 3, *pi = p->in + (size_t)p->n * 3;
        for (int c = 0; c < 3; c++) {
            po[c] = o[c] + gap * (o[c] - o2[c]);
            pi[c] = i[c] + gap * (i[c] - i2[c]);
        }
        p->n++;
    }
}

/* Least squares over the pairs whose keep flag is set (all when keep is
 * NULL); channels whose outside hardly varies get the slope 0.5, a guess
 * that the caller's variance test turns down. */
static void least_squares(const PairSet *p, const uint8_t *keep, EdgeFit *f)
{
    double s[3][5] = {{0}};  /* sum x, sum y, sum xx, sum xy, sum yy */
    int n = 0;
    for (int i = 0; i < p->n; i++) {
        if (keep && !keep[i])
            continue;
        n++;
        for (int c = 0; c < 3; c++) {
            const double x = p->out[i * 3 + c], y = p->in[i * 3 + c];
            s[c][0] += x;
            s[c][1] += y;
            s[c][2] += x * x;
            s[c][3] += x * y;
            s[c][4] += y * y;
        }
    }
    f->n = n;
    for (int c = 0; c < 3; c++) {
        if (n == 0) {
            f->alpha[c] = f->beta[c] = f->var_out[c] = f->var_in[c] = f->mean_out[c] = f->mean_in[c] = 0.0f;
            continue;
        }
        const double mx = s[c][0] / n, my = s[c][1] / n;
        const double vx = s[c][2] / n - mx * mx, cxy = s[c][3] / n - mx * my;
        const double a = vx > 1.0 ? cxy / vx : 0.5;
        f->alpha[c] = (float)a;
        f->beta[c] = (float)(my - a * mx);
        f->var_out[c] = (float)(vx > 0 ? vx : 0);
        const double vy = s[c][4] / n - my * my;
        f->var_in[c] = (float)(vy > 0 ? vy : 0);
        f->mean_out[c] = (float)mx;
        f->mean_in[c] = (float)my;
    }
}

/* The largest deviation of pair i from the fit over its channels. */
static float deviation(const PairSet *p, const EdgeFit *f, int i)
{
    float d = 0.0f;
    for (int c = 0; c < 3; c++)
        d = fmaxf(d, fabsf(p->in[i * 3 + c] - (f->alpha[c] * p->out[i * 3 + c] + f->beta[c])));
    return d;
}

void bk_fit_pairs(const PairSet *p, EdgeFit *f)
{
    memset(f, 0, sizeof *f);
    if (p->n < 8)
        return;
    least_squares(p, NULL, f);
    /* Second pass without the pairs far off the first fit: letters, fine
     * texture that differs between the two lines. */
    double sum = 0.0;
    for (int i = 0; i < p->n; i++)
        sum += deviation(p, f, i);
    const float limit = 2.0f * (float)(sum / p->n) + 1.0f;
    uint8_t *keep = p->keep;
    const int n = p->n;
    for (int i = 0; i < n; i++)
        keep[i] = deviation(p, f, i) <= limit;
    least_squares(p, keep, f);
    if (f->n < 8)
        return;
    double step = 0.0, resid = 0.0;
    int stepping = 0;
    for (int i = 0; i < n; i++) {
        if (!keep[i])
            continue;
        float st = 0.0f;
        for (int c = 0; c < 3; c++) {
            const float x = p->out[i * 3 + c], y = p->in[i * 3 + c];
            st += fabsf(y - x);
            resid += fabsf(y - (f->alpha[c] * x + f->beta[c]));
        }
        step += st;
        stepping += st >= 18.0f;
    }
    f->stepping = (float)stepping / (float)f->n;
    f->step = (float)(step / (3.0 * f->n));
    f->resid = (float)(resid / (3.0 * f->n));
    f->kept = (float)f->n / (float)n;
}

/* The coverage profile of a side at index d (d = 0 is the first pixel
 * inside), linear between the measured offsets -3..+2. */
static float profile(const float *edge, float d)
{
    if (d <= -3.0f)
        return 0.0f;
    if (d >= 2.0f)
        return 1.0f;
    const float t = d + 3.0f;
    const int i = (int)t;
    const float u = t - (float)i;
    return edge[i] + (edge[i + 1] - edge[i]) * u;
}

float bk_coverage(const BackingBox *b, int x, int y)
{
    const int dt = y - b->y0, db = b->y1 - 1 - y, dl = x - b->x0, dr = b->x1 - 1 - x;
    if (dt < -3 || db < -3 || dl < -3 || dr < -3)
        return 0.0f;
    const int r = b->radius;
    if (r > 0 && (dt < r || db < r) && (dl < r || dr < r)) {
        /* In a corner's square: distance from the arc, the mean of the two
         * sides' profiles. */
        const float cx = dl < r ? (float)(b->x0 + r) : (float)(b->x1 - r);
        const float cy = dt < r ? (float)(b->y0 + r) : (float)(b->y1 - r);
        const float px = (float)x + 0.5f - cx, py = (float)y + 0.5f - cy;
        const float inside = (float)r - sqrtf(px * px + py * py) - 0.5f;
        const float *ey = b->edge[dt < r ? SIDE_TOP : SIDE_BOTTOM], *ex = b->edge[dl < r ? SIDE_LEFT : SIDE_RIGHT];
        return 0.5f * (profile(ey, inside) + profile(ex, inside));
    }
    return profile(b->edge[SIDE_TOP], (float)dt) * profile(b->edge[SIDE_BOTTOM], (float)db) *
           profile(b->edge[SIDE_LEFT], (float)dl) * profile(b->edge[SIDE_RIGHT], (float)dr);
}
