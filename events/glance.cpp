// A glance at the whole picture: a coarse luma sample that tells whether
// anything may have changed since the last detection, so that the safety
// net's detector run is spent only where it can find something new.
#include "events.h"

#include <stdlib.h>

static int glance_cols(int width) { return (width + GW_EVENT_GLANCE_STEP - 1) / GW_EVENT_GLANCE_STEP; }
static int glance_rows(int height) { return (height + GW_EVENT_GLANCE_STEP - 1) / GW_EVENT_GLANCE_STEP; }

size_t gw_event_glance_size(int width, int height) { return (size_t)glance_cols(width) * glance_rows(height); }

void gw_event_glance(const uint8_t *rgb, int width, int height, uint8_t *glance)
{
    const int gw = glance_cols(width), gh = glance_rows(height);
    for (int gy = 0; gy < gh; gy++) {
        const uint8_t *row = rgb + (size_t)gy * GW_EVENT_GLANCE_STEP * width * 3;
        for (int gx = 0; gx < gw; gx++) {
            const uint8_t *p = row + (size_t)gx * GW_EVENT_GLANCE_STEP * 3;
            glance[(size_t)gy * gw + gx] = (uint8_t)((p[0] * 2 + p[1] * 5 + p[2] + 4) >> 3);
        }
    }
}

float gw_event_glance_change(const uint8_t *glance, const uint8_t *rgb, int width, int height)
{
    const int gw = glance_cols(width), gh = glance_rows(height), n = GW_EVENT_GLANCE_BLOCK;
    const size_t step = GW_EVENT_GLANCE_STEP * 3;
    float most = 0.0f;
    for (int by = 0; by < gh; by += n)
        for (int bx = 0; bx < gw; bx += n) {
            const int y1 = by + n < gh ? by + n : gh, x1 = bx + n < gw ? bx + n : gw;
            int sum = 0;
            for (int y = by; y < y1; y++) {
                const uint8_t *p = rgb + (size_t)y * GW_EVENT_GLANCE_STEP * width * 3 + (size_t)bx * step;
                for (int x = bx; x < x1; x++, p += step)
                    sum += abs((int)glance[(size_t)y * gw + x] - ((p[0] * 2 + p[1] * 5 + p[2] + 4) >> 3));
            }
            const float mean = (float)sum / (float)((y1 - by) * (x1 - bx));
            most = mean > most ? mean : most;
        }
    return most;
}
