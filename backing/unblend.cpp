// Giving the picture under a translucent box back, keeping one estimate per
// box over a video, and the boxes' report.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fit.h"

// Removes a translucent box's blend from the pixels under it by inverting pixel = (1 - a) * under
// + a * colour, where a is the box's alpha scaled by coverage, and marks pixels whose result falls
// well outside 0..255. Over a video, gw_backing_track matches each frame's boxes to the previous
// track and keeps a weighted running mean of their alpha, colour and edge profiles.
// gw_backing_json then writes the boxes as a JSON array into the caller's buffer.
#define OVER 12.0f  /* levels beyond 0..255 that no picture under the box gives */

void gw_backing_unblend(uint8_t *rgb, int width, int height, const BackingBox *b, uint8_t *over)
{
    if (b->opaque)
        return;
    // The scan reaches 3 pixels past each side, where the coverage profile starts, clamped to the
    // picture.
    const int x0 = b->x0 - 3 > 0 ? b->x0 - 3 : 0, x1 = b->x1 + 3 < width ? b->x1 + 3 : width;
    const int y0 = b->y0 - 3 > 0 ? b->y0 - 3 : 0, y1 = b->y1 + 3 < height ? b->y1 + 3 : height;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const float k = bk_coverage(b, x, y);
            if (k <= 0.0f)
                continue;
            uint8_t *p = rgb + ((size_t)y * width + x) * 3;
            int out = 0;
            for (int c = 0; c < 3; c++) {
                const float a = b->alpha[c] * k;
                // For example, alpha 0.6, colour 20, k 1 and pixel 92 give (92 - 12) / 0.4 = 200.
                const float v = (p[c] - a * b->colour[c]) / (1.0f - a);
                // A pixel is flagged only when it lies more than OVER levels outside 0..255, and
                // the test runs before the clamp below hides it.
                out |= v < -OVER || v > 255.0f + OVER;
                p[c] = (uint8_t)(v <= 0.0f ? 0 : v >= 255.0f ? 255 : (int)(v + 0.5f));
            }
            // over is optional; entries are only ever set to 1, never cleared.
            if (over && out)
                over[(size_t)y * width + x] = 1;
        }
}

/* Same place within 2 px and same kind. */
static int same_box(const BackingBox *a, const BackingBox *b)
{
    return abs(a->x0 - b->x0) <= 2 && abs(a->x1 - b->x1) <= 2 && abs(a->y0 - b->y0) <= 2 &&
           abs(a->y1 - b->y1) <= 2 && a->opaque == b->opaque;
}

void gw_backing_track(BackingTrack *track, BackingBox *boxes, int n)
{
    BackingTrack next;
    memset(&next, 0, sizeof next);
    // Boxes past GW_BACKING_MAX are dropped, and a box with no match starts a new entry with
    // weight 1.
    for (int i = 0; i < n && i < GW_BACKING_MAX; i++) {
        BackingBox *b = &boxes[i];
        float w = 1.0f;
        for (int j = 0; j < track->count; j++) {
            const BackingBox *t = &track->box[j];
            if (!same_box(t, b))
                continue;
            /* The running mean of the blend; the geometry stays as it was
             * first seen, so the border does not move either. */
            const float tw = track->weight[j];
            // With tw 3 the new alpha is (3 * old + new) / 4, so each frame adds one unit of
            // weight; only the first match is used.
            w = tw + 1.0f;
            for (int c = 0; c < 3; c++) {
                b->alpha[c] = (t->alpha[c] * tw + b->alpha[c]) / w;
                b->colour[c] = (t->colour[c] * tw + b->colour[c]) / w;
            }
            for (int s = 0; s < 4; s++)
                for (int k = 0; k < 6; k++)
                    b->edge[s][k] = (t->edge[s][k] * tw + b->edge[s][k]) / w;
            b->x0 = t->x0, b->x1 = t->x1, b->y0 = t->y0, b->y1 = t->y1, b->radius = t->radius;
            break;
        }
        next.box[next.count] = *b;
        // With the cap at 1000, each new frame still counts for at least 1/1001 of the mean.
        next.weight[next.count] = w < 1000.0f ? w : 1000.0f;
        next.count++;
    }
    *track = next;
}

int gw_backing_json(const BackingBox *boxes, int n, char *buf, int size)
{
    // Even with no boxes, the buffer needs room for "[", "]" and the terminator.
    if (size < 3)
        return 0;
    int pos = 0;
    buf[pos++] = '[';
    for (int i = 0; i < n; i++) {
        const BackingBox *b = &boxes[i];
        char item[320];
        const int k = snprintf(item, sizeof item,
                               "%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"radius\":%d,\"opaque\":%s,"
                               "\"opacity\":[%.3f,%.3f,%.3f],\"colour\":[%d,%d,%d],\"lines\":[",
                               i ? "," : "", b->x0, b->y0, b->x1 - b->x0, b->y1 - b->y0, b->radius,
                               b->opaque ? "true" : "false", (double)b->alpha[0], (double)b->alpha[1],
                               (double)b->alpha[2], (int)lrintf(b->colour[0]), (int)lrintf(b->colour[1]),
                               (int)lrintf(b->colour[2]));
        int len = k;
        // Line indices stop once fewer than 8 bytes remain, which leaves room for the closing
        // "]}".
        for (int j = 0, first = 1; j < 64 && len < (int)sizeof item - 8; j++)
            if ((b->lines >> j) & 1) {
                len += snprintf(item + len, sizeof item - (size_t)len, "%s%d", first ? "" : ",", j);
                first = 0;
            }
        len += snprintf(item + len, sizeof item - (size_t)len, "]}");
        // A box that does not fit with 2 bytes to spare ends the list, so the array stays closed;
        // the return value excludes the terminator.
        if (pos + len + 2 > size)
            break;
        memcpy(buf + pos, item, (size_t)len);
        pos += len;
    }
    buf[pos++] = ']';
    buf[pos] = '\0';
    return pos;
}
