// Subtitle events: the letters' template, the per-picture check, the hole
// for the event's life and the patch that a still camera carries.
#include "events.h"

#include <stdlib.h>
#include <string.h>

// Declared ahead because gw_event_add_letters, defined above it, marks its pixels through it.
static void add_hole_pixel(GwEvent *ev, int r, int c);

static int imin(int a, int b) { return a < b ? a : b; }
static int imax(int a, int b) { return a > b ? a : b; }

/* b grown by g on every side and clipped to the picture. */
static GwEventBox grow(GwEventBox b, int g, int width, int height)
{
    GwEventBox r;
    r.x = imax(b.x - g, 0);
    r.y = imax(b.y - g, 0);
    r.w = imin(b.x + b.w + g, width) - r.x;
    r.h = imin(b.y + b.h + g, height) - r.y;
    // A box lying wholly past the picture's edge gives a negative width or height here; it is held
    // at 0, so callers see an empty box. Example: b.x = 5, b.w = 10, g = 3, width 16 gives r.x = 2
    // and r.w = min(18, 16) - 2 = 14.
    if (r.w < 0)
        r.w = 0;
    if (r.h < 0)
        r.h = 0;
    return r;
}

void gw_event_free(GwEvent *ev)
{
    if (!ev)
        return;
    free(ev->tmpl);
    free(ev->core);
    free(ev->hole);
    free(ev->patch);
    free(ev->fit);
    free(ev->judged);
    // Zeroing leaves null pointers, so a second free does nothing; last = -1 is the same value
    // gw_event_start gives a new event.
    memset(ev, 0, sizeof *ev);
    ev->last = -1;
}

/* A letter pixel of rgb (at the box's pixel k, row stride width) differs
 * from the template. */
static int differs(const GwEvent *ev, const uint8_t *rgb, int width, int r, int c)
{
    const uint8_t *p = rgb + ((size_t)(ev->box.y + r) * width + ev->box.x + c) * 3;
    const uint8_t *t = ev->tmpl + ((size_t)r * ev->box.w + c) * 3;
    // Any one channel past GW_EVENT_PIXEL_DIFF makes the whole pixel count as changed.
    for (int ch = 0; ch < 3; ch++)
        if (abs((int)p[ch] - (int)t[ch]) > GW_EVENT_PIXEL_DIFF)
            return 1;
    return 0;
}

void gw_event_add_letters(GwEvent *ev, const uint8_t *letters, int width, int height)
{
    const GwEventBox b = ev->box;
    (void)height;
    /* The letters' colour: the mean of the template's constant letter pixels. */
    int64_t sum[3] = {0, 0, 0}, n = 0;
    // Only core pixels (the eroded letter inside) give the colour, so edge pixels blended with the
    // background do not pull the mean.
    for (size_t k = 0; k < (size_t)b.w * b.h; k++)
        if (ev->core[k]) {
            for (int ch = 0; ch < 3; ch++)
                sum[ch] += ev->tmpl[k * 3 + ch];
            n++;
        }
    // mark holds 1 for a letter pixel and 2 for one added in the current step.
    uint8_t *mark = (uint8_t *)malloc((size_t)b.w * b.h);
    // Without the buffer, the hole gets only the plane's letter pixels, each with its margin, and
    // no growth.
    if (!mark) {  /* without memory: the plane's letters alone */
        for (int r = 0; r < b.h; r++)
            for (int c = 0; c < b.w; c++)
                if (letters[(size_t)(b.y + r) * width + b.x + c])
                    add_hole_pixel(ev, r, c);
        return;
    }
    for (int r = 0; r < b.h; r++)
        for (int c = 0; c < b.w; c++)
            mark[(size_t)r * b.w + c] = letters[(size_t)(b.y + r) * width + b.x + c] != 0;
    /* Grows the letters over touching pixels of their colour, a few steps. */
    for (int step = 0; n > 0 && step < 3; step++) {
        for (int r = 0; r < b.h; r++)
            for (int c = 0; c < b.w; c++) {
                const size_t k = (size_t)r * b.w + c;
                if (mark[k])
                    continue;
                // Only neighbours equal to 1 count, so a pixel marked 2 in this step cannot spread
                // further until the next step; each step grows the letters by at most one pixel,
                // three pixels in all.
                const bool touches = (c > 0 && mark[k - 1] == 1) || (c + 1 < b.w && mark[k + 1] == 1) ||
                                     (r > 0 && mark[k - b.w] == 1) || (r + 1 < b.h && mark[k + b.w] == 1);
                // n > 0 in the loop guard keeps the division by n here from running when there is
                // no core.
                bool near = touches;
                for (int ch = 0; ch < 3 && near; ch++)
                    near = abs((int)ev->tmpl[k * 3 + ch] - (int)(sum[ch] / n)) <= GW_EVENT_PIXEL_DIFF;
                if (near)
                    mark[k] = 2;  /* becomes 1 after this step */
            }
        // Turns the step's 2s into 1s before the next step reads them.
        for (size_t k = 0; k < (size_t)b.w * b.h; k++)
            mark[k] = mark[k] != 0;
    }
    for (int r = 0; r < b.h; r++)
        for (int c = 0; c < b.w; c++)
            if (mark[(size_t)r * b.w + c])
                add_hole_pixel(ev, r, c);
    free(mark);
}

