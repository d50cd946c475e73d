// Ended lines into cues: the voted text of each, lines shown together as one cue.
#include <stdlib.h>
#include <string.h>

#include "track.h"

// Turns finished subtitle tracks into cues. gw_sub_make_cues keeps only tracks that last long
// enough and have a sure voted reading, sorts them by start picture and then by position, and
// groups up to GW_SUB_CUE_LINES tracks that share a leading track's first and end pictures (within
// one picture) into one cue. add_cue sorts a group's lines by position, joins their voted texts
// with newlines, and widens the cue to the earliest start and the latest end. voted_text is called
// again while the text is built, so its result for a track must stay as it was during filtering.
// gw_sub_cues_free releases each text and the array, then zeroes the holder.
void gw_sub_cues_free(SubCues *c)
{
    for (int i = 0; i < c->count; i++)
        free(c->items[i].text);
    free(c->items);
    memset(c, 0, sizeof *c);
}

/* The reading most often given (the surest on a tie), or null when no
 * reading is sure enough. */
static const char *voted_text(const SubTrack *k)
{
    int best = -1;
    for (int i = 0; i < k->vote_n; i++)
        if (best < 0 || k->vote_count[i] > k->vote_count[best] ||
            (k->vote_count[i] == k->vote_count[best] && k->vote_conf[i] > k->vote_conf[best]))
            best = i;
    // vote_conf holds a total, so dividing by the count gives the mean confidence. For example, a
    // sum of 2.4 over 3 votes is 0.8, and that mean is compared with GW_SUB_MIN_CONF.
    if (best < 0 || k->vote_conf[best] / k->vote_count[best] < GW_SUB_MIN_CONF)
        return NULL;
    return k->vote_text[best];
}

static int is_subtitle(const SubTrack *k)
{
    // The vote scan runs last, so it only runs for tracks that already pass both length tests.
    return k->end - k->first >= GW_SUB_MIN_PICTURES && k->end_us - k->start_us >= GW_SUB_MIN_US && voted_text(k);
}

/* Lines shown together: first and end pictures within one picture. */
static int together(const SubTrack *a, const SubTrack *b)
{
    // For example, a track running from picture 10 to 50 and another from 11 to 49 are together; a
    // track starting at 12 is not.
    return abs(a->first - b->first) <= 1 && abs(a->end - b->end) <= 1;
}

/* Order of cues by start, of a cue's lines top to bottom, then left to right. */
static int by_start(const void *pa, const void *pb)
{
    const SubTrack *a = *(const SubTrack *const *)pa, *b = *(const SubTrack *const *)pb;
    if (a->first != b->first)
        return a->first < b->first ? -1 : 1;
    if (a->box.y != b->box.y)
        return a->box.y < b->box.y ? -1 : 1;
    // The boolean on the right makes ties return 0 and larger x return 1.
    return a->box.x < b->box.x ? -1 : a->box.x > b->box.x;
}

static int by_position(const void *pa, const void *pb)
{
    const SubTrack *a = *(const SubTrack *const *)pa, *b = *(const SubTrack *const *)pb;
    /* lines whose rows overlap by half are one row: left to right */
    const int overlap = (a->box.y + a->box.h < b->box.y + b->box.h ? a->box.y + a->box.h : b->box.y + b->box.h) -
                        (a->box.y > b->box.y ? a->box.y : b->box.y);
    const int lower = a->box.h < b->box.h ? a->box.h : b->box.h;
    // For example, with a at y 100 and b at y 108, both h 20, the overlap is 120 - 108 = 12. Since
    // 24 is not below 20, they share a row and x decides. With b at y 112 the overlap is 8, so y
    // decides.
    if (overlap * 2 < lower && a->box.y != b->box.y)
        return a->box.y < b->box.y ? -1 : 1;
    return a->box.x < b->box.x ? -1 : a->box.x > b->box.x;
}

/* Appends one cue of the n lines in group. -1 without memory. */
static int add_cue(SubCues *out, SubTrack **group, int n)
{
    // Capacity starts at 32 and doubles; on failure the existing items stay owned by out.
    if (out->count == out->cap) {
        const int32_t cap = out->cap ? out->cap * 2 : 32;
        SubCue *p = (SubCue *)realloc(out->items, (size_t)cap * sizeof *p);
        if (!p)
            return -1;
        out->items = p;
        out->cap = cap;
    }
    qsort(group, (size_t)n, sizeof *group, by_position);
    size_t len = 0;
    // Each line takes its text plus one byte, which is a newline or, for the last line, the
    // terminator.
    for (int i = 0; i < n; i++)
        len += strlen(voted_text(group[i])) + 1;
    SubCue *c = &out->items[out->count];
    memset(c, 0, sizeof *c);
    c->text = (char *)malloc(len);
    // count is not raised on failure, so the half-made slot is never freed twice.
    if (!c->text)
        return -1;
    c->first_picture = group[0]->first;
    c->start_us = group[0]->start_us;
    c->end_picture = group[0]->end;
    c->end_us = group[0]->end_us;
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        const SubTrack *k = group[i];
        const char *s = voted_text(k);
        const size_t m = strlen(s);
        memcpy(c->text + at, s, m);
        at += m;
        c->text[at++] = i + 1 < n ? '\n' : '\0';
        // n is at most GW_SUB_CUE_LINES, as the caller gathers it.
        c->boxes[i] = k->box;
        if (k->first < c->first_picture) {
            c->first_picture = k->first;
            c->start_us = k->start_us;
        }
        if (k->end > c->end_picture) {
            c->end_picture = k->end;
            c->end_us = k->end_us;
        }
    }
    c->line_count = n;
    out->count++;
    return 0;
}

int gw_sub_make_cues(SubTrack *tracks, int count, SubCues *out)
{
    memset(out, 0, sizeof *out);
    // At least one pointer is asked for, even when there are no tracks.
    SubTrack **order = (SubTrack **)malloc((size_t)(count > 0 ? count : 1) * sizeof *order);
    if (!order)
        return -1;
    int n = 0;
    for (int i = 0; i < count; i++)
        if (is_subtitle(&tracks[i]))
            order[n++] = &tracks[i];
    qsort(order, (size_t)n, sizeof *order, by_start);
    for (int i = 0; i < n; i++) {
        // Tracks already taken into an earlier cue were set to null.
        if (!order[i])
            continue;
        SubTrack *group[GW_SUB_CUE_LINES];
        int g = 0;
        group[g++] = order[i];
        for (int j = i + 1; j < n && g < GW_SUB_CUE_LINES; j++)
            if (order[j] && order[j]->first - order[i]->first <= 1 && together(order[i], order[j])) {
                group[g++] = order[j];
                order[j] = NULL;
            }
        // On failure out is freed and zeroed, so the caller gets no partial cues.
        if (add_cue(out, group, g) != 0) {
            free(order);
            gw_sub_cues_free(out);
            return -1;
        }
    }
    free(order);
    return 0;
}
