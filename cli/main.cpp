// glyphwipe: command-line front end of the library. Reads the command line
// and runs the command.
#include "cli.h"

#include <string.h>

#include <string>

#include "glyphwipe.h"

// Returns the exit status of the command it runs. A wrong command line ends earlier, inside
// usage_error, with EXIT_USAGE.
int main(int argc, char **argv)
{
    Cli c;
    // Every option starts unset (NULL or 0). parse_args sets only the options that are given, and
    // the checks below and the commands tell given from not given by these values.
    c.models = c.threshold = c.radius = c.unclip = c.mask = c.backing = c.detect_scale = c.temporal = c.texture = c.events = NULL;
    c.plain = 0;
    c.band_top = c.band_bottom = c.has_band = 0;
    c.at = c.label = NULL;
    c.quiet = c.verbose = c.force = 0;
    c.subs = c.subs_lang = NULL;
    c.soft_subs = 0;
    parse_args(argc, argv, &c);
    if (c.args.empty())
        usage_error("no command given");

    std::string cmd = c.args[0];
    // These checks run only after the whole command line is read, so an option is judged against
    // the command wherever it stands: 'glyphwipe --band 75:100 clean a.png b.png' is refused.
    if (c.has_band && cmd != "clean-video" && cmd != "batch" && cmd != "preview" && cmd != "detect" && cmd != "subs")
        usage_error("--band applies to clean-video, batch, preview, detect and subs");
    if ((c.subs || c.soft_subs || c.subs_lang) && cmd != "clean-video" && cmd != "batch")
        usage_error("--subs, --soft-subs and --subs-lang apply to clean-video and batch");
    if (c.subs && cmd == "clean-video" && !is_subtitle_name(c.subs))
        usage_error("--subs %s: subtitles are written as SRT (.srt), WebVTT (.vtt) or JSON (.json)", c.subs);
    // For batch, --subs names a format, not a file. strcmp is nonzero on a mismatch, so this test
    // holds only when the value is none of srt, vtt and json.
    if (c.subs && cmd == "batch" && strcmp(c.subs, "srt") && strcmp(c.subs, "vtt") && strcmp(c.subs, "json"))
        usage_error("batch --subs takes the format of the subtitle files: srt, vtt or json, not '%s'", c.subs);
    if (c.subs_lang && !c.soft_subs)
        usage_error("--subs-lang is the language of the --soft-subs track");
    if (c.at && cmd != "preview")
        usage_error("--at applies to preview only");
    set_ffmpeg_log(c.verbose);
    install_signal_handlers();
    if (cmd == "detect")
        return cmd_detect(&c);
    if (cmd == "clean" || cmd == "clean-video")
        return cmd_clean(&c, cmd == "clean-video");
    if (cmd == "batch")
        return cmd_batch(&c);
    if (cmd == "preview")
        return cmd_preview(&c);
    if (cmd == "subs")
        return cmd_subs(&c);
    if (cmd == "demo")
        return cmd_demo(&c);
    if (cmd == "help") {
        usage_full();
        return EXIT_OK;
    }
    usage_error("unknown command '%s'", cmd.c_str());
    return EXIT_USAGE;
}
