// The options that fit the hole to the text ("unclip", "mask",
// "detect_scale") and fill it ("texture") through the public API, with the real detection model on
// rendered text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "glyphwipe.h"
#include "test_support.h"

namespace {

using gwt::Box;

// Each row gives an option, a value, the return expected from glyphwipe_set_option and, for a
// rejection, the exact text glyphwipe_last_error must then hold. The values sit at both ends of
// each range and just past them, and include a trailing space, a trailing unit, "nan", wrong
// letter case and the empty string.
TEST(TextOptions, AcceptAndReject)
{
    // One message per option: a value is rejected with the same text whatever made it invalid,
    // whether it is out of range, "nan" or has trailing characters.
    const char *UNCLIP = "unclip must be a ratio from 0 to 4", *MASK = "mask must be boxes or glyphs",
               *SCALE = "detect_scale must be from 0 to 1", *BACKING = "backing must be off or on";
    const struct {
        const char *option, *value;
        int result;
        const char *error;
    } cases[] = {
        {"unclip", "0", 0, nullptr},         {"unclip", "1.5", 0, nullptr},     {"unclip", "4", 0, nullptr},
        {"unclip", "4.5", -1, UNCLIP},       {"unclip", "-1", -1, UNCLIP},      {"unclip", "nan", -1, UNCLIP},
        {"unclip", "1 ", -1, UNCLIP},          {"unclip", "2x", -1, UNCLIP},      {"mask", "boxes", 0, nullptr},
        {"mask", "glyphs", 0, nullptr},      {"mask", "Glyphs", -1, MASK},      {"mask", "", -1, MASK},
        {"detect_scale", "0", 0, nullptr},   {"detect_scale", "1", 0, nullptr}, {"detect_scale", "0.5", 0, nullptr},
        {"detect_scale", "1.5", -1, SCALE},  {"detect_scale", "-0.1", -1, SCALE}, {"backing", "on", 0, nullptr},
        {"backing", "off", 0, nullptr},      {"backing", "yes", -1, BACKING},   {"backing", "", -1, BACKING},
        {"texture", "off", 0, nullptr},      {"texture", "patch", 0, nullptr},
        {"texture", "Patch", -1, "texture must be off or patch"}, {"texture", "", -1, "texture must be off or patch"},
    };
    // No glyphwipe_init is called in this test, so these checks show that values are validated
    // without an initialised engine.
    for (const auto &c : cases) {
        // A failure is labelled "option=value", so a trailing space, as in "unclip=1 ", stays
        // visible in the output.
        SCOPED_TRACE(std::string(c.option) + "=" + c.value);
        EXPECT_EQ(glyphwipe_set_option(c.option, c.value), c.result);
        // Rows with a null error check only the return value.
        if (c.error) {
            EXPECT_STREQ(glyphwipe_last_error(), c.error);
        }
    }
}

// A picture as gwt::load_rgb gives it: w x h pixels of three bytes, row by row, so channel c of
// pixel (x, y) is at (y * w + x) * 3 + c.
struct Pic {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
};

// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void;
// on failure the test goes on with an empty Pic.
Pic load(const std::string &path)
{
    Pic p;
    EXPECT_TRUE(gwt::load_rgb(path, p.w, p.h, p.rgb)) << path;
    return p;
}

// Bounds with exclusive right and bottom edges. They start inverted, so the first ink pixel's min
// and max set them, and x1 staying at -1 means no ink was found.
struct Rect {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

// Each test gets a 640x240 gradient picture with one outlined white line of text, the same picture
// without the text, a per-pixel ink map from their difference, and an engine with the real
// detection and fill models. TearDown releases the engine so options set in one test do not reach
// the next.
class TextOptionsRun : public ::testing::Test {
protected:
    std::string dir, text, plain;
    // t is the picture with text and o the one without; both come from the same background and
    // size, so they share w and h.
    Pic t, o;
    std::vector<char> ink;  // the text picture differs from the plain one by more than 48
    Rect ink_box;
    void SetUp() override
    {
        dir = gwt::temp_dir();
        text = dir + "/text.png";
        plain = dir + "/plain.png";
        // In field order: the text, top-left at (60, 150), 36 px font, white, a 3 px outline,
        // outline colour black.
        const std::vector<gwt::TextLine> lines = {{"Where are you going?", 60, 150, 36, "white", 3, "black"}};
        // An ffmpeg lavfi chain: the gbrp format gives geq a separate R, G and B plane. Red grows
        // with X, green with Y and blue falls with X, so the background has no flat area.
        const std::string bg = "color=c=black:s=640x240,format=gbrp,geq=r='40+X/4':g='60+Y/2':b='150-X/8'";
        ASSERT_TRUE(gwt::make_text_image(text, 640, 240, bg, lines));
        // The same background without lines is the text-free truth that the outputs are measured
        // against.
        ASSERT_TRUE(gwt::make_text_image(plain, 640, 240, bg, {}));
        t = load(text);
        o = load(plain);
        // A pixel is ink when its largest channel difference between the two pictures is over 48.
        // For example, a difference of (10, 60, 5) gives d = 60, so the pixel is ink.
        ink.assign((size_t)t.w * t.h, 0);
        for (int y = 0; y < t.h; y++)
            for (int x = 0; x < t.w; x++) {
                const size_t i = (size_t)y * t.w + x;
                int d = 0;
                for (int c = 0; c < 3; c++)
                    d = std::max(d, abs((int)t.rgb[i * 3 + c] - (int)o.rgb[i * 3 + c]));
                if (d > 48) {
                    ink[i] = 1;
                    // Adding 1 to x and y keeps the right and bottom edges exclusive, as Rect
                    // expects.
                    ink_box.x0 = std::min(ink_box.x0, x), ink_box.y0 = std::min(ink_box.y0, y);
                    ink_box.x1 = std::max(ink_box.x1, x + 1), ink_box.y1 = std::max(ink_box.y1, y + 1);
                }
            }
        // x1 is still -1 when no pixel differed, so this stops the test if the text was not drawn.
        ASSERT_GT(ink_box.x1, 0);
        // A fresh folder linking the real models under the names the library loads.
        std::string models = gwt::model_dir_with(gwt::real_det_model(), gwt::real_lama_model());
        ASSERT_EQ(glyphwipe_init(models.c_str()), 0) << glyphwipe_last_error();
    }
    void TearDown() override { glyphwipe_cleanup(); }

