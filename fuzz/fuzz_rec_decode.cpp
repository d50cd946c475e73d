// CTC decoding of arbitrary network output (any floats, NaN and infinities
// included) with a small dictionary of multi-byte entries: the text is
// always valid UTF-8 within its buffer, the confidence within [0, 1].
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "recognition/recognition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char keys[] = "a\n\xC3\xA4\n\xE5\xAD\x97\n\xF0\x9F\x98\x80\n";
    RecDict d;
    char msg[128];
    if (size < 2 || gw_rec_dict_parse(keys, sizeof keys - 1, &d, msg, sizeof msg) != 0)
        return 0;
    /* first byte: the number of classes (the dictionary's 6, or another);
     * second: the text buffer's size; the rest: the floats */
    const int classes = 1 + data[0] % 9;
    const size_t text_size = data[1];
    const size_t floats = (size - 2) / sizeof(float);
    const int steps = (int)(floats / classes);
    std::vector<float> probs(floats);
    if (floats)
        memcpy(probs.data(), data + 2, floats * sizeof(float));
    std::vector<char> text(text_size + 1, 'x');
    float conf = -1.0f;
    gw_rec_ctc_decode(probs.data(), steps, classes, &d, text.data(), text_size, &conf);
    if (text_size > 0) {
        const size_t n = strnlen(text.data(), text_size);
        if (n >= text_size)
            __builtin_trap();  /* not terminated inside the buffer */
        for (size_t k = 0; k < n;) {
            const size_t len = gw_utf8_char_len((const unsigned char *)text.data() + k, n - k);
            if (len == 0)
                __builtin_trap();
            k += len;
        }
        if (!(conf >= 0.0f && conf <= 1.0f))
            __builtin_trap();
    }
    if (text[text_size] != 'x')
        __builtin_trap();  /* wrote past the buffer */
    gw_rec_dict_free(&d);
    return 0;
}
