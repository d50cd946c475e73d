/* Inside the backing subsystem: the blend fit across an edge and the
 * coverage model of a box, shared by the finder and the cleaner. */
#ifndef GW_BACKING_FIT_H
#define GW_BACKING_FIT_H

#include <stddef.h>
#include <stdint.h>

#include "backing.h"

#define BK_MAX_OPACITY 0.9f  /* above: taken as opaque, nothing to recover */

/* A robust line fit inside = alpha * outside + beta per channel over pixel
 * pairs taken across an edge. */
typedef struct EdgeFit {
    float alpha[3], beta[3];
    float var_out[3];  /* variance of the outside values */
    float var_in[3];   /* and of the inside ones */
    float mean_out[3], mean_in[3];
    float step;        /* mean |inside - outside| of the pairs kept */
    float resid;       /* mean |inside - fit| of the pairs kept */
    float kept;        /* share of the pairs kept after the outliers went */
    float stepping;    /* share of the pairs kept that step by 6 levels or more */
    int32_t n;         /* pairs kept */
} EdgeFit;

/* Pixel pairs across an edge: out[i], in[i] are RGB triplets. */
typedef struct PairSet {
    float *out, *in;
    uint8_t *keep;  /* the fit's own marks, one a pair */
    int32_t n, cap;
} PairSet;

/* The sides of a box, in the order of BackingBox.edge. */
enum { SIDE_TOP = 0, SIDE_BOTTOM, SIDE_LEFT, SIDE_RIGHT };

static inline const uint8_t *bk_px(const uint8_t *rgb, int width, int x, int y)
{
    return rgb + ((size_t)y * width + x) * 3;
}

/* The finder's view of one picture, with its work memory. */
typedef struct Finder {
    const uint8_t *rgb;
    int width, height;
    PairSet pairs;
    float *scratch;  /* pairs.cap * 3 floats for medians */
} Finder;

/* Fits pairs[0..n) (two passes: the pairs far off the first fit go). */
void bk_fit_pairs(const PairSet *p, EdgeFit *f);

/* Adds the pairs of one side: the line at `out` outside and `in` inside (rows
 * when horizontal, else columns), over positions a..b along the edge. */
void bk_add_pairs(PairSet *p, const uint8_t *rgb, int width, int horizontal, int out, int in, int a, int b);

/* The same, only where the picture is flat across the edge: each pixel
 * within tol of the one two lines further from the edge (tol_in inside). */
void bk_add_flat_pairs(PairSet *p, const uint8_t *rgb, int width, int horizontal, int out, int in, int a, int b,
                       float tol_out, float tol_in);

/* Share of the box's blend (0..1) at pixel (x, y). */
float bk_coverage(const BackingBox *b, int x, int y);

/* The coverage of the lines at -3..+2 from side `side` of b (edge[0] = 0,
 * edge[5] = 1), from b's blend, over positions a..bnd along the side. */
void bk_side_profile(Finder *f, const BackingBox *b, int side, int a, int bnd, float *edge);

/* The colour of b (its opacity known) that leaves no step across its
 * sides: the median over positions a..b (top, bottom) and ya..yb (left,
 * right) of the band 3..5 lines inside less (1 - a) times the band 4..6
 * lines outside, clear of the soft border, both carried on to the border
 * along the picture's gradient (from the bands 6..8 and 7..9). */
void bk_refine_colour(Finder *f, BackingBox *b, int xa, int xb, int ya, int yb);

/* The corner radius (0..56) whose recovered corners are the smoothest. */
int bk_corner_radius(const Finder *f, BackingBox *b);

/* A line, or lines that may share one box. */
typedef struct Group {
    int x0, y0, x1, y1, lh;
    uint64_t lines;
} Group;

/* Line i of det as a group of its own. */
Group bk_line_group(const TextBox *t, int i);

/* The lines of det that reach into rows ys..ye (ys >= ye: every line),
 * grouped: lines of one row of words, or stacked lines of one subtitle,
 * may share a box. Writes at most 64 groups; returns how many. */
int bk_group_lines(const DetectionResult *det, int ys, int ye, Group *groups);

/* The lines of det whose middle lies inside b, as a mask. */
uint64_t bk_lines_inside(const DetectionResult *det, const BackingBox *b);

/* Whether the top or bottom of b runs through another detected line about
 * as tall as the lines inside b and half as long (b->lines set). */
int bk_cuts_lines(const DetectionResult *det, const BackingBox *b);

#endif /* GW_BACKING_FIT_H */
