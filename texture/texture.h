/* Texture synthesis of a hole: multi-scale PatchMatch with voting.
 *
 * A leaf: it gets a picture, the hole plane of the whole picture, the part
 * to refine, a cancel flag and work memory, and knows nothing else. The hole
 * pixels inside the part are rebuilt from patches that lie wholly outside
 * every hole of the picture, in the part and its surroundings; what the hole
 * holds on entry (a fill model's output) is the start at the coarsest scale
 * and keeps its local mean in the result, so it sets the structure and the
 * shading, and the synthesis adds the texture. */
#ifndef GW_TEXTURE_H
#define GW_TEXTURE_H

#include <stddef.h>
#include <stdint.h>

/* Work memory kept from call to call, grown to the largest window seen.
 * All-zero is an empty arena; one user at a time. */
typedef struct TextureArena {
    uint8_t *mem;
    size_t cap;
} TextureArena;

void gw_texture_arena_free(TextureArena *a);

/* Frame pixels x0..x1-1, y0..y1-1. */
typedef struct TextureRect {
    int32_t x0, y0, x1, y1;
} TextureRect;

/* Rebuilds in place the pixels of rgb (RGB24, width x height, rows of
 * width * 3 bytes) that hole (width x height, nonzero = hole) marks inside
 * part. Source patches lie inside part grown by margin on every side
 * (clipped to the picture) and hold no hole pixel. The result depends only
 * on the pixels and holes of that window (fixed seeds), not on where it lies.
 * cancel (may be null) is read between passes; once it is nonzero the
 * picture is left as it was. Returns 0 (also when the window has too few
 * sources to work with, the picture unchanged), -1 when the work memory
 * cannot be had, -2 when cancelled. */
int gw_texture_fill(uint8_t *rgb, int width, int height, const uint8_t *hole, TextureRect part, int margin,
                    const int32_t *cancel, TextureArena *arena);

#endif /* GW_TEXTURE_H */
