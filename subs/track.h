/* One line's life, shared by the files of subs/ only. */
#ifndef GW_SUBS_TRACK_H
#define GW_SUBS_TRACK_H

#include "subs.h"

#define GW_SUB_MASK 384        /* glyph sample: pixels kept at most */
#define GW_SUB_MASK_MIN 12     /* fewer cannot tell the line from its background */
#define GW_SUB_VOTES 6         /* different readings kept */
#define GW_SUB_READS 2         /* readings of one line at most */
#define GW_SUB_SURE 0.95f      /* a first reading this sure is not read again */

struct SubTrack {
    TextBox box;
    int32_t first, end;        /* picture numbers: first shown, first no longer shown (-1: live) */
    int64_t start_us, end_us;
    int32_t misses;            /* pictures in a row without the glyphs */
    int32_t miss_picture;      /* the first of them, and its time */
    int64_t miss_us;
    int32_t mask_n;
    uint16_t mask_x[GW_SUB_MASK], mask_y[GW_SUB_MASK];
    uint8_t mask_v[GW_SUB_MASK];
    uint8_t mask_n8[GW_SUB_MASK];  /* which neighbour it stands out from (see tracker.cpp) */
    int32_t reads;             /* readings asked for */
    int32_t last_read;         /* picture of the last one, -1 before */
    int32_t vote_n;
    char *vote_text[GW_SUB_VOTES];
    int32_t vote_count[GW_SUB_VOTES];
    float vote_conf[GW_SUB_VOTES];
};

/* The cues of the ended tracks (cues.cpp). -1 without memory. */
int gw_sub_make_cues(SubTrack *tracks, int count, SubCues *out);

#endif /* GW_SUBS_TRACK_H */
