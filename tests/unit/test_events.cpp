// Subtitle events: which picture sequences keep an event alive, text carried
// by the camera, the hole it carries, and the patch a still camera takes over.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "events/events.h"

namespace {

// The frame is 120x60 pixels, and the text box covers columns 30..89 and rows 30..45, so it lies
// wholly inside the frame with room around it on every side.
const int W = 120, H = 60;
const GwEventBox TEXT = {30, 30, 60, 16};

using Pic = std::vector<uint8_t>;

/* A textured background shifted by dx, letters (white bars of a pattern)
 * at x0 in the text box. */
Pic picture(int dx, int pattern, int x0 = TEXT.x, bool letters = true)
{
    // Three bytes per pixel, in R, G, B order, as the indexing below shows.
    Pic p((size_t)W * H * 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint8_t *q = &p[((size_t)y * W + x) * 3];
            // Column x samples the texture at x + dx, so whatever sits at column c in picture(0)
            // sits at column c - dx in picture(dx); a positive dx moves the content left.
            const int u = x + dx;
            // The channels stay within 60..149, 40..109 and 80..139, so no background pixel is
            // ever the 255 white of a bar.
            q[0] = (uint8_t)(60 + (u * 7 + y * 3) % 90);
            q[1] = (uint8_t)(40 + (u * 13) % 70);
            q[2] = (uint8_t)(80 + (y * 11 + u) % 60);
        }
    // Bars fill rows 33..42 and columns x0+2..x0+57, three columns wide every nine. For pattern 0,
    // the offsets 2, 9..11, 18..20 and so on from x0 are white; pattern 1 moves them to 6..8,
    // 15..17, which gives different letters in the same place.
    if (letters)
        for (int y = TEXT.y + 3; y < TEXT.y + TEXT.h - 3; y++)
            for (int x = x0 + 2; x < x0 + TEXT.w - 2; x++)
                if (((x - x0) / 3 + pattern) % 3 == 0)
                    memset(&p[((size_t)y * W + x) * 3], 255, 3);
    return p;
}

/* The letter plane of picture(.., pattern, x0): the white bars. */
std::vector<uint8_t> letters(int pattern, int x0 = TEXT.x)
{
    // One byte per pixel, 1 exactly where picture() with the same pattern and x0 paints white.
    std::vector<uint8_t> m((size_t)W * H, 0);
    for (int y = TEXT.y + 3; y < TEXT.y + TEXT.h - 3; y++)
        for (int x = x0 + 2; x < x0 + TEXT.w - 2; x++)
            m[(size_t)y * W + x] = ((x - x0) / 3 + pattern) % 3 == 0;
    return m;
}

// The arguments of picture() for one later frame.
struct Step {
    int dx, pattern, x0;
    bool letters;
};

struct Case {
    const char *name;
    std::vector<Step> later;  /* the pictures after the first */
    int lasting;              /* of them, how many the event covers */
};

}  // namespace

