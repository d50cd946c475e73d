/* Inpainting: region planning, hole masks, the 512x512 model pass, blending.
 * A leaf: the caller passes the fill model, the options and the work memory. */
#ifndef GW_INPAINT_H
#define GW_INPAINT_H

#include <stddef.h>
#include <stdint.h>

#include "detection/detection.h"
#include "inference/ort_helpers.h"
#include "texture/texture.h"

/* What the hole of a crop is made of. */
#define GW_MASK_BOXES 0   /* score pixels and whole boxes, grown by the radius */
#define GW_MASK_GLYPHS 1  /* the letters' own pixels inside each box */

typedef struct InpaintOptions {
    float threshold;    /* text-score threshold of the hole, (0,1) */
    int32_t radius;     /* hole growth in pixels, 0..128 */
    float unclip;       /* > 0: the boxes were grown; crops keep context in proportion */
    int32_t mask_mode;  /* GW_MASK_BOXES or GW_MASK_GLYPHS */
    int32_t texture;    /* GW_TEXTURE_OFF or GW_TEXTURE_PATCH */
    const int32_t *cancel; /* nonzero: stop (read between synthesis passes); may be null */
} InpaintOptions;

/* What follows the fill model in the hole. */
#define GW_TEXTURE_OFF 0    /* the model's fill as it is */
#define GW_TEXTURE_PATCH 1  /* texture synthesis from the surroundings (texture/) */

/* Work memory kept from frame to frame, grown to the largest frame seen.
 * All-zero is an empty arena; one user at a time. */
typedef struct InpaintArena {
    uint8_t *mem;
    size_t cap;
    TextureArena texture;  /* the texture synthesis' own */
} InpaintArena;

void gw_inpaint_arena_free(InpaintArena *a);

/* Repaints the detected text of an RGB24 frame in place through the fill
 * model. Rows y_start..y_end limit region planning ((0,0) = whole frame). A
 * region whose model run fails keeps its pixels. Returns the number of
 * regions left out (over GW_MAX_PROCESSED, or never looked at once the
 * planning list was full); -1 when the work memory could not be had (nothing
 * repainted); -2 when a model run was stopped (ort_runs_stop). */
int gw_inpaint_frame(ModelSession *model, const InpaintOptions *opt, InpaintArena *arena, uint8_t *rgb, int width,
                     int height, const DetectionResult *det, int y_start, int y_end);

/* The hole gw_inpaint_frame would repaint, as a width x height plane (1 =
 * repaint, written whole): every planned crop's hole where it falls. Returns
 * the regions left out as gw_inpaint_frame does, or -1 without memory. */
int gw_inpaint_hole(const InpaintOptions *opt, InpaintArena *arena, const uint8_t *rgb, int width, int height,
                    const DetectionResult *det, int y_start, int y_end, uint8_t *plane);

/* gw_inpaint_frame with the caller's hole (width x height, 1 = repaint, a
 * part of what gw_inpaint_hole gave for the same frame and options): the
 * regions are planned from det as usual, each crop repaints what the hole
 * marks in it, not grown again. */
int gw_inpaint_frame_hole(ModelSession *model, const InpaintOptions *opt, InpaintArena *arena, uint8_t *rgb,
                          int width, int height, const DetectionResult *det, int y_start, int y_end,
                          const uint8_t *hole);

/* Marks in plane (width x height bytes, zeroed by the caller) the letters of
 * every box of det that reaches into rows ys..ye (ys >= ye: every box): the
 * pixels that differ from the colours around the box and touch the text
 * cores of the score map (at or above threshold), grown by a margin of about
 * 5 % of the box height; the whole box where the letters cannot be told
 * apart from their surround, or where scratch (scratch_size bytes, at least
 * gw_inpaint_glyph_scratch_size for the same boxes to be sure) is too small. */
void gw_inpaint_glyph_mask(const uint8_t *rgb, int width, int height, const DetectionResult *det, float threshold,
                           int ys, int ye, uint8_t *plane, void *scratch, size_t scratch_size);

/* Bytes of gw_inpaint_glyph_mask's scratch for the largest box of det. */
size_t gw_inpaint_glyph_scratch_size(const DetectionResult *det, int width, int height);

#endif /* GW_INPAINT_H */
