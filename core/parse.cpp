// Option numbers read as strtol and strtof read them, independent of the C
// locale: white space and digits are checked by hand, fractions go through
// strtof in the "C" locale.
#include "parse.h"

#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>

#if defined(__APPLE__)
#  include <xlocale.h>
#endif

/* The white space of the "C" locale's isspace. */
static int c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int gw_parse_int(const char *s, long *out)
{
    if (!s)
        return -1;
    if (*s == '\0') { /* strtol converts nothing and ends at the NUL */
        *out = 0;
        return 0;
    }
    const char *p = s;
    while (c_space(*p))
        p++;
    const int neg = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    /* Accumulated as a negative number, whose range is the larger one. */
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        const int d = *p - '0';
        if (v < (LONG_MIN + d) / 10)
            return -1;
        v = v * 10 - d;
    }
    if (*p != '\0' || (!neg && v == LONG_MIN))
        return -1;
    *out = neg ? v : -v;
    return 0;
}

/* strtof in the "C" locale whatever the process's locale is. */
static float strtof_c(const char *s, char **end)
{
#if defined(_WIN32)
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    return _strtof_l(s, end, c_locale);
#else
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (!c_locale) /* out of memory at the first call; then the process's locale */
        return strtof(s, end);
    return strtof_l(s, end, c_locale);
#endif
}

int gw_parse_float(const char *s, float *out)
{
    if (!s)
        return -1;
    char *end = NULL;
    const float v = strtof_c(s, &end);
    /* Underflow to zero or a subnormal is still the nearest float. */
    if (*end != '\0' || !isfinite(v))
        return -1;
    *out = v;
    return 0;
}
