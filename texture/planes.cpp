// Texture synthesis, operations on whole planes of a level: the box test
// of the flags, the next coarser level, the marks of the patches, the
// variance gains of the sources and the box means kept in the result. The
// box operations are running sums down the columns, then along each row.
#include <string.h>

#include "texture_internal.h"

/* Sets bit out on every pixel whose (2r+1)^2 box holds a pixel with bit in:
 * running column counts, then a running sum along each row. */
void gw_tex_box_any(uint8_t *flag, int w, int h, int r, uint8_t in, uint8_t out, int32_t *cols)
{
    memset(cols, 0, (size_t)w * sizeof *cols);
    for (int y = 0; y < imin(r, h); y++)
        for (int x = 0; x < w; x++)
            cols[x] += (flag[(size_t)y * w + x] & in) != 0;
    for (int y = 0; y < h; y++) {
        if (y + r < h)
            for (int x = 0; x < w; x++)
                cols[x] += (flag[(size_t)(y + r) * w + x] & in) != 0;
        if (y - r - 1 >= 0)
            for (int x = 0; x < w; x++)
                cols[x] -= (flag[(size_t)(y - r - 1) * w + x] & in) != 0;
        int run = 0;
        for (int x = 0; x < imin(r, w); x++)
            run += cols[x];
        uint8_t *f = flag + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            if (x + r < w)
                run += cols[x + r];
            if (x - r - 1 >= 0)
                run -= cols[x - r - 1];
            if (run > 0)
                f[x] |= out;
        }
    }
}

/* The next coarser level: colours averaged over 2x2, holes and the part
 * to rebuild kept where any of the four has them. */
void gw_tex_downsample(const Level *a, Level *b)
{
    for (int y = 0; y < b->h; y++) {
        const int y0 = 2 * y, y1 = imin(2 * y + 1, a->h - 1);
        for (int x = 0; x < b->w; x++) {
            const int x0 = 2 * x, x1 = imin(2 * x + 1, a->w - 1);
            const size_t i00 = (size_t)y0 * a->w + x0, i01 = (size_t)y0 * a->w + x1;
            const size_t i10 = (size_t)y1 * a->w + x0, i11 = (size_t)y1 * a->w + x1;
            uint8_t *o = b->img + ((size_t)y * b->w + x) * 3;
            for (int c = 0; c < 3; c++)
                o[c] = (uint8_t)((a->img[i00 * 3 + c] + a->img[i01 * 3 + c] + a->img[i10 * 3 + c] +
                                  a->img[i11 * 3 + c] + 2) >> 2);
            b->flag[(size_t)y * b->w + x] =
                (uint8_t)((a->flag[i00] | a->flag[i01] | a->flag[i10] | a->flag[i11]) & (HOLE | SYNTH));
        }
    }
}

/* CENTER and SOURCE flags of a level; the number of source patches. A
 * source patch lies wholly inside the window, one pixel clear of any hole
 * (the blend around a hole is not texture either). */
long gw_tex_mark_patches(Level *l, int32_t *cols)
{
    gw_tex_box_any(l->flag, l->w, l->h, PR, SYNTH, CENTER, cols);
    gw_tex_box_any(l->flag, l->w, l->h, PR + 1, HOLE, NEAR, cols);
    long n = 0;
    l->first = -1;
    for (int y = 0; y < l->h; y++)
        for (int x = 0; x < l->w; x++) {
            uint8_t *f = &l->flag[(size_t)y * l->w + x];
            if (!(*f & NEAR) && x >= PR && x < l->w - PR && y >= PR && y < l->h - PR) {
                *f |= SOURCE;
                if (n++ == 0)
                    l->first = y * l->w + x;
            }
            *f &= (uint8_t)~NEAR;
        }
    return n;
}

/* The gain of each source patch: a share of its variance (sum over the
 * patch and the channels of the squared distance to its mean), taken off
 * its distance to any target. A plain sum of squared differences finds a
 * flat patch nearer to a grainy one than another grainy patch is (the
 * grains do not line up), so the hole drifts to the flattest sources; the
 * gain evens that out. Running column sums, then a running sum per row. */
