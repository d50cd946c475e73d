// The command line: options and operands, the help text, messages and usage
// errors, and the default model folder.
#include "cli.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/names.h"
#include "core/parse.h"

#ifndef GW_VERSION
// Fallback values, used only when the build does not define these names.
#define GW_VERSION "0.0.0"
#endif
#ifndef GW_BINARY_DIR
#define GW_BINARY_DIR ""
#endif
#ifndef GW_BUILD_MODELS_DIR
#define GW_BUILD_MODELS_DIR "models"
#endif
#ifndef GW_INSTALL_MODELS_REL /* from the installed executable's folder */
#define GW_INSTALL_MODELS_REL "../share/orvantix-glyphwipe/models"
#endif
#ifndef GW_INSTALL_MODELS_DIR
#define GW_INSTALL_MODELS_DIR "/usr/local/share/orvantix-glyphwipe/models"
#endif

// Prints one usage line per command. usage_error prints this to stderr, and usage_full prints it
// to stdout ahead of the full text.
static void usage_short(FILE *f)
{
    fprintf(f,
            "Usage: glyphwipe [options] detect IMAGE [--band TOP:BOTTOM]\n"
            "  or:  glyphwipe [options] clean IN OUT\n"
            "  or:  glyphwipe [options] clean-video IN OUT.mp4 [--band TOP:BOTTOM] [--subs FILE.srt|FILE.vtt]\n"
            "                              [--soft-subs [--subs-lang CODE]]\n"
            "  or:  glyphwipe [options] batch IN_DIR OUT_DIR [--band TOP:BOTTOM] [--subs srt|vtt|json]\n"
            "                              [--soft-subs [--subs-lang CODE]]\n"
            "  or:  glyphwipe [options] preview IN OUT.png [--band TOP:BOTTOM] [--at SECONDS]\n"
            "  or:  glyphwipe [options] subs IN OUT.srt|OUT.vtt|OUT.json [--band TOP:BOTTOM]\n"
            "  or:  glyphwipe [options] demo [DIR]\n");
}

// Goes between "glyphwipe: " and every message written by fail and usage_error. With the value ""
// a line reads "glyphwipe: message".
const char *g_fail_prefix = "";

/* "glyphwipe: <message>" on standard error. */
static void vfail(const char *fmt, va_list ap)
{
    fprintf(stderr, "glyphwipe: %s", g_fail_prefix);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// Prints the message and returns, so the caller chooses the exit status, unlike usage_error.
void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfail(fmt, ap);
    va_end(ap);
}

// Never returns. Callers such as option_value and require_output_name go on past a failed check
// knowing that the process has already exited with EXIT_USAGE.
void usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfail(fmt, ap);
    va_end(ap);
    usage_short(stderr);
    fputs("Try 'glyphwipe --help' for more information.\n", stderr);
    exit(EXIT_USAGE);
}

// A folder counts only when both the detection model and the fill model in it are readable files;
// one of them alone is not enough.
static bool models_complete(const std::string &dir)
{
    return is_readable_file(join(dir, GW_DET_MODEL_FILE)) && is_readable_file(join(dir, GW_FILL_MODEL_FILE));
}

/* Folder of this executable, or "" when unknown. */
static std::string exe_dir(void)
{
    char exe[PATH_MAX];
    // readlink does not end the name with a zero byte, so one byte is kept free and the zero is
    // written at exe[n]. A result of 0 or -1 gives "" (unknown).
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = 0;
    return dir_of(exe);
}

/* True when this executable runs from the build tree it was built in. */
static bool running_from_build_tree(void)
{
    char bin[PATH_MAX];
    std::string dir = exe_dir();
    // realpath puts the configured build folder into the resolved form that /proc/self/exe gives,
    // so a plain string comparison is enough. When GW_BINARY_DIR is empty or cannot be resolved,
    // the answer is false.
    return !dir.empty() && GW_BINARY_DIR[0] && realpath(GW_BINARY_DIR, bin) && dir == bin;
}

/* The source tree's models for a tool run from its build folder; then the
 * model folder of an installation (found relative to the executable, so a
 * moved installation still works), then the configured installation folder.
 * An installed tool never looks into the source tree. The first folder that
 * holds both models wins; when none does, the first is named in the error. */
