/* For tests of the platform layer's users only. */
#ifndef GW_PLATFORM_INTERNAL_H
#define GW_PLATFORM_INTERNAL_H

#include <stdint.h>

/* From now on, reads through gw_read fail with EIO once `bytes` bytes were
 * read in total (a disk or network file system failing mid-way); -1 ends
 * the fault. Process-wide: for tests that run one read at a time. */
void gw_platform_fail_reads_after(int64_t bytes);

#endif /* GW_PLATFORM_INTERNAL_H */
