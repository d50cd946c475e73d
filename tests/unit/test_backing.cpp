// Backing boxes: found around a line, their blend estimated, the picture
// under a translucent one given back; nothing found where there is none.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "backing/backing.h"

namespace {

// The size of every picture in this file.
const int W = 480, H = 200;

// a is the box's opacity, colour its RGB, and radius its corner radius (0 for square corners).
struct BoxCase {
    const char *name;
    float a;
    int colour[3];
    int radius;
    bool strip;  // full width
    bool box;    // false: the picture has the letters only
    int rough;   // > 0: from this column on the picture is rough texture that hides the blend pixel by pixel
};

// A textured picture: smooth shading, fine texture and a little noise.
std::vector<uint8_t> picture(int rough)
{
    // Each sample is shading plus fine texture plus noise from a fixed-seed linear congruential
    // step, so every run builds the same picture. seed >> 30 is 0 to 3, which gives noise of -2 to
    // 1. From column rough on, a further -80 to 80 is added, and the sum is clamped to 0 to 255.
    std::vector<uint8_t> p((size_t)W * H * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++) {
                seed = seed * 1664525u + 1013904223u;
                const double v = 128 + 70 * sin(x * 0.021 + c) * cos(y * 0.033) + 20 * sin(x * 0.11 + y * 0.05 + c) +
                                 (double)(seed >> 30) - 2;
                const double t = rough > 0 && x >= rough ? (double)((seed >> 8) % 161) - 80 : 0.0;
                p[((size_t)y * W + x) * 3 + c] = (uint8_t)(v + t < 0 ? 0 : v + t > 255 ? 255 : v + t);
            }
    return p;
}

// Share of pixel (x, y) inside the rounded rectangle, from 4x4 samples.
double coverage(int x, int y, int x0, int y0, int x1, int y1, int r)
{
    // 16 samples at sub-pixel centres. Each sample is measured against the rectangle shrunk by r
    // on every side and is inside when within r of it; with r = 0 it must lie in the rectangle
    // itself. For example, a sample 3 px past the inner corner in both axes with r = 4 gives 18 >
    // 16, so it is outside.
    int in = 0;
    for (int sy = 0; sy < 4; sy++)
        for (int sx = 0; sx < 4; sx++) {
            const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
            const double qx = fmax(fabs(px - (x0 + x1) / 2.0) - ((x1 - x0) / 2.0 - r), 0);
            const double qy = fmax(fabs(py - (y0 + y1) / 2.0) - ((y1 - y0) / 2.0 - r), 0);
            in += r > 0 ? qx * qx + qy * qy <= (double)r * r : qx <= 0 && qy <= 0;
        }
    return in / 16.0;
}

// Letter-like white strokes over the line (x 150..330, y 92..116).
bool letter(int x, int y) { return x >= 150 && x < 330 && y >= 92 && y < 116 && (x - 150) % 12 < 4; }

struct Scene {
    std::vector<uint8_t> truth, shown;
    int x0, y0, x1, y1;
};

// truth is the bare picture. shown blends the box colour in with weight coverage * a and then
// paints the letters pure white. Without a box k is 0, so only the letters differ.
Scene scene(const BoxCase &c)
{
    Scene s;
    s.truth = picture(c.rough);
    s.shown = s.truth;
    // A strip spans all 480 columns, otherwise columns 120 to 359; the rows are 80 to 127 in every
    // case.
    s.x0 = c.strip ? 0 : 120, s.x1 = c.strip ? W : 360, s.y0 = 80, s.y1 = 128;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const double k = c.box ? coverage(x, y, s.x0, s.y0, s.x1, s.y1, c.radius) * c.a : 0.0;
            uint8_t *p = &s.shown[((size_t)y * W + x) * 3];
            for (int ch = 0; ch < 3; ch++)
                p[ch] = letter(x, y) ? 255 : (uint8_t)lrint((1 - k) * p[ch] + k * c.colour[ch]);
        }
    return s;
}

// The box interior less 3 rows and 12 columns at each side, skipping pixels with a letter at them
// or 3 px away along either axis. PSNR is 10 log10(255² n / sum), and an exact match returns 99.
double psnr_inside(const Scene &s, const std::vector<uint8_t> &got)
{
    double sum = 0;
    long n = 0;
    for (int y = s.y0 + 3; y < s.y1 - 3; y++)
        for (int x = s.x0 + 12; x < s.x1 - 12; x++) {
            if (letter(x, y) || letter(x - 3, y) || letter(x + 3, y) || letter(x, y - 3) || letter(x, y + 3))
                continue;
            for (int c = 0; c < 3; c++) {
                const double d = (double)got[((size_t)y * W + x) * 3 + c] - s.truth[((size_t)y * W + x) * 3 + c];
                sum += d * d;
                n++;
            }
        }
    return sum == 0 ? 99 : 10 * log10(255.0 * 255.0 * n / sum);
}