std::string default_models_dir(void)
{
    // Order of the list: the folder relative to the executable first, then the fixed install
    // folder. The build folder is put in front only for a run from the build tree.
    std::vector<std::string> dirs;
    std::string exe = exe_dir();
    if (!exe.empty())
        dirs.push_back(exe + "/" GW_INSTALL_MODELS_REL);
    dirs.push_back(GW_INSTALL_MODELS_DIR);
    if (running_from_build_tree())
        dirs.insert(dirs.begin(), GW_BUILD_MODELS_DIR);
    for (const std::string &d : dirs) {
        char real[PATH_MAX];
        // A found folder is returned resolved by realpath. If it cannot be resolved, it is
        // returned as listed.
        if (models_complete(d))
            return realpath(d.c_str(), real) ? real : d;
    }
    // With no complete folder, this is the build models folder for a run from the build tree.
    // Otherwise it is the folder relative to the executable, or the fixed install folder when the
    // executable's folder is unknown.
    return dirs[0];
}

void usage_full(void)
{
    usage_short(stdout);
    // The arguments fill the placeholders strictly in order: recognition model and dictionary for
    // subs, detection and fill models, the default folder, then the limits and defaults. The float
    // constants are cast to double for %g. The default folder is searched while the help is
    // printed, so the text names the folder really found.
    printf("\n"
           "Removes burned-in text (subtitles, captions, lettering) from images and videos.\n"
           "\n"
           "Commands:\n"
           "  detect IMAGE          print the text boxes found in IMAGE as a JSON array\n"
           "                        (with --band: only the boxes the band would repaint)\n"
           "  clean IN OUT          clean an image; OUT's extension, in any case, picks the\n"
           "                        format: .png, .jpg or .jpeg, .bmp, .tga\n"
           "  clean-video IN OUT    clean a video into OUT, which must end in .mp4 (H.264,\n"
           "                        first audio track copied)\n"
           "  batch IN_DIR OUT_DIR  clean every image and video in IN_DIR into OUT_DIR with\n"
           "                        one start of the models: images keep their name, videos\n"
           "                        become NAME.mp4; existing outputs are skipped (--force\n"
           "                        replaces them); exit 1 with a summary when a file failed\n"
           "  preview IN OUT        one picture of IN (an image, or a video's picture at\n"
           "                        --at) into the image OUT: the detected boxes outlined\n"
           "                        (red: repainted, grey: outside the band), the band shaded,\n"
           "                        the cleaned picture beside it\n"
           "  subs IN OUT           read the subtitle lines of the video IN into OUT: SubRip\n"
           "                        (.srt), WebVTT (.vtt) or JSON cues with their boxes\n"
           "                        (.json); reads only (needs %s and\n"
           "                        %s in the model folder)\n"
           "  demo [DIR]            make a short sample clip with subtitles, clean it and write\n"
           "                        the cleaned clip and a before/after picture into DIR\n"
           "                        (default ./glyphwipe-demo)\n"
           "\n"
           "Options:\n"
           "  --models DIR          folder with %s and %s\n"
           "                        (default %s)\n"
           "  --threshold X         text score threshold, 0 < X < 1 (default %g)\n"
           "  --radius N            hole growth in pixels, 0..%d (default 1, videos 5;\n"
           "                        --plain: %d)\n"
           "  --unclip R            grow each detected box by R * area / perimeter on every\n"
           "                        side, 0..%g (default 1.5; --plain: 0)\n"
           "  --mask boxes|glyphs   repaint whole boxes, or only the letters' own pixels\n"
           "                        (default glyphs, videos boxes; --plain: boxes)\n"
           "  --backing on|off      take a box behind the text away too: the picture under a\n"
           "                        translucent one comes back (default on; --plain: off)\n"
           "  --detect-scale S      let the detector see large pictures at S of their size\n"
           "                        or more, 0..%g (default 0.5; --plain: 0, at most 960 wide)\n"
           "  --temporal N          videos: repaint each picture from what a window of N\n"
           "                        pictures saw, 2..%d (default 9; 0 and --plain: each\n"
           "                        picture alone)\n"
           "  --texture off|patch   rebuild the texture of each hole from the patches around\n"
           "                        it after the fill model (default patch; videos: under\n"
           "                        lines that last, off with --temporal alone; --plain: off)\n"
           "  --events N            videos: follow each subtitle line over its life, detect\n"
           "                        where something changed and at least every N pictures,\n"
           "                        fill each line's hole once, 1..%d (0: off)\n"
           "  --plain               the library's own defaults for the options above\n"
           "  --band TOP:BOTTOM     videos: repaint only text reaching into this band of rows,\n"
           "                        in percent of the picture height (e.g. 75:100); for\n"
           "                        clean-video, batch (its videos), preview and detect; subs:\n"
           "                        only lines whose middle lies in the band\n"
           "  --at SECONDS          preview: the time of the video's picture (default 0)\n"
           "  --subs FILE           clean-video: also write the subtitles read from IN (as\n"
           "                        the subs command does) into FILE (.srt, .vtt, .json)\n"
           "                        batch: --subs srt|vtt|json writes NAME.srt (...) beside\n"
           "                        each cleaned video\n"
           "  --soft-subs           clean-video, batch: put the subtitles read from IN into\n"
           "                        OUT as a subtitle track that players can switch on\n"
           "  --subs-lang CODE      the track's language, e.g. eng or en (default und)\n"
           "  --force               replace an existing OUT (OUT may then be IN itself)\n"
           "  -q, --quiet           print nothing on success (detect still prints its report)\n"
           "  -v, --verbose         show FFmpeg's and ONNX Runtime's own log lines\n"
           "  -h, --help            show this text\n"
           "  --version             show the version\n"
           "\n"
           "Exit status: 0 done, 1 failed, 2 usage error, 128+N ended by signal N\n"
           "(130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 141 SIGPIPE).\n",
           GW_REC_MODEL_FILE, GW_REC_DICT_FILE, GW_DET_MODEL_FILE, GW_FILL_MODEL_FILE, default_models_dir().c_str(), (double)GW_THRESHOLD_DEFAULT,
           GW_RADIUS_MAX, GW_RADIUS_DEFAULT, (double)GW_UNCLIP_MAX, (double)GW_DETECT_SCALE_MAX, GW_TEMPORAL_MAX,
           GW_EVENTS_MAX);
}

