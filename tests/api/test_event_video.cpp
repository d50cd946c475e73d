// Subtitle events through the public API (option "events"): the option's
// values, a line over a still camera filled from the pictures before it,
// every picture and timestamp kept, the band respected, a change of line
// with no gap, the texture under a line never seen, and a cancel.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "glyphwipe.h"
#include "test_support.h"
#include "test_video_util.h"

namespace {

const int W = 480, H = 272, FPS = 10, PICTURES = 30;

struct EventVideo : ::testing::Test {
    std::string dir, still, clean, text;
    void SetUp() override
    {
        dir = gwt::temp_dir();
        still = dir + "/still.png";
        clean = dir + "/clean.mkv";
        text = dir + "/text.mp4";
        // A still, textured picture; a line from 1 s to 2 s, another one in
        // the same place at once after it, and a caption high up throughout
        // (outside the band below).
        ASSERT_EQ(gwt::run(gwv::ffmpeg() + "-f lavfi -i \"gradients=s=" + std::to_string(W) + "x" +
                           std::to_string(H) + ":n=5:seed=3:c0=0x406080:c1=0xc09060:c2=0x70a050:c3=0xe0d0b0:c4=0x503020,format=rgb24,geq=r='r(X\\,Y)':g='g(X\\,Y)+24*sin(X/6)*sin(Y/8)'"
                           ":b='b(X\\,Y)'\" -frames:v 1 " + still),
                  0);
        const std::string loop = "-loop 1 -framerate " + std::to_string(FPS) + " -i " + still;
        const std::string frames = " -frames:v " + std::to_string(PICTURES);
        ASSERT_TRUE(gwv::ff(loop + frames + " -c:v ffv1 " + clean, clean));
        const std::string first = gwt::drawtext_chain({{"Words that come", 110, 200, 30, "white", 2}});
        const std::string second = gwt::drawtext_chain({{"Other words now", 110, 200, 30, "white", 2}});
        const std::string cap = gwt::drawtext_chain({{"CAPTION", 20, 12, 24, "yellow", 2}});
        ASSERT_TRUE(gwv::ff(loop + " -f lavfi -i sine=d=3" + frames + " -vf \"" + cap + "," + first +
                                ":enable='between(t,1,1.95)'," + second + ":enable='gte(t,2)'\" -c:v libx264 -crf 12"
                                " -pix_fmt yuv420p -c:a aac " + text,
                            text));
        ASSERT_EQ(glyphwipe_init(gwt::small_engine_dir().c_str()), 0) << glyphwipe_last_error();
    }
    void TearDown() override { glyphwipe_cleanup(); }
    // Mean |out - truth| over the lines' area (rows 195..240, columns
    // 100..370) of picture k.
    double error(const std::string &out, int k)
    {
        std::vector<unsigned char> a, b;
        EXPECT_TRUE(gwv::frame_rgb(out, k, W, H, a));
        EXPECT_TRUE(gwv::frame_rgb(clean, k, W, H, b));
        double sum = 0;
        for (int y = 195; y < 240; y++)
            for (size_t i = ((size_t)y * W + 100) * 3; i < ((size_t)y * W + 370) * 3 && i < a.size(); i++)
                sum += abs((int)a[i] - (int)b[i]);
        return sum / (45.0 * 270 * 3);
    }
};

}  // namespace

TEST(EventsOption, Values)
{
    ASSERT_EQ(glyphwipe_init(gwt::small_engine_dir().c_str()), 0) << glyphwipe_last_error();
    for (const char *ok : {"0", "1", "8", "64"})
        EXPECT_EQ(glyphwipe_set_option("events", ok), 0) << ok;
    for (const char *bad : {"65", "-1", "2.5", "x"}) {
        EXPECT_EQ(glyphwipe_set_option("events", bad), -1) << bad;
        EXPECT_STREQ(glyphwipe_last_error(), "events must be 0 (off) or the detector's interval of 1 to 64 pictures");
    }
    glyphwipe_cleanup();
}

TEST_F(EventVideo, LinesTakeTheBackgroundSeenBeforeThem)
{
    const std::string events = dir + "/events.mp4";
    ASSERT_EQ(glyphwipe_set_option("events", "8"), 0);
    ASSERT_EQ(glyphwipe_process_video(text.c_str(), events.c_str()), 0) << glyphwipe_last_error();
    EXPECT_EQ(glyphwipe_progress(), 100);
    EXPECT_EQ(gwv::count_frames(events), PICTURES);
    EXPECT_EQ(gwv::video_pts(events), gwv::video_pts(text));
    EXPECT_EQ(gwv::audio_payload(events), gwv::audio_payload(text));
    // The first and last picture of each line, and one inside: the stand-in
    // fill model paints the hole flat (an error of about 43), the events take
    // the background seen before 1 s, also for the second line that follows
    // with no gap.
    for (int k : {10, 15, 19, 20, 25, 29})
        EXPECT_LT(error(events, k), 10.0) << "picture " << k;
}

