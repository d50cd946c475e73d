// Cues as SRT, WebVTT and JSON text.
#include <ctype.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recognition/recognition.h"
#include "subs.h"

/* A growing text; on a failed allocation it stays failed and empty. */
typedef struct Text {
    // Stays NUL-terminated after every successful put, so once the first put has run, s is a C
    // string of len bytes.
    char *s;
    size_t len, cap;
    // Set by the first failed realloc; every later put returns at once, so a writer checks it once
    // at the end and frees s.
    int failed;
} Text;

static void put(Text *t, const char *s, size_t n)
{
    if (t->failed)
        return;
    // The +1 leaves room for the NUL that put writes after each append.
    if (t->len + n + 1 > t->cap) {
        // Capacity starts at 4096 and doubles until it fits: len 4000 plus n 200 needs 4201 bytes,
        // so the buffer becomes 8192.
        size_t cap = t->cap ? t->cap : 4096;
        while (cap < t->len + n + 1)
            cap *= 2;
        char *p = (char *)realloc(t->s, cap);
        // realloc leaves the old block in t->s on failure, so the caller's final free still
        // releases it.
        if (!p) {
            t->failed = 1;
            return;
        }
        t->s = p;
        t->cap = cap;
    }
    memcpy(t->s + t->len, s, n);
    t->len += n;
    t->s[t->len] = '\0';
}

static void puts_(Text *t, const char *s) { put(t, s, strlen(s)); }

