/* orvantix-glyphwipe: removes burned-in text from images and videos.
 *
 * Call order: glyphwipe_init, any glyphwipe_set_option, any number of
 * operations, glyphwipe_cleanup. Every call runs on the caller's thread.
 *
 * One call at a time: glyphwipe_init, glyphwipe_cleanup,
 * glyphwipe_set_option, glyphwipe_detect, glyphwipe_process_image and the two
 * video functions each hold the engine while they run. Any of them called
 * while another one runs (from another thread) does nothing and fails at
 * once: -1 (null for glyphwipe_detect, nothing for glyphwipe_cleanup) with
 * the error text "busy: <name of the running function> is running".
 * glyphwipe_last_error, glyphwipe_progress, glyphwipe_cancel and
 * glyphwipe_regions_left_out may be called from any thread at any time.
 *
 * Results: 0 success, -1 failure (see glyphwipe_last_error), -2 cancelled.
 * Strings returned by the library belong to it and must not be freed.
 *
 * Files: inputs must be regular files (not folders, FIFOs or devices).
 * Outputs are written to a temporary file in the folder of the output and
 * renamed onto it only once complete; a failed or cancelled call leaves an
 * existing output as it was and no partial file. Video paths are file
 * names: "file:" in front is taken away, other protocol URLs are refused. */
#ifndef GLYPHWIPE_H
#define GLYPHWIPE_H

#if defined(_WIN32)
#  if defined(GLYPHWIPE_STATIC)
#    define GLYPHWIPE_API
#  elif defined(GLYPHWIPE_BUILD)
#    define GLYPHWIPE_API __declspec(dllexport)
#  else
#    define GLYPHWIPE_API __declspec(dllimport)
#  endif
#  define GLYPHWIPE_CALL __stdcall
#else
#  if defined(__GNUC__) || defined(__clang__)
#    define GLYPHWIPE_API __attribute__((visibility("default")))
#  else
#    define GLYPHWIPE_API
#  endif
#  define GLYPHWIPE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Loads "ch_PP-OCRv4_det_infer.onnx" and "lama_fp32.onnx" from model_dir and
 * resets the options to their defaults (threshold 0.3, inpaint_radius 5).
 * Takes effect only when both models loaded: a failure changes nothing, so
 * an engine initialised before keeps its models and options. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_init(const char *model_dir);
/* Releases both models; safe in any state. The last error text survives.
 * While another call runs it releases nothing (see above). */