/* Adds pixel (r, c) of the box with the margin to the hole. */
static void add_hole_pixel(GwEvent *ev, int r, int c)
{
    const GwEventBox b = ev->box;
    const int m = GW_EVENT_MARGIN;
    // Sets a square of side 2m + 1 around (r, c), clipped to the box. Example: m = 2, c = 0, b.w =
    // 10 sets columns 0..2 of rows r - 2..r + 2.
    for (int y = imax(r - m, 0); y <= imin(r + m, b.h - 1); y++)
        memset(ev->hole + (size_t)y * b.w + imax(c - m, 0), 1, (size_t)(imin(c + m, b.w - 1) - imax(c - m, 0) + 1));
}

int gw_event_start(GwEvent *ev, const uint8_t *rgb, const uint8_t *letters, int width, int height, GwEventBox box,
                   int64_t at)
{
    memset(ev, 0, sizeof *ev);
    ev->last = -1;
    ev->first = at;
    ev->box = grow(box, GW_EVENT_MARGIN, width, height);
    ev->area = grow(ev->box, GW_EVENT_RING, width, height);
    const size_t n = (size_t)ev->box.w * ev->box.h;
    // Nothing is allocated yet, so the early return frees nothing; ev is already zeroed with last
    // = -1.
    if (n == 0)
        return -1;
    ev->tmpl = (uint8_t *)malloc(n * 3);
    ev->core = (uint8_t *)calloc(n, 1);
    ev->hole = (uint8_t *)calloc(n, 1);
    // Tiles are column strips of the area, counted with round-up. Example: area.w = 100 with a
    // tile of 32 gives 4 tiles, the last 4 columns wide.
    ev->tiles = (ev->area.w + GW_EVENT_TILE - 1) / GW_EVENT_TILE;
    ev->fit = (uint8_t *)calloc((size_t)ev->tiles, 1);
    if (!ev->tmpl || !ev->core || !ev->hole || !ev->fit) {
        gw_event_free(ev);
        return -1;
    }
    for (int r = 0; r < ev->box.h; r++) {
        const size_t row = (size_t)(ev->box.y + r) * width + ev->box.x;
        memcpy(ev->tmpl + (size_t)r * ev->box.w * 3, rgb + row * 3, (size_t)ev->box.w * 3);
    }
    /* The check reads the letters' inside: a letter mask reaches a little
     * past the strokes, onto a background that may move. */
    for (int erode = GW_EVENT_MARGIN; erode >= 0 && ev->core_start == 0; erode--)
        for (int r = 0; r < ev->box.h; r++)
            for (int c = 0; c < ev->box.w; c++) {
                // A pixel is core when the whole (2 * erode + 1) square around it lies in the box
                // and on letters. The erosion shrinks from GW_EVENT_MARGIN until some pixel
                // passes. Each pass rewrites every core entry, so an empty pass leaves nothing
                // behind.
                bool inside = true;
                for (int y = r - erode; y <= r + erode && inside; y++)
                    for (int x = c - erode; x <= c + erode && inside; x++)
                        inside = x >= 0 && y >= 0 && x < ev->box.w && y < ev->box.h &&
                                 letters[(size_t)(ev->box.y + y) * width + ev->box.x + x];
                // The assignment yields 0 or 1, which is added to the count.
                ev->core_start += ev->core[(size_t)r * ev->box.w + c] = inside;
            }
    ev->core_count = ev->core_start;
    ev->fading = -1;
    // Even at erode 0 no box pixel is a letter, so there is nothing to check and the event is
    // dropped.
    if (ev->core_start == 0) {
        gw_event_free(ev);
        return -1;
    }
    gw_event_add_letters(ev, letters, width, height);
    return 0;
}

