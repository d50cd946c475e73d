/* What the file-based harnesses share: a file name of their own per process
 * and the input written to it. */
#ifndef GW_FUZZ_UTIL_H
#define GW_FUZZ_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

/* "/tmp/gw-fuzz-<name>-<pid>.<ext>" into out. */
static inline void fuzz_temp_path(char *out, size_t size, const char *name, const char *ext)
{
    snprintf(out, size, "/tmp/gw-fuzz-%s-%d.%s", name, (int)getpid(), ext);
}

/* Writes the fuzzer's input to path; 0 when it could not. */
static inline int fuzz_write_input(const char *path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    const int ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

#endif /* GW_FUZZ_UTIL_H */
