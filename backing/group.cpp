// Grouping detected lines into the sets that may share one backing box.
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