float gw_event_change(const GwEvent *ev, const uint8_t *rgb, int width)
{
    // With no core pixel left, the event reads as changed through and through.
    if (ev->core_count <= 0)
        return 1.0f;
    int64_t off = 0;
    for (int r = 0; r < ev->box.h; r++)
        for (int c = 0; c < ev->box.w; c++)
            if (ev->core[(size_t)r * ev->box.w + c])
                off += differs(ev, rgb, width, r, c);
    // The share of remaining core pixels that differ. Example: 40 of 200 gives 0.2.
    return (float)off / (float)ev->core_count;
}

int gw_event_present(GwEvent *ev, const uint8_t *rgb, int width, int update)
{
    // The cheap share test runs first; the count below also prunes the core when update is set.
    if (gw_event_change(ev, rgb, width) > GW_EVENT_MAX_CHANGE)
        return 0;
    int32_t kept = 0;
    for (int r = 0; r < ev->box.h; r++)
        for (int c = 0; c < ev->box.w; c++) {
            const size_t k = (size_t)r * ev->box.w + c;
            if (ev->core[k] && !differs(ev, rgb, width, r, c))
                kept++;
            else if (ev->core[k] && update)
                ev->core[k] = 0;
        }
    // Compared with core_start, the count at the start, so pruning over many pictures cannot wear
    // the core below GW_EVENT_MIN_CORE of what it began with.
    if ((float)kept < GW_EVENT_MIN_CORE * (float)ev->core_start)
        return 0;
    if (update)
        ev->core_count = kept;
    return 1;
}

void gw_event_mark(const GwEvent *ev, uint8_t *plane, int width, uint8_t value)
{
    for (int r = 0; r < ev->box.h; r++) {
        // plane is one byte per picture pixel with row stride width; only hole pixels are written.
        uint8_t *row = plane + (size_t)(ev->box.y + r) * width + ev->box.x;
        const uint8_t *h = ev->hole + (size_t)r * ev->box.w;
        for (int c = 0; c < ev->box.w; c++)
            if (h[c])
                row[c] = value;
    }
}

/* The area's pixels farther than GW_EVENT_FEATHER from every hole pixel:
 * the fill model's blend reaches a little past the hole, so the pixels
 * next to it are not the picture's own in a patch. */
static void mark_judged(GwEvent *ev)
{
    const GwEventBox a = ev->area, b = ev->box;
    const int f = GW_EVENT_FEATHER;
    // Every area pixel starts judged; squares of side 2f + 1 around each hole pixel are then
    // cleared. The box lies inside the area because the area is the box grown by GW_EVENT_RING.
    memset(ev->judged, 1, (size_t)a.w * a.h);
    for (int r = 0; r < b.h; r++)
        for (int c = 0; c < b.w; c++) {
            if (!ev->hole[(size_t)r * b.w + c])
                continue;
            const int y = b.y + r - a.y, x = b.x + c - a.x;
            for (int yy = imax(y - f, 0); yy <= imin(y + f, a.h - 1); yy++)
                memset(ev->judged + (size_t)yy * a.w + imax(x - f, 0), 0,
                       (size_t)(imin(x + f, a.w - 1) - imax(x - f, 0) + 1));
        }
}

