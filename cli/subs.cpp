// The subs command: the subtitle lines of a video into SRT, WebVTT or JSON.
#include "cli.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "glyphwipe.h"

bool is_subtitle_name(const char *path)
{
    const std::string ext = lower_extension(path);
    return ext == ".srt" || ext == ".vtt" || ext == ".json";
}

// Runs glyphwipe_subtitles through run_with_poller, which fills *secs. Without a band the bottom
// is passed as 0. The "reading" label is given only when output isn't quiet and standard error is
// a terminal; otherwise NULL.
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
    // Each line holding " --> " counts as one cue; a file that cannot be opened gives -1.
    while (fgets(line, sizeof line, f))
        n += strstr(line, " --> ") != NULL;
    fclose(f);
    return n;
}

int cmd_subs(const Cli *c)
{
    // args[0] is the command itself, so IN and OUT are args[1] and args[2].
    if (c->args.size() != 3)
        usage_error("subs takes IN and OUT (.srt, .vtt or .json)");
    const char *in = c->args[1], *out = c->args[2];
    if (!is_subtitle_name(out))
        usage_error("%s: subtitles are written as SRT (.srt), WebVTT (.vtt) or JSON (.json)", out);
    if (!check_input(in) || !check_output(in, out, c->force))
        return EXIT_FAIL;
    if (!engine_start(c, NULL))
        return EXIT_FAIL;
    // An interrupt that arrived while the models loaded ends the command before any output is
    // written.
    if (g_signal)
        return interrupted_exit();
    double secs = 0;
    const int status = write_output(in, out, c, c->force, run_subs_call, &secs);
    if (status == INTERRUPTED)
        return interrupted_exit();
    // Runs for every status but INTERRUPTED, which returned above.
    glyphwipe_cleanup();
    if (status == EXIT_OK && !c->quiet) {
        // JSON has no " --> " timing lines, so it takes the message without a count, as does a
        // file count_cues cannot reopen.
        const long n = lower_extension(out) == ".json" ? -1 : count_cues(out);
        if (n >= 0)
            fprintf(stderr, "glyphwipe: wrote %s: %ld cue%s in %.1f s\n", out, n, n == 1 ? "" : "s", secs);
        else
            fprintf(stderr, "glyphwipe: wrote %s in %.1f s\n", out, secs);
    }
    return status;
}

const char *subtitle_language(const char *code)
{
    static const char *const two[][2] = {{"en", "eng"}, {"de", "deu"}, {"fr", "fra"}, {"zh", "zho"}, {"es", "spa"},
                                         {"it", "ita"}, {"pt", "por"}, {"nl", "nld"}, {"ru", "rus"}, {"ja", "jpn"},
                                         {"ko", "kor"}, {"ar", "ara"}, {"pl", "pol"}, {"sv", "swe"}, {"tr", "tur"}};
    // Two-letter codes map to three-letter ones, for example "de" gives "deu".
    for (const auto &p : two)
        if (strcmp(code, p[0]) == 0)
            return p[1];
    // Three lower-case letters pass unchanged ("und", "eng"); anything else, such as "EN", gives
    // NULL.
    if (strlen(code) == 3 && islower((unsigned char)code[0]) && islower((unsigned char)code[1]) &&
        islower((unsigned char)code[2]))
        return code;
    return NULL;
}

int clean_video_subtitles(const char *in, const Cli *c)
{
    // Without a language "und" is used. A code that maps to NULL is refused by
    // glyphwipe_set_option, and its error text is reported.
    if (c->soft_subs &&
        glyphwipe_set_option("subtitle_track", subtitle_language(c->subs_lang ? c->subs_lang : "und")) != 0) {
        fail("--soft-subs: %s", glyphwipe_last_error());
        return EXIT_FAIL;
    }
    if (!c->subs)
        return EXIT_OK;
    double secs = 0;
    const int status = write_output(in, c->subs, c, c->force, run_subs_call, &secs);
    if (status == EXIT_OK && !c->quiet)
        fprintf(stderr, "glyphwipe: wrote %s in %.1f s\n", c->subs, secs);
    return status;
}
