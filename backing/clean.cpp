// Cleaning a frame with backing boxes: the picture under a translucent box
// comes back and only its letters are repainted; an opaque box is repainted
// whole; lines outside any box are repainted as usual. All repainting goes
// through the fill's one frame pass with one hole.
#include <stdlib.h>
#include <string.h>

#include "backing.h"

#define DARK 16  /* recovered levels of an outline or shadow, in every channel */
#define RING 3  /* the soft border around an opaque box, repainted with it */

/* det's lines selected by mask into out (sharing det's score map). */
static void select_lines(const DetectionResult *det, uint64_t mask, TextBox *room, DetectionResult *out)
{
    *out = *det;
    out->boxes = room;
    out->box_count = 0;
    for (int i = 0; i < det->box_count && i < 64; i++)
        if ((mask >> i) & 1)
            room[out->box_count++] = det->boxes[i];
}

/* Square OR-dilation by r of plane's rectangle x0..x1, y0..y1 into out,
 * through tmp (both width x height). */
static void dilate_rect(const uint8_t *plane, int width, int x0, int y0, int x1, int y1, int r, uint8_t *tmp,
                        uint8_t *out)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            uint8_t v = 0;
            for (int d = x - r < x0 ? x0 : x - r; d <= x + r && d < x1 && !v; d++)
                v = plane[(size_t)y * width + d];
            tmp[(size_t)y * width + x] = v;
        }
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            uint8_t v = 0;
            for (int d = y - r < y0 ? y0 : y - r; d <= y + r && d < y1 && !v; d++)
                v = tmp[(size_t)d * width + x];
            out[(size_t)y * width + x] |= v;
        }
}

/* The letters' pixels in the rectangle x0..x1, y0..y1 of the recovered
 * picture rgb, ORed into plane: the core (over) grown by one pixel of soft
 * edge, then by up to g - 1 more through pixels the inverse left nearly
 * black, an outline or shadow drawn over a dark box (over a light or
 * coloured box those are out of range and in the core already), and by
 * one more pixel, the outline's soft edge, around what that added. The
 * picture beside the letters keeps what the inverse gave. tmp is the
 * growth's own: the step at which each pixel joined, 0 = not. */
static void grow_letters(const uint8_t *rgb, const uint8_t *over, int width, int x0, int y0, int x1, int y1, int g,
                         uint8_t *tmp, uint8_t *plane)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            tmp[(size_t)y * width + x] = over[(size_t)y * width + x];
    for (int s = 2; s <= g + 2; s++)
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                const size_t k = (size_t)y * width + x;
                if (tmp[k])
                    continue;
                const uint8_t *p = rgb + k * 3;
                if (s > 2 && s <= g + 1 && (p[0] > DARK || p[1] > DARK || p[2] > DARK))
                    continue;
                /* The last step is the soft outer edge of an outline. */
                const int from = s == g + 2 ? 3 : 1;
                int near = 0;
                for (int v = y > y0 ? y - 1 : y0; v <= y + 1 && v < y1 && !near; v++)
                    for (int u = x > x0 ? x - 1 : x0; u <= x + 1 && u < x1 && !near; u++) {
                        const uint8_t d = tmp[(size_t)v * width + u];
                        near = d >= from && d < s;
                    }
                if (near)
                    tmp[k] = (uint8_t)s;
            }
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            plane[(size_t)y * width + x] |= tmp[(size_t)y * width + x] != 0;
}

/* The letters of the lines in mask on the recovered picture: the pixels
 * the inverse blend threw out of range, grown by their outline and soft
 * edge, into plane. Lines where hardly anything was out of range are
 * left in *unsure. */
