// The window of pictures and its memory: what it takes is known before the
// first picture, and an allocation that fails (here under an address-space
// limit, in a child process) fails the run with the library's error text
// instead of throwing into the host.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/resource.h>

#include <vector>

#include "core/temporal_video.h"
#include "glyphwipe.h"
#include "video/video.h"
#include "test_support.h"


TEST(TemporalMemory, KnownBeforeTheFirstPicture)
{
    const size_t hd9 = gw_temporal_video_memory(9, 1920, 1080);
    EXPECT_GT(hd9, (size_t)10 * 1920 * 1080 * 5);  // ten slots of picture, hole and state at least
    EXPECT_LT(hd9, (size_t)400 << 20);
    EXPECT_LT(gw_temporal_video_memory(2, 1920, 1080), hd9);
    EXPECT_GT(gw_temporal_video_memory(32, 8192, 8192), (size_t)10 << 30);
    for (int side : {15, 8193})  // sizes the window does not take
        EXPECT_EQ(gw_temporal_video_memory(9, side, 64), 0u) << side;
}

#ifndef GW_UNDER_SANITIZER  /* the sanitizers reserve terabytes of address space */
// The first picture of an 8192x8192 video with a window of 32 and no budget,
// with 512 MB of address space left: the window's memory cannot be had.
static void run_without_memory()
{
    struct rlimit rl;
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0;
    if (!f || fscanf(f, "%ld", &pages) != 1)
        _exit(3);
    fclose(f);
    rl.rlim_cur = rl.rlim_max = (rlim_t)pages * 4096 + ((rlim_t)512 << 20);
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        _exit(4);
    VideoBandPct band = {0, 0};
    TemporalVideo *tv = gw_temporal_video_new(32, band, 0);
    unsigned char rgb[3] = {0, 0, 0};  // not read: the set-up fails first
    const int r = gw_temporal_video_cb(rgb, 8192, 8192, 0, tv);
    gw_temporal_video_free(tv);
    const char *e = glyphwipe_last_error();
    fprintf(stderr, "%d %s\n", r, e);
    _exit(r == -1 && strstr(e, "temporal: cannot allocate a window of 32 pictures of 8192x8192 (") ? 0 : 1);
}

TEST(TemporalMemory, AllocationFailureIsAnError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_without_memory(), ::testing::ExitedWithCode(0), "");
}
#endif