int gw_event_keep_patch(GwEvent *ev, const uint8_t *rgb, int width, int64_t at)
{
    const GwEventBox a = ev->area;
    // The first call copies every tile and works out judged once. Later calls refresh only the
    // tiles the last gw_event_fit found unfit, so tiles that fitted keep the older picture's
    // pixels.
    const bool fresh = !ev->patch;
    if (fresh) {
        ev->patch = (uint8_t *)malloc((size_t)a.w * a.h * 3);
        ev->judged = (uint8_t *)malloc((size_t)a.w * a.h);
        // On failure neither buffer is kept, so the event stays without a patch and patch-based
        // calls skip it.
        if (!ev->patch || !ev->judged) {
            free(ev->patch);
            free(ev->judged);
            ev->patch = ev->judged = NULL;
            return -1;
        }
        mark_judged(ev);
    }
    for (int t = 0; t < ev->tiles; t++) {
        if (!fresh && ev->fit[t])
            continue;
        // n is the tile's width, shorter for the last tile. Each tile is copied over the area's
        // full height.
        const int c0 = t * GW_EVENT_TILE, n = imin(GW_EVENT_TILE, a.w - c0);
        for (int r = 0; r < a.h; r++)
            memcpy(ev->patch + ((size_t)r * a.w + c0) * 3, rgb + ((size_t)(a.y + r) * width + a.x + c0) * 3,
                   (size_t)n * 3);
    }
    ev->patch_at = at;
    return 0;
}

/* The hole's value at picture pixel (x, y); 0 outside the box. */
static int in_hole(const GwEvent *ev, int x, int y)
{
    const GwEventBox b = ev->box;
    if (x < b.x || y < b.y || x >= b.x + b.w || y >= b.y + b.h)
        return 0;
    return ev->hole[(size_t)(y - b.y) * b.w + (x - b.x)];
}

int gw_event_fit(GwEvent *ev, const uint8_t *rgb, const uint8_t *skip, int width)
{
    const GwEventBox a = ev->area;
    int fitting = 0;
    for (int t = 0; t < ev->tiles; t++) {
        int64_t sum = 0, n = 0, drift[3] = {0, 0, 0};
        // Without a patch the loops do not run, n stays 0 and every tile is unfit.
        for (int r = 0; ev->patch && r < a.h; r++)
            for (int c = t * GW_EVENT_TILE; c < imin((t + 1) * GW_EVENT_TILE, a.w); c++) {
                // Only judged pixels, outside skip when it is given, are compared; a tile with
                // none of them is unfit.
                if (!ev->judged[(size_t)r * a.w + c] || (skip && skip[(size_t)(a.y + r) * width + a.x + c]))
                    continue;
                const uint8_t *p = rgb + ((size_t)(a.y + r) * width + a.x + c) * 3;
                const uint8_t *q = ev->patch + ((size_t)r * a.w + c) * 3;
                for (int ch = 0; ch < 3; ch++) {
                    sum += abs(p[ch] - q[ch]);
                    drift[ch] += p[ch] - q[ch];
                }
                n += 3;
            }
        /* The encoder's noise averages out; a shade that moved (a slow
         * zoom or pan over a smooth background) does not. */
        int drifted = 0;
        for (int ch = 0; ch < 3 && n > 0; ch++)
            drifted |= 3.0f * (float)llabs(drift[ch]) > GW_EVENT_DRIFT * (float)n;
        // A tile fits when its mean absolute change per channel is at most GW_EVENT_STILL and no
        // channel drifted.
        ev->fit[t] = n > 0 && (float)sum / (float)n <= GW_EVENT_STILL && !drifted;
        fitting += ev->fit[t];
    }
    return fitting;
}

