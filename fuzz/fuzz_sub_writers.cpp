// The subtitle writers on arbitrary cue text (made valid UTF-8 first, as the
// tracker does): no cue's text may end its block, add a timing line or
// open markup, and every file stays valid UTF-8.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "recognition/recognition.h"
#include "subs/subs.h"

static void check_utf8(const char *s, size_t n)
{
    for (size_t k = 0; k < n;) {
        const size_t len = gw_utf8_char_len((const unsigned char *)s + k, n - k);
        if (len == 0)
            __builtin_trap();
        k += len;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = gw_sub_valid_utf8((const char *)data, size);
    if (!text)
        return 0;
    check_utf8(text, strlen(text));
    SubCues cues;
    SubCue cue;
    memset(&cue, 0, sizeof cue);
    cue.start_us = 1000000;
    cue.end_us = 2000000;
    cue.line_count = 1;
    cue.text = text;
    cues.items = &cue;
    cues.count = cues.cap = 1;
    for (SubFormat f : {GW_SUB_SRT, GW_SUB_VTT, GW_SUB_JSON}) {
        size_t n = 0;
        char *out = gw_sub_write(&cues, f, &n);
        if (!out)
            continue;
        check_utf8(out, n);
        const std::string s(out, n);
        free(out);
        if (f == GW_SUB_JSON)
            continue;
        /* one timing line, one blank line ending the only cue, and in
         * WebVTT no '<' at all */
        size_t arrows = 0;
        for (size_t p = s.find("-->"); p != std::string::npos; p = s.find("-->", p + 1))
            arrows++;
        const size_t blank = s.find("\n\n", f == GW_SUB_VTT ? 8 : 0);
        if (arrows != 1 || blank != s.size() - 2 || (f == GW_SUB_VTT && s.find('<') != std::string::npos))
            __builtin_trap();
    }
    free(text);
    return 0;
}