TEST(Events, LifeFollowsTheLettersNotTheBackground)
{
    // The walk stops at the first picture the event rejects. In "line gone" the empty second
    // picture ends it, so the third picture never counts. In the last case the letters sit at x0
    // 24 = 30 - 6, outside the event's box.
    const Case cases[] = {
        {"still camera", {{0, 0, 30, true}, {0, 0, 30, true}, {0, 0, 30, true}}, 3},
        {"panning background", {{4, 0, 30, true}, {8, 0, 30, true}, {12, 0, 30, true}}, 3},
        {"line gone", {{0, 0, 30, true}, {0, 0, 30, false}, {0, 0, 30, true}}, 1},
        {"next line with no gap", {{0, 0, 30, true}, {0, 1, 30, true}}, 1},
        {"text moving with the background", {{6, 0, 24, true}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GwEvent ev;
        const Pic first = picture(0, 0);
        // A started event records its first frame, 5 here, and keeps last at -1 while it is still
        // open.
        ASSERT_EQ(gw_event_start(&ev, first.data(), letters(0).data(), W, H, TEXT, 5), 0);
        EXPECT_EQ(ev.first, 5);
        EXPECT_EQ(ev.last, -1);
        int lasting = 0;
        for (const Step &s : c.later) {
            const Pic p = picture(s.dx, s.pattern, s.x0, s.letters);
            if (!gw_event_present(&ev, p.data(), W, 1))
                break;
            lasting++;
        }
        EXPECT_EQ(lasting, c.lasting);
        gw_event_free(&ev);
        // A second free of the same event must do no harm.
        gw_event_free(&ev);  /* repeatable */
    }
}

TEST(Events, TextCarriedByTheCameraIsFoundWhereItMoved)
{
    const struct {
        const char *name;
        Pic later;
        int found, dx;
    } cases[] = {
        {"moved with the background", picture(6, 0, 24), 1, -6},
        {"line gone", picture(6, 0, 24, false), 0, 0},
    };
    const Pic first = picture(0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GwEvent ev, moved;
        ASSERT_EQ(gw_event_start(&ev, first.data(), letters(0).data(), W, H, TEXT, 5), 0);
        // Preset to 99 so that a found match shows it wrote both values.
        int dx = 99, dy = 99;
        // For "moved with the background" the letters are drawn at x0 24, so the expected dx is 24
        // - 30 = -6 with no vertical move.
        ASSERT_EQ(gw_event_find_moved(&ev, c.later.data(), W, H, &dx, &dy), c.found);
        if (c.found) {
            EXPECT_EQ(dx, c.dx);
            EXPECT_EQ(dy, 0);
            // The moved event shifts the box by dx and copies the hole byte for byte, box.w *
            // box.h of them. It must then accept the very picture it was found in.
            ASSERT_EQ(gw_event_start_moved(&moved, &ev, c.later.data(), W, H, dx, dy, 6), 0);
            EXPECT_EQ(moved.first, 6);
            EXPECT_EQ(moved.box.x, ev.box.x + dx);
            EXPECT_EQ(memcmp(moved.hole, ev.hole, (size_t)ev.box.w * ev.box.h), 0);
            EXPECT_TRUE(gw_event_present(&moved, c.later.data(), W, 0));
            gw_event_free(&moved);
        }
        gw_event_free(&ev);
    }
}

TEST(Events, HoleIsShapedLikeTheLettersWithAMargin)
{
    GwEvent ev;
    const Pic p = picture(0, 0);
    const std::vector<uint8_t> l = letters(0);
    ASSERT_EQ(gw_event_start(&ev, p.data(), l.data(), W, H, TEXT, 0), 0);
    std::vector<uint8_t> plane((size_t)W * H, 0);
    gw_event_mark(&ev, plane.data(), W, 1);
    long long hole = 0, bars = 0;
    for (size_t i = 0; i < plane.size(); i++) {
        hole += plane[i];
        bars += l[i];
        // Every letter pixel must be marked inside the hole.
        EXPECT_TRUE(!l[i] || plane[i]) << "letter pixel " << i << " outside the hole";
    }
    EXPECT_GT(hole, bars);                                          /* the margin */
    // The hole is smaller than the box grown by GW_EVENT_MARGIN on each side, so it follows the
    // shape of the letters rather than filling the rectangle.
    EXPECT_LT(hole, (long long)(TEXT.w + 2 * GW_EVENT_MARGIN) * (TEXT.h + 2 * GW_EVENT_MARGIN)); /* not the grown box */
    gw_event_free(&ev);

    /* Nothing to hold: no event. */
    const std::vector<uint8_t> none((size_t)W * H, 0);
    // A letter plane with no pixels set gives -1 and leaves no template.
    EXPECT_EQ(gw_event_start(&ev, p.data(), none.data(), W, H, TEXT, 0), -1);
    EXPECT_EQ(ev.tmpl, nullptr);
}

TEST(Events, PatchFitsAStillCameraOnly)
{
    GwEvent ev;
    const Pic p = picture(0, 0);
    ASSERT_EQ(gw_event_start(&ev, p.data(), letters(0).data(), W, H, TEXT, 0), 0);
    EXPECT_EQ(gw_event_fit(&ev, p.data(), NULL, W), 0);  /* none kept yet */
    const Pic clean = picture(0, 0, TEXT.x, false);
    // The patch is taken from the same background without letters.
    ASSERT_EQ(gw_event_keep_patch(&ev, clean.data(), W, 0), 0);
    const Pic moved = picture(9, 0);
    // The camera has moved by 9 pixels, so no tile matches the kept patch.
    EXPECT_EQ(gw_event_fit(&ev, moved.data(), NULL, W), 0);
    /* Something passing over the left end: the other tiles still fit. */
    Pic passing = p;
    // Flipping the top bit of green changes every one of columns 0..33 by 128. This covers the
    // box's first four columns, 30..33.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < TEXT.x + 4; x++)
            passing[((size_t)y * W + x) * 3 + 1] ^= 0x80;
    const int some = gw_event_fit(&ev, passing.data(), NULL, W);
    EXPECT_GT(some, 0);
    EXPECT_LT(some, ev.tiles);
    EXPECT_EQ(gw_event_fit(&ev, p.data(), NULL, W), ev.tiles);
    Pic out = p;
    std::vector<uint8_t> state((size_t)W * H, 0);
    gw_event_paste(&ev, out.data(), W, state.data(), 2);
    // p and clean differ only at the bar pixels, so equality means the paste replaced every one of
    // them with the kept background.
    EXPECT_EQ(out, clean);  /* the hole covers every letter pixel */
    for (size_t i = 0; i < state.size(); i++)
        EXPECT_TRUE(state[i] == 0 || state[i] == 2);
    gw_event_free(&ev);
}

TEST(Events, RowEdgesSeeNewTextOutsideTheSkippedBoxes)
{
    std::vector<uint8_t> rows(H, 0);
    for (int y = TEXT.y; y < TEXT.y + TEXT.h; y++)
        rows[y] = 1;
    const Pic bare = picture(0, 0, TEXT.x, false), text = picture(0, 0);
    const int64_t base = gw_event_row_edges(bare.data(), W, H, rows.data(), NULL, 0);
    // The bars add clearly more than 20 to the edge sum over the flagged rows, 30..45.
    EXPECT_GT(gw_event_row_edges(text.data(), W, H, rows.data(), NULL, 0), base + 20);
    // Once the text box is passed as skipped, its edges no longer count, so the two pictures give
    // the same sum.
    EXPECT_EQ(gw_event_row_edges(text.data(), W, H, rows.data(), &TEXT, 1),
              gw_event_row_edges(bare.data(), W, H, rows.data(), &TEXT, 1));
}

TEST(Events, GlanceSeesAnyPartOfThePictureChange)
{
    const Pic bare = picture(0, 0, TEXT.x, false);
    // The buffer size comes from gw_event_glance_size for this frame size.
    std::vector<uint8_t> glance(gw_event_glance_size(W, H));
    gw_event_glance(bare.data(), W, H, glance.data());
    Pic noisy = bare, corner = bare;
    for (size_t i = 0; i < noisy.size(); i += 7)
        noisy[i] = (uint8_t)(noisy[i] ^ 1);  /* encoder noise: a level here and there */
    for (int y = 50; y < H; y++)            /* a small mark in the last, partial block row */
        for (int x = 110; x < W; x++)
            memset(&corner[((size_t)y * W + x) * 3], 255, 3);
    struct {
        const char *name;
        Pic pic;
        bool changed;
    } cases[] = {
        {"the same picture", bare, false},
        {"encoder noise", noisy, false},
        {"letters in the box", picture(0, 0), true},
        {"a mark in the corner", corner, true},
        {"the camera moved", picture(5, 0, TEXT.x, false), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gw_event_glance_change(glance.data(), c.pic.data(), W, H) > 2.0f, c.changed) << c.name;
}
