/* A host program for the logging tests: cleans one video through the C API
 * and, when asked, logs lines of its own through FFmpeg before and after,
 * one of them from an FFmpeg object of its own.
 *   gw_log_host MODEL_DIR IN OUT LOG_OPTION|- SAY(0|1)
 * Exit status 0 when the video call succeeded. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavformat/avformat.h>
#include <libavutil/log.h>

#include "glyphwipe.h"

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: gw_log_host MODEL_DIR IN OUT LOG_OPTION|- SAY\n");
        return 2;
    }
    const int say = atoi(argv[5]);
    if (say)
        av_log(NULL, AV_LOG_ERROR, "host: before\n");
    if (glyphwipe_init(argv[1]) != 0) {
        printf("init: %s\n", glyphwipe_last_error());
        return 1;
    }
    if (strcmp(argv[4], "-") != 0 && glyphwipe_set_option("log", argv[4]) != 0) {
        printf("set_option: %s\n", glyphwipe_last_error());
        return 1;
    }
    const int r = glyphwipe_process_video(argv[2], argv[3]);
    if (r != 0)
        printf("process_video: %s\n", glyphwipe_last_error());
    if (say) {
        AVFormatContext *own = avformat_alloc_context();
        av_log(own, AV_LOG_WARNING, "host: after\n");
        avformat_free_context(own);
    }
    glyphwipe_cleanup();
    return r != 0;
}