void gw_event_paste(const GwEvent *ev, uint8_t *rgb, int width, uint8_t *state, uint8_t value)
{
    const GwEventBox a = ev->area, b = ev->box;
    for (int r = 0; ev->patch && r < b.h; r++)
        for (int c = 0; c < b.w; c++) {
            const int ac = b.x + c - a.x;
            // A hole pixel's tile is found from its column in the area, ac, since tiles split the
            // area and not the box.
            if (!ev->hole[(size_t)r * b.w + c] || !ev->fit[ac / GW_EVENT_TILE])
                continue;
            const size_t k = (size_t)(b.y + r) * width + b.x + c;
            memcpy(rgb + k * 3, ev->patch + ((size_t)(b.y + r - a.y) * a.w + ac) * 3, 3);
            // state is optional; when given, each pasted pixel gets value there.
            if (state)
                state[k] = value;
        }
}

void gw_event_mark_unfit(const GwEvent *ev, uint8_t *plane, int width, uint8_t value)
{
    const GwEventBox b = ev->box;
    for (int r = 0; r < b.h; r++)
        for (int c = 0; c < b.w; c++)
            if (ev->hole[(size_t)r * b.w + c] && !ev->fit[(b.x + c - ev->area.x) / GW_EVENT_TILE])
                plane[(size_t)(b.y + r) * width + b.x + c] = value;
}

int gw_event_add_changes(GwEvent *ev, const uint8_t *rgb, const uint8_t *before, int width)
{
    const GwEventBox a = ev->area, b = ev->box;
    int64_t sum = 0, n = 0;
    for (int r = 0; r < a.h; r++)
        for (int c = 0; c < a.w; c++) {
            const int x = a.x + c, y = a.y + r;
            // The ring (the area outside the box) tells whether the camera stayed still; box
            // pixels are left out.
            if (x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h)
                continue;
            const uint8_t *p = rgb + ((size_t)y * width + x) * 3, *q = before + ((size_t)y * width + x) * 3;
            sum += abs(p[0] - q[0]) + abs(p[1] - q[1]) + abs(p[2] - q[2]);
            n += 3;
        }
    // A moving or empty ring leaves the hole as it is and returns 0.
    if (n == 0 || (float)sum / (float)n > GW_EVENT_STILL)
        return 0;
    for (int r = 0; r < b.h; r++)
        for (int c = 0; c < b.w; c++) {
            const size_t k = ((size_t)(b.y + r) * width + b.x + c) * 3;
            int d = 0;
            for (int ch = 0; ch < 3; ch++)
                d = imax(d, abs((int)rgb[k + ch] - (int)before[k + ch]));
            // Within a still view, a box pixel that changed by more than half the letter threshold
            // in any channel joins the hole with its margin, so new letters drawn later are
            // covered.
            if (d > GW_EVENT_PIXEL_DIFF / 2)
                add_hole_pixel(ev, r, c);
        }
    return 1;
}

/* Mean |a - b| per channel over the area's pixels, in or out of the box. */
static float area_diff(const GwEvent *ev, const uint8_t *a, const uint8_t *b, int width, int in_box)
{
    const GwEventBox r = ev->area, x = ev->box;
    int64_t sum = 0, n = 0;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int c = r.x; c < r.x + r.w; c++) {
            const int inside = c >= x.x && y >= x.y && c < x.x + x.w && y < x.y + x.h;
            // With in_box, only hole pixels are read; otherwise only the ring outside the box.
            // With none read, the result is 0.
            if (in_box ? !in_hole(ev, c, y) : inside)
                continue;
            const uint8_t *p = a + ((size_t)y * width + c) * 3, *q = b + ((size_t)y * width + c) * 3;
            sum += abs(p[0] - q[0]) + abs(p[1] - q[1]) + abs(p[2] - q[2]);
            n += 3;
        }
    return n ? (float)sum / (float)n : 0.0f;
}