static uint64_t letters_hole(const uint8_t *rgb, const DetectionResult *det, uint64_t mask, const uint8_t *over,
                             int width, int height, uint8_t *tmp, uint8_t *plane)
{
    uint64_t unsure = 0;
    for (int i = 0; i < det->box_count && i < 64; i++) {
        if (!((mask >> i) & 1))
            continue;
        const TextBox *t = &det->boxes[i];
        const int g = 1 + (t->h + 31) / 32;
        const int x0 = t->x - g > 0 ? t->x - g : 0, x1 = t->x + t->w + g < width ? t->x + t->w + g : width;
        const int y0 = t->y - g > 0 ? t->y - g : 0, y1 = t->y + t->h + g < height ? t->y + t->h + g : height;
        size_t n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                n += over[(size_t)y * width + x];
        if (n * 50 < (size_t)t->w * t->h)
            unsure |= (uint64_t)1 << i;
        else
            grow_letters(rgb, over, width, x0, y0, x1, y1, g, tmp, plane);
    }
    return unsure;
}

/* The fill's softened edge reaches several pixels past the hole (more where
 * the crop is scaled down for the model); inside a translucent box the
 * recovered picture there is better than any fill. So in each translucent
 * box the repaint keeps to the hole, with one pixel of half blend around
 * it; kept is the recovered picture before the fill. Uses tmp and ring. */
static void confine(const BackingBox *boxes, int n, const uint8_t *hole, const uint8_t *kept, int width, int height,
                    uint8_t *tmp, uint8_t *ring, uint8_t *rgb)
{
    memset(ring, 0, (size_t)width * height);
    for (int i = 0; i < n; i++) {
        const BackingBox *b = &boxes[i];
        if (!b->lines || b->opaque)
            continue;
        const int x0 = b->x0 - 3 > 0 ? b->x0 - 3 : 0, x1 = b->x1 + 3 < width ? b->x1 + 3 : width;
        const int y0 = b->y0 - 3 > 0 ? b->y0 - 3 : 0, y1 = b->y1 + 3 < height ? b->y1 + 3 : height;
        dilate_rect(hole, width, x0, y0, x1, y1, 1, tmp, ring);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                const size_t k = (size_t)y * width + x;
                if (hole[k])
                    continue;
                uint8_t *p = rgb + k * 3;
                const uint8_t *q = kept + k * 3;
                for (int c = 0; c < 3; c++)
                    p[c] = ring[k] ? (uint8_t)((p[c] + q[c] + 1) / 2) : q[c];
            }
    }
}

/* The start of a box's synthesis: each column of part spans from the row
 * above to the row below it (those rows smoothed along, so that no single
 * pixel draws a streak); a side at the picture's edge takes the other's. */
static void span_rows(uint8_t *rgb, int width, int height, TextureRect part)
{
    const int above = part.y0 - 1, below = part.y1;
    if (above < 0 && below >= height)
        return;
    const int ra = above >= 0 ? above : below, rb = below < height ? below : above;
    for (int x = part.x0; x < part.x1; x++) {
        float a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        int k = 0;
        for (int u = x - 4; u <= x + 4; u++) {
            if (u < 0 || u >= width)
                continue;
            const uint8_t *pa = rgb + ((size_t)ra * width + u) * 3, *pb = rgb + ((size_t)rb * width + u) * 3;
            for (int c = 0; c < 3; c++) {
                a[c] += pa[c];
                b[c] += pb[c];
            }
            k++;
        }
        const float h = (float)(part.y1 - part.y0 + 1);
        for (int y = part.y0; y < part.y1; y++) {
            const float t = (float)(y - part.y0 + 1) / h;
            uint8_t *p = rgb + ((size_t)y * width + x) * 3;
            for (int c = 0; c < 3; c++)
                p[c] = (uint8_t)((a[c] + (b[c] - a[c]) * t) / (float)k + 0.5f);
        }
    }
}

/* Marks each opaque box with its soft border in plane and, with lines
 * non-null, adds it to lines (room its box array) as a line of its own. */
