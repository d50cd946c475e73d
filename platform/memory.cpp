// How much more memory this process can have: the smaller of what the
// system still has available and what the address-space limit leaves.
#include "platform.h"

#include <stdio.h>
#include <string.h>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__linux__)
/* A "Name:  N kB" line of a /proc file, in bytes; 0 when absent. */
static size_t proc_kb(const char *path, const char *name)
{
    char line[256];
    size_t kb = 0;
    const size_t n = strlen(name);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, n) == 0 && sscanf(line + n, " %zu", &kb) == 1)
            break;
    fclose(f);
    return kb * 1024;
}
#endif

size_t gw_memory_headroom(void)
{
#if defined(__linux__)
    size_t room = proc_kb("/proc/meminfo", "MemAvailable:");
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        const size_t used = proc_kb("/proc/self/status", "VmSize:");
        const size_t left = (size_t)rl.rlim_cur > used ? (size_t)rl.rlim_cur - used : 0;
        if (room == 0 || left < room)
            room = left > 0 ? left : 1;
    }
    return room;
#else
    return 0;
#endif
}