float gw_event_hole_change(const GwEvent *ev, const uint8_t *a, const uint8_t *b, int width)
{
    // A ring that moved returns 255, the largest difference per channel, so the hole reads as
    // fully changed whatever its pixels did.
    if (area_diff(ev, a, b, width, 0) > GW_EVENT_STILL)
        return 255.0f;
    return area_diff(ev, a, b, width, 1);
}

/* Constant letter pixels of the box (r * w + c) that differ from the
 * template at shift (dx, dy), counted over the k listed ones; stops past
 * limit. */
static int32_t moved_off(const GwEvent *ev, const uint8_t *rgb, int width, const int32_t *list, int32_t k, int dx,
                         int dy, int32_t limit)
{
    int32_t off = 0;
    // The loop stops once off passes limit, so a shift that already counts more than the best so
    // far costs no more work. Each listed index splits into row list[j] / w and column list[j] %
    // w.
    for (int32_t j = 0; j < k && off <= limit; j++) {
        const int r = list[j] / ev->box.w, c = list[j] % ev->box.w;
        const uint8_t *p = rgb + ((size_t)(ev->box.y + r + dy) * width + ev->box.x + c + dx) * 3;
        const uint8_t *t = ev->tmpl + (size_t)list[j] * 3;
        for (int ch = 0; ch < 3; ch++)
            if (abs((int)p[ch] - (int)t[ch]) > GW_EVENT_PIXEL_DIFF) {
                off++;
                break;
            }
    }
    return off;
}

int gw_event_find_moved(const GwEvent *ev, const uint8_t *rgb, int width, int height, int *dx, int *dy)
{
    const GwEventBox b = ev->box;
    if (ev->core_count <= 0)
        return 0;
    int32_t *all = (int32_t *)malloc((size_t)ev->core_count * sizeof *all);
    if (!all)
        return 0;
    int32_t n = 0;
    // Lists the core's box indices, at most core_count of them.
    for (int32_t k = 0; k < b.w * b.h && n < ev->core_count; k++)
        if (ev->core[k])
            all[n++] = k;
    /* A sample of the letters, spread so that it does not follow their
     * rhythm, ranks the shifts (the shorter first among equals); all of
     * them judge the best. */
    int32_t some[256], m = imin(n, 256);
    for (int32_t j = 0; j < m; j++)
        some[j] = all[n > 256 ? (int32_t)(((int64_t)j * 7919) % n) : j];
    int32_t best = m + 1;
    int bx = 0, by = 0;
    // The shift ranges keep the shifted box inside the picture, so moved_off and the sums below
    // never read past its edges.
    for (int sy = -imin(GW_EVENT_REACH, b.y); sy <= imin(GW_EVENT_REACH, height - b.y - b.h); sy++)
        for (int sx = -imin(GW_EVENT_REACH, b.x); sx <= imin(GW_EVENT_REACH, width - b.x - b.w); sx++) {
            if (!sx && !sy)
                continue;
            // best starts at m + 1, so the first shift tried always sets it; when the ranges allow
            // only (0, 0), best stays m + 1 and nothing is found.
            const int32_t off = moved_off(ev, rgb, width, some, m, sx, sy, best);
            // On equal counts the shift with the smaller |sx| + |sy| wins.
            if (off < best || (off == best && abs(sx) + abs(sy) < abs(bx) + abs(by)))
                best = off, bx = sx, by = sy;
        }
    /* Strokes wider than their core match a pixel either way: the whole
     * box, background included (it moves with such text), settles it. */
    int64_t least = -1;
    const int cx = bx, cy = by;
    for (int sy = cy - 1; best <= m && sy <= cy + 1; sy++)
        for (int sx = cx - 1; sx <= cx + 1; sx++) {
            // The 3 x 3 neighbourhood of the sampled shift is judged by the sum of absolute
            // differences over the whole box; zero and out-of-picture shifts are skipped.
            if ((!sx && !sy) || b.x + sx < 0 || b.y + sy < 0 || b.x + b.w + sx > width || b.y + b.h + sy > height)
                continue;
            int64_t sad = 0;
            for (int r = 0; r < b.h; r++) {
                const uint8_t *p = rgb + ((size_t)(b.y + r + sy) * width + b.x + sx) * 3;
                const uint8_t *t = ev->tmpl + (size_t)r * b.w * 3;
                for (int k = 0; k < b.w * 3; k++)
                    sad += abs((int)p[k] - (int)t[k]);
            }
            if (least < 0 || sad < least)
                least = sad, bx = sx, by = sy;
        }
    // Every core pixel, not just the sample, must match at the final shift within
    // GW_EVENT_MOVED_CHANGE of them. dx and dy are written even when nothing is found.
    const int found = best <= m && (float)moved_off(ev, rgb, width, all, n, bx, by, n) <= GW_EVENT_MOVED_CHANGE * (float)n;
    free(all);
    *dx = bx;
    *dy = by;
    return found;
}

