// The recognition dictionary parser on arbitrary bytes: an accepted
// dictionary has only non-empty, valid UTF-8 entries without control
// characters; a refused one leaves nothing allocated.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "recognition/recognition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RecDict d;
    char msg[256];
    if (gw_rec_dict_parse((const char *)data, size, &d, msg, sizeof msg) != 0) {
        if (d.count != 0 || d.text || d.offset || !msg[0])
            __builtin_trap();
        return 0;
    }
    for (int i = 0; i < d.count; i++) {
        const unsigned char *s = (const unsigned char *)d.text + d.offset[i];
        const size_t n = strlen((const char *)s);
        if (n == 0)
            __builtin_trap();
        for (size_t k = 0; k < n;) {
            const size_t len = gw_utf8_char_len(s + k, n - k);
            if (len == 0 || (len == 1 && s[k] < 0x20))
                __builtin_trap();
            k += len;
        }
    }
    gw_rec_dict_free(&d);
    return 0;
}
