/* Reading a video's subtitles with the engine's models. Only core/ includes this. */
#ifndef GW_SUBS_ENTRY_H
#define GW_SUBS_ENTRY_H

#include "subs/subs.h"

/* Loads the recognition model on first use and reads the cues of in_path
 * (band in percent, (0,0): all rows), reporting into progress (may be null)
 * and watching the engine's cancel request. 0; -1 or -2 with the error
 * text set. */
int gw_read_subtitles(const char *in_path, int y_start_pct, int y_end_pct, int32_t *progress, SubCues *cues);

/* The cues as a video's text track in the language of the engine's
 * "subtitle_track" option; *cues_out is malloc'd (the texts stay the
 * cues'). -1 without memory. */
int gw_text_track(const SubCues *cues, VideoTextTrack *track, VideoTextCue **cues_out);

#endif /* GW_SUBS_ENTRY_H */
