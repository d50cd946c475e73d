// Texture synthesis of a hole (texture/): what it takes its patches from,
// that it continues the texture around the hole, that it repeats itself
// exactly, and that the cancel flag leaves the picture as it was.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "texture/texture.h"

namespace {

struct Picture {
    int w, h;
    std::vector<uint8_t> rgb, hole;
    Picture(int w_, int h_) : w(w_), h(h_), rgb((size_t)w_ * h_ * 3), hole((size_t)w_ * h_) {}
    uint8_t *at(int x, int y) { return &rgb[((size_t)y * w + x) * 3]; }
    void mark(int x0, int y0, int x1, int y1, const uint8_t *colour)
    {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                hole[(size_t)y * w + x] = 1;
                memcpy(at(x, y), colour, 3);
            }
    }
};

/* Vertical stripes 4 pixels wide with a little seeded noise. */
Picture stripes(int w, int h, uint32_t seed = 7)
{
    Picture p(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            seed = seed * 1664525u + 1013904223u;
            const int v = ((x / 4) % 2 ? 170 : 60) + (int)(seed >> 28);
            uint8_t *q = p.at(x, y);
            q[0] = (uint8_t)v, q[1] = (uint8_t)(v / 2), q[2] = (uint8_t)(255 - v);
        }
    return p;
}

/* Mean horizontal step of the red channel over a rectangle. */
double step_energy(Picture &p, int x0, int y0, int x1, int y1)
{
    double sum = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1 - 1; x++)
            sum += fabs((double)p.at(x + 1, y)[0] - p.at(x, y)[0]);
    return sum / ((double)(y1 - y0) * (x1 - x0 - 1));
}

const uint8_t GREY[3] = {120, 90, 140};
const uint8_t MAGENTA[3] = {255, 0, 255};

/* Grain of seeded noise left of column split, a flat grey right of it. */
Picture grain_beside_flat(int w, int h, int split, uint32_t seed = 11)
{
    Picture p(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            seed = seed * 1664525u + 1013904223u;
            const int v = x < split ? 60 + (int)(seed >> 25) : 124;
            uint8_t *q = p.at(x, y);
            q[0] = (uint8_t)v, q[1] = (uint8_t)(v / 2), q[2] = (uint8_t)(255 - v);
        }
    return p;
}

TEST(TextureFill, ContinuesTheTextureAroundTheHole)
{
    /* A flat fill, as a smooth model leaves it, in stripes; and in grain
     * beside a flat area that is as near the fill as the grain is (a plain
     * patch distance fills the hole flat there: 1 % of the grain's energy).
     * No patch of the grain lines up with another, so less of it comes back
     * than of the stripes. */
    struct Case {
        Picture p;
        TextureRect hole;
        double low;
    } cases[] = {
        {stripes(160, 96), {40, 40, 120, 56}, 0.8},
        {grain_beside_flat(160, 96, 100), {30, 40, 80, 56}, 0.5},
    };
    for (Case &c : cases) {
        Picture &p = c.p;
        const TextureRect &r = c.hole;
        const double before = step_energy(p, r.x0, r.y0, r.x1, r.y1);
        p.mark(r.x0, r.y0, r.x1, r.y1, GREY);
        TextureArena arena = {NULL, 0};
        ASSERT_EQ(gw_texture_fill(p.rgb.data(), p.w, p.h, p.hole.data(), r, 32, NULL, &arena), 0);
        const double after = step_energy(p, r.x0, r.y0, r.x1, r.y1);
        EXPECT_GT(after, c.low * before);
        EXPECT_LT(after, 1.25 * before);
        gw_texture_arena_free(&arena);
    }
}

