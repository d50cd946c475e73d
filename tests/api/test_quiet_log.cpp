// Standard error of a host that cleans videos through the C API, in a child
// process: empty at the library's defaults (also for a damaged input and for
// input the scaler warns about), the host's own FFmpeg lines still there, and
// FFmpeg's messages back with "log" = "ffmpeg", the output unchanged by it.
#include <gtest/gtest.h>

#include <string>

#include "glyphwipe.h"
#include "test_support.h"

namespace {

// Runs the host program; *err gets its standard error, *out the output file.
int run_host(const std::string &in, const std::string &log, bool say, std::string *err, std::string *out)
{
    static const std::string dir = gwt::temp_dir();
    static const std::string models = gwt::small_engine_dir();
    const std::string out_path = dir + "/out.mp4", err_path = dir + "/stderr.txt";
    // A sanitized build's leak checker lists its suppressions on standard error.
    const int status = gwt::run("LSAN_OPTIONS=\"$LSAN_OPTIONS:print_suppressions=0\" " + gwt::sh_quote(GW_LOG_HOST) +
                                " " + gwt::sh_quote(models) + " " + gwt::sh_quote(in) +
                                " " + gwt::sh_quote(out_path) + " " + log + (say ? " 1" : " 0") + " 2>" +
                                gwt::sh_quote(err_path));
    *err = gwt::read_file(err_path);
    *out = gwt::read_file(out_path);
    return status;
}

// A clip with H.264 slices overwritten part-way (the decoder conceals and
// says so) and one in full-range YUV (the scaler warns about its format).
std::string damaged_clip(const std::string &dir)
{
    const std::string path = dir + "/damaged.mkv";
    if (gwt::run("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=s=320x240:d=2:r=10 -c:v libx264 " +
                 gwt::sh_quote(path)) != 0)
        return "";
    std::string bytes = gwt::read_file(path);
    for (size_t i = 2000; i + 540 < bytes.size(); i += 700)
        bytes.replace(i, 40, 40, '\xff');
    gwt::write_file(path, bytes);
    return path;
}

std::string full_range_clip(const std::string &dir)
{
    const std::string path = dir + "/full_range.avi";
    return gwt::run("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=s=160x96:d=1:r=10 -c:v mjpeg "
                    "-pix_fmt yuvj420p " + gwt::sh_quote(path)) == 0 ? path : "";
}

TEST(QuietLog, HostStandardError)
{
    const std::string dir = gwt::temp_dir();
    const std::string damaged = damaged_clip(dir), full_range = full_range_clip(dir);
    ASSERT_FALSE(damaged.empty());
    ASSERT_FALSE(full_range.empty());
    struct Case {
        const std::string &in;
        const char *log;
        bool say;
        const char *must_show;  // in standard error with "ffmpeg"; null: nothing but the host's lines
    };
    const Case cases[] = {
        {damaged, "-", false, nullptr},
        {damaged, "errors", true, nullptr},
        {damaged, "ffmpeg", false, "[h264 @ "},
        {full_range, "-", false, nullptr},
        {full_range, "ffmpeg", true, "[swscaler @ "},
    };
    std::string quiet_output[2];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in + " log=" + c.log);
        std::string err, out;
        ASSERT_EQ(run_host(c.in, c.log, c.say, &err, &out), 0) << err;
        std::string rest = err;
        if (c.say) {
            // The host's own lines, unchanged: one without an object, one
            // from an FFmpeg object of the host's own.
            const size_t before = rest.find("host: before\n"), after = rest.find("] host: after\n");
            ASSERT_NE(before, std::string::npos) << err;
            ASSERT_NE(after, std::string::npos) << err;
            EXPECT_NE(rest.rfind(" @ 0x", after), std::string::npos) << err;  // the object named
            rest.erase(rest.rfind('[', after), rest.find('\n', after) + 1 - rest.rfind('[', after));
            rest.erase(before, 13);
        }
        const int which = &c.in == &damaged ? 0 : 1;
        if (!c.must_show) {
            EXPECT_EQ(rest, "");
            if (quiet_output[which].empty())
                quiet_output[which] = out;
        } else {
            EXPECT_NE(rest.find(c.must_show), std::string::npos) << err;
            EXPECT_NE(rest.find("[libx264 @ "), std::string::npos) << err;
        }
        EXPECT_FALSE(out.empty());
        EXPECT_TRUE(out == quiet_output[which]) << "the output differs between the log settings";
    }
}

} // namespace
