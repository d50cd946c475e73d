// glyphwipe_subtitles through the public API: what is missing or does not
// fit is named, and a clip's line comes back timed to the picture.
#include <gtest/gtest.h>

#include <string>

#include "glyphwipe.h"
#include "test_support.h"

namespace {

const char *const REC = "ch_PP-OCRv4_rec_infer.onnx";
const char *const KEYS = "ppocr_keys_v1.txt";

// A model folder with the real detector, a stand-in fill model and the given
// recognition files (an empty source leaves the file out).
std::string dir_with(const std::string &rec_src, const std::string &keys_src)
{
    std::string d = gwt::small_engine_dir();
    if (!rec_src.empty())
        gwt::run("ln -sf " + gwt::sh_quote(rec_src) + " " + gwt::sh_quote(d + "/" + REC));
    if (!keys_src.empty())
        gwt::run("cp " + gwt::sh_quote(keys_src) + " " + gwt::sh_quote(d + "/" + KEYS));
    return d;
}

// Two seconds of a plain picture with "Hello world" from 0.4 s to 1.2 s.
std::string clip()
{
    std::string path = gwt::temp_dir() + "/line.mp4";
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=0x305070:s=640x360:d=2:r=25 -vf "
                      "\"drawtext=fontfile=" + gwt::font_path() +
                      ":text='Hello world':x=(w-tw)/2:y=290:fontsize=32:fontcolor=white:borderw=2:bordercolor=black:"
                      "enable='between(t,0.4,1.19)'\" -c:v libx264 -pix_fmt yuv420p " + gwt::sh_quote(path);
    EXPECT_EQ(gwt::run(cmd), 0);
    return path;
}

struct Subtitles : ::testing::Test {
    void TearDown() override { glyphwipe_cleanup(); }
};

TEST_F(Subtitles, MissingOrUnfitRecognitionFilesAreNamed)
{
    const std::string real_rec = gwt::models_dir() + "/" + REC, real_keys = gwt::models_dir() + "/" + KEYS;
    const std::string empty = gwt::temp_dir() + "/empty.txt";
    gwt::write_file(empty, "");
    const std::string one = gwt::temp_dir() + "/one.txt";
    gwt::write_file(one, "x\n");
    const struct {
        std::string rec, keys, message;
    } cases[] = {
        {"", "", std::string(REC) + " and " + KEYS + " missing in "},
        {gwt::test_model("rec_3cls.onnx"), "", std::string(KEYS) + " missing in "},
        {"", one, std::string(REC) + " missing in "},
        {gwt::test_model("rec_3cls.onnx"), empty, "load recognition dictionary failed: ppocr_keys_v1.txt: dictionary is empty"},
        {gwt::test_model("rec_wide.onnx"), one, "does not fit ppocr_keys_v1.txt"},
        {gwt::test_model("rec_two_in.onnx"), one, "2 inputs"},
    };
    const std::string in = clip();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(glyphwipe_init(dir_with(c.rec, c.keys).c_str()), 0) << glyphwipe_last_error();
        const std::string out = gwt::temp_dir() + "/out.srt";
        EXPECT_EQ(glyphwipe_subtitles(in.c_str(), out.c_str(), 0, 0), -1);
        EXPECT_NE(std::string(glyphwipe_last_error()).find(c.message), std::string::npos) << glyphwipe_last_error();
        EXPECT_FALSE(gwt::file_exists(out));
        glyphwipe_cleanup();
    }
    // wrong names and bands are refused before anything is read
    ASSERT_EQ(glyphwipe_init(dir_with("", "").c_str()), 0);
    EXPECT_EQ(glyphwipe_subtitles(in.c_str(), (gwt::temp_dir() + "/x.txt").c_str(), 0, 0), -1);
    EXPECT_NE(std::string(glyphwipe_last_error()).find("must end in .srt, .vtt or .json"), std::string::npos);
    EXPECT_EQ(glyphwipe_subtitles(in.c_str(), (gwt::temp_dir() + "/x.srt").c_str(), 50, 40), -1);
    EXPECT_EQ(glyphwipe_subtitles(NULL, "x.srt", 0, 0), -1);
}

TEST_F(Subtitles, TrackOptionNeedsALanguageAndTheRecognitionFiles)
{
    ASSERT_EQ(glyphwipe_init(dir_with("", "").c_str()), 0) << glyphwipe_last_error();
    for (const char *bad : {"en", "ENG", "engl", "e1g"}) {
        EXPECT_EQ(glyphwipe_set_option("subtitle_track", bad), -1) << bad;
        EXPECT_NE(std::string(glyphwipe_last_error()).find("ISO 639-2"), std::string::npos);
    }
    for (const char *good : {"eng", "und", "none", ""})
        EXPECT_EQ(glyphwipe_set_option("subtitle_track", good), 0) << good;
    // a video call with a track to write fails naming what is missing, and writes nothing
    ASSERT_EQ(glyphwipe_set_option("subtitle_track", "eng"), 0);
    const std::string in = clip(), out = gwt::temp_dir() + "/out.mp4";
    EXPECT_EQ(glyphwipe_process_video(in.c_str(), out.c_str()), -1);
    EXPECT_NE(std::string(glyphwipe_last_error()).find("ch_PP-OCRv4_rec_infer.onnx and ppocr_keys_v1.txt missing"),
              std::string::npos) << glyphwipe_last_error();
    EXPECT_FALSE(gwt::file_exists(out));
}

TEST_F(Subtitles, ReadsALineTimedToThePicture)
{
    const std::string rec = gwt::models_dir() + "/" + REC, keys = gwt::models_dir() + "/" + KEYS;
    if (!gwt::file_exists(rec) || !gwt::file_exists(keys))
        GTEST_SKIP() << "no recognition model in " << gwt::models_dir() << " (scripts/setup.sh installs it)";
    ASSERT_EQ(glyphwipe_init(dir_with(rec, keys).c_str()), 0) << glyphwipe_last_error();
    const std::string in = clip(), srt = gwt::temp_dir() + "/out.srt", vtt = gwt::temp_dir() + "/out.vtt";
    ASSERT_EQ(glyphwipe_subtitles(in.c_str(), srt.c_str(), 0, 0), 0) << glyphwipe_last_error();
    EXPECT_EQ(gwt::read_file(srt), "1\n00:00:00,400 --> 00:00:01,200\nHello world\n\n");
    EXPECT_EQ(glyphwipe_progress(), 100);
    // the band: the line lies in the lowest fifth, not in the top half
    ASSERT_EQ(glyphwipe_subtitles(in.c_str(), vtt.c_str(), 0, 50), 0) << glyphwipe_last_error();
    EXPECT_EQ(gwt::read_file(vtt), "WEBVTT\n\n");
    ASSERT_EQ(glyphwipe_subtitles(in.c_str(), vtt.c_str(), 75, 100), 0) << glyphwipe_last_error();
    EXPECT_EQ(gwt::read_file(vtt), "WEBVTT\n\n00:00:00.400 --> 00:00:01.200\nHello world\n\n");
}

}  // namespace