GLYPHWIPE_API void GLYPHWIPE_CALL glyphwipe_cleanup(void);
/* Options, each taking effect from the next operation on:
 *   "device"          "cpu" | "cuda": both are accepted and both run on the
 *                     CPU; "cuda" uses no GPU and changes nothing
 *   "threshold"       text score threshold, 0 < x < 1 (default 0.3)
 *   "inpaint_radius"  hole growth in pixels, 0..128 (default 5)
 *   "unclip"          box growth ratio 0..4 (default 0: boxes as detected);
 *                     every box grows by area * ratio / perimeter on each
 *                     side, in the detection report and in the hole
 *   "mask"            "boxes" (default): score pixels and whole boxes;
 *                     "glyphs": only the letters' own pixels (fill, outline,
 *                     shadow, a margin scaled with their height) inside each
 *                     box, the whole box where they cannot be told apart
 *   "detect_scale"    0..1 (default 0: the detector sees the picture with
 *                     its long side at most 960); else the detector sees
 *                     it at this scale or larger (up to 3840 on the long
 *                     side), so small text in large pictures is found
 *   "temporal"        videos: 0 (default: each picture repainted on its
 *                     own) or a window of 2..32 pictures: each picture's
 *                     hole is kept stable over its neighbours and filled
 *                     from what they show, the fill model paints only
 *                     what none saw; the library holds N + 1 decoded
 *                     pictures back (about 12 MB each at 1080p)
 *   "preset"          sets unclip, mask, inpaint_radius, detect_scale,
 *                     temporal, backing, texture and events at once
 *                     (threshold, device and log stay): "plain" the
 *                     defaults; "best" what measured best on photographs
 *                     (unclip 1.5, mask glyphs, radius 1, detect_scale 0.5,
 *                     temporal 0, backing on, texture patch, events 0);
 *                     "best-video" what measured best on videos (unclip
 *                     1.5, mask boxes, radius 5, detect_scale 0.5, temporal
 *                     9, backing on, texture patch, events 8). Options set
 *                     after it change single values.
 *   "temporal_memory" video, with "temporal": the most memory in MB the
 *                     window of pictures may take, 0..1048576 (default 0:
 *                     half of what the process can still allocate). At the
 *                     first picture a window that needs more shrinks to the
 *                     largest that fits, or, where none does, every picture
 *                     is repainted alone, as for pictures with a side under
 *                     16 or over 8192; either is said once on standard error
 *   "backing"         "off" (default) or "on": a backing box behind the text
 *                     (see glyphwipe_detect_backing) goes too: under a
 *                     translucent box the picture is given back by undoing
 *                     the blend and only the letters are repainted; an
 *                     opaque box (or one whose blend is unsure) is
 *                     repainted whole. In a video one box keeps one
 *                     estimate while it stays in place
 *   "texture"         "off" (default): the hole keeps the fill model's
 *                     output; "patch": after the model, each hole's texture
 *                     is rebuilt at the picture's resolution from patches
 *                     around it that touch no hole (multi-scale PatchMatch,
 *                     fixed seeds: the same hole on the same background
 *                     gives the same pixels; glyphwipe_cancel stops it).
 *                     In a video with "events", only what the fill model
 *                     paints under a line that stays more than a picture
 *                     is rebuilt: on a still camera once in the line's
 *                     life, the result then carried unchanged
 *   "events"          videos: 0 (default) or 1..64: each subtitle line is
 *                     followed as an event over its life, the detector runs
 *                     where something may have changed and at least every N
 *                     pictures, each line's hole is shaped like its letters
 *                     and filled once, then carried; the library holds N + 3
 *                     decoded pictures back
 *   "subtitle_track"  "none" (default, also ""); or an ISO 639-2 language
 *                     code ("eng", "und"): each video call first reads the
 *                     input's subtitle lines (in its band) as
 *                     glyphwipe_subtitles does, then writes them into the
 *                     MP4 as a mov_text subtitle track tagged with the code;
 *                     the call fails as glyphwipe_subtitles would when the
 *                     recognition files are missing or do not fit
 *   "log"             "errors" (default): ONNX Runtime prints its own error
 *                     lines when a model run fails; "none": it prints none
 *                     (the library's error text is the same either way);
 *                     "ffmpeg": as "errors", and FFmpeg's messages about a
 *                     video's files (libx264's statistics, the decoder's
 *                     notes on damaged input) reach FFmpeg's log as usual.
 *                     Otherwise the library keeps them out without changing
 *                     FFmpeg's log level: libx264 is set to print nothing,
 *                     its codec contexts get a log_level_offset above every
 *                     level, and, for its demuxer, muxer and scalers, which
 *                     have no such setting, the first video call that keeps
 *                     them out installs a log callback (av_log_set_callback)
 *                     that drops the messages of the library's own objects
 *                     and hands every other message unchanged to
 *                     av_log_default_callback. A host that sets a callback of
 *                     its own after that gets every message, the library's
 *                     too; one that wants FFmpeg's log untouched sets
 *                     "ffmpeg" before its first video call. With "ffmpeg"
 *                     the library also says on standard error, once per
 *                     video, when it shrinks the "temporal" window or
 *                     repaints each picture alone, and how many corrupt
 *                     audio packets it left out; otherwise it says nothing.
 * Returns 0 when accepted, else -1 with an error text naming the option's
 * range; a refused value leaves the option as it was. glyphwipe_init resets
 * all options.
 *
 * Numbers are read as strtol (base 10, whole-number options) and strtof
 * (the others) read them in the "C" locale, whatever the process's locale:
 * leading white space and a '+' or '-' are taken (" 0.5", "+7", "007",
 * "5e-1"); the number must end the value (no trailing blank); an empty
 * value is 0 (refused for "threshold", taken for "inpaint_radius"); "5.0",
 * "0x10" and "99999999999" are no radius, "nan" and "inf" no number. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_set_option(const char *option, const char *value);
/* The error text of the calling thread's last failed call, or "no error"
 * (operations that succeed empty it). Every thread has its own: a call made
 * on another thread neither changes nor clears it. The text stays valid and
 * unchanged until this thread's next call into the library. Any thread. */
