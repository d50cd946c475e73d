/* Text recognition: reads the text of one line from its box. A leaf: the
 * caller passes the model, the dictionary and the picture.
 *
 * The network takes a 1x3x48xW float tensor (BGR planes, (v/255 - 0.5)/0.5,
 * W a multiple of 8) and gives for each of its W/8 columns a probability
 * over the classes: 0 the CTC blank, 1..n the dictionary's entries in order,
 * n+1 a space. */
#ifndef GW_RECOGNITION_H
#define GW_RECOGNITION_H

#include <stddef.h>
#include <stdint.h>

#include "detection/detection.h"
#include "inference/ort_helpers.h"

#define GW_REC_HEIGHT 48
#define GW_REC_STRIDE 8           /* input columns per output column */
#define GW_REC_MIN_WIDTH 16
#define GW_REC_PIECE_WIDTH 960    /* widest input of one run; longer lines go in pieces */
#define GW_REC_OVERLAP 96         /* input columns two neighbouring pieces share */
#define GW_REC_DICT_MAX_BYTES (1 << 20)
#define GW_REC_DICT_MAX_ENTRIES 65536
#define GW_REC_TEXT_MAX 1024      /* bytes of a line's text, NUL included */

/* Bytes of the valid UTF-8 character at s (n bytes left): 1 to 4, or 0
 * when s does not start one (overlong, surrogate, cut short, stray byte). */
size_t gw_utf8_char_len(const unsigned char *s, size_t n);

/* The dictionary: entry i (0-based) is class i + 1. Every entry is one or
 * more bytes of valid UTF-8 without control characters; `text` holds them
 * NUL-separated, `offset[i]` is where entry i starts. Owned; all zero is
 * empty. */
typedef struct RecDict {
    char *text;
    uint32_t *offset;
    int32_t count;
} RecDict;

/* Parses a dictionary file's bytes: one entry a line ("\n" or "\r\n"), a
 * last line without a newline counts, no empty lines. 0, or -1 with a
 * message (empty, too large, invalid UTF-8, an empty line) and *out empty. */
int gw_rec_dict_parse(const char *data, size_t size, RecDict *out, char *msg, size_t msg_size);

/* Reads and parses a dictionary file; as gw_rec_dict_parse. */
int gw_rec_dict_load(const char *path, RecDict *out, char *msg, size_t msg_size);

void gw_rec_dict_free(RecDict *d);

/* Runs the model once on a small blank input and checks that it gives
 * exactly 64/8 columns of count + 2 classes. 0, or -1 with a message. */
int gw_rec_check_model(ModelSession *model, const RecDict *dict, char *msg, size_t msg_size);

/* Network input width for a crop of w x h pixels at height 48, the aspect
 * kept: a multiple of 8 from 16 up (not bounded: see the pieces). */
int gw_rec_input_width(int w, int h);

/* One character of a CTC greedy decoding: its class (1..count + 1), the
 * output column it came from and its probability (clamped to [0, 1]). */
typedef struct RecChar {
    int32_t cls, step;
    float prob;
} RecChar;

/* CTC greedy decoding of `steps` columns of `classes` probabilities: the
 * best class of each column, repeats folded, blanks dropped; classes past
 * dict_count + 1 and NaN probabilities count as blank. At most cap
 * characters into out; returns their number. */
int gw_rec_ctc_best(const float *probs, int steps, int classes, int dict_count, RecChar *out, int cap);

/* The same as text: valid UTF-8, cut at a whole entry to fit text_size
 * (at most GW_REC_TEXT_MAX characters), *conf the mean probability of the
 * characters kept (0 for none). Returns their number. */
int gw_rec_ctc_decode(const float *probs, int steps, int classes, const RecDict *dict, char *text, size_t text_size,
                      float *conf);

/* Work memory kept between lines; all zero is empty. */
typedef struct RecArena {
    float *input;
    float *output;
    void *scratch;
    size_t input_cap, output_cap, scratch_cap;  /* floats, floats, bytes */
} RecArena;

void gw_rec_arena_free(RecArena *a);

/* Reads the line in box (inside the width x height RGB24 picture): the
 * crop scaled to height 48, in overlapping pieces of at most 960 columns
 * when it is longer, each piece's characters kept where they lie nearer its
 * own part than its neighbour's. text gets valid UTF-8 (trimmed of
 * spaces), *conf the mean probability of its characters. 0, -1 with a
 * message, -2 when ort_runs_stop stopped a run. */
int gw_rec_read_line(ModelSession *model, const RecDict *dict, RecArena *arena, const uint8_t *rgb, int width,
                     int height, const TextBox *box, char *text, size_t text_size, float *conf, char *msg,
                     size_t msg_size);

#endif /* GW_RECOGNITION_H */
