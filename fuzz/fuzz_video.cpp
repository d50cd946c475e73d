// The video pipeline on mutated small clips. A light callback keeps each
// input fast; it still reads and writes every byte of the picture it gets.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "platform/platform.h"
#include "video/video.h"

static char in_path[256], out_path[256];

struct Seen {
    int w, h, frames;
};

static int invert_cb(unsigned char *rgb, int width, int height, int flush, void *user)
{
    Seen *s = (Seen *)user;
    if (flush)
        return GW_FRAME_HELD;
    if (s->frames == 0) {
        s->w = width;
        s->h = height;
    } else if (width != s->w || height != s->h) {
        __builtin_trap();  // the picture size stays the set-up size
    }
    size_t n = (size_t)width * height * 3;
    for (size_t i = 0; i < n; i++)
        rgb[i] = (unsigned char)(255 - rgb[i]);
    s->frames++;
    return s->frames > 60 ? -2 : 0;  // bound the time one input may take
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_temp_path(in_path, sizeof in_path, "video", "in");
    fuzz_temp_path(out_path, sizeof out_path, "video", "mp4");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_write_input(in_path, data, size))
        return 0;
    Seen seen = {0, 0, 0};
    int32_t progress = 0, cancel = 0;
    char msg[512] = "";
    VideoHooks hooks = {&progress, &cancel, NULL, 0};
    int rc = gw_video_process(in_path, out_path, invert_cb, &seen, &hooks, msg, sizeof msg);
    if (rc != 0 && rc != -1 && rc != -2)
        __builtin_trap();
    if (rc != 0 && msg[0] == '\0')
        __builtin_trap();
    int p = gw_load_relaxed(&progress);
    if (p < 0 || p > 100)
        __builtin_trap();
    unlink(in_path);
    unlink(out_path);
    return 0;
}