GLYPHWIPE_API const char *GLYPHWIPE_CALL glyphwipe_last_error(void);
/* Percent done of the current or last video run. Any thread. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_progress(void);
/* Asks the running operation (detect, image or video) to stop; it then
 * returns -2 (glyphwipe_detect: null), with the error text "cancelled by
 * glyphwipe_cancel()". It takes effect at the next picture and also within
 * a model run in progress. A request made while no operation runs is
 * forgotten when the next one starts. Any thread. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_cancel(void);
/* Text regions that the current or last operation found but did not
 * repaint, summed over all pictures of a video: at most 12 regions are
 * repainted per picture, the others keep their text. Any thread. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_regions_left_out(void);

/* JSON array of text boxes found in an image file, e.g.
 * [{"x":12,"y":340,"w":200,"h":36,"conf":0.912}]; null on failure.
 * Valid until the next successful glyphwipe_detect. */
GLYPHWIPE_API const char *GLYPHWIPE_CALL glyphwipe_detect(const char *image_path);
/* JSON array of the backing boxes behind the text of an image file (the
 * dark or tinted rectangles that subtitles sit on, one box for several
 * lines where they share one), e.g. [{"x":80,"y":600,"w":1120,"h":72,
 * "radius":8,"opaque":false,"opacity":[0.550,0.550,0.550],
 * "colour":[0,0,0],"lines":[0,1]}]: the box, its corner radius, the
 * opacity and colour per channel (R, G, B) of its blend, whether it is
 * taken as opaque (repainted whole), and the indexes of the text boxes of
 * glyphwipe_detect inside it. "[]" when there is none; whatever the
 * "backing" option; null on failure. Valid until the next successful
 * glyphwipe_detect or glyphwipe_detect_backing. */
GLYPHWIPE_API const char *GLYPHWIPE_CALL glyphwipe_detect_backing(const char *image_path);
/* Cleans an image file; the output format follows out_path's extension
 * (.png, .bmp, .tga, anything else JPEG). */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_process_image(const char *in_path, const char *out_path);
/* Cleans a video into an MP4 (H.264, first audio stream copied). Packets
 * the decoder refuses are passed over; a read error of the input (not its
 * end) fails the call with the reason ("cannot read IN: Input/output
 * error"). A picture that cannot be cleaned fails it with the picture and
 * the cause: "frame processing failed at frame 12: detect: ...". */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_process_video(const char *in_path, const char *out_path);
/* As glyphwipe_process_video, but only text reaching into the band of rows
 * from y_start_pct to y_end_pct percent of the frame height is repainted
 * (whole, also where it reaches beyond the band); text lying wholly outside
 * the band keeps its pixels. The rows are those of the picture as shown:
 * when the stream carries a display matrix (a phone's portrait video stored
 * on its side), the band is taken in the turned picture. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_process_video_region(const char *in_path, const char *out_path,
                                                                int y_start_pct, int y_end_pct);

/* Reads the subtitle lines a video shows and writes them, timed, into
 * out_path: SubRip (.srt), WebVTT (.vtt) or a JSON array of cues with their
 * lines' boxes (.json), by the extension in any case; UTF-8. Reading only:
 * nothing is repainted or encoded. y_end_pct 0 takes lines anywhere;
 * otherwise only lines whose middle row lies in the band y_start_pct to
 * y_end_pct percent of the height (0 <= start < end <= 100).
 *
 * A cue is a line's (or lines shown together, top to bottom) time on
 * screen: from its first picture's timestamp to the timestamp of the
 * picture after its last. Text moving with the picture (scene text) and
 * lines shown under 0.2 s are left out. Cue text is valid UTF-8; nothing in
 * it can end a cue or start markup ("-->", '<' and '&' are written as
 * entities in WebVTT; '<', '>', '{', '}' as look-alike characters in SRT).
 *
 * Needs "ch_PP-OCRv4_rec_infer.onnx" and "ppocr_keys_v1.txt" in the model
 * folder; they are loaded by the first call (and kept until
 * glyphwipe_cleanup), which fails naming the missing file, or saying how
 * the model does not fit the dictionary. The output is written only when
 * the whole video was read. Progress and glyphwipe_cancel work as for the
 * video functions. 0, -1 failure, -2 cancelled. */
GLYPHWIPE_API int GLYPHWIPE_CALL glyphwipe_subtitles(const char *in_path, const char *out_path, int y_start_pct,
                                                     int y_end_pct);

#ifdef __cplusplus
}
#endif

#endif /* GLYPHWIPE_H */