int gw_event_start_moved(GwEvent *dst, const GwEvent *src, const uint8_t *rgb, int width, int height, int dx,
                         int dy, int64_t at)
{
    const GwEventBox b = src->box;
    const size_t n = (size_t)b.w * b.h;
    *dst = *src;
    dst->box.x += dx, dst->box.y += dy;
    // The box keeps src's size, but the area is clipped again at its new place, so its width and
    // tile count may change.
    dst->area = grow(dst->box, GW_EVENT_RING, width, height);
    dst->tiles = (dst->area.w + GW_EVENT_TILE - 1) / GW_EVENT_TILE;
    dst->tmpl = (uint8_t *)malloc(n * 3);
    dst->core = (uint8_t *)malloc(n);
    dst->hole = (uint8_t *)malloc(n);
    dst->fit = (uint8_t *)calloc((size_t)dst->tiles, 1);
    // The patch is dropped, so the next gw_event_keep_patch copies every tile and works out judged
    // for the new area.
    dst->patch = NULL;
    dst->judged = NULL;
    if (!dst->tmpl || !dst->core || !dst->hole || !dst->fit) {
        gw_event_free(dst);
        return -1;
    }
    memcpy(dst->core, src->core, n);
    memcpy(dst->hole, src->hole, n);
    // The template is taken from the current picture at the shifted box, so later checks compare
    // against the text where it now is.
    for (int r = 0; r < b.h; r++)
        memcpy(dst->tmpl + (size_t)r * b.w * 3, rgb + ((size_t)(dst->box.y + r) * width + dst->box.x) * 3,
               (size_t)b.w * 3);
    dst->first = at;
    dst->last = -1;
    dst->fading = -1;
    dst->patch_at = 0;
    return 0;
}

// last < 0 means the event is still open and covers every picture from first on.
int gw_event_covers(const GwEvent *ev, int64_t t) { return t >= ev->first && (ev->last < 0 || t <= ev->last); }

int64_t gw_event_row_edges(const uint8_t *rgb, int width, int height, const uint8_t *rows, const GwEventBox *skip,
                           int nskip)
{
    int64_t n = 0;
    for (int y = 0; y < height; y++) {
        if (!rows[y])
            continue;
        const uint8_t *p = rgb + (size_t)y * width * 3;
        // 2R + 5G + B is about eight times the luma; a step over 48 * 8 = 384 is a jump of about
        // 48 in luma. Example: black to white gives 0 against 2040 and counts. Pixel 0 of a row is
        // never a step.
        int prev = p[0] * 2 + p[1] * 5 + p[2];
        for (int x = 1; x < width; x++) {
            const uint8_t *q = p + (size_t)x * 3;
            const int l = q[0] * 2 + q[1] * 5 + q[2];  /* luma times 8, roughly */
            const int step = abs(l - prev) > 48 * 8;
            prev = l;
            if (!step)
                continue;
            int skipped = 0;
            // Edges inside any skip box are not counted; only rows flagged in rows are scanned.
            for (int i = 0; i < nskip && !skipped; i++)
                skipped = x >= skip[i].x && x < skip[i].x + skip[i].w && y >= skip[i].y && y < skip[i].y + skip[i].h;
            n += !skipped;
        }
    }
    return n;
}