void gw_tex_source_gains(Level *l, int32_t *cols, int gamma)
{
    const int w = l->w, h = l->h;
    int32_t *sum = cols, *sq = cols + 3 * w; /* per column and channel: sums of x and x^2 */
    memset(cols, 0, (size_t)6 * w * sizeof *cols);
    for (int y = 0; y < h; y++) {
        int32_t *g = l->gain + (size_t)y * w;
        memset(g, 0, (size_t)w * sizeof *g);
        const int lo = y - PR, hi = y + PR;
        if (y == 0) {
            for (int r = 0; r <= imin(PR, h - 1); r++)
                for (int i = 0; i < 3 * w; i++) {
                    const int32_t v = l->img[(size_t)r * w * 3 + i];
                    sum[i] += v, sq[i] += v * v;
                }
        } else {
            if (hi < h)
                for (int i = 0; i < 3 * w; i++) {
                    const int32_t v = l->img[(size_t)hi * w * 3 + i];
                    sum[i] += v, sq[i] += v * v;
                }
            if (lo - 1 >= 0)
                for (int i = 0; i < 3 * w; i++) {
                    const int32_t v = l->img[(size_t)(lo - 1) * w * 3 + i];
                    sum[i] -= v, sq[i] -= v * v;
                }
        }
        if (lo < 0 || hi >= h || gamma == 0)
            continue;
        int64_t rs[3] = {0, 0, 0}, rq[3] = {0, 0, 0};
        for (int x = 0; x < imin(2 * PR, w); x++)
            for (int c = 0; c < 3; c++)
                rs[c] += sum[x * 3 + c], rq[c] += sq[x * 3 + c];
        for (int x = PR; x < w - PR; x++) {
            int64_t v = 0;
            for (int c = 0; c < 3; c++) {
                rs[c] += sum[(x + PR) * 3 + c], rq[c] += sq[(x + PR) * 3 + c];
                v += PS * PS * rq[c] - rs[c] * rs[c];
                rs[c] -= sum[(x - PR) * 3 + c], rq[c] -= sq[(x - PR) * 3 + c];
            }
            if (l->flag[(size_t)y * w + x] & SOURCE)
                g[x] = (int32_t)(v * gamma / (100 * PS * PS));
        }
    }
}

/* Box mean of radius r of a w x h RGB24 picture (rows stride bytes apart)
 * into dst (w * 3 bytes a row); the box is clipped at the borders. */
void gw_tex_box_mean(const uint8_t *src, size_t stride, int w, int h, int r, uint8_t *dst, int32_t *cols)
{
    memset(cols, 0, (size_t)3 * w * sizeof *cols);
    for (int y = 0; y < imin(r, h); y++)
        for (int i = 0; i < 3 * w; i++)
            cols[i] += src[(size_t)y * stride + i];
    for (int y = 0; y < h; y++) {
        if (y + r < h)
            for (int i = 0; i < 3 * w; i++)
                cols[i] += src[(size_t)(y + r) * stride + i];
        if (y - r - 1 >= 0)
            for (int i = 0; i < 3 * w; i++)
                cols[i] -= src[(size_t)(y - r - 1) * stride + i];
        const int rows = imin(y + r, h - 1) - imax(y - r, 0) + 1;
        int32_t run[3] = {0, 0, 0};
        for (int x = 0; x < imin(r, w); x++)
            for (int c = 0; c < 3; c++)
                run[c] += cols[x * 3 + c];
        uint8_t *o = dst + (size_t)y * w * 3;
        for (int x = 0; x < w; x++) {
            const int n = rows * (imin(x + r, w - 1) - imax(x - r, 0) + 1);
            for (int c = 0; c < 3; c++) {
                if (x + r < w)
                    run[c] += cols[(x + r) * 3 + c];
                if (x - r - 1 >= 0)
                    run[c] -= cols[(x - r - 1) * 3 + c];
                o[x * 3 + c] = (uint8_t)((run[c] + n / 2) / n);
            }
        }
    }
}
