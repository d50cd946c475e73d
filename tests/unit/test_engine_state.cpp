// Engine state as the options and the lifecycle leave it.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <string>

#include "glyphwipe.h"
#include "core/engine.h"
#include "test_support.h"

TEST(EngineState, InitSetsDefaultsAndCleanupClears)
{
    // The return is not checked. After init the threshold reads 0.3, so init sets its defaults
    // over anything set before it.
    glyphwipe_set_option("threshold", "0.7");  // before init: replaced by the default
    std::string dir = gwt::small_engine_dir();
    ASSERT_EQ(glyphwipe_init(dir.c_str()), 0) << glyphwipe_last_error();
    EXPECT_FLOAT_EQ(gw_engine.opt.threshold, 0.3f);
    EXPECT_EQ(gw_engine.opt.inpaint_radius, 5);
    EXPECT_STREQ(gw_engine.opt.device, "cpu");
    EXPECT_STREQ(gw_engine.model_dir, dir.c_str());
    EXPECT_EQ(gw_engine.det_loaded, 1);
    EXPECT_EQ(gw_engine.fill_loaded, 1);
    EXPECT_EQ(gw_engine.det.input_count, 1);
    EXPECT_EQ(gw_engine.fill.input_count, 2);

    EXPECT_EQ(glyphwipe_set_option("threshold", "0.25"), 0);
    EXPECT_FLOAT_EQ(gw_engine.opt.threshold, 0.25f);
    // 2 is rejected, and the earlier value 0.25 stays.
    EXPECT_EQ(glyphwipe_set_option("threshold", "2"), -1);
    EXPECT_FLOAT_EQ(gw_engine.opt.threshold, 0.25f);  // a rejected value changes nothing
    EXPECT_EQ(glyphwipe_set_option("inpaint_radius", "7"), 0);
    EXPECT_EQ(gw_engine.opt.inpaint_radius, 7);
    // A trailing space makes an integer value invalid too.
    EXPECT_EQ(glyphwipe_set_option("inpaint_radius", "7 "), -1);
    EXPECT_EQ(gw_engine.opt.inpaint_radius, 7);
    EXPECT_EQ(glyphwipe_set_option("device", "cuda"), 0);
    EXPECT_STREQ(gw_engine.opt.device, "cpu");

    glyphwipe_cleanup();
    // After cleanup every byte of gw_engine must be zero, as in an Engine that was memset to 0.
    Engine zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&gw_engine, &zero, sizeof zero), 0);
}

// A preset sets the five options that shape the hole and its fill; the
// threshold stays, and later options change single values.
TEST(EngineState, Presets)
{
    ASSERT_EQ(glyphwipe_init(gwt::small_engine_dir().c_str()), 0) << glyphwipe_last_error();
    // Copied right after init, so "plain" can be checked against the defaults.
    const EngineOptions defaults = gw_engine.opt;
    ASSERT_EQ(glyphwipe_set_option("threshold", "0.4"), 0);
    const struct {
        const char *name;
        float unclip;
        int32_t mask, radius;
        float scale;
        int32_t temporal;
    } cases[] = {
        {"best", 1.5f, GW_MASK_GLYPHS, 1, 0.5f, 0},
        {"best-video", 1.5f, GW_MASK_BOXES, 5, 0.5f, 9},
        {"plain", defaults.unclip, defaults.mask_mode, defaults.inpaint_radius, defaults.detect_min_scale,
         defaults.temporal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(glyphwipe_set_option("preset", c.name), 0);
        EXPECT_EQ(gw_engine.opt.unclip, c.unclip);
        EXPECT_EQ(gw_engine.opt.mask_mode, c.mask);
        EXPECT_EQ(gw_engine.opt.inpaint_radius, c.radius);
        EXPECT_EQ(gw_engine.opt.detect_min_scale, c.scale);
        EXPECT_EQ(gw_engine.opt.temporal, c.temporal);
        // Presets never touch the threshold set before them.
        EXPECT_EQ(gw_engine.opt.threshold, 0.4f);
    }
    // Preset names are case-sensitive. The rejected value leaves temporal as "plain" set it, which
    // is the default.
    EXPECT_EQ(glyphwipe_set_option("preset", "Best"), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "preset must be plain, best or best-video");
    EXPECT_EQ(gw_engine.opt.temporal, defaults.temporal);
    glyphwipe_cleanup();
}

TEST(EngineState, FailedInitLeavesTheRecord)
{
    // Short enough to join, but nothing to load: the record stays as it was.
    std::string dir(1500, 'm');
    // With no models to load, init fails and must leave the load flags and model_dir empty.
    EXPECT_EQ(glyphwipe_init(dir.c_str()), -1);
    EXPECT_EQ(gw_engine.det_loaded, 0);
    EXPECT_EQ(gw_engine.fill_loaded, 0);
    EXPECT_STREQ(gw_engine.model_dir, "");
}

TEST(EngineState, FailedFillModelReleasesDetector)
{
    // The detector loads but the fill model does not; init must then release the detector's
    // session and environment too.
    std::string dir = gwt::model_dir_with(gwt::real_det_model(), gwt::test_model("not_a_model.onnx"));
    EXPECT_EQ(glyphwipe_init(dir.c_str()), -1);
    EXPECT_EQ(gw_engine.det_loaded, 0);
    EXPECT_EQ(gw_engine.fill_loaded, 0);
    EXPECT_EQ(gw_engine.det.session, nullptr);
    EXPECT_EQ(gw_engine.det.env, nullptr);
}

TEST(EngineState, CancelAndProgressFields)
{
    // Runs without init: cancel sets the flag, and progress reads the field; cleanup clears both.
    EXPECT_EQ(glyphwipe_cancel(), 0);
    EXPECT_EQ(gw_engine.cancel_requested, 1);
    gw_engine.progress = 42;
    EXPECT_EQ(glyphwipe_progress(), 42);
    glyphwipe_cleanup();
    EXPECT_EQ(glyphwipe_progress(), 0);
    EXPECT_EQ(gw_engine.cancel_requested, 0);
}

TEST(EngineState, ErrorTextIsCut)
{
    // A 3000-character option name makes the error text longer than the buffer. It is cut to
    // GW_ERRBUF_SIZE - 1 characters plus the terminator, and keeps its start.
    std::string opt(3000, 'o');
    EXPECT_EQ(glyphwipe_set_option(opt.c_str(), "1"), -1);
    EXPECT_EQ(strlen(glyphwipe_last_error()), (size_t)GW_ERRBUF_SIZE - 1);
    EXPECT_EQ(std::string(glyphwipe_last_error()).rfind("unknown option: ooo", 0), 0u);
}
