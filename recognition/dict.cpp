// The recognition dictionary: one entry a line, each valid UTF-8.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recognition.h"

// The lead byte fixes the length and the smallest code point that length may encode. Bytes 0x80 to
// 0xC1 and 0xF5 up are never a lead byte. Example: E2 82 AC gives len 3, cp 0x2, then 0x82, then
// 0x20AC, which is at least 0x800, so the result is 3.
size_t gw_utf8_char_len(const unsigned char *s, size_t n)
{
    if (n == 0)
        return 0;
    const unsigned c = s[0];
    size_t len;
    unsigned min;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so reads stay within the n bytes.
    if (n < len)
        return 0;
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    unsigned cp = c & (0x3F >> (len - 1));
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    /* no overlong forms, no surrogates, nothing past U+10FFFF */
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

void gw_rec_dict_free(RecDict *d)
{
    free(d->text);
    free(d->offset);
    // Zeroed after freeing, so a second free or a reuse sees an empty dictionary.
    memset(d, 0, sizeof *d);
}

/* Checks one entry: valid UTF-8, no control characters, not empty. */
static int entry_ok(const unsigned char *s, size_t n)
{
    if (n == 0)
        return 0;
    for (size_t i = 0; i < n;) {
        const size_t k = gw_utf8_char_len(s + i, n - i);
        if (k == 0 || (k == 1 && (s[i] < 0x20 || s[i] == 0x7F)))
            return 0;
        i += k;
    }
    return 1;
}

int gw_rec_dict_parse(const char *data, size_t size, RecDict *out, char *msg, size_t msg_size)
{
    // Cleared first so every failure return leaves *out empty and safe to free.
    memset(out, 0, sizeof *out);
    if (size == 0) {
        snprintf(msg, msg_size, "dictionary is empty");
        return -1;
    }
    if (size > GW_REC_DICT_MAX_BYTES) {
        snprintf(msg, msg_size, "dictionary too large: %zu bytes (at most %d)", size, GW_REC_DICT_MAX_BYTES);
        return -1;
    }
    size_t lines = 0;
    for (size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    // A final newline ends the last line rather than opening another. "a\nb" and "a\nb\n" both
    // count 2.
    if (data[size - 1] != '\n')
        lines++;
    if (lines > GW_REC_DICT_MAX_ENTRIES) {
        snprintf(msg, msg_size, "dictionary has %zu entries (at most %d)", lines, GW_REC_DICT_MAX_ENTRIES);
        return -1;
    }
    // Each line's newline or "\r\n" becomes its NUL, so size bytes suffice. The extra byte is for
    // a last line without a newline.
    out->text = (char *)malloc(size + 1);
    out->offset = (uint32_t *)malloc(lines * sizeof *out->offset);
    if (!out->text || !out->offset) {
        gw_rec_dict_free(out);
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    size_t at = 0, w = 0;
    while (at < size) {
        const char *nl = (const char *)memchr(data + at, '\n', size - at);
        size_t end = nl ? (size_t)(nl - data) : size;
        size_t n = end - at;
        if (n > 0 && data[at + n - 1] == '\r')
            n--;
        // A line holding only "\r" is empty after stripping and fails here. count + 1 is the
        // 1-based line number, since every earlier line became an entry.
        if (!entry_ok((const unsigned char *)data + at, n)) {
            snprintf(msg, msg_size, "dictionary line %d is %s", (int)out->count + 1,
                     n == 0 ? "empty" : "not valid UTF-8 text");
            gw_rec_dict_free(out);
            return -1;
        }
        // Offsets fit in 32 bits because size is at most GW_REC_DICT_MAX_BYTES.
        out->offset[out->count++] = (uint32_t)w;
        memcpy(out->text + w, data + at, n);
        w += n;
        out->text[w++] = '\0';
        at = end + 1;
    }
    return 0;
}

int gw_rec_dict_load(const char *path, RecDict *out, char *msg, size_t msg_size)
{
    memset(out, 0, sizeof *out);
    FILE *f = fopen(path, "rb");
    if (!f) {
        snprintf(msg, msg_size, "cannot open %s", path);
        return -1;
    }
    /* One byte more than the limit tells a file that is too large. */
    char *buf = (char *)malloc(GW_REC_DICT_MAX_BYTES + 1);
    if (!buf) {
        fclose(f);
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    // Reading GW_REC_DICT_MAX_BYTES + 1 bytes means n reaches that only for a file that is too
    // large. The parser then rejects it.
    const size_t n = fread(buf, 1, GW_REC_DICT_MAX_BYTES + 1, f);
    const int bad = ferror(f);
    fclose(f);
    int r = -1;
    if (bad)
        snprintf(msg, msg_size, "cannot read %s", path);
    else
        r = gw_rec_dict_parse(buf, n, out, msg, msg_size);
    free(buf);
    return r;
}