    // A null report fails the check, and parse_boxes turns it into no boxes.
    std::vector<Box> detect(const std::string &path)
    {
        const char *json = glyphwipe_detect(path.c_str());
        EXPECT_NE(json, nullptr) << glyphwipe_last_error();
        return gwt::parse_boxes(json);
    }
    // Ink pixels inside some box.
    double covered(const std::vector<Box> &boxes)
    {
        size_t in = 0, all = 0;
        for (int y = 0; y < t.h; y++)
            for (int x = 0; x < t.w; x++) {
                if (!ink[(size_t)y * t.w + x])
                    continue;
                all++;
                for (const Box &b : boxes)
                    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) {
                        in++;
                        break;
                    }
            }
        return all ? (double)in / (double)all : 0.0;
    }
};

TEST_F(TextOptionsRun, UnclipGrowsBoxesOverTheLettersAndInitResetsIt)
{
    // Kept as a std::string, so the report after re-initialising can be compared with it byte for
    // byte.
    const std::string before = glyphwipe_detect(text.c_str());
    // Without unclip, the detector's boxes must miss more than a tenth of the ink.
    EXPECT_LT(covered(detect(text)), 0.9) << "the detector's boxes are the lines' cores";
    ASSERT_EQ(glyphwipe_set_option("unclip", "1.5"), 0);
    std::vector<Box> grown = detect(text);
    // Unclip 1.5 must give exactly one box that covers at least 99% of the ink.
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_GE(covered(grown), 0.99);
    // Within a pixel or two of the outline's outermost pixels.
    EXPECT_LE(grown[0].x, ink_box.x0 + 2);
    EXPECT_GE(grown[0].x + grown[0].w, ink_box.x1 - 2);
    EXPECT_LE(grown[0].y, ink_box.y0 + 2);
    EXPECT_GE(grown[0].y + grown[0].h, ink_box.y1 - 2);
    std::string models = gwt::model_dir_with(gwt::real_det_model(), gwt::real_lama_model());
    // Re-initialised without cleanup while unclip is still 1.5; the report must then match the one
    // taken before the option was set.
    ASSERT_EQ(glyphwipe_init(models.c_str()), 0);
    EXPECT_EQ(std::string(glyphwipe_detect(text.c_str())), before) << "init resets the options";
}

TEST_F(TextOptionsRun, GlyphMaskRemovesTheTextAndKeepsTheGaps)
{
    // Background pixels inside the line's box, away from the letters: the
    // box hole repaints them, the glyph hole leaves most of them alone.
    auto untouched_background = [&](const std::string &out) {
        Pic r = load(out);
        size_t same = 0, all = 0;
        for (int y = ink_box.y0; y < ink_box.y1; y++)
            for (int x = ink_box.x0; x < ink_box.x1; x++) {
                bool near = false;
                for (int dy = -6; dy <= 6 && !near; dy++)
                    for (int dx = -6; dx <= 6 && !near; dx++) {
                        const int yy = y + dy, xx = x + dx;
                        near = yy >= 0 && yy < t.h && xx >= 0 && xx < t.w && ink[(size_t)yy * t.w + xx];
                    }
                if (near)
                    continue;
                all++;
                const size_t i = ((size_t)y * t.w + x) * 3;
                same += r.rgb[i] == t.rgb[i] && r.rgb[i + 1] == t.rgb[i + 1] && r.rgb[i + 2] == t.rgb[i + 2];
            }
        return all ? (double)same / (double)all : 1.0;
    };
    const std::string boxes_out = dir + "/boxes.png", glyphs_out = dir + "/glyphs.png";
    // Options carry over between calls. Both runs use unclip 1.5 so the box hole covers the whole
    // line; the second run adds the glyph mask and the smallest inpaint radius.
    ASSERT_EQ(glyphwipe_set_option("unclip", "1.5"), 0);
    ASSERT_EQ(glyphwipe_process_image(text.c_str(), boxes_out.c_str()), 0) << glyphwipe_last_error();
    ASSERT_EQ(glyphwipe_set_option("mask", "glyphs"), 0);
    ASSERT_EQ(glyphwipe_set_option("inpaint_radius", "1"), 0);
    ASSERT_EQ(glyphwipe_process_image(text.c_str(), glyphs_out.c_str()), 0) << glyphwipe_last_error();
    // The box hole must repaint more than 80% of the gap pixels; the glyph hole must leave more
    // than 80% of them unchanged.
    EXPECT_LT(untouched_background(boxes_out), 0.2);
    EXPECT_GT(untouched_background(glyphs_out), 0.8);
    EXPECT_TRUE(detect(glyphs_out).empty()) << "no text found after cleaning";
}

TEST_F(TextOptionsRun, TextureRefinesOnlyTheHoleAndRepeatsItself)
{
    // With the glyph hole and texture synthesis, only pixels near the
    // letters change, a second run gives the same bytes, and no text is
    // found again.
    const std::string patch = dir + "/patch.png", again = dir + "/again.png";
    ASSERT_EQ(glyphwipe_set_option("unclip", "1.5"), 0);
    ASSERT_EQ(glyphwipe_set_option("mask", "glyphs"), 0);
    ASSERT_EQ(glyphwipe_set_option("inpaint_radius", "1"), 0);
    ASSERT_EQ(glyphwipe_set_option("texture", "patch"), 0);
    ASSERT_EQ(glyphwipe_process_image(text.c_str(), patch.c_str()), 0) << glyphwipe_last_error();
    ASSERT_EQ(glyphwipe_process_image(text.c_str(), again.c_str()), 0) << glyphwipe_last_error();
    const Pic b = load(patch), c = load(again);
    // The two outputs must be identical byte for byte, so no run-to-run randomness may reach the
    // texture fill.
    EXPECT_EQ(b.rgb, c.rgb);
    const int R = 12; /* the letters' margin, the radius and the blend's edge */
    for (int y = 0; y < t.h; y++)
        for (int x = 0; x < t.w; x++) {
            const size_t i = ((size_t)y * t.w + x) * 3;
            // Unchanged pixels are skipped. Each changed pixel must have ink within R pixels in
            // both x and y, with the search square clamped at the picture's edges.
            if (memcmp(&b.rgb[i], &t.rgb[i], 3) == 0)
                continue;
            bool near = false;
            for (int yy = std::max(y - R, 0); yy <= std::min(y + R, t.h - 1) && !near; yy++)
                for (int xx = std::max(x - R, 0); xx <= std::min(x + R, t.w - 1) && !near; xx++)
                    near = ink[(size_t)yy * t.w + xx] != 0;
            // ASSERT stops at the first pixel that is too far, instead of reporting every one.
            ASSERT_TRUE(near) << "pixel " << x << "," << y << " far from the letters changed";
        }
    EXPECT_TRUE(detect(patch).empty()) << "no text found after cleaning";
}

} // namespace