static void printf_(Text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void printf_(Text *t, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf gives the length it wanted; zero or negative adds nothing, and a longer result
    // keeps only the buffer's first 255 bytes.
    if (n > 0)
        put(t, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

char *gw_sub_valid_utf8(const char *text, size_t n)
{
    Text t = {NULL, 0, 0, 0};
    // Appending zero bytes allocates the buffer, so empty input returns "" rather than null.
    put(&t, "", 0);
    for (size_t i = 0; i < n;) {
        const size_t k = gw_utf8_char_len((const unsigned char *)text + i, n - i);
        if (k == 0) {
            put(&t, "\xEF\xBF\xBD", 3);  /* U+FFFD for a byte that starts no character */
            i++;
        } else if (k == 1 && text[i] != '\n' && ((unsigned char)text[i] < 0x20 || text[i] == 0x7F)) {
            // Single-byte controls other than newline, including tab, CR and DEL, become a space,
            // so newline is the only line break left in the text.
            put(&t, " ", 1);
            i++;
        } else {
            put(&t, text + i, k);
            i += k;
        }
    }
    if (t.failed) {
        free(t.s);
        return NULL;
    }
    return t.s;
}

SubFormat gw_sub_format_of(const char *path)
{
    const char *dot = strrchr(path, '.');
    const char *slash = strrchr(path, '/');
    // The dot must come after the last slash: "a.b/name" has no extension and is unknown.
    if (!dot || (slash && dot < slash))
        return GW_SUB_UNKNOWN;
    char ext[8] = "";
    size_t i = 0;
    // ext holds at most 7 lowercased characters; a longer extension such as ".subtitles" leaves
    // *dot non-zero and is unknown.
    for (dot++; *dot && i + 1 < sizeof ext; dot++)
        ext[i++] = (char)tolower((unsigned char)*dot);
    if (*dot)
        return GW_SUB_UNKNOWN;
    if (strcmp(ext, "srt") == 0)
        return GW_SUB_SRT;
    if (strcmp(ext, "vtt") == 0)
        return GW_SUB_VTT;
    if (strcmp(ext, "json") == 0)
        return GW_SUB_JSON;
    return GW_SUB_UNKNOWN;
}

/* hh:mm:ss,mmm (SRT: sep ',') or hh:mm:ss.mmm (WebVTT: sep '.'). */
static void put_time(Text *t, int64_t us, char sep)
{
    // Rounds to the nearest millisecond and clamps negatives to 0: 3723456600 us gives 3723457 ms,
    // written 01:02:03,457 in SRT. Hours do not wrap.
    const int64_t ms = us <= 0 ? 0 : (us + 500) / 1000;
    printf_(t, "%02" PRId64 ":%02d:%02d%c%03d", ms / 3600000, (int)(ms / 60000 % 60), (int)(ms / 1000 % 60), sep,
            (int)(ms % 1000));
}

/* One line of cue text for SRT or WebVTT: nothing in it can end the cue or
 * open markup. WebVTT: entities for '&', '<', '>'. SRT (no entities):
 * '<' '>' '{' '}' as their look-alikes U+2039, U+203A, U+FF5B, U+FF5D. */
static void put_cue_line(Text *t, const char *s, size_t n, SubFormat f)
{
    for (size_t i = 0; i < n; i++) {
        // Bytes are scanned one at a time: UTF-8 multi-byte sequences hold no byte below 0x80, so
        // only ASCII markup characters can match.
        const char c = s[i];
        const char *rep = NULL;
        if (f == GW_SUB_VTT)
            rep = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : NULL;
        else
            rep = c == '<' ? "\xE2\x80\xB9" : c == '>' ? "\xE2\x80\xBA" : c == '{' ? "\xEF\xBD\x9B"
                : c == '}' ? "\xEF\xBD\x9D" : NULL;
        if (rep)
            puts_(t, rep);
        else
            put(t, &c, 1);
    }
}

/* The cue's lines without blank ones (a blank line ends a cue). */
static void put_cue_text(Text *t, const char *text, SubFormat f)
{
    int any = 0;
    for (const char *s = text; *s;) {
        const char *nl = strchr(s, '\n');
        const size_t n = nl ? (size_t)(nl - s) : strlen(s);
        // A line made only of spaces, tabs and CR is dropped, since a blank line would end the
        // block.
        size_t blank = 0;
        while (blank < n && (s[blank] == ' ' || s[blank] == '\t' || s[blank] == '\r'))
            blank++;
        if (blank < n) {
            // Newlines go only between kept lines, so no blank line can appear inside the block.
            if (any)
                puts_(t, "\n");
            put_cue_line(t, s, n, f);
            any = 1;
        }
        s += n + (nl ? 1 : 0);
    }
    // A cue with no kept line gets a placeholder line, so the timing line is not followed by an
    // empty one.
    if (!any)
        puts_(t, f == GW_SUB_VTT ? "&nbsp;" : "\xC2\xA0");
    puts_(t, "\n");
}

static void put_json_string(Text *t, const char *s, size_t n)
{
    puts_(t, "\"");
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            const char e[2] = {'\\', (char)c};
            put(t, e, 2);
        } else if (c == '\n') {
            puts_(t, "\\n");
        } else if (c < 0x20) {
            printf_(t, "\\u%04x", c);
        } else {
            put(t, s + i, 1);
        }
    }
    puts_(t, "\"");
}

static void put_json(Text *t, const SubCues *cues)
{
    puts_(t, "[");
    for (int i = 0; i < cues->count; i++) {
        const SubCue *c = &cues->items[i];
        // Times are written in seconds with three decimals; cues after the first are preceded by a
        // comma.
        printf_(t, "%s{\"start\":%.3f,\"end\":%.3f,\"first_picture\":%d,\"end_picture\":%d,\"text\":", i ? "," : "",
                (double)c->start_us / 1e6, (double)c->end_us / 1e6, (int)c->first_picture, (int)c->end_picture);
        put_json_string(t, c->text, strlen(c->text));
        puts_(t, ",\"lines\":[");
        // Splits the text at '\n' and pairs the l-th line with boxes[l]; if the text holds fewer
        // lines than line_count, s rests on the NUL and the later lines get empty text.
        const char *s = c->text;
        for (int l = 0; l < c->line_count; l++) {
            const char *nl = strchr(s, '\n');
            const size_t n = nl ? (size_t)(nl - s) : strlen(s);
            printf_(t, "%s{\"text\":", l ? "," : "");
            put_json_string(t, s, n);
            const TextBox *b = &c->boxes[l];
            printf_(t, ",\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d}", (int)b->x, (int)b->y, (int)b->w, (int)b->h);
            s += n + (nl ? 1 : 0);
        }
        puts_(t, "]}");
    }
    puts_(t, "]\n");
}

char *gw_sub_write(const SubCues *cues, SubFormat format, size_t *size)
{
    Text t = {NULL, 0, 0, 0};
    // Allocates up front, so zero cues still yield a string: "" for SRT, the header for WebVTT,
    // "[]\n" for JSON.
    put(&t, "", 0);
    if (format == GW_SUB_JSON) {
        put_json(&t, cues);
    } else {
        if (format == GW_SUB_VTT)
            puts_(&t, "WEBVTT\n\n");
        const char sep = format == GW_SUB_VTT ? '.' : ',';
        for (int i = 0; i < cues->count; i++) {
            const SubCue *c = &cues->items[i];
            if (format == GW_SUB_SRT)
                printf_(&t, "%d\n", i + 1);
            put_time(&t, c->start_us, sep);
            puts_(&t, " --> ");
            // An end not after the start is written as start plus 1 ms, so each timing spans a
            // positive time.
            put_time(&t, c->end_us > c->start_us ? c->end_us : c->start_us + 1000, sep);
            puts_(&t, "\n");
            put_cue_text(&t, c->text, format);
            // After put_cue_text's own newline, this leaves the blank line that separates blocks.
            puts_(&t, "\n");
        }
    }
    // On failure *size is left unwritten.
    if (t.failed) {
        free(t.s);
        return NULL;
    }
    *size = t.len;
    return t.s;
}
