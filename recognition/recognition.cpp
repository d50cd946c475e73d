// Reading one text line: crop, scale to the network's height, run, decode.
#include "recognition.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "resample/resample.h"

void gw_rec_arena_free(RecArena *a)
{
    free(a->input);
    free(a->output);
    free(a->scratch);
    memset(a, 0, sizeof *a);
}

/* Grows a buffer to hold at least `need` bytes; 0, or -1 without memory. */
static int reserve(void **buf, size_t *cap, size_t need)
{
    if (*cap >= need)
        return 0;
    void *p = malloc(need);
    if (!p)
        return -1;
    free(*buf);
    *buf = p;
    *cap = need;
    return 0;
}

int gw_rec_input_width(int w, int h)
{
    if (h < 1)
        h = 1;
    const double scaled = (double)w * GW_REC_HEIGHT / h;
    long wide = (long)ceil(scaled / GW_REC_STRIDE) * GW_REC_STRIDE;
    if (wide < GW_REC_MIN_WIDTH)
        wide = GW_REC_MIN_WIDTH;
    if (wide > (1L << 24))
        wide = 1L << 24;  /* far past any picture's line; keeps the int */
    return (int)wide;
}

/* Runs the network on arena->input (48 x in_w); the output goes to
 * arena->output, in_w / 8 columns of `classes`. 0, -1 or -2 with msg. */
