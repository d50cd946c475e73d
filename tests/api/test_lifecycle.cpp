// Lifecycle, options and error text through the exported functions only.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>

#include "glyphwipe.h"
#include "test_support.h"

using gwt::NOT_INIT;

// An operation gets past the initialisation test (and fails on its null path).
static bool engine_ready()
{
    // A null path gets past the initialisation test and stops at the path test, so "detect: NULL
    // path" shows an engine is there; without one the text would be NOT_INIT. The probe overwrites
    // this thread's error text.
    return glyphwipe_detect(nullptr) == nullptr && strcmp(glyphwipe_last_error(), "detect: NULL path") == 0;
}

// An operation is refused for want of an engine.
static bool engine_missing()
{
    // No file "x.png" need exist: the NOT_INIT refusal comes before any path is read, so the text
    // alone tells that no engine is loaded.
    return glyphwipe_detect("x.png") == nullptr && strcmp(glyphwipe_last_error(), NOT_INIT) == 0;
}

TEST(Lifecycle, FreshLibraryState)
{
    // A thread that has made no call yet reads "no error".
    EXPECT_STREQ(glyphwipe_last_error(), "no error");
    EXPECT_EQ(glyphwipe_progress(), 0);
    // A cancel with nothing running is accepted with 0.
    EXPECT_EQ(glyphwipe_cancel(), 0);
    // Cleanup with no engine, even twice in a row, is harmless and sets no error text.
    glyphwipe_cleanup();
    glyphwipe_cleanup();
    EXPECT_STREQ(glyphwipe_last_error(), "no error");
}

TEST(Lifecycle, OperationsNeedInit)
{
    EXPECT_TRUE(engine_missing()) << glyphwipe_last_error();
    EXPECT_EQ(glyphwipe_process_image("a.png", "b.png"), -1);
    EXPECT_STREQ(glyphwipe_last_error(), NOT_INIT);
    EXPECT_EQ(glyphwipe_process_video("a.mp4", "b.mp4"), -1);
    EXPECT_STREQ(glyphwipe_last_error(), NOT_INIT);
    // The null paths are not reported here: the missing engine is found before the arguments are
    // checked.
    EXPECT_EQ(glyphwipe_process_video_region(nullptr, nullptr, 10, 20), -1);
    EXPECT_STREQ(glyphwipe_last_error(), NOT_INIT);
}

TEST(Lifecycle, InitAndCleanup)
{
    std::string dir = gwt::small_engine_dir();
    ASSERT_EQ(glyphwipe_init(dir.c_str()), 0) << glyphwipe_last_error();
    EXPECT_STREQ(glyphwipe_last_error(), "no error");
    EXPECT_TRUE(engine_ready()) << glyphwipe_last_error();
    // With an engine, a null output path is refused by name for each operation.
    EXPECT_EQ(glyphwipe_process_image("a.png", nullptr), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "process_image: NULL path");
    EXPECT_EQ(glyphwipe_process_video(nullptr, "b.mp4"), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "process_video: NULL path");
    glyphwipe_cleanup();
    // The last message survives cleanup; operations fail again.
    EXPECT_STREQ(glyphwipe_last_error(), "process_video: NULL path");
    // After cleanup, operations are refused as uninitialised again, while the old message stayed.
    EXPECT_TRUE(engine_missing()) << glyphwipe_last_error();
}

TEST(Lifecycle, SecondInitKeepsWorking)
{
    std::string dir = gwt::small_engine_dir();
    ASSERT_EQ(glyphwipe_init(dir.c_str()), 0) << glyphwipe_last_error();
    // A second init over a live engine succeeds and the engine still answers.
    ASSERT_EQ(glyphwipe_init(dir.c_str()), 0) << glyphwipe_last_error();
    EXPECT_TRUE(engine_ready()) << glyphwipe_last_error();
    glyphwipe_cleanup();
}

TEST(Lifecycle, FailedInitsKeepAnEarlierInit)
{
    std::string dir = gwt::small_engine_dir();
    ASSERT_EQ(glyphwipe_init(dir.c_str()), 0);
    EXPECT_EQ(glyphwipe_init(nullptr), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "model_dir is NULL");
    // 2021 bytes is rejected before any loading; PathLengthBound shows 2020 passes, so the length
    // limit lies between the two.
    std::string too_long(2021, 'd');
    EXPECT_EQ(glyphwipe_init(too_long.c_str()), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "model_dir path too long");
    EXPECT_TRUE(engine_ready()) << glyphwipe_last_error();
    // Models that fail to load leave the live engine as it was.
    const std::string no_models = gwt::temp_dir();
    const std::string only_det = gwt::model_dir_with(gwt::real_det_model(), "");
    // Both folders fail at model loading, the first at the detector and the second at the fill
    // model; in both cases the earlier engine stays usable.
    for (const std::string &bad : {no_models, only_det}) {
        EXPECT_EQ(glyphwipe_init(bad.c_str()), -1);
        EXPECT_TRUE(gwt::starts_with(glyphwipe_last_error(), "load ")) << glyphwipe_last_error();
        EXPECT_TRUE(engine_ready()) << glyphwipe_last_error();
    }
    glyphwipe_cleanup();
}

