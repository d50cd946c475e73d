// Texture synthesis after the fill model: the holes of the repainted crops
// are gathered in a frame plane, then each crop's hole is rebuilt from the
// patches around it (texture/), none of them taken from any hole.
#include "inpaint_internal.h"
#include "platform/stage_timers.h"

void refine_note(const RegionCrop *crop, int width, const InpaintWork *work, RefineList *list)
{
    const int s = crop->side;
    TextureRect e = {crop->x + s, crop->y + s, crop->x - 1, crop->y - 1};
    for (int r = 0; r < s; r++) {
        const uint8_t *m = crop->mask + (size_t)r * s;
        int a, b;
        row_extent(m, s, &a, &b);
        if (a > b)
            continue;
        uint8_t *o = work->holes + (size_t)(crop->y + r) * width + crop->x;
        for (int c = a; c <= b; c++)
            o[c] |= m[c];
        e.x0 = imin(e.x0, crop->x + a), e.x1 = imax(e.x1, crop->x + b + 1);
        e.y0 = imin(e.y0, crop->y + r), e.y1 = imax(e.y1, crop->y + r + 1);
    }
    if (e.x0 < e.x1 && list->n < (int)(sizeof list->part / sizeof list->part[0]))
        list->part[list->n++] = e;
}

int refine_run(const RefineList *list, const InpaintOptions *opt, InpaintArena *arena, uint8_t *rgb, int width,
               int height, const InpaintWork *work)
{
    if (list->n == 0)
        return 0;
    /* Letters of boxes that were not repainted are no source either. */
    if (work->glyphs) {
        const size_t n = (size_t)width * height;
        for (size_t i = 0; i < n; i++)
            work->holes[i] |= work->glyphs[i];
    }
    int result = 0;
    GW_TIMER_START(t_tex);
    for (int i = 0; i < list->n && result == 0; i++) {
        const TextureRect *p = &list->part[i];
        /* Surroundings in proportion to the hole: its shorter side, 16 to 64 pixels. */
        const int margin = imax(16, imin(64, imin(p->x1 - p->x0, p->y1 - p->y0)));
        if (gw_texture_fill(rgb, width, height, work->holes, *p, margin, opt->cancel, &arena->texture) == -2)
            result = -2;
    }
    GW_TIMER_STOP(t_tex, GW_ST_BLEND);
    return result;
}
