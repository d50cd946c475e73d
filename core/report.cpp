// glyphwipe_detect: text boxes of an image file as a one-line JSON array.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "detection/detection.h"
#include "glyphwipe.h"
#include "engine.h"
#include "imageio/image_io.h"

// Both entry points return this one static buffer, so each call overwrites the text that the
// previous call gave back.
#define JSONBUF_SIZE 1048576
/* No entry (at most 79 bytes) nor the closing bracket is ever cut short. */
#define JSONBUF_RESERVE 128

static char jsonbuf[JSONBUF_SIZE];

static const char *detect(const char *image_path, int backing);

extern "C" GLYPHWIPE_API const char *GLYPHWIPE_CALL glyphwipe_detect(const char *image_path)
{
    // The flag 0 lists the text boxes; 1 lists the backing boxes behind them.
    return gw_claimed("glyphwipe_detect", (const char *)NULL, [&] { return detect(image_path, 0); });
}

extern "C" GLYPHWIPE_API const char *GLYPHWIPE_CALL glyphwipe_detect_backing(const char *image_path)
{
    return gw_claimed("glyphwipe_detect_backing", (const char *)NULL, [&] { return detect(image_path, 1); });
}

/* The text boxes, or with backing the boxes behind them, into jsonbuf. */
static const char *detect(const char *image_path, int backing)
{
    char msg[GW_ERRBUF_SIZE] = "";
    DetectionResult result;
    unsigned char *rgb;
    int width = 0, height = 0;
    size_t pos;

    // The image path is given as both the input and the output path.
    if (gw_ready("detect", image_path, image_path) != 0)
        return NULL;
    gw_op_start_work();
    rgb = gw_load_image(image_path, &width, &height, msg, sizeof msg);
    if (!rgb) {
        gw_set_error("%s", msg);
        return NULL;
    }
    memset(&result, 0, sizeof result);
    const DetectOptions opt = gw_detect_options(&gw_engine);
    int rc = gw_detect_run_in(&gw_engine.det, &opt, &gw_engine.det_arena, rgb, width, height, &result, msg, sizeof msg);
    BackingBox boxes[GW_BACKING_MAX];
    // Backing boxes are searched while the pixels are still loaded, only when detection succeeded,
    // and at most GW_BACKING_MAX of them are kept.
    const int nb = backing && rc == 0 ? gw_backing_find(rgb, width, height, &result, 0, 0, boxes, GW_BACKING_MAX) : 0;
    free(rgb);
    // A cancel is checked even after a successful run, and its message takes precedence over the
    // detector's text.
    if (rc != 0 || gw_cancel_requested()) {
        gw_detection_free(&result);
        if (gw_cancel_requested())
            gw_set_error("cancelled by glyphwipe_cancel()");
        else
            gw_set_error("%s", msg);
        return NULL;
    }

    if (backing) {
        gw_backing_json(boxes, nb, jsonbuf, JSONBUF_SIZE);
        gw_detection_free(&result);
        gw_clear_error();
        return jsonbuf;
    }
    jsonbuf[0] = '[';
    jsonbuf[1] = '\0';
    pos = 1;
    for (int i = 0; i < result.box_count; i++) {
        const TextBox *b = &result.boxes[i];
        // Stops once fewer than 129 bytes remain. With pos at most JSONBUF_SIZE - 129, an entry of
        // up to 79 bytes and the closing bracket still fit, so the array stays well formed and any
        // later boxes are dropped.
        if (pos >= JSONBUF_SIZE - JSONBUF_RESERVE)
            break;
        int n = snprintf(jsonbuf + pos, JSONBUF_SIZE - pos, "%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"conf\":%.3f}",
                         i == 0 ? "" : ",", b->x, b->y, b->w, b->h, (double)b->conf);
        // A negative snprintf result, which is an encoding error, adds nothing to pos.
        if (n > 0)
            pos += (size_t)n;
    }
    snprintf(jsonbuf + pos, JSONBUF_SIZE - pos, "]");

    gw_detection_free(&result);
    gw_clear_error();
    return jsonbuf;
}