TEST(Lifecycle, PathLengthBound)
{
    // 2020 bytes passes the length test and fails later, at loading.
    std::string dir(2020, 'd');
    // The length test passes, so the failure comes from creating the detector's session on a
    // folder that does not exist.
    EXPECT_EQ(glyphwipe_init(dir.c_str()), -1);
    EXPECT_TRUE(gwt::starts_with(glyphwipe_last_error(), "load det model failed: CreateSession: "))
        << glyphwipe_last_error();
}

TEST(Lifecycle, MissingModels)
{
    std::string empty = gwt::temp_dir();
    EXPECT_EQ(glyphwipe_init(empty.c_str()), -1);
    std::string err = glyphwipe_last_error();
    EXPECT_TRUE(gwt::starts_with(err, "load det model failed: CreateSession: ")) << err;
    // The message names the detector file the loader looked for.
    EXPECT_NE(err.find("ch_PP-OCRv4_det_infer.onnx"), std::string::npos) << err;
    EXPECT_TRUE(engine_missing()) << glyphwipe_last_error();

    std::string only_det = gwt::model_dir_with(gwt::real_det_model(), "");
    // With the detector present, loading goes on to the fill model and fails there; the engine is
    // still absent afterwards.
    EXPECT_EQ(glyphwipe_init(only_det.c_str()), -1);
    EXPECT_TRUE(gwt::starts_with(glyphwipe_last_error(), "load lama model failed: CreateSession: "))
        << glyphwipe_last_error();
    EXPECT_TRUE(engine_missing()) << glyphwipe_last_error();
}

TEST(Lifecycle, BrokenModelFiles)
{
    const std::string two_inputs = gwt::test_model("two_inputs.onnx");
    for (const char *bad : {"empty.onnx", "truncated.onnx", "not_a_model.onnx"}) {
        SCOPED_TRACE(bad);
        // The detector is loaded first, so a broken detector is reported even though the fill slot
        // holds a network of the wrong kind.
        std::string dir = gwt::model_dir_with(gwt::test_model(bad), two_inputs);
        EXPECT_EQ(glyphwipe_init(dir.c_str()), -1);
        EXPECT_TRUE(gwt::starts_with(glyphwipe_last_error(), "load det model failed: CreateSession: "))
            << glyphwipe_last_error();
        dir = gwt::model_dir_with(gwt::real_det_model(), gwt::test_model(bad));
        EXPECT_EQ(glyphwipe_init(dir.c_str()), -1);
        EXPECT_TRUE(gwt::starts_with(glyphwipe_last_error(), "load lama model failed: CreateSession: "))
            << glyphwipe_last_error();
    }
    // A model with five outputs cannot be held: no message from the session layer.
    std::string dir = gwt::model_dir_with(gwt::real_det_model(), gwt::test_model("five_outputs.onnx"));
    EXPECT_EQ(glyphwipe_init(dir.c_str()), -1);
    // The message ends right after the prefix, with no reason following it.
    EXPECT_STREQ(glyphwipe_last_error(), "load lama model failed: ");
}

TEST(Lifecycle, TrailingSeparatorStillLoads)
{
    // A trailing separator on the model folder is accepted.
    std::string dir = gwt::small_engine_dir() + "/";
    EXPECT_EQ(glyphwipe_init(dir.c_str()), 0) << glyphwipe_last_error();
    glyphwipe_cleanup();
}

TEST(Lifecycle, InitCleanupCycles)
{
    std::string dir = gwt::small_engine_dir();
    // Each cycle must succeed, so cleanup leaves the library able to load an engine again.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(glyphwipe_init(dir.c_str()), 0) << glyphwipe_last_error();
        glyphwipe_cleanup();
    }
}