TEST_F(EventVideo, BandKeepsTextOutsideIt)
{
    const std::string out = dir + "/band.mp4";
    ASSERT_EQ(glyphwipe_set_option("events", "4"), 0);
    ASSERT_EQ(glyphwipe_process_video_region(text.c_str(), out.c_str(), 60, 100), 0) << glyphwipe_last_error();
    std::vector<unsigned char> a, b;
    ASSERT_TRUE(gwv::frame_rgb(out, 15, W, H, a));
    ASSERT_TRUE(gwv::frame_rgb(text, 15, W, H, b));
    double sum = 0;  // the caption's rows, well above the band
    for (size_t i = 0; i < (size_t)45 * W * 3; i++)
        sum += abs((int)a[i] - (int)b[i]);
    EXPECT_LT(sum / (45.0 * W * 3), 3.0);
    EXPECT_LT(error(out, 15), 12.0);
}

// The caption stays from the first picture to the last over a still camera:
// no picture saw its background. With "texture" the fill model's flat paint
// is rebuilt from the ripples around it, once: every picture carries the
// same pixels.
TEST_F(EventVideo, TextureUnderALineNeverSeenIsRebuiltOnce)
{
    // Mean |a - b| over the caption's area of picture ka of a and kb of b.
    auto caption = [&](const std::string &a_path, int ka, const std::string &b_path, int kb) {
        std::vector<unsigned char> a, b;
        EXPECT_TRUE(gwv::frame_rgb(a_path, ka, W, H, a));
        EXPECT_TRUE(gwv::frame_rgb(b_path, kb, W, H, b));
        double sum = 0;
        for (int y = 8; y < 42; y++)
            for (size_t i = ((size_t)y * W + 15) * 3; i < ((size_t)y * W + 170) * 3 && i < a.size(); i++)
                sum += abs((int)a[i] - (int)b[i]);
        return sum / (34.0 * 155 * 3);
    };
    // The real fill model: the synthesis keeps its local shade and adds the
    // texture, so a stand-in that paints anything would set the result.
    glyphwipe_cleanup();
    ASSERT_EQ(glyphwipe_init(gwt::models_dir().c_str()), 0) << glyphwipe_last_error();
    const std::string flat = dir + "/flat.mp4", rebuilt = dir + "/rebuilt.mp4";
    ASSERT_EQ(glyphwipe_set_option("events", "8"), 0);
    ASSERT_EQ(glyphwipe_process_video(text.c_str(), flat.c_str()), 0) << glyphwipe_last_error();
    ASSERT_EQ(glyphwipe_set_option("texture", "patch"), 0);
    ASSERT_EQ(glyphwipe_process_video(text.c_str(), rebuilt.c_str()), 0) << glyphwipe_last_error();
    for (int k : {0, 15, 29}) {
        EXPECT_GT(caption(rebuilt, k, flat, k), 0.5) << "picture " << k << ": no texture added";
        EXPECT_LT(caption(rebuilt, k, clean, k), caption(flat, k, clean, k) + 1.0) << "picture " << k;
    }
    // Made once, then carried unchanged (only the encoder's loss between).
    EXPECT_LT(caption(rebuilt, 12, rebuilt, 29), 1.0);
}

// A fill model that never ends: the cancel lands inside the first line's fill.
TEST_F(EventVideo, CancelIsACancel)
{
    const std::string out = dir + "/cancelled.mp4";
    glyphwipe_cleanup();
    ASSERT_EQ(glyphwipe_init(gwt::model_dir_with(gwt::real_det_model(), gwt::test_model("inp_endless.onnx")).c_str()),
              0)
        << glyphwipe_last_error();
    ASSERT_EQ(glyphwipe_set_option("events", "8"), 0);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        glyphwipe_cancel();
    });
    EXPECT_EQ(glyphwipe_process_video(text.c_str(), out.c_str()), -2);
    canceller.join();
    EXPECT_STREQ(glyphwipe_last_error(), "cancelled by glyphwipe_cancel()");
    EXPECT_FALSE(gwt::file_exists(out));
    EXPECT_EQ(gwt::temp_outputs_in(dir), 0);
}