// A 60 % black box behind the line: reported by glyphwipe_detect_backing,
// and with "backing" on the picture under it comes back.
TEST_F(TextOptionsRun, BackingBoxIsReportedAndTakenAway)
{
    // The plain text picture has no backing box, so the report is an empty array.
    EXPECT_STREQ(glyphwipe_detect_backing(text.c_str()), "[]");
    // Columns 30 to 609, and 14 rows above and below the ink.
    const int x0 = 30, x1 = 610, y0 = ink_box.y0 - 14, y1 = ink_box.y1 + 14;
    std::vector<unsigned char> boxed = t.rgb;
    // Non-ink pixels are scaled by 0.4 with rounding, which blends black at opacity 0.6; for
    // example, 200 becomes 0.4 * 200 + 0.5 = 80.5, which is stored as 80. Ink is left as it is, so
    // the letters stay on top of the box.
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            for (int c = 0; c < 3; c++) {
                const size_t i = ((size_t)y * t.w + x) * 3 + c;
                if (!ink[(size_t)y * t.w + x])
                    boxed[i] = (unsigned char)(0.4 * boxed[i] + 0.5);
            }
    const std::string in = dir + "/boxed.png", out = dir + "/clean.png";
    ASSERT_TRUE(gwt::save_rgb_png(in, t.w, t.h, boxed));
    const std::string report = glyphwipe_detect_backing(in.c_str());
    // Checked by substring: the box's left edge must be 30, it must be translucent, and its first
    // opacity must begin with 0.6.
    EXPECT_NE(report.find("\"x\":30,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"opaque\":false,\"opacity\":[0.6"), std::string::npos) << report;
    // The mean error against the picture without box: in the rows of the
    // box above the letters, and beside the letters (2 to 5 px from them).
    auto ink_within = [&](int x, int y, int r) {
        for (int v = std::max(0, y - r); v <= std::min(t.h - 1, y + r); v++)
            for (int u = std::max(0, x - r); u <= std::min(t.w - 1, x + r); u++)
                if (ink[(size_t)v * t.w + u])
                    return true;
        return false;
    };
    // Sets backing, processes the boxed file, and returns the mean per-pixel error (the channel
    // average of absolute differences from the text-free picture) for the band above the letters
    // and for the pixels beside them.
    auto errors = [&](const char *backing) {
        EXPECT_EQ(glyphwipe_set_option("backing", backing), 0);
        EXPECT_EQ(glyphwipe_process_image(in.c_str(), out.c_str()), 0) << glyphwipe_last_error();
        const Pic r = load(out);
        double sum[2] = {0, 0};
        size_t n[2] = {0, 0};
        // The 2 px inset keeps the box's own edge out of both measurements.
        for (int y = y0 + 2; y < y1 - 2; y++)
            for (int x = x0 + 2; x < x1 - 2; x++) {
                // 0 for the rows more than 6 above the ink, 1 for pixels with no ink within 2 px
                // but some within 5 px, and -1 for everything else, which is skipped.
                const int k = y < ink_box.y0 - 6 ? 0 : !ink_within(x, y, 2) && ink_within(x, y, 5) ? 1 : -1;
                if (k < 0)
                    continue;
                n[k]++;
                for (int c = 0; c < 3; c++) {
                    const size_t i = ((size_t)y * t.w + x) * 3 + c;
                    sum[k] += abs((int)r.rgb[i] - (int)o.rgb[i]) / 3.0;
                }
            }
        // An empty region gives 0 instead of dividing by zero.
        return std::make_pair(n[0] ? sum[0] / (double)n[0] : 0.0, n[1] ? sum[1] / (double)n[1] : 0.0);
    };
    // "off" runs first; the second call overwrites the same output file.
    const auto off = errors("off"), on = errors("on");
    // With backing off, the band stays darkened and its error must exceed 20; with it on, the
    // error must fall below 2.
    EXPECT_GT(off.first, 20.0);
    EXPECT_LT(on.first, 2.0);
    EXPECT_LT(on.second, 4.0) << "beside the letters";
}

