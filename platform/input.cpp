// Reading an opened input file in 64-bit positions, and the read fault that
// tests set (platform_internal.h).
#include "platform.h"
#include "platform_internal.h"

#include <errno.h>

#include <atomic>

#if defined(_WIN32)
#  include <sys/stat.h>
#  define gw_fseek _fseeki64
#  define gw_ftell _ftelli64
#else
#  include <sys/stat.h>
#  include <sys/types.h>
#  define gw_fseek fseeko
#  define gw_ftell ftello
#endif

/* -1: reads never fail; else reads fail once this many bytes were read. */
static std::atomic<int64_t> fault_after{-1};
static std::atomic<int64_t> fault_read{0};

void gw_platform_fail_reads_after(int64_t bytes)
{
    fault_read.store(0);
    fault_after.store(bytes);
}

/* How many of n bytes a read may take before the set fault; -1 when it is
 * reached. */
static int64_t fault_allows(size_t n)
{
    const int64_t after = fault_after.load(std::memory_order_relaxed);
    if (after < 0)
        return (int64_t)n;
    const int64_t left = after - fault_read.load();
    return left <= 0 ? -1 : (left < (int64_t)n ? left : (int64_t)n);
}

int64_t gw_read(FILE *f, void *buf, size_t n)
{
    const int64_t allowed = fault_allows(n);
    if (allowed < 0) {
        errno = EIO;
        return -1;
    }
    errno = 0;
    const size_t got = fread(buf, 1, (size_t)allowed, f);
    if (got == 0 && ferror(f)) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    fault_read.fetch_add((int64_t)got);
    return (int64_t)got;
}

int64_t gw_seek(FILE *f, int64_t offset, int whence)
{
    if (gw_fseek(f, offset, whence) != 0)
        return -1;
    return (int64_t)gw_ftell(f);
}

int64_t gw_file_size(FILE *f)
{
#if defined(_WIN32)
    struct _stat64 st;
    if (_fstat64(_fileno(f), &st) != 0)
        return -1;
#else
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
#endif
    return (int64_t)st.st_size;
}