static void mark_opaque(const BackingBox *boxes, int n, int width, int height, uint8_t *plane, TextBox *room,
                        DetectionResult *lines)
{
    for (int i = 0; i < n; i++) {
        const BackingBox *b = &boxes[i];
        if (!b->lines || !b->opaque)
            continue;
        const int x0 = b->x0 - RING > 0 ? b->x0 - RING : 0, x1 = b->x1 + RING < width ? b->x1 + RING : width;
        const int y0 = b->y0 - RING > 0 ? b->y0 - RING : 0, y1 = b->y1 + RING < height ? b->y1 + RING : height;
        if (x0 >= x1 || y0 >= y1)
            continue;
        for (int y = y0; y < y1; y++)
            memset(plane + (size_t)y * width + x0, 1, (size_t)(x1 - x0));
        if (lines) {
            TextBox t = {x0, y0, x1 - x0, y1 - y0, 1.0f};
            room[lines->box_count++] = t;
        }
    }
}

/* An opaque box is one hole wider than the fill model's crops: they would
 * meet in seams and each is smooth. Its texture is built over the whole box
 * at once from the picture around it (no source in any hole), from a start
 * spanning the rows above and below that sets its shading. 0, or -2 when
 * cancelled (the box then holds that start). */
static int opaque_texture(const InpaintOptions *opt, InpaintArena *arena, const BackingBox *boxes, int n,
                          const uint8_t *hole, int width, int height, uint8_t *rgb)
{
    for (int i = 0; i < n; i++) {
        const BackingBox *b = &boxes[i];
        if (!b->lines || !b->opaque)
            continue;
        TextureRect part = {b->x0 - RING > 0 ? b->x0 - RING : 0, b->y0 - RING > 0 ? b->y0 - RING : 0,
                            b->x1 + RING < width ? b->x1 + RING : width, b->y1 + RING < height ? b->y1 + RING : height};
        span_rows(rgb, width, height, part);
        const int side = part.x1 - part.x0 < part.y1 - part.y0 ? part.x1 - part.x0 : part.y1 - part.y0;
        const int margin = side < 16 ? 16 : side > 64 ? 64 : side;
        if (gw_texture_fill(rgb, width, height, hole, part, margin, opt->cancel, &arena->texture) == -2)
            return -2;
    }
    return 0;
}

/* ORs the hole that the fill would make for det's lines into plane. */
static int add_hole(const InpaintOptions *opt, InpaintArena *arena, const uint8_t *rgb, int width, int height,
                    const DetectionResult *det, int y_start, int y_end, uint8_t *plane, uint8_t *tmp)
{
    if (det->box_count == 0)
        return 0;
    if (gw_inpaint_hole(opt, arena, rgb, width, height, det, y_start, y_end, tmp) < 0)
        return -1;
    const size_t n = (size_t)width * height;
    for (size_t i = 0; i < n; i++)
        plane[i] |= tmp[i];
    return 0;
}