TEST(Options, AcceptAndReject)
{
    // No engine is loaded in this test: options are checked and stored without one.
    const char *THRESHOLD = "threshold must be in (0,1)", *RADIUS = "inpaint_radius must be 0..128";
    const struct {
        const char *option, *value;
        int result;
        // Null where only the return value is checked, as for the rejected "9.0" of temporal.
        const char *error;  // expected error text after a rejection
    } cases[] = {
        // Numbers as strtof and strtol (base 10) read them, whatever the
        // locale: leading blanks and a sign are taken, nothing may follow.
        {"threshold", "0.5", 0, nullptr},
        {"threshold", " 0.5", 0, nullptr},
        {"threshold", "0.0001", 0, nullptr},
        {"threshold", "00.25", 0, nullptr},
        {"threshold", "+0.5", 0, nullptr},
        {"threshold", ".5", 0, nullptr},
        {"threshold", "5e-1", 0, nullptr},
        {"threshold", "0x0.8p0", 0, nullptr},
        {"threshold", "0.5 ", -1, THRESHOLD},
        {"threshold", "0,5", -1, THRESHOLD},
        {"threshold", "0", -1, THRESHOLD},
        {"threshold", "1", -1, THRESHOLD},
        {"threshold", "", -1, THRESHOLD},
        {"threshold", " ", -1, THRESHOLD},
        {"threshold", "abc", -1, THRESHOLD},
        {"threshold", "nan", -1, THRESHOLD},
        {"threshold", "inf", -1, THRESHOLD},
        {"inpaint_radius", "0", 0, nullptr},
        {"inpaint_radius", "128", 0, nullptr},
        {"inpaint_radius", "007", 0, nullptr},
        {"inpaint_radius", "+7", 0, nullptr},
        {"inpaint_radius", " 5", 0, nullptr},
        {"inpaint_radius", "-0", 0, nullptr},
        {"inpaint_radius", "", 0, nullptr},
        {"inpaint_radius", "5 ", -1, RADIUS},
        {"inpaint_radius", "5\n", -1, RADIUS},
        {"inpaint_radius", " ", -1, RADIUS},
        {"inpaint_radius", "+", -1, RADIUS},
        {"inpaint_radius", "129", -1, RADIUS},
        {"inpaint_radius", "-1", -1, RADIUS},
        {"inpaint_radius", "5.0", -1, RADIUS},
        {"inpaint_radius", "0x10", -1, RADIUS},
        {"inpaint_radius", "99999999999", -1, RADIUS},
        {"inpaint_radius", "-99999999999999999999", -1, RADIUS},
        {"unclip", " +1.5", 0, nullptr},
        {"unclip", "", 0, nullptr},
        {"unclip", "1.5 ", -1, "unclip must be a ratio from 0 to 4"},
        {"detect_scale", "5e-1", 0, nullptr},
        {"detect_scale", "nan", -1, "detect_scale must be from 0 to 1"},
        {"temporal", " +9", 0, nullptr},
        {"temporal", "9.0", -1, nullptr},
        {"device", "cpu", 0, nullptr},
        {"device", "cuda", 0, nullptr},
        {"device", "CPU", -1, "device must be cpu or cuda"},
        {"device", "gpu", -1, "device must be cpu or cuda"},
        {"Threshold", "0.5", -1, "unknown option: Threshold"},
        {"", "1", -1, "unknown option: "},
    };
    // Each case runs on whatever options the cases before it left, and the probe below resets only
    // the device.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + "=" + c.value);
        // An accepted option does not touch the error text (see AcceptedOptionLeavesErrorText), so
        // this reset of the device cannot hide a rejection's message.
        glyphwipe_set_option("device", "cpu");  // leaves the error text alone
        EXPECT_EQ(glyphwipe_set_option(c.option, c.value), c.result);
        if (c.error) {
            EXPECT_STREQ(glyphwipe_last_error(), c.error);
        }
    }
    // A null name and a null value give the same message.
    EXPECT_EQ(glyphwipe_set_option(nullptr, "1"), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "set_option: NULL arg");
    EXPECT_EQ(glyphwipe_set_option("threshold", nullptr), -1);
    EXPECT_STREQ(glyphwipe_last_error(), "set_option: NULL arg");
}

// Every thread reads the text of its own last call.
TEST(Lifecycle, ErrorTextPerThread)
{
    // The main thread's text is set before the other thread starts; that thread still begins with
    // "no error" and its failure does not reach the main thread.
    EXPECT_EQ(glyphwipe_init(nullptr), -1);
    std::string other_before, other_after;
    std::thread t([&] {
        other_before = glyphwipe_last_error();
        glyphwipe_set_option(nullptr, "1");
        other_after = glyphwipe_last_error();
    });
    t.join();
    EXPECT_EQ(other_before, "no error");
    EXPECT_EQ(other_after, "set_option: NULL arg");
    EXPECT_STREQ(glyphwipe_last_error(), "model_dir is NULL");
}

TEST(Options, AcceptedOptionLeavesErrorText)
{
    // The unknown option sets the text; the accepted threshold after it, with no engine loaded,
    // leaves the text unchanged.
    glyphwipe_set_option("bogus", "1");
    EXPECT_EQ(glyphwipe_set_option("threshold", "0.4"), 0);
    EXPECT_STREQ(glyphwipe_last_error(), "unknown option: bogus");
}
