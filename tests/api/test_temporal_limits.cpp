// The window of pictures at its edges, through the public API: the smallest
// window, pictures too small for it and a window over its memory budget all
// clean the video (the latter two as each picture alone would), and a band
// on a video shown turned is taken in the rows as shown.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "glyphwipe.h"
#include "test_support.h"
#include "test_video_util.h"

namespace {

struct TemporalLimits : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        dir = gwt::temp_dir();
        ASSERT_EQ(glyphwipe_init(gwt::small_engine_dir().c_str()), 0) << glyphwipe_last_error();
    }
    void TearDown() override { glyphwipe_cleanup(); }
};

// Every picture of a and b, decoded, w x h.
bool same_pictures(const std::string &a, const std::string &b, int w, int h, int n)
{
    for (int k = 0; k < n; k++) {
        std::vector<unsigned char> pa, pb;
        if (!gwv::frame_rgb(a, k, w, h, pa) || !gwv::frame_rgb(b, k, w, h, pb) || pa != pb)
            return false;
    }
    return true;
}

// Mean |a - b| over rows y0..y1 of two w-wide RGB24 pictures.
double row_error(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b, int w, int y0, int y1)
{
    double sum = 0;
    for (size_t i = (size_t)y0 * w * 3; i < (size_t)y1 * w * 3 && i < a.size() && i < b.size(); i++)
        sum += abs((int)a[i] - (int)b[i]);
    return sum / ((double)(y1 - y0) * w * 3);
}

}  // namespace

TEST(TemporalMemoryOption, Values)
{
    ASSERT_EQ(glyphwipe_init(gwt::small_engine_dir().c_str()), 0) << glyphwipe_last_error();
    for (const char *ok : {"0", "1", "4096", "1048576"})
        EXPECT_EQ(glyphwipe_set_option("temporal_memory", ok), 0) << ok;
    for (const char *bad : {"-1", "1048577", "2.5", "x"}) {
        EXPECT_EQ(glyphwipe_set_option("temporal_memory", bad), -1) << bad;
        EXPECT_STREQ(glyphwipe_last_error(), "temporal_memory must be 0 (automatic) or a budget of 1 to 1048576 MB");
    }
    glyphwipe_cleanup();
}

// Videos the window cannot take whole: the run succeeds with every picture,
// and where the window gives way the pictures are those of each picture alone.
TEST_F(TemporalLimits, EdgesOfTheWindow)
{
    const struct {
        const char *name;
        int w, h, frames;
        const char *window, *budget_mb;
        bool alone;  // the same pictures as without the window
    } cases[] = {
        {"smallest window", 320, 240, 3, "2", "0", false},
        {"smallest window, longer", 160, 120, 7, "2", "0", false},
        {"picture under 16 px", 15, 15, 5, "9", "0", true},
        {"flat picture", 640, 8, 4, "9", "0", true},
        {"window over its budget", 320, 240, 4, "9", "1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir + "/in.mp4", alone = dir + "/alone.mp4", out = dir + "/out.mp4";
        ASSERT_TRUE(gwv::plain_clip(in, c.w, c.h, c.frames, 25, false, "-pix_fmt yuv444p -profile:v high444"));
        ASSERT_EQ(glyphwipe_set_option("temporal", "0"), 0);
        ASSERT_EQ(glyphwipe_process_video(in.c_str(), alone.c_str()), 0) << glyphwipe_last_error();
        ASSERT_EQ(glyphwipe_set_option("temporal", c.window), 0);
        ASSERT_EQ(glyphwipe_set_option("temporal_memory", c.budget_mb), 0);
        ASSERT_EQ(glyphwipe_process_video(in.c_str(), out.c_str()), 0) << glyphwipe_last_error();
        EXPECT_EQ(gwv::count_frames(out), c.frames);
        if (c.alone) {
            EXPECT_TRUE(same_pictures(out, alone, c.w & ~1, c.h & ~1, c.frames));
        }
        ASSERT_EQ(glyphwipe_set_option("temporal_memory", "0"), 0);
    }
    EXPECT_EQ(gwt::temp_outputs_in(dir), 0);
}

// A portrait picture stored on its side with a display matrix of a quarter
// turn: the band 70..100 is the bottom of the picture as shown, where the
// subtitle is; the caption at the top stays. With and without the window.
TEST_F(TemporalLimits, BandInTheRowsAsShown)
{
    const int W = 272, H = 480;  // as shown
    const std::string upright = dir + "/upright.mp4", in = dir + "/turned.mp4";
    const std::string chain = gwt::drawtext_chain({{"CAPTION", 20, 20, 28, "yellow", 2}, {"Words", 60, 400, 34, "white", 2}});
    ASSERT_TRUE(gwv::ff("-f lavfi -i \"gradients=s=" + std::to_string(W) + "x" + std::to_string(H) +
                            ":n=3:seed=5:r=10\" -frames:v 6 -vf \"" + chain +
                            "\" -c:v libx264 -crf 12 -pix_fmt yuv420p " + upright,
                        upright));
    // Stored turned a quarter clockwise; the matrix turns it back.
    const std::string stored = dir + "/stored.mp4";
    ASSERT_TRUE(gwv::ff("-i " + upright + " -vf transpose=clock -c:v libx264 -crf 12 " + stored, stored));
    ASSERT_TRUE(gwv::ff("-i " + stored + " -c copy -metadata:s:v:0 rotate=90 " + in, in));
    std::vector<unsigned char> shown, src;
    ASSERT_TRUE(gwv::frame_rgb(in, 3, W, H, src));  // ffmpeg shows it turned
    ASSERT_TRUE(gwv::frame_rgb(upright, 3, W, H, shown));
    ASSERT_LT(row_error(src, shown, W, 0, H), 3.0) << "the clip is not shown upright";
    for (const char *window : {"0", "5"}) {
        SCOPED_TRACE(window);
        const std::string out = dir + "/out" + window + ".mp4";
        ASSERT_EQ(glyphwipe_set_option("temporal", window), 0);
        ASSERT_EQ(glyphwipe_process_video_region(in.c_str(), out.c_str(), 70, 100), 0) << glyphwipe_last_error();
        const std::string turn = "-select_streams v:0 -show_entries stream_side_data=rotation";
        EXPECT_EQ(gwv::probe(turn, out), gwv::probe(turn, in));
        std::vector<unsigned char> got;
        ASSERT_TRUE(gwv::frame_rgb(out, 3, W, H, got));
        // The caption, above the band: kept, within the encoder's loss (about
        // 3 levels, a little more in sanitizer builds); a repaint is over 8.
        EXPECT_LT(row_error(got, src, W, 10, 60), 5.0);
        EXPECT_GT(row_error(got, src, W, 395, 445), 8.0);   // the subtitle: repainted
    }
}
