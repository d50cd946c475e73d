/* Numbers in option values, read as strtol (base 10) and strtof read them in
 * the "C" locale, whatever the process's locale is.
 *
 * Leading white space (space, \t, \n, \v, \f, \r) and a sign ('+' or '-')
 * are taken, then the number; the parse must end at the terminating NUL, so
 * anything after the number (trailing white space included) makes the value
 * invalid. An empty text is the number 0, as the two functions leave their
 * end at its NUL; white space alone or a lone sign is not a number. */
#ifndef GW_PARSE_H
#define GW_PARSE_H

/* Decimal digits only ("007" is 7, "0x10" and "5.0" are refused). 0 with
 * *out set, or -1 (not such a number, or beyond the range of long). */
int gw_parse_int(const char *s, long *out);

/* Anything strtof reads in the "C" locale: "0.5", ".5", "5e-1", "0x1p-1".
 * 0 with *out set, or -1 (not such a number, or not finite: "nan", "inf"
 * and numbers beyond the range of float are refused). */
int gw_parse_float(const char *s, float *out);

#endif /* GW_PARSE_H */
