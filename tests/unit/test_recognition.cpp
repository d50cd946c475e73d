// Recognition: the dictionary parser, CTC decoding, the model checks and
// reading a line (in pieces) with a stand-in model whose class follows the
// colour drawn (tests/support/models_recognition.py: blue = blank, green =
// the dictionary's one entry, red = space).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "recognition/recognition.h"
#include "test_support.h"

namespace {

struct Dict {
    RecDict d{};
    char msg[256] = "";
    int parse(const std::string &bytes) { return gw_rec_dict_parse(bytes.data(), bytes.size(), &d, msg, sizeof msg); }
    ~Dict() { gw_rec_dict_free(&d); }
    std::string entry(int i) const { return d.text + d.offset[i]; }
};

TEST(RecDict, ParsesAndRefuses)
{
    struct Case {
        std::string bytes;
        int entries;         // -1: refused
        const char *message; // part of the refusal
    } cases[] = {
        {"a\nb\n", 2, ""},
        {"a\r\nb", 2, ""},
        {"\xE5\xAD\x97\n\xC3\xA4\n", 2, ""},
        {"", -1, "empty"},
        {"a\n\nb\n", -1, "line 2 is empty"},
        {"a\nb\n\n", -1, "line 3 is empty"},
        {"a\n\xC0\xAF\n", -1, "line 2 is not valid UTF-8"},     // overlong '/'
        {"\xED\xA0\x80\n", -1, "not valid UTF-8"},               // a surrogate
        {"\xE5\xAD\n", -1, "not valid UTF-8"},                   // cut short
        {"\x80\n", -1, "not valid UTF-8"},                       // a stray continuation byte
        {"a\tb\n", -1, "not valid UTF-8 text"},                  // a control character
        {std::string(GW_REC_DICT_MAX_BYTES + 1, 'a'), -1, "too large"},
        {std::string(GW_REC_DICT_MAX_ENTRIES + 1, '\n'), -1, "entries"},
    };
    for (const Case &c : cases) {
        Dict d;
        const int r = d.parse(c.bytes);
        SCOPED_TRACE(c.bytes.substr(0, 16));
        if (c.entries < 0) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(std::string(d.msg).find(c.message), std::string::npos) << d.msg;
            EXPECT_EQ(d.d.count, 0);
        } else {
            ASSERT_EQ(r, 0) << d.msg;
            EXPECT_EQ(d.d.count, c.entries);
        }
    }
    Dict d;
    ASSERT_EQ(d.parse("x\r\n\xE5\xAD\x97"), 0);
    EXPECT_EQ(d.entry(0), "x");
    EXPECT_EQ(d.entry(1), "\xE5\xAD\x97");
}

// Probabilities of `classes` per column with the given best class (weight 0.9).
std::vector<float> columns(const std::vector<int> &best, int classes)
{
    std::vector<float> p(best.size() * classes, 0.1f / (classes - 1));
    for (size_t t = 0; t < best.size(); t++)
        if (best[t] >= 0)
            p[t * classes + best[t]] = 0.9f;
        else
            for (int c = 0; c < classes; c++)
                p[t * classes + c] = NAN;  // a column of NaN: blank
    return p;
}