// A rough value of 352 makes columns 352 onward rough texture, inside the line box's right end at
// 333.
const BoxCase CASES[] = {
    {"black_055_square", 0.55f, {0, 0, 0}, 0, false, true, 0},
    {"grey_035_rounded", 0.35f, {40, 40, 40}, 10, false, true, 0},
    {"navy_080_square", 0.8f, {20, 30, 110}, 0, false, true, 0},
    {"black_070_strip", 0.7f, {0, 0, 0}, 0, true, true, 0},
    {"black_opaque", 1.0f, {10, 10, 10}, 6, false, true, 0},
    {"no_box", 0.0f, {0, 0, 0}, 0, false, false, 0},
    {"black_045_strip_rough_right", 0.45f, {0, 0, 0}, 0, true, true, 352},
    {"no_box_rough_right", 0.0f, {0, 0, 0}, 0, false, false, 352},
};

class Backing : public ::testing::TestWithParam<BoxCase> {};

}  // namespace

TEST_P(Backing, FoundEstimatedAndUndone)
{
    const BoxCase &c = GetParam();
    Scene s = scene(c);
    // Covers the letters (x 150 to 329, y 92 to 115) with 4 px to spare on each side.
    TextBox line = {146, 88, 188, 32, 0.9f};
    DetectionResult det;
    // Every field is zeroed; only the box count and the box pointer are set.
    memset(&det, 0, sizeof det);
    det.box_count = 1;
    det.boxes = &line;
    BackingBox b[GW_BACKING_MAX];
    const int n = gw_backing_find(s.shown.data(), W, H, &det, 0, 0, b, GW_BACKING_MAX);
    if (!c.box) {
        EXPECT_EQ(n, 0);
        return;
    }
    // The edges must lie within 1 px of the drawn box. Only an opacity above 0.9 may be reported
    // as opaque, which among the cases is black_opaque alone.
    ASSERT_EQ(n, 1);
    EXPECT_EQ(b[0].lines, 1u);
    EXPECT_NEAR(b[0].x0, s.x0, 1);
    EXPECT_NEAR(b[0].x1, s.x1, 1);
    EXPECT_NEAR(b[0].y0, s.y0, 1);
    EXPECT_NEAR(b[0].y1, s.y1, 1);
    EXPECT_EQ(b[0].opaque != 0, c.a > 0.9f);
    if (b[0].opaque)
        return;
    for (int ch = 0; ch < 3; ch++) {
        // For translucent boxes, opacity must be within 0.02 and colour within 6 levels on each
        // channel.
        EXPECT_NEAR(b[0].alpha[ch], c.a, 0.02) << "channel " << ch;
        EXPECT_NEAR(b[0].colour[ch], c.colour[ch], 6.0) << "channel " << ch;
    }
    if (c.radius > 0) {
        EXPECT_NEAR(b[0].radius, c.radius, 2);
    }
    std::vector<uint8_t> got = s.shown;
    // Unblended in place; the interior must come back within 35 dB of the truth.
    gw_backing_unblend(got.data(), W, H, &b[0], NULL);
    EXPECT_GE(psnr_inside(s, got), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Backing, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<BoxCase> &i) { return std::string(i.param.name); });

TEST(BackingReport, OneBoxAsJson)
{
    BackingBox b;
    memset(&b, 0, sizeof b);
    b.x0 = 10, b.y0 = 20, b.x1 = 110, b.y1 = 60, b.radius = 4;
    b.alpha[0] = b.alpha[1] = b.alpha[2] = 0.5f;
    b.colour[2] = 200.0f;
    b.lines = 5;
    char buf[512];
    gw_backing_json(&b, 1, buf, sizeof buf);
    // w and h come out as 100 and 40, opacities have three decimals, colours are integers, and
    // lines = 5 is listed as [0,2], the indices of its set bits.
    EXPECT_STREQ(buf, "[{\"x\":10,\"y\":20,\"w\":100,\"h\":40,\"radius\":4,\"opaque\":false,"
                      "\"opacity\":[0.500,0.500,0.500],\"colour\":[0,0,200],\"lines\":[0,2]}]");
    // 16 bytes cannot hold the box, so the output is an empty array.
    gw_backing_json(&b, 1, buf, 16);  // too small for the box: still a closed array
    EXPECT_STREQ(buf, "[]");
}
