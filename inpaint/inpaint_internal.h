/* Shared by the files of inpaint/ and their tests. */
#ifndef GW_INPAINT_INTERNAL_H
#define GW_INPAINT_INTERNAL_H

#include <string.h>

#include "inpaint.h"

#define GW_INPAINT_SIZE 512     /* side of the model's square input and output */
#define GW_MAX_REGIONS 48       /* slots of the planning list */
#define GW_MAX_PROCESSED 12     /* regions repainted per frame */
/* Most pieces one region is cut into; a region longer than this many frame
 * short sides keeps its ends unrepainted. */
#define GW_MAX_REGION_PIECES 8

/* A rectangle of frame pixels: x0, y0 inclusive, x1, y1 exclusive. */
typedef struct InpaintRegion {
    int32_t x0, y0, x1, y1;
} InpaintRegion;

/* The square crop of one region; its buffers lie in an InpaintWork. */
typedef struct RegionCrop {
    int32_t x, y;          /* top-left frame pixel; the crop lies inside the frame */
    int32_t side;          /* 16 or more */
    const uint8_t *pixels; /* RGB24: the crop's top-left pixel in the frame, read in place */
    int32_t stride;        /* bytes from one row of pixels to the next */
    uint8_t *mask;         /* 1 = repaint, 0 = keep */
    uint8_t *repainted;    /* RGB24: the model's output scaled to the crop, set only where alpha >= 6 */
    uint8_t *alpha;        /* side x side: the softened mask scaled to the crop */
} RegionCrop;

/* The work buffers of one frame, for crops of side up to max_side. */
typedef struct InpaintWork {
    int32_t max_side;
    float *image_tensor;   /* 3 * 512 * 512 */
    float *mask_tensor;    /* 512 * 512 */
    float *output_tensor;  /* 3 * 512 * 512 */
    uint8_t *crop;         /* 5 * max_side^2: mask, repainted, alpha */
    uint8_t *dilate;       /* gw_inpaint_dilate_scratch_size(max_side), int-aligned */
    void *resize;          /* gw_resize_scratch_size(max(max_side, 512)), float-aligned */
    uint8_t *work;         /* 3 * 512 * 512 */
    uint8_t *soft;         /* 512 * 512 */
    uint16_t *feather;     /* 512 * 512 */
    uint8_t *glyphs;       /* width x height letter plane (mask "glyphs"), else NULL */
    uint8_t *holes;        /* width x height: the holes repainted so far (texture), else NULL */
    uint8_t *glyph_scratch; /* gw_inpaint_glyph_mask's scratch (mask "glyphs"), else NULL */
    size_t glyph_scratch_size;
} InpaintWork;

#define GW_WORK_GLYPHS 1   /* gw_inpaint_work_bind: the letter plane */
#define GW_WORK_HOLES 2    /* and the plane of holes repainted */

/* Lays out the work of a width x height frame in the arena (growing it);
 * planes (GW_WORK_ bits) adds the frame planes, glyph_scratch bytes the glyph
 * mask's scratch. 0, or -1 when the memory cannot be had. */
int gw_inpaint_work_bind(InpaintArena *a, int width, int height, int planes, size_t glyph_scratch,
                         InpaintWork *w);

/* Grows, clips and merges the boxes of det into regions[0..n); returns how
 * many of them are to be processed (0..12) and stores in *left_out how many
 * regions are not (over 12, or never looked at once the list was full). */
int gw_inpaint_plan_regions(int width, int height, const DetectionResult *det, int y_start, int y_end,
                            const InpaintOptions *opt, InpaintRegion regions[GW_MAX_REGIONS], int *left_out);

/* Places the square crop of region over the frame and in the work buffers
 * and builds its hole mask: the letter plane of work where it has one, else the
 * score pixels and boxes grown by the radius. With a band of rows ys..ye
 * (ys >= ye: none) only the boxes that reach into the band, and the score
 * pixels within them, are marked; other text in the crop keeps its pixels.
 * 1: crop filled; 0: region skipped (too small, or nothing to repaint). */
int gw_inpaint_build_mask(const uint8_t *rgb, int width, int height, const DetectionResult *det,
                          const InpaintOptions *opt, const InpaintRegion *region, int ys, int ye,
                          const InpaintWork *work, RegionCrop *crop);


/* Bytes of gw_inpaint_dilate's work memory for a side x side mask. */
size_t gw_inpaint_dilate_scratch_size(int side);

/* Square OR-dilation of a side x side 0/1 mask by radius (window 2r+1);
 * scratch: gw_inpaint_dilate_scratch_size(side) bytes, int-aligned. */
void gw_inpaint_dilate(uint8_t *mask, int side, int radius, void *scratch);

/* Repaints one crop through the model and blends it into rgb (frame width
 * `width`), using the work's tensors and planes. A failed run leaves the
 * frame untouched and writes one line to standard error. 0, or -2 when the
 * run was stopped. */
int gw_inpaint_crop(ModelSession *model, RegionCrop *crop, uint8_t *rgb, int width, const InpaintWork *work);

/* Two passes of a 3x3 mean (neighbours inside the plane only, rounded down)
 * over a 512x512 plane, in place; scratch: 512 * 512 values. */
void gw_inpaint_feather(uint8_t *plane, uint16_t *scratch);


static inline int imin(int a, int b) { return a < b ? a : b; }
static inline int imax(int a, int b) { return a > b ? a : b; }

static const int N = GW_INPAINT_SIZE;                                  /* side of the model's picture */
static const size_t PLANE = (size_t)GW_INPAINT_SIZE * GW_INPAINT_SIZE;  /* pixels in it */

/* Text that reaches into rows ys..ye (ys >= ye: every box). */
static inline int reaches_band(const TextBox *b, int ys, int ye)
{
    return ys >= ye || (b->y < ye && b->y + b->h > ys);
}

/* First and last nonzero byte of row[0..n): *first > *last when none. */
static inline void row_extent(const uint8_t *row, int n, int *first, int *last)
{
    int a = 0, b = n - 1;
    while (a + 8 <= n) { /* eight bytes at a time over the zero run */
        uint64_t v;
        memcpy(&v, row + a, 8);
        if (v)
            break;
        a += 8;
    }
    while (a < n && !row[a])
        a++;
    if (a == n) {
        *first = n;
        *last = -1;
        return;
    }
    while (!row[b])
        b--;
    *first = a;
    *last = b;
}

/* The holes of the crops repainted in a frame, for the texture synthesis
 * that follows the model (option "texture"). */
typedef struct RefineList {
    int n;
    TextureRect part[GW_MAX_PROCESSED * GW_MAX_REGION_PIECES]; /* each crop's hole extent in the frame */
} RefineList;

/* Adds a repainted crop's hole to work->holes and its extent to list. */
void refine_note(const RegionCrop *crop, int width, const InpaintWork *work, RefineList *list);

/* Synthesises the texture of every hole noted, sources outside all the
 * frame's holes (and letters); 0, or -2 when opt->cancel stopped it (what
 * was refined stays). A part whose work memory cannot be had keeps the
 * model's fill. */
int refine_run(const RefineList *list, const InpaintOptions *opt, InpaintArena *arena, uint8_t *rgb, int width,
               int height, const InpaintWork *work);

#endif /* GW_INPAINT_INTERNAL_H */
