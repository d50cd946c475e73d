// Subtitle cues: following lines over synthetic pictures, and the SRT,
// WebVTT and JSON writers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "subs/subs.h"

namespace {

// Every synthetic luma plane is 320x160, and draw_line indexes rows by W, so each box drawn,
// including a moving one, must stay inside this frame.
const int W = 320, H = 160;

// Letter-like marks: light bars with dark edges on a mid-grey picture,
// `phase` moving the bars so that two texts differ.
void draw_line(std::vector<uint8_t> &luma, const TextBox &b, int phase)
{
    // The marks keep 4 rows clear at the top and bottom of the box and 2 columns clear at each
    // side.
    for (int y = b.y + 4; y < b.y + b.h - 4; y++)
        for (int x = b.x + 2; x < b.x + b.w - 2; x++) {
            // k runs 0..9 along x, shifted by phase: 0..2 become bright (250), 3..4 dark (10), and
            // the rest keep the grey. For example, at x = b.x + 2 phase 1 gives k = 3 (dark),
            // while phase 6 gives k = 8 (unchanged), so the two texts differ.
            const int k = (x - b.x + phase) % 10;
            luma[(size_t)y * W + x] = k < 3 ? 250 : k < 5 ? 10 : luma[(size_t)y * W + x];
        }
}

struct Shown {
    TextBox box;
    int first, end, phase;  // pictures [first, end); phase 0 moves the line 3 px a picture
    const char *text;
};

// Runs a tracker over `pictures` synthetic pictures, 40000 µs apart, and returns the cues it
// finished with; the caller frees them with gw_sub_cues_free.
SubCues follow(const std::vector<Shown> &lines, int pictures)
{
    SubTracker t;
    SubCues cues{};
    EXPECT_EQ(gw_sub_tracker_init(&t, W, H, 0, 0), 0);
    for (int p = 0; p < pictures; p++) {
        // Each picture starts from a fresh mid-grey plane, so marks from the picture before never
        // carry over.
        std::vector<uint8_t> luma((size_t)W * H, 100);
        std::vector<TextBox> boxes;
        std::vector<const char *> texts;
        for (const Shown &l : lines)
            if (p >= l.first && p < l.end) {
                TextBox b = l.box;
                // A phase-0 line slides 3 px right per picture: the sign at x 10 reaches x 187 by
                // picture 59, and 187 + 80 = 267 still fits in 320.
                if (l.phase == 0)
                    b.x += 3 * p;
                draw_line(luma, b, l.phase);
                boxes.push_back(b);
                texts.push_back(l.text);
            }
        const int flags = gw_sub_picture(&t, luma.data(), W, (int64_t)p * 40000);
        EXPECT_GE(flags, 0);
        // Boxes are handed over only when the tracker asks for a look; every drawn box is given.
        if (flags & GW_SUB_LOOK) {
            EXPECT_EQ(gw_sub_found(&t, luma.data(), W, boxes.data(), (int)boxes.size()), 0);
        }
        int32_t id;
        TextBox box;
        // Each line the tracker wants read is answered with the text of the drawn box at the same
        // top-left corner, at confidence 0.95. A read box that matches no drawn box gets no text.
        while (gw_sub_next_read(&t, &id, &box))
            for (size_t i = 0; i < boxes.size(); i++)
                if (boxes[i].x == box.x && boxes[i].y == box.y)
                    gw_sub_add_text(&t, id, texts[i], 0.95f);
    }
    // Finishing at pictures * 40000 closes lines that are still shown, which is how a line lasting
    // to the last picture gets its end.
    EXPECT_EQ(gw_sub_finish(&t, (int64_t)pictures * 40000, &cues), 0);
    gw_sub_tracker_free(&t);
    return cues;
}

TEST(SubTracker, LinesBecomeCuesExactToThePicture)
{
    const TextBox low = {40, 110, 200, 30, 1}, high = {40, 70, 200, 30, 1}, sign = {10, 5, 80, 30, 1};
    // two lines together, then a line in the same place with no gap, then
    // a gap; scene text sliding over the whole clip
    SubCues c = follow({{low, 10, 30, 1, "lower"},
                        {high, 10, 30, 1, "upper"},
                        {low, 30, 50, 6, "next"},
                        {sign, 0, 60, 0, "SCENE"}},
                       60);
    // Four lines were drawn but only two cues come out: the sliding scene text is not among them.
    ASSERT_EQ(c.count, 2);
    EXPECT_EQ(c.items[0].first_picture, 10);
    EXPECT_EQ(c.items[0].end_picture, 30);
    // Times follow the picture numbers: 10 * 40000 = 400000 µs and 30 * 40000 = 1200000 µs.
    EXPECT_EQ(c.items[0].start_us, 400000);
    EXPECT_EQ(c.items[0].end_us, 1200000);
    EXPECT_EQ(c.items[0].line_count, 2);
    // The upper line (y 70) comes first, though "lower" was listed first, and the two are joined
    // by a newline.
    EXPECT_STREQ(c.items[0].text, "upper\nlower");
    EXPECT_EQ(c.items[1].first_picture, 30);
    EXPECT_EQ(c.items[1].end_picture, 50);
    EXPECT_STREQ(c.items[1].text, "next");
    gw_sub_cues_free(&c);

    // a line to the end of the video ends with it; a flash of two pictures is no cue
    c = follow({{low, 3, 20, 1, "last"}, {high, 5, 7, 1, "flash"}}, 20);
    // The line over pictures 5 and 6 gives no cue. The remaining cue ends at 20 * 40000 = 800000
    // µs, the finish time.
    ASSERT_EQ(c.count, 1);
    EXPECT_EQ(c.items[0].first_picture, 3);
    EXPECT_EQ(c.items[0].end_picture, 20);
    EXPECT_EQ(c.items[0].end_us, 800000);
    gw_sub_cues_free(&c);
}

// Builds a two-cue list by hand with calloc and strdup, so that gw_sub_cues_free can release it
// like tracker output.
SubCues two_cues(const char *a, const char *b)
{
    SubCues c{};
    c.count = c.cap = 2;
    c.items = (SubCue *)calloc(2, sizeof(SubCue));
    // 3723004500 µs is 3723004.5 ms, written 01:02:03,005, and 1000499 µs is written 00:00:01,000,
    // so the writers round to the nearest millisecond.
    c.items[0] = SubCue{1000499, 3723004500LL, 25, 93075, 1, {{10, 20, 30, 40, 1}}, strdup(a)};
    c.items[1] = SubCue{5000000, 6000000, 125, 150, 2, {{1, 2, 3, 4, 1}, {5, 6, 7, 8, 1}}, strdup(b)};
    return c;
}

TEST(SubWriters, FilesCannotBeBrokenByTheirText)
{
    // In SRT the arrow, tag brackets and braces are swapped for other UTF-8 characters while "&"
    // stays; in VTT they become entities and braces stay. Blank lines in the second text are
    // dropped, so no blank line can end a cue early.
    SubCues c = two_cues("a --> b <i>x</i> & {\\an8}", "one\n\n  \ntwo");
    size_t n = 0;
    char *srt = gw_sub_write(&c, GW_SUB_SRT, &n);
    ASSERT_TRUE(srt);
    EXPECT_EQ(std::string(srt, n),
              "1\n00:00:01,000 --> 01:02:03,005\n"
              "a --\xE2\x80\xBA b \xE2\x80\xB9i\xE2\x80\xBAx\xE2\x80\xB9/i\xE2\x80\xBA & \xEF\xBD\x9B\\an8\xEF\xBD\x9D\n\n"
              "2\n00:00:05,000 --> 00:00:06,000\none\ntwo\n\n");
    free(srt);
    char *vtt = gw_sub_write(&c, GW_SUB_VTT, &n);
    ASSERT_TRUE(vtt);
    EXPECT_EQ(std::string(vtt, n),
              "WEBVTT\n\n"
              "00:00:01.000 --> 01:02:03.005\na --&gt; b &lt;i&gt;x&lt;/i&gt; &amp; {\\an8}\n\n"
              "00:00:05.000 --> 00:00:06.000\none\ntwo\n\n");
    free(vtt);
    gw_sub_cues_free(&c);

    // JSON escapes quotes, backslashes and newlines, gives times in seconds with three decimals,
    // and pairs each text line with its box.
    c = two_cues("say \"hi\"\\", "l1\nl2");
    char *json = gw_sub_write(&c, GW_SUB_JSON, &n);
    ASSERT_TRUE(json);
    EXPECT_EQ(std::string(json, n),
              "[{\"start\":1.000,\"end\":3723.005,\"first_picture\":25,\"end_picture\":93075,"
              "\"text\":\"say \\\"hi\\\"\\\\\",\"lines\":[{\"text\":\"say \\\"hi\\\"\\\\\",\"x\":10,\"y\":20,\"w\":30,\"h\":40}]},"
              "{\"start\":5.000,\"end\":6.000,\"first_picture\":125,\"end_picture\":150,\"text\":\"l1\\nl2\","
              "\"lines\":[{\"text\":\"l1\",\"x\":1,\"y\":2,\"w\":3,\"h\":4},{\"text\":\"l2\",\"x\":5,\"y\":6,\"w\":7,\"h\":8}]}]\n");
    free(json);
    gw_sub_cues_free(&c);
}

// A cut-off sequence becomes one replacement character, and an overlong two-byte form becomes one
// per byte. A tab becomes a space and a newline is kept.
TEST(SubWriters, TextIsMadeValidUtf8)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"ok \xC3\xA4", "ok \xC3\xA4"},
        {"a\xC3", "a\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"t\tx\ny", "t x\ny"},
    };
    for (const auto &c : cases) {
        char *s = gw_sub_valid_utf8(c.in.data(), c.in.size());
        ASSERT_TRUE(s);
        EXPECT_EQ(std::string(s), c.out);
        free(s);
    }
    const struct {
        const char *path;
        SubFormat f;
    } names[] = {{"a.srt", GW_SUB_SRT}, {"A.VTT", GW_SUB_VTT}, {"x.json", GW_SUB_JSON},
                 {"x.srt.mp4", GW_SUB_UNKNOWN}, {"dir.srt/x", GW_SUB_UNKNOWN}, {"srt", GW_SUB_UNKNOWN}};
    // Only the extension of the last path part counts, in any letter case. A bare "srt" has no
    // extension.
    for (const auto &n : names)
        EXPECT_EQ(gw_sub_format_of(n.path), n.f) << n.path;
}

}  // namespace