/* Numbers follow the library's own rule (core/parse.h), in every locale,
 * except that the tool wants a number where it asks for one: an empty value
 * is a mistake on a command line, not 0. */
static bool parse_band(const char *s, int *top, int *bottom)
{
    // Example "75:100": colon is at index 2, first is "75", so a=75 and b=100, which passes. ":50"
    // fails because colon == s, "50:" fails on the empty second part, and "100:100" fails a >= b.
    const char *colon = strchr(s, ':');
    long a, b;
    if (!colon || colon == s || !colon[1])
        return false;
    std::string first(s, (size_t)(colon - s));
    if (gw_parse_int(first.c_str(), &a) != 0 || gw_parse_int(colon + 1, &b) != 0)
        return false;
    // TOP may be 0 and BOTTOM may be 100, but the band must hold at least one percent.
    if (a < 0 || a >= b || b > 100)
        return false;
    *top = (int)a;
    *bottom = (int)b;
    return true;
}

static bool valid_threshold(const char *s)
{
    float v;
    // The s[0] test refuses an empty value before parsing. The bounds are exclusive: "0.5" passes,
    // while "0" and "1" fail.
    return s[0] && gw_parse_float(s, &v) == 0 && v > 0.0f && v < 1.0f;
}

static bool valid_radius(const char *s)
{
    long v;
    return s[0] && gw_parse_int(s, &v) == 0 && v >= 0 && v <= GW_RADIUS_MAX;
}

static bool valid_temporal(const char *s)
{
    long v;
    // 1 is refused: 0 means each picture alone, and windows start at 2 pictures.
    return gw_parse_int(s, &v) == 0 && (v == 0 || (v >= 2 && v <= GW_TEMPORAL_MAX));
}

/* Takes the value of an option given as "--opt VALUE" or "--opt=VALUE". */
static const char *option_value(int argc, char **argv, int *i, const char *name)
{
    // is_option has already matched the name, so a[n] is either the end of the string or '='. For
    // "--band=75:100" this returns "75:100", a pointer into argv.
    size_t n = strlen(name);
    const char *a = argv[*i];
    if (a[n] == '=')
        return a + n + 1;
    // The next argument is taken even when it begins with '-'. *i is advanced so that the loop
    // does not read it again as an operand.
    if (*i + 1 >= argc)
        usage_error("%s needs a value", name);
    return argv[++*i];
}

// Matches the exact name, or the name followed by '='. "--subs-lang" therefore does not match
// "--subs", because its character after the name is '-'.
static bool is_option(const char *a, const char *name)
{
    size_t n = strlen(name);
    return strncmp(a, name, n) == 0 && (a[n] == 0 || a[n] == '=');
}

