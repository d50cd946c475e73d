/* Backing boxes: the dark or tinted rectangle behind a subtitle line.
 *
 * Inside such a box every pixel is the picture blended toward one colour at
 * one opacity, per channel: observed = (1 - a) * picture + a * c. The finder
 * looks for the box around each detected line (or around lines that share
 * one), estimates a and c from the pixels on both sides of its edges, and
 * the cleaner gives the picture under a translucent box back by inverting
 * the blend; an opaque box (or one whose estimate is unsure) becomes a hole
 * for the ordinary fill. A leaf: it gets the frame, the detection result and
 * the fill's own options and memory as parameters. */
#ifndef GW_BACKING_H
#define GW_BACKING_H

#include <stdint.h>

#include "detection/detection.h"
#include "inference/ort_helpers.h"
#include "inpaint/inpaint.h"

#define GW_BACKING_MAX 16  /* boxes per picture */

typedef struct BackingBox {
    int32_t x0, y0, x1, y1;  /* the box as its edges lie (within a pixel): x0, y0 inclusive, x1, y1 exclusive */
    int32_t radius;          /* corner radius in pixels, 0 = square corners */
    float alpha[3];          /* opacity per channel (R, G, B), 0..1 */
    float colour[3];         /* colour per channel, 0..255 */
    float edge[4][6];        /* coverage of the rows/columns at -3..+2 from each edge (top, bottom, left, right) */
    int32_t opaque;          /* 1: nothing to recover (opaque, or the estimate is unsure) */
    uint64_t lines;          /* bit i: detected box i lies inside */
} BackingBox;

/* Boxes of the previous pictures of a video, so that one subtitle's box
 * keeps one estimate over its life. All-zero is empty. */
typedef struct BackingTrack {
    int32_t count;
    BackingBox box[GW_BACKING_MAX];
    float weight[GW_BACKING_MAX];  /* pictures averaged into box[i] */
} BackingTrack;

/* Finds the backing boxes around the lines of det that reach into rows
 * ys..ye (ys >= ye: every line). Writes at most max boxes; returns how many. */
int gw_backing_find(const uint8_t *rgb, int width, int height, const DetectionResult *det, int ys, int ye,
                    BackingBox *out, int max);

/* Gives the picture under a translucent box back in place: the inside by
 * inverting the blend, the soft border by inverting it at its coverage.
 * Where the inverse leaves 0..255 by far in some channel (a letter drawn
 * over the box, or its outline's core) sets the pixel in over (width x
 * height, may be NULL). Does nothing for an opaque box. */
void gw_backing_unblend(uint8_t *rgb, int width, int height, const BackingBox *b, uint8_t *over);

/* Matches the boxes of this picture against the track: a box seen before
 * (same place within 2 px, same kind) takes the mean estimate of all its
 * pictures; the track then holds this picture's boxes. */
void gw_backing_track(BackingTrack *track, BackingBox *boxes, int n);

/* The whole cleaning of a frame with backing boxes, in place: finds the
 * boxes (track may be NULL), recovers the translucent ones and repaints
 * only their letters, repaints opaque boxes whole, and the lines outside
 * any box as gw_inpaint_frame does. Results as gw_inpaint_frame's. */
int gw_backing_frame(ModelSession *model, const InpaintOptions *opt, InpaintArena *arena, uint8_t *rgb, int width,
                     int height, const DetectionResult *det, int y_start, int y_end, BackingTrack *track);

/* For a caller with a fill of its own (video from a window of pictures):
 * finds the boxes (track may be NULL), recovers the translucent ones in
 * place, and adds each opaque box with its soft border to det as a line of
 * its own (while det has room for 64), to be repainted whole. Returns the
 * number of boxes found. */
int gw_backing_prepare(uint8_t *rgb, int width, int height, DetectionResult *det, int y_start, int y_end,
                       BackingTrack *track);

/* The boxes as a one-line JSON array into buf (size bytes, cut short but
 * always closed). Returns the length written. */
int gw_backing_json(const BackingBox *boxes, int n, char *buf, int size);

#endif /* GW_BACKING_H */
