/* The frame callback of the event mode (option "events"): each subtitle line
 * is followed as an event over its life; the detector runs where something
 * may have changed and every N pictures; each event's hole is shaped like its
 * letters and filled once, then carried. Core only. */
#ifndef GW_EVENT_VIDEO_H
#define GW_EVENT_VIDEO_H

#include <stdint.h>

#include "temporal_video.h"

typedef struct EventVideo EventVideo;

/* Counts of one run, for reports. */
typedef struct EventVideoStats {
    int64_t pictures;
    int64_t detector_runs;
    int64_t fill_runs;   /* pictures that went to the fill model */
    int64_t events;      /* events started */
} EventVideoStats;

/* State of one run with the detector at least every `interval` pictures
 * (1..GW_EVENTS_MAX); null without memory. */
EventVideo *gw_event_video_new(int interval, VideoBandPct band);
void gw_event_video_free(EventVideo *ev);
EventVideoStats gw_event_video_stats(const EventVideo *ev);

/* The FrameCallback (user: the EventVideo). It keeps up to interval + 2
 * pictures back and gives them back in order; the engine's detector, fill
 * model, options, work memory and cancel flag are used. */
int gw_event_video_cb(unsigned char *rgb, int width, int height, int flush, void *user);

#endif /* GW_EVENT_VIDEO_H */