static int run_net(ModelSession *model, RecArena *a, int in_w, int classes, char *msg, size_t msg_size)
{
    const int steps = in_w / GW_REC_STRIDE;
    const size_t need = (size_t)steps * (size_t)classes;
    if (reserve((void **)&a->output, &a->output_cap, need * sizeof(float)) != 0) {
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    TensorShape in_shape = {1, 3, GW_REC_HEIGHT, in_w};
    TensorShape out_shape = {1, 1, steps, classes};
    char run_msg[256] = "";
    const int rc = ort_session_run(model, &a->input, &in_shape, 1, &a->output, &out_shape, &need, 1, run_msg,
                                   sizeof run_msg);
    if (rc != 0) {
        snprintf(msg, msg_size, "recognition: %s", rc == -2 ? "stopped" : run_msg);
        return rc == -2 ? -2 : -1;
    }
    if (out_shape.n * out_shape.c * out_shape.h * out_shape.w != (int64_t)need || out_shape.w != classes) {
        snprintf(msg, msg_size, "recognition: output %lldx%lldx%lld for a %d-wide input, not %dx%d",
                 (long long)(out_shape.n * out_shape.c), (long long)out_shape.h, (long long)out_shape.w, in_w,
                 steps, classes);
        return -1;
    }
    return 0;
}

/* 1 when a run on the input in a gives more than `need` values: asked for
 * one more than need, the session must refuse for want of data. */
static int gives_more(ModelSession *model, RecArena *a, int in_w, int64_t need)
{
    TensorShape in_shape = {1, 3, GW_REC_HEIGHT, in_w};
    TensorShape more = {1, 1, 1, need + 1};
    const size_t cap = (size_t)need + 1;
    char run_msg[256] = "";
    float *big = (float *)malloc(cap * sizeof(float));
    if (!big)
        return 1;
    const int rc = ort_session_run(model, &a->input, &in_shape, 1, &big, &more, &cap, 1, run_msg, sizeof run_msg);
    free(big);
    /* an output of 4 dimensions reports its own shape */
    if (rc == 0)
        return more.n * more.c * more.h * more.w != need;
    return strstr(run_msg, "does not match") == NULL;
}

int gw_rec_check_model(ModelSession *model, const RecDict *dict, char *msg, size_t msg_size)
{
    RecArena a;
    memset(&a, 0, sizeof a);
    const int in_w = 64, steps = in_w / GW_REC_STRIDE, classes = dict->count + 2;
    const size_t in_n = (size_t)3 * GW_REC_HEIGHT * in_w;
    if (model->input_count != 1 || model->output_count < 1) {
        snprintf(msg, msg_size, "recognition model: %d inputs and %d outputs, need 1 and 1", (int)model->input_count,
                 (int)model->output_count);
        return -1;
    }
    if (reserve((void **)&a.input, &a.input_cap, in_n * sizeof(float)) != 0) {
        snprintf(msg, msg_size, "oom");
        return -1;
    }
    memset(a.input, 0, in_n * sizeof(float));
    int r = run_net(model, &a, in_w, classes, msg, msg_size);
    /* A 3-dimensional output is read with the shape asked for: it must not
     * hold more values than that shape either. */
    if (r == 0 && gives_more(model, &a, in_w, (int64_t)steps * classes)) {
        snprintf(msg, msg_size, "recognition: output for a %d-wide input is larger than %dx%d", in_w, steps, classes);
        r = -1;
    }
    if (r == -1) {
        char inner[512];
        snprintf(inner, sizeof inner, "%s", msg);
        snprintf(msg, msg_size, "%s (the dictionary has %d entries: %d classes)", inner, (int)dict->count, classes);
    }
    gw_rec_arena_free(&a);
    return r;
}

int gw_rec_ctc_best(const float *probs, int steps, int classes, int dict_count, RecChar *out, int cap)
{
    int kept = 0, prev = 0;
    for (int t = 0; t < steps && kept < cap; t++) {
        const float *p = probs + (size_t)t * (size_t)classes;
        int best = 0;
        float best_p = p[0] == p[0] ? p[0] : 0.0f;
        for (int c = 1; c < classes; c++)
            if (p[c] > best_p) { /* NaN is never greater */
                best_p = p[c];
                best = c;
            }
        if (best > dict_count + 1)
            best = 0;
        if (best != prev && best != 0) {
            out[kept].cls = best;
            out[kept].step = t;
            /* a probability, whatever the network gave: conf stays in [0, 1] */
            out[kept].prob = best_p > 1.0f ? 1.0f : best_p >= 0.0f ? best_p : 0.0f;
            kept++;
        }
        prev = best;
    }
    return kept;
}

/* The text of class c (1..count + 1). */
static const char *class_text(const RecDict *dict, int c)
{
    return c == dict->count + 1 ? " " : dict->text + dict->offset[c - 1];
}

/* Appends the characters' text to text (len bytes used), each whole or not
 * at all; adds their probabilities to *sum and count to *kept. */
static size_t append_chars(const RecDict *dict, const RecChar *ch, int n, char *text, size_t len, size_t text_size,
                           double *sum, int *kept)
{
    for (int i = 0; i < n; i++) {
        const char *s = class_text(dict, ch[i].cls);
        const size_t k = strlen(s);
        if (len + k + 1 > text_size)
            break;
        memcpy(text + len, s, k + 1);
        len += k;
        *sum += ch[i].prob;
        (*kept)++;
    }
    return len;
}

int gw_rec_ctc_decode(const float *probs, int steps, int classes, const RecDict *dict, char *text, size_t text_size,
                      float *conf)
{
    RecChar ch[GW_REC_TEXT_MAX];
    double sum = 0.0;
    int kept = 0;
    if (text_size == 0)
        return 0;
    text[0] = '\0';
    const int n = gw_rec_ctc_best(probs, steps, classes, dict->count, ch, GW_REC_TEXT_MAX);
    append_chars(dict, ch, n, text, 0, text_size, &sum, &kept);
    *conf = kept ? (float)(sum / kept) : 0.0f;
    return kept;
}

/* Fills arena->input with columns c0..c0+cw-1 of the crop, scaled to 48 x
 * in_w, BGR planes of (v - 0.5) / 0.5. -1 without memory. */
static int fill_input(RecArena *a, const uint8_t *crop, size_t stride, int cw, int ch, int in_w)
{
    const size_t plane = (size_t)GW_REC_HEIGHT * in_w;
    if (reserve((void **)&a->input, &a->input_cap, 3 * plane * sizeof(float)) != 0 ||
        reserve(&a->scratch, &a->scratch_cap, gw_resize_scratch_size(in_w)) != 0)
        return -1;
    gw_resize_to_unit_planes(crop, cw, ch, stride, a->input, in_w, GW_REC_HEIGHT, a->scratch);
    /* planar R, G, B -> B, G, R, each v -> 2v - 1 */
    float *r = a->input, *b = a->input + 2 * plane;
    for (size_t i = 0; i < plane; i++) {
        const float rv = r[i];
        r[i] = (b[i] - 0.5f) / 0.5f;
        b[i] = (rv - 0.5f) / 0.5f;
    }
    float *g = a->input + plane;
    for (size_t i = 0; i < plane; i++)
        g[i] = (g[i] - 0.5f) / 0.5f;
    return 0;
}

/* Trims spaces at both ends of text, in place. */
static void trim_spaces(char *text)
{
    size_t n = strlen(text), s = 0;
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = '\0';
    while (text[s] == ' ')
        s++;
    memmove(text, text + s, n - s + 1);
}

int gw_rec_read_line(ModelSession *model, const RecDict *dict, RecArena *arena, const uint8_t *rgb, int width,
                     int height, const TextBox *box, char *text, size_t text_size, float *conf, char *msg,
                     size_t msg_size)
{
    const int classes = dict->count + 2;
    const int bw = box->w, bh = box->h;
    *conf = 0.0f;
    if (text_size > 0)
        text[0] = '\0';
    if (box->x < 0 || box->y < 0 || bw < 2 || bh < 2 || box->x + bw > width || box->y + bh > height) {
        snprintf(msg, msg_size, "recognition: box %d,%d %dx%d outside the %dx%d picture", box->x, box->y, bw, bh,
                 width, height);
        return -1;
    }
    const size_t stride = (size_t)width * 3;
    const uint8_t *crop = rgb + (size_t)box->y * stride + (size_t)box->x * 3;
    const int full_w = gw_rec_input_width(bw, bh);
    /* Pieces in input columns: each at most GW_REC_PIECE_WIDTH, the next
     * starting GW_REC_OVERLAP before its end; scale: input columns per
     * crop column. */
    const double scale = (double)full_w / bw;
    const int step = GW_REC_PIECE_WIDTH - GW_REC_OVERLAP;
    size_t len = 0;
    double sum = 0.0;
    int kept_all = 0, last_cls = 0;
    double last_x = -1e9;
    for (int p0 = 0; p0 < full_w; p0 += step) {
        const int p1 = p0 + GW_REC_PIECE_WIDTH < full_w ? p0 + GW_REC_PIECE_WIDTH : full_w;
        const int in_w = ((p1 - p0 + GW_REC_STRIDE - 1) / GW_REC_STRIDE) * GW_REC_STRIDE;
        int c0 = (int)floor(p0 / scale), c1 = (int)ceil(p1 / scale);
        if (c1 > bw)
            c1 = bw;
        if (c1 - c0 < 2)
            c0 = c1 - 2;
        if (fill_input(arena, crop + (size_t)c0 * 3, stride, c1 - c0, bh, in_w) != 0) {
            snprintf(msg, msg_size, "oom");
            return -1;
        }
        int r = run_net(model, arena, in_w, classes, msg, msg_size);
        if (r != 0)
            return r;
        /* This piece owns the input columns from the middle of the overlap
         * with the previous piece to the middle of the one with the next. */
        const double own0 = p0 == 0 ? 0.0 : p0 + GW_REC_OVERLAP / 2.0;
        const double own1 = p1 >= full_w ? (double)full_w : p1 - GW_REC_OVERLAP / 2.0;
        RecChar ch[GW_REC_TEXT_MAX];
        const int n = gw_rec_ctc_best(arena->output, in_w / GW_REC_STRIDE, classes, dict->count, ch, GW_REC_TEXT_MAX);
        int own = 0;
        for (int k = 0; k < n; k++) {
            /* the column's middle, in input columns of the whole line */
            const double x = (c0 + (ch[k].step + 0.5) * GW_REC_STRIDE * (c1 - c0) / in_w) * scale;
            if (x < own0 || x >= own1)
                continue;
            /* a character the previous piece read just before the boundary */
            if (own == 0 && ch[k].cls == last_cls && x - last_x < GW_REC_HEIGHT / 2.0)
                continue;
            ch[own++] = ch[k];
            last_cls = ch[k].cls;
            last_x = x;
        }
        len = append_chars(dict, ch, own, text, len, text_size, &sum, &kept_all);
        if (p1 >= full_w)
            break;
    }
    trim_spaces(text);
    *conf = kept_all ? (float)(sum / kept_all) : 0.0f;
    return 0;
}
