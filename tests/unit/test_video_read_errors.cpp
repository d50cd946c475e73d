// A read that fails part-way through the input (a failing disk, a network
// file system dropping out) fails the run with the reason; only the end of
// the file ends the input. The fault is set in the platform layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "test_support.h"
#include "test_video_util.h"
#include "video/video.h"

namespace {

int count_cb(unsigned char *, int, int, int flush, void *user)
{
    if (!flush)
        ++*static_cast<int *>(user);
    return flush ? GW_FRAME_HELD : GW_FRAME_READY;
}

struct ReadFault : ::testing::Test {
    void TearDown() override { gw_platform_fail_reads_after(-1); }
};

TEST_F(ReadFault, FailsTheRunAndKeepsTheOutput)
{
    const std::string dir = gwt::temp_dir(), out = dir + "/out.mp4";
    const int frames = 48;
    char msg[512];
    for (const char *ext : {".mp4", ".ts"}) {
        SCOPED_TRACE(ext);
        const std::string in = dir + "/in" + ext;
        ASSERT_TRUE(gwv::plain_clip(in, 96, 64, frames, 24, true, "-movflags +faststart"));
        const int64_t size = (int64_t)gwt::read_file(in).size();
        const struct {
            int64_t after;      // bytes read before the fault; -1: none
            const char *start;  // the message's start; null: success
        } cases[] = {
            {-1, nullptr},
            {size * 3 / 4, "cannot read "},
            {0, "cannot open input: "},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.after);
            gwt::write_file(out, "older result");
            int given = 0;
            gw_platform_fail_reads_after(c.after);
            const int r = gw_video_process(in.c_str(), out.c_str(), count_cb, &given, nullptr, msg, sizeof msg);
            gw_platform_fail_reads_after(-1);
            if (!c.start) {
                EXPECT_EQ(r, 0) << msg;
                EXPECT_EQ(given, frames);
                continue;
            }
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(gwt::starts_with(msg, c.start)) << msg;
            EXPECT_LT(given, frames);
            EXPECT_EQ(gwt::read_file(out), "older result");
        }
        for (const auto &e : std::filesystem::directory_iterator(dir))  // no temporary file is left
            EXPECT_EQ(e.path().filename().string().find(".glyphwipe-"), std::string::npos) << e.path();
    }
}

}  // namespace
