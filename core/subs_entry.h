/* Reading a video's subtitles with the engine's models. Only core/ includes this. */
#ifndef GW_SUBS_ENTRY_H
#define GW_SUBS_ENTRY_H

#include "subs/subs.h"

/* Loads the recognition model on first use and reads the cues of in_path
 * (band in percent, (0,0): all rows) with the engine's progress and cancel
 * request. 0; -1 or -2 with the error text set. */
int gw_read_subtitles(const char *in_path, int y_start_pct, int y_end_pct, SubCues *cues);

#endif /* GW_SUBS_ENTRY_H */