TEST(TextureFill, TakesNoPatchFromAnyHole)
{
    /* A second hole painted magenta beside the first: not a source, even
     * though it is part of the window and not refined itself. */
    Picture p = stripes(160, 96);
    p.mark(30, 40, 80, 52, GREY);
    p.mark(90, 40, 130, 52, MAGENTA);
    TextureArena arena = {NULL, 0};
    ASSERT_EQ(gw_texture_fill(p.rgb.data(), p.w, p.h, p.hole.data(), TextureRect{30, 40, 80, 52}, 32, NULL, &arena),
              0);
    for (int y = 40; y < 52; y++)
        for (int x = 30; x < 80; x++)
            ASSERT_FALSE(p.at(x, y)[0] > 200 && p.at(x, y)[1] < 40) << x << "," << y;
    for (int y = 40; y < 52; y++) /* outside the part: untouched */
        for (int x = 90; x < 130; x++)
            ASSERT_EQ(0, memcmp(p.at(x, y), MAGENTA, 3));
    gw_texture_arena_free(&arena);
}

TEST(TextureFill, SameWindowSameResultWhereverItLies)
{
    /* The same picture twice, the second shifted by (13, 7) inside a larger
     * one, and run twice: every result is the same, pixel for pixel. */
    Picture a = stripes(120, 80);
    a.mark(30, 30, 90, 44, GREY);
    Picture b(160, 120);
    for (int y = 0; y < a.h; y++) {
        memcpy(b.at(13, y + 7), a.at(0, y), (size_t)a.w * 3);
        memcpy(&b.hole[(size_t)(y + 7) * b.w + 13], &a.hole[(size_t)y * a.w], (size_t)a.w);
    }
    Picture a2 = a;
    TextureArena arena = {NULL, 0};
    const TextureRect part = {30, 30, 90, 44};
    ASSERT_EQ(gw_texture_fill(a.rgb.data(), a.w, a.h, a.hole.data(), part, 30, NULL, &arena), 0);
    ASSERT_EQ(gw_texture_fill(a2.rgb.data(), a2.w, a2.h, a2.hole.data(), part, 30, NULL, &arena), 0);
    ASSERT_EQ(gw_texture_fill(b.rgb.data(), b.w, b.h, b.hole.data(), TextureRect{43, 37, 103, 51}, 30, NULL, &arena),
              0);
    EXPECT_EQ(a.rgb, a2.rgb);
    for (int y = 0; y < a.h; y++)
        ASSERT_EQ(0, memcmp(b.at(13, y + 7), a.at(0, y), (size_t)a.w * 3)) << "row " << y;
    gw_texture_arena_free(&arena);
}

TEST(TextureFill, CancelLeavesThePictureAsItWas)
{
    Picture p = stripes(160, 96);
    p.mark(40, 40, 120, 56, GREY);
    const std::vector<uint8_t> before = p.rgb;
    const int32_t cancel = 1;
    TextureArena arena = {NULL, 0};
    EXPECT_EQ(gw_texture_fill(p.rgb.data(), p.w, p.h, p.hole.data(), TextureRect{40, 40, 120, 56}, 32, &cancel,
                              &arena),
              -2);
    EXPECT_EQ(p.rgb, before);
    gw_texture_arena_free(&arena);
}

TEST(TextureFill, WithoutSourcesOrHoleNothingChanges)
{
    struct Case {
        TextureRect hole, part;
        int margin;
    } cases[] = {
        {{0, 0, 160, 96}, {0, 0, 160, 96}, 32},   /* all hole: no source */
        {{40, 40, 120, 56}, {0, 0, 30, 30}, 32},  /* no hole in the part */
        {{40, 40, 120, 56}, {50, 45, 50, 60}, 32}, /* empty part */
        {{2, 2, 6, 6}, {2, 2, 6, 6}, -5},         /* a window too small for patches */
    };
    for (const Case &c : cases) {
        Picture p = stripes(160, 96);
        p.mark(c.hole.x0, c.hole.y0, c.hole.x1, c.hole.y1, GREY);
        const std::vector<uint8_t> before = p.rgb;
        TextureArena arena = {NULL, 0};
        ASSERT_EQ(gw_texture_fill(p.rgb.data(), p.w, p.h, p.hole.data(), c.part, c.margin, NULL, &arena), 0);
        EXPECT_EQ(p.rgb, before);
        gw_texture_arena_free(&arena);
    }
}

} // namespace