int gw_backing_frame(ModelSession *model, const InpaintOptions *opt, InpaintArena *arena, uint8_t *rgb, int width,
                     int height, const DetectionResult *det, int y_start, int y_end, BackingTrack *track)
{
    BackingBox boxes[GW_BACKING_MAX];
    const int ys = y_start > 0 ? y_start : 0, ye = y_end < height ? y_end : height;
    const int n = gw_backing_find(rgb, width, height, det, ys, ye, boxes, GW_BACKING_MAX);
    if (track)
        gw_backing_track(track, boxes, n);
    uint64_t translucent = 0, opaque = 0;
    for (int i = 0; i < n; i++) {
        if (!boxes[i].lines)
            continue;
        if (boxes[i].opaque) {
            opaque |= boxes[i].lines;
        } else {
            translucent |= boxes[i].lines;
        }
    }
    if (!translucent && !opaque)
        return gw_inpaint_frame(model, opt, arena, rgb, width, height, det, y_start, y_end);

    const size_t area = (size_t)width * height;
    uint8_t *plane = (uint8_t *)calloc(area, 1), *tmp = (uint8_t *)malloc(area), *over = (uint8_t *)calloc(area, 1);
    if (!plane || !tmp || !over) {
        free(plane);
        free(tmp);
        free(over);
        return -1;
    }
    for (int i = 0; i < n; i++)
        if (boxes[i].lines && !boxes[i].opaque)
            gw_backing_unblend(rgb, width, height, &boxes[i], over);
    const uint64_t unsure = letters_hole(rgb, det, translucent & ~opaque, over, width, height, tmp, plane);

    const uint64_t all = det->box_count >= 64 ? ~(uint64_t)0 : (((uint64_t)1 << det->box_count) - 1);
    TextBox room_plain[64], room_letters[64], room_all[64 + GW_BACKING_MAX];
    DetectionResult plain, letters, every;
    select_lines(det, all & ~translucent & ~opaque, room_plain, &plain);
    select_lines(det, unsure, room_letters, &letters);
    select_lines(det, all & ~opaque, room_all, &every);
    /* On the recovered picture only the letters (with their outline) go;
     * where the inverse told them poorly, as the letter mask finds them. */
    InpaintOptions letter_opt = *opt;
    letter_opt.mask_mode = GW_MASK_GLYPHS;
    if (letter_opt.radius > 2)
        letter_opt.radius = 2;
    int r = add_hole(opt, arena, rgb, width, height, &plain, y_start, y_end, plane, tmp);
    if (r == 0)
        r = add_hole(&letter_opt, arena, rgb, width, height, &letters, y_start, y_end, plane, tmp);
    /* An opaque box is a hole with its soft border. Without texture
     * synthesis it is a region of its own for the fill model (counted
     * against its limit of regions). With it, the synthesis rebuilds the
     * box whole from a start spanning the rows above and below (the model's
     * crops would meet in seams, and the start replaces their fill anyway),
     * so the model never runs over it: the box is marked in the hole only
     * after the fill pass, and it is never a region left out. */
    const int synthesise = opt->texture == GW_TEXTURE_PATCH;
    if (!synthesise)
        mark_opaque(boxes, n, width, height, plane, room_all, &every);
    uint8_t *keep = NULL;
    if (r == 0 && translucent) {
        keep = (uint8_t *)malloc(area * 3);
        if (!keep)
            r = -1;
        else
            memcpy(keep, rgb, area * 3);
    }
    if (r == 0)
        r = gw_inpaint_frame_hole(model, opt, arena, rgb, width, height, &every, y_start, y_end, plane);
    if (r >= 0 && keep)
        confine(boxes, n, plane, keep, width, height, tmp, over, rgb);
    if (r >= 0 && synthesise) {
        mark_opaque(boxes, n, width, height, plane, NULL, NULL);
        if (opaque_texture(opt, arena, boxes, n, plane, width, height, rgb) == -2)
            r = -2;
    }
    free(keep);
    free(plane);
    free(tmp);
    free(over);
    return r;
}

int gw_backing_prepare(uint8_t *rgb, int width, int height, DetectionResult *det, int y_start, int y_end,
                       BackingTrack *track)
{
    BackingBox boxes[GW_BACKING_MAX];
    const int ys = y_start > 0 ? y_start : 0, ye = y_end < height ? y_end : height;
    const int n = gw_backing_find(rgb, width, height, det, ys, ye, boxes, GW_BACKING_MAX);
    if (track)
        gw_backing_track(track, boxes, n);
    for (int i = 0; i < n; i++) {
        const BackingBox *b = &boxes[i];
        if (!b->lines)
            continue;
        if (!b->opaque) {
            gw_backing_unblend(rgb, width, height, b, NULL);
        } else if (det->box_count < 64) {
            const int x0 = b->x0 - RING > 0 ? b->x0 - RING : 0, x1 = b->x1 + RING < width ? b->x1 + RING : width;
            const int y0 = b->y0 - RING > 0 ? b->y0 - RING : 0, y1 = b->y1 + RING < height ? b->y1 + RING : height;
            TextBox t = {x0, y0, x1 - x0, y1 - y0, 1.0f};
            det->boxes[det->box_count++] = t;
        }
    }
    return n;
}
