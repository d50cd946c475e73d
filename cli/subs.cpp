// The subs command: the subtitle lines of a video into SRT, WebVTT or JSON.
#include "cli.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "glyphwipe.h"

bool is_subtitle_name(const char *path)
{
    const std::string ext = lower_extension(path);
    return ext == ".srt" || ext == ".vtt" || ext == ".json";
}

int run_subs_call(const char *in, const char *out_tmp, const Cli *c, double *secs)
{
    return run_with_poller(
        [&]() { return glyphwipe_subtitles(in, out_tmp, c->band_top, c->has_band ? c->band_bottom : 0); },
        !c->quiet && isatty(STDERR_FILENO) ? "reading" : NULL, secs);
}

/* Cues in a written SRT or WebVTT file: its lines holding " --> ". */
static long count_cues(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    char line[4096];
    long n = 0;
    while (fgets(line, sizeof line, f))
        n += strstr(line, " --> ") != NULL;
    fclose(f);
    return n;
}

int cmd_subs(const Cli *c)
{
    if (c->args.size() != 3)
        usage_error("subs takes IN and OUT (.srt, .vtt or .json)");
    const char *in = c->args[1], *out = c->args[2];
    if (!is_subtitle_name(out))
        usage_error("%s: subtitles are written as SRT (.srt), WebVTT (.vtt) or JSON (.json)", out);
    if (!check_input(in) || !check_output(in, out, c->force))
        return EXIT_FAIL;
    if (!engine_start(c, NULL))
        return EXIT_FAIL;
    if (g_signal)
        return interrupted_exit();
    double secs = 0;
    const int status = write_output(in, out, c, c->force, run_subs_call, &secs);
    if (status == INTERRUPTED)
        return interrupted_exit();
    glyphwipe_cleanup();
    if (status == EXIT_OK && !c->quiet) {
        const long n = lower_extension(out) == ".json" ? -1 : count_cues(out);
        if (n >= 0)
            fprintf(stderr, "glyphwipe: wrote %s: %ld cue%s in %.1f s\n", out, n, n == 1 ? "" : "s", secs);
        else
            fprintf(stderr, "glyphwipe: wrote %s in %.1f s\n", out, secs);
    }
    return status;
}