TEST(RecCtc, FoldsRepeatsAndDropsBlanks)
{
    Dict d;
    ASSERT_EQ(d.parse("a\nb\n\xC3\xA4\n"), 0);  // classes: 0 blank, 1 a, 2 b, 3 ä, 4 space, 5+ beyond
    struct Case {
        std::vector<int> best;
        size_t text_size;
        const char *text;
    } cases[] = {
        {{1, 1, 0, 1, 2, 2}, 64, "aab"},
        {{0, 0, 0}, 64, ""},
        {{3, 4, 3}, 64, "\xC3\xA4 \xC3\xA4"},
        {{1, 5, 1}, 64, "aa"},           // a class beyond the dictionary is a blank
        {{1, -1, 1}, 64, "aa"},          // so is a NaN column
        {{1, 3, 3}, 3, "a"},             // "ä" does not fit whole: left out
        {{1, 2, 1}, 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<float> p = columns(c.best, 6);
        char text[64] = "?";
        float conf = -1;
        gw_rec_ctc_decode(p.data(), (int)c.best.size(), 6, &d.d, text, c.text_size, &conf);
        if (c.text_size > 0) {
            EXPECT_STREQ(text, c.text);
            EXPECT_NEAR(conf, text[0] ? 0.9f : 0.0f, 1e-6);
        }
    }
}

struct RecModel : ::testing::Test {
    ModelSession m{};
    RecArena arena{};
    Dict dict;
    char msg[512] = "";
    void open(const char *name, const char *dict_bytes)
    {
        ASSERT_EQ(ort_session_create(gwt::test_model(name).c_str(), &m, msg, sizeof msg), 0) << msg;
        ASSERT_EQ(dict.parse(dict_bytes), 0);
    }
    void TearDown() override
    {
        ort_session_destroy(&m);
        gw_rec_arena_free(&arena);
    }
};

TEST_F(RecModel, ModelsThatDoNotFitAreRefused)
{
    struct Case {
        const char *model, *dict;
        const char *message;  // "" when it fits
    } cases[] = {
        {"rec_3cls.onnx", "x\n", ""},
        {"rec_4d.onnx", "x\n", ""},
        {"rec_3cls.onnx", "x\ny\n", "the dictionary has 2 entries: 4 classes"},
        {"rec_wide.onnx", "x\n", "larger than 8x3"},
        {"rec_two_in.onnx", "x\n", "2 inputs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.dict);
        ModelSession s{};
        Dict d;
        ASSERT_EQ(ort_session_create(gwt::test_model(c.model).c_str(), &s, msg, sizeof msg), 0) << msg;
        ASSERT_EQ(d.parse(c.dict), 0);
        const int r = gw_rec_check_model(&s, &d.d, msg, sizeof msg);
        if (c.message[0]) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(std::string(msg).find(c.message), std::string::npos) << msg;
        } else {
            EXPECT_EQ(r, 0) << msg;
        }
        ort_session_destroy(&s);
    }
}

// A 48-row picture of `cols` columns of 8 pixels, each green ('g': the
// entry), red ('r': space) or blue (anything else: blank).
std::vector<uint8_t> stripes(const std::string &pattern)
{
    const int w = (int)pattern.size() * 8;
    std::vector<uint8_t> rgb((size_t)w * 48 * 3, 0);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < w; x++) {
            const char c = pattern[x / 8];
            uint8_t *p = &rgb[((size_t)y * w + x) * 3];
            p[0] = c == 'r' ? 255 : 0;
            p[1] = c == 'g' ? 255 : 0;
            p[2] = c != 'r' && c != 'g' ? 255 : 0;
        }
    return rgb;
}

TEST_F(RecModel, ReadsLinesWholeAndInPieces)
{
    open("rec_3cls.onnx", "\xE5\xAD\x97\n");
    ASSERT_EQ(gw_rec_check_model(&m, &dict.d, msg, sizeof msg), 0) << msg;
    // One character every 4 columns: long lines cross several pieces, and
    // every character must come out once.
    for (int chars : {1, 5, 40, 100}) {
        std::string pattern = "b";
        for (int i = 0; i < chars; i++)
            pattern += i % 7 == 3 ? "rbbb" : "gggb";
        const int w = (int)pattern.size() * 8;
        std::vector<uint8_t> rgb = stripes(pattern);
        TextBox box = {0, 0, w, 48, 1.0f};
        char text[GW_REC_TEXT_MAX];
        float conf = 0;
        ASSERT_EQ(gw_rec_read_line(&m, &dict.d, &arena, rgb.data(), w, 48, &box, text, sizeof text, &conf, msg,
                                   sizeof msg), 0) << msg;
        std::string want;
        for (int i = 0; i < chars; i++)
            want += i % 7 == 3 ? " " : "\xE5\xAD\x97";
        while (!want.empty() && want.back() == ' ')
            want.pop_back();
        while (!want.empty() && want[0] == ' ')
            want.erase(0, 1);
        // spaces between pieces of text collapse to what was drawn
        EXPECT_EQ(std::string(text), want) << chars << " characters, " << w << " px";
        EXPECT_GT(conf, 0.3f);
    }
    // A box outside the picture is refused.
    std::vector<uint8_t> rgb = stripes("gg");
    TextBox bad = {8, 0, 16, 48, 1.0f};
    char text[64];
    float conf;
    EXPECT_EQ(gw_rec_read_line(&m, &dict.d, &arena, rgb.data(), 16, 48, &bad, text, sizeof text, &conf, msg,
                               sizeof msg), -1);
}

}  // namespace
