/* Texture synthesis internals: the pyramid level and the operations on
 * whole planes that texture.cpp and planes.cpp share. */
#ifndef GW_TEXTURE_INTERNAL_H
#define GW_TEXTURE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "texture.h"

#define PR 3              /* patch radius: 7x7 patches */
#define PS (2 * PR + 1)
#define MAX_LEVELS 6

enum { HOLE = 1, SYNTH = 2, CENTER = 4, SOURCE = 8, NEAR = 16 };

typedef struct Level {
    int w, h;
    uint8_t *img;   /* RGB24, w * 3 bytes a row */
    uint8_t *flag;  /* HOLE, SYNTH (to rebuild), CENTER (patch reaches SYNTH), SOURCE */
    int32_t *nnf;   /* CENTER pixels: index of their source patch's centre */
    int32_t *gain;  /* SOURCE pixels: the share of their patch's variance taken off its distance */
    int32_t first;  /* the first SOURCE pixel, the match of last resort */
} Level;

static inline int imin(int a, int b) { return a < b ? a : b; }
static inline int imax(int a, int b) { return a > b ? a : b; }

/* Sets bit out on every pixel of flag (w x h) whose (2r+1)^2 box holds a
 * pixel with bit in; cols holds w ints. */
void gw_tex_box_any(uint8_t *flag, int w, int h, int r, uint8_t in, uint8_t out, int32_t *cols);
/* Level b (half of a's size, rounded up) from level a. */
void gw_tex_downsample(const Level *a, Level *b);
/* CENTER and SOURCE flags of a level; the number of source patches. */
long gw_tex_mark_patches(Level *l, int32_t *cols);
/* The gain plane of a level from its picture: gamma % of each source
 * patch's variance; cols holds 6 * w ints. */
void gw_tex_source_gains(Level *l, int32_t *cols, int gamma);
/* Box mean of radius r of a w x h RGB24 picture into dst; cols holds 3 * w ints. */
void gw_tex_box_mean(const uint8_t *src, size_t stride, int w, int h, int r, uint8_t *dst, int32_t *cols);

#endif /* GW_TEXTURE_INTERNAL_H */
