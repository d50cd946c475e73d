// Detected lines and backing boxes: the sets of lines that may share one
// box, and which lines a box holds or cuts.
#include <algorithm>

#include "fit.h"

Group bk_line_group(const TextBox *t, int i)
{
    Group g = {t->x, t->y, t->x + t->w, t->y + t->h, t->h, (uint64_t)1 << i};
    return g;
}

/* Lines of one row of words, or stacked lines of one subtitle. */
static int belong_together(const Group *a, const Group *b)
{
    const int lh = std::max(a->lh, b->lh);
    const int vgap = std::max(a->y0, b->y0) - std::min(a->y1, b->y1);
    const int hgap = std::max(a->x0, b->x0) - std::min(a->x1, b->x1);
    return (vgap < -std::min(a->lh, b->lh) / 2 && hgap <= 2 * lh) || (vgap <= lh && hgap < 0);
}

int bk_group_lines(const DetectionResult *det, int ys, int ye, Group *groups)
{
    int n = 0;
    for (int i = 0; i < det->box_count && i < 64; i++) {
        const TextBox *t = &det->boxes[i];
        if (ys < ye && (t->y + t->h <= ys || t->y >= ye))
            continue;
        groups[n++] = bk_line_group(t, i);
    }
    for (int merged = 1; merged;) {
        merged = 0;
        for (int i = 0; i < n && !merged; i++)
            for (int j = i + 1; j < n && !merged; j++)
                if (belong_together(&groups[i], &groups[j])) {
                    Group *a = &groups[i];
                    const Group *b = &groups[j];
                    a->x0 = std::min(a->x0, b->x0), a->y0 = std::min(a->y0, b->y0);
                    a->x1 = std::max(a->x1, b->x1), a->y1 = std::max(a->y1, b->y1);
                    a->lh = std::max(a->lh, b->lh);
                    a->lines |= b->lines;
                    groups[j] = groups[--n];
                    merged = 1;
                }
    }
    return n;
}

uint64_t bk_lines_inside(const DetectionResult *det, const BackingBox *b)
{
    uint64_t m = 0;
    for (int i = 0; i < det->box_count && i < 64; i++) {
        const TextBox *t = &det->boxes[i];
        const int cx = t->x + t->w / 2, cy = t->y + t->h / 2;
        if (cx >= b->x0 && cx < b->x1 && cy >= b->y0 && cy < b->y1)
            m |= (uint64_t)1 << i;
    }
    return m;
}

/* Whether the top or bottom of b runs through another detected line about
 * as tall as the lines inside and at least half as long (another line of
 * the subtitle): the edge of its letters, not of a box. Smaller text of
 * the picture under a box (a label, a sign) may well be cut by it. */
int bk_cuts_lines(const DetectionResult *det, const BackingBox *b)
{
    int lh = 0, lw = 0;
    for (int i = 0; i < det->box_count && i < 64; i++)
        if ((b->lines >> i) & 1) {
            lh = std::max(lh, det->boxes[i].h);
            lw = std::max(lw, det->boxes[i].w);
        }
    for (int i = 0; i < det->box_count && i < 64; i++) {
        const TextBox *t = &det->boxes[i];
        if (((b->lines >> i) & 1) || t->x >= b->x1 || t->x + t->w <= b->x0 || 5 * t->h < 3 * lh || 2 * t->w < lw)
            continue;
        if ((b->y0 > t->y + 2 && b->y0 < t->y + t->h - 2) || (b->y1 > t->y + 2 && b->y1 < t->y + t->h - 2))
            return 1;
    }
    return 0;
}