// An opaque box behind the line, with texture synthesis: reported as
// opaque, rebuilt whole from the picture around it (no trace of its
// colour left), and nothing outside the box and its soft border changes.
TEST_F(TextOptionsRun, OpaqueBoxIsRebuiltWithinItself)
{
    // The same box position as in the translucent test, but non-ink pixels are set to pure black.
    const int x0 = 30, x1 = 610, y0 = ink_box.y0 - 14, y1 = ink_box.y1 + 14;
    std::vector<unsigned char> boxed = t.rgb;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (!ink[(size_t)y * t.w + x])
                memset(&boxed[((size_t)y * t.w + x) * 3], 0, 3);
    const std::string in = dir + "/opaque.png", out = dir + "/opaque_clean.png";
    ASSERT_TRUE(gwt::save_rgb_png(in, t.w, t.h, boxed));
    const std::string report = glyphwipe_detect_backing(in.c_str());
    EXPECT_NE(report.find("\"opaque\":true"), std::string::npos) << report;
    ASSERT_EQ(glyphwipe_set_option("texture", "patch"), 0);
    ASSERT_EQ(glyphwipe_set_option("backing", "on"), 0);
    ASSERT_EQ(glyphwipe_process_image(in.c_str(), out.c_str()), 0) << glyphwipe_last_error();
    const Pic r = load(out);
    double err = 0.0;
    size_t n = 0;
    for (int y = 0; y < t.h; y++)
        for (int x = 0; x < t.w; x++) {
            const size_t i = ((size_t)y * t.w + x) * 3;
            // Outside the box grown by 4 px, every pixel must match the input; the 4 px ring may
            // change and is not measured. Inside the box, including the ink, the mean error
            // against the text-free picture is collected.
            if (x < x0 - 4 || x >= x1 + 4 || y < y0 - 4 || y >= y1 + 4) {
                ASSERT_EQ(memcmp(&r.rgb[i], &boxed[i], 3), 0) << "pixel " << x << "," << y << " outside the box";
            } else if (x >= x0 && x < x1 && y >= y0 && y < y1) {
                for (int c = 0; c < 3; c++)
                    err += abs((int)r.rgb[i + c] - (int)o.rgb[i + c]) / 3.0;
                n++;
            }
        }
    // n is never zero here, because the box holds pixels in every run.
    EXPECT_LT(err / (double)n, 40.0) << "the box's colour is gone";
}
