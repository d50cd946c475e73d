/* FFmpeg's messages about a run's own files. A run that does not ask for
 * them (VideoHooks.ffmpeg_log = 0) keeps them out of FFmpeg's log without
 * changing FFmpeg's log level: the encoder is told to print nothing, codec
 * contexts carry a level offset that lifts their messages above every log
 * level, and the demuxer, muxer, their I/O contexts and the scalers, which
 * have no such setting, are listed for a log callback that drops their
 * messages and hands every other message unchanged to FFmpeg's default
 * callback. The callback is installed once, by the first quiet run. Shared
 * by the files of video/ only. */
#ifndef GW_VIDEO_LOG_H
#define GW_VIDEO_LOG_H

#include "video_internal.h"

/* Added to the level of every message of a quiet run's codec contexts (and
 * their thread copies): above AV_LOG_TRACE, within the level's low byte. */
#define GW_VIDEO_LOG_OFFSET 128

/* Installs the callback (once per process) when the run is quiet. */
void video_log_begin(const VideoRun *r);

/* Lists obj (an FFmpeg object with an AVClass) as the run's own when the run
 * is quiet; null is ignored. */
void video_log_own(const VideoRun *r, const void *obj);

/* Takes obj off the list (before it is freed). */
void video_log_forget(const void *obj);

/* Takes every object of the run off the list. */
void video_log_end(const VideoRun *r);

/* Options that quiet a codec context opened with them (the encoder's own
 * log level for libx264, the level offset for any): added to *opts when the
 * run is quiet. 0, or -1 when the dictionary could not grow. */
int video_log_codec_options(const VideoRun *r, AVDictionary **opts, int x264);

/* A scaler of the run, listed before its set-up so that what the set-up
 * says is kept out too; as sws_getContext with no filters. Null on failure. */
struct SwsContext *video_scaler_new(const VideoRun *r, int src_w, int src_h, enum AVPixelFormat src_fmt, int dst_w,
                                    int dst_h, enum AVPixelFormat dst_fmt, int flags);

/* Frees a scaler made by video_scaler_new (null is fine) and clears *s. */
void video_scaler_free(struct SwsContext **s);

#endif /* GW_VIDEO_LOG_H */