// Options and operands may be mixed in any order. Each value is kept as a pointer into argv, and
// an option given twice keeps its last value. A wrong value exits at once through usage_error.
void parse_args(int argc, char **argv, Cli *c)
{
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // A lone "-" and any argument after "--" are taken as operands, even when they start with
        // a dash.
        if (options_done || a[0] != '-' || a[1] == 0) {
            c->args.push_back(a);
        } else if (!strcmp(a, "--")) {
            options_done = true;
        } else if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            // --help and --version end the tool where they stand. Options before them have already
            // been checked, and later ones are never read.
            usage_full();
            exit(EXIT_OK);
        } else if (!strcmp(a, "--version")) {
            printf("glyphwipe %s\n", GW_VERSION);
            exit(EXIT_OK);
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            c->quiet = 1;
        } else if (!strcmp(a, "-v") || !strcmp(a, "--verbose")) {
            c->verbose = 1;
        } else if (!strcmp(a, "--force") || !strcmp(a, "-f")) {
            c->force = 1;
        } else if (is_option(a, "--models")) {
            c->models = option_value(argc, argv, &i, "--models");
            // Refuses "--models=" and "--models ''", which would otherwise stand for the current
            // folder.
            if (!c->models[0])
                usage_error("--models needs a folder");
        } else if (is_option(a, "--threshold")) {
            c->threshold = option_value(argc, argv, &i, "--threshold");
            if (!valid_threshold(c->threshold))
                usage_error("--threshold must be a number between 0 and 1 (exclusive), not '%s'", c->threshold);
        } else if (is_option(a, "--radius")) {
            c->radius = option_value(argc, argv, &i, "--radius");
            if (!valid_radius(c->radius))
                usage_error("--radius must be a whole number from 0 to %d, not '%s'", GW_RADIUS_MAX, c->radius);
        } else if (is_option(a, "--unclip")) {
            // --unclip, --mask, --backing, --detect-scale, --texture and --events are kept as the
            // strings given; parse_args does not check them.
            c->unclip = option_value(argc, argv, &i, "--unclip");
        } else if (is_option(a, "--mask")) {
            c->mask = option_value(argc, argv, &i, "--mask");
        } else if (is_option(a, "--backing")) {
            c->backing = option_value(argc, argv, &i, "--backing");
        } else if (is_option(a, "--detect-scale")) {
            c->detect_scale = option_value(argc, argv, &i, "--detect-scale");
        } else if (is_option(a, "--temporal")) {
            c->temporal = option_value(argc, argv, &i, "--temporal");
            if (!valid_temporal(c->temporal))
                usage_error("--temporal must be 0 (each picture alone) or a window of 2 to %d pictures, not '%s'",
                            GW_TEMPORAL_MAX, c->temporal);
        } else if (is_option(a, "--texture")) {
            c->texture = option_value(argc, argv, &i, "--texture");
        } else if (is_option(a, "--events")) {
            c->events = option_value(argc, argv, &i, "--events");
        } else if (!strcmp(a, "--plain")) {
            c->plain = 1;
        } else if (is_option(a, "--band")) {
            const char *v = option_value(argc, argv, &i, "--band");
            if (!parse_band(v, &c->band_top, &c->band_bottom))
                usage_error("--band must be TOP:BOTTOM with 0 <= TOP < BOTTOM <= 100, not '%s'", v);
            // has_band is set only after the value parses, so main's check of which commands take
            // --band sees only valid bands.
            c->has_band = 1;
        } else if (is_option(a, "--subs")) {
            c->subs = option_value(argc, argv, &i, "--subs");  /* judged with the command */
        } else if (!strcmp(a, "--soft-subs")) {
            c->soft_subs = 1;
        } else if (is_option(a, "--subs-lang")) {
            c->subs_lang = option_value(argc, argv, &i, "--subs-lang");
            if (!subtitle_language(c->subs_lang))
                usage_error("--subs-lang must be a language code such as eng, deu, fra, zho (or en, de, fr, zh), not '%s'",
                            c->subs_lang);
        } else if (is_option(a, "--at")) {
            c->at = option_value(argc, argv, &i, "--at");
            float v;
            // !(v >= 0.0f) refuses a NaN too, since every comparison with NaN is false. A negative
            // time is refused as well.
            if (!c->at[0] || gw_parse_float(c->at, &v) != 0 || !(v >= 0.0f))
                usage_error("--at must be a time in seconds, 0 or more, not '%s'", c->at);
        } else {
            // Any other argument starting with a dash ends up here, including short letters other
            // than -h, -q, -v and -f.
            usage_error("unknown option '%s'", a);
        }
    }
}
