// Files through the operating system: the regular-file test of inputs and
// outputs written beside their final name, then renamed onto it (POSIX, and
// the same steps through the Windows C runtime and MoveFileEx).
#include "platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#  include <fcntl.h>
#  include <io.h>
#  include <process.h>
#  include <sys/stat.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <time.h>
#  include <unistd.h>
#endif

/* ---- names of temporary files ------------------------------------------------ */

static std::atomic<uint32_t> temp_serial{0};

/* Six characters from [A-Za-z0-9], different for every call in a process and
 * unlikely to repeat across processes; the exclusive create settles clashes. */
static void temp_suffix(char out[7])
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t x = (uint64_t)temp_serial.fetch_add(1) * 0x9E3779B97F4A7C15ull;
#if defined(_WIN32)
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    x ^= ((uint64_t)_getpid() << 40) ^ (uint64_t)now.QuadPart;
#else
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    x ^= ((uint64_t)getpid() << 40) ^ ((uint64_t)ts.tv_sec << 20) ^ (uint64_t)ts.tv_nsec;
#endif
    /* splitmix64 finaliser */
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    for (int i = 0; i < 6; i++) {
        out[i] = chars[x % 62];
        x /= 62;
    }
    out[6] = '\0';
}

/* Bytes of name to keep in a temporary name: at most 200, not ending inside
 * a UTF-8 sequence. */
static size_t kept_name_length(const char *name)
{
    size_t n = strlen(name);
    if (n <= 200)
        return n;
    n = 200;
    while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80)
        n--;
    return n;
}

static int out_fail(GwOutFile *o, int error)
{
    o->error = error;
    o->temp[0] = '\0';
    o->fd = -1;
    return -1;
}

/* The next candidate for the temporary file: ".NAME.glyphwipe-XXXXXX" in
 * the target's folder (its first dir_len bytes), NAME from base, the
 * target's name. 0, or -1 when it does not fit. */
static int next_temp_name(GwOutFile *o, int dir_len, const char *base)
{
    char suffix[7];
    temp_suffix(suffix);
    return snprintf(o->temp, sizeof o->temp, "%.*s.%.*s.glyphwipe-%s", dir_len, o->target,
                    (int)kept_name_length(base), base, suffix) >= (int)sizeof o->temp
               ? -1
               : 0;
}

const char *gw_out_strerror(int error)
{
    return error == GW_OUT_NOT_REGULAR ? "not a regular file" : strerror(error);
}

#if defined(_WIN32)
/* ---- Windows ------------------------------------------------------------------ */

/* UTF-8 to UTF-16 in a fresh buffer (free it); null when the text is not UTF-8. */
static wchar_t *wide(const char *s)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, NULL, 0);
    wchar_t *w = n > 0 ? (wchar_t *)malloc((size_t)n * sizeof *w) : NULL;
    if (w && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, w, n) != n) {
        free(w);
        w = NULL;
    }
    return w;
}

int gw_file_is_regular(const char *path)
{
    struct _stat64 st;
    wchar_t *w = wide(path);
    int r = w && _wstat64(w, &st) == 0 ? ((st.st_mode & _S_IFMT) == _S_IFREG) : -1;
    free(w);
    return r;
}

int gw_same_file(const char *a, const char *b)
{
    char fa[_MAX_PATH], fb[_MAX_PATH];
    return _fullpath(fa, a, sizeof fa) && _fullpath(fb, b, sizeof fb) && _stricmp(fa, fb) == 0;
}

FILE *gw_open_regular(const char *path, int *not_regular)
{
    *not_regular = 0;
    int kind = gw_file_is_regular(path);
    if (kind <= 0) {
        *not_regular = kind == 0;
        return NULL;
    }
    wchar_t *w = wide(path);
    FILE *f = w ? _wfopen(w, L"rb") : NULL;
    free(w);
    return f;
}

/* Checks what o->target names: 0 when it is a regular file (*mode: -1, the
 * new file gets the default permissions) or nothing; else the error. */
static int os_target(GwOutFile *o, int *mode)
{
    struct _stat64 st;
    *mode = -1;
    wchar_t *wt = wide(o->target);
    if (!wt)
        return EINVAL;
    int exists = _wstat64(wt, &st) == 0;
    free(wt);
    if (exists && (st.st_mode & _S_IFMT) == _S_IFDIR)
        return EISDIR;
    if (exists && (st.st_mode & _S_IFMT) != _S_IFREG)
        return GW_OUT_NOT_REGULAR;
    return 0;
}

/* Where the file name in path starts. */
static const char *os_name(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    return name;
}

/* Creates path, which must not exist yet, for writing; 0 with *fd, or the
 * error (EEXIST: it exists). */
static int os_create(const char *path, int mode, int *fd)
{
    (void)mode;
    wchar_t *w = wide(path);
    *fd = -1;
    errno_t e = w ? _wsopen_s(fd, w, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                              _S_IREAD | _S_IWRITE)
                  : EINVAL;
    free(w);
    return e;
}

/* The steps of an output file that differ, for the shared ones below. */
static int64_t os_write(int fd, const void *p, size_t n) { return _write(fd, p, (unsigned)n); }
static int64_t os_seek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

static int64_t os_size(int fd)
{
    struct _stat64 st;
    return _fstat64(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

/* 0, or the error of flushing fd to the disk. */
static int os_sync(int fd) { return _commit(fd) != 0 ? errno : 0; }
static int os_close(int fd) { return _close(fd); }

/* 0, or the error of moving from onto to (replacing it). */
static int os_rename(const char *from, const char *to)
{
    wchar_t *wf = wide(from), *wt = wide(to);
    int err = wf && wt && MoveFileExW(wf, wt, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : EACCES;
    free(wf);
    free(wt);
    return err;
}

static void os_unlink(const char *path)
{
    wchar_t *w = wide(path);
    if (w)
        _wunlink(w);
    free(w);
}

#else
/* ---- POSIX --------------------------------------------------------------------- */

int gw_file_is_regular(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int gw_same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FILE *gw_open_regular(const char *path, int *not_regular)
{
    struct stat st;
    *not_regular = 0;
    int kind = gw_file_is_regular(path);
    if (kind <= 0) {
        *not_regular = kind == 0;
        return NULL;
    }
    /* Non-blocking: the name may have been given to a FIFO since the test. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *not_regular = 1;
        return NULL;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

/* Checks what o->target names: 0 when it is a regular file (*mode: its
 * permission bits, which the new file takes) or nothing (*mode -1); else the
 * error. Through a link the file it points to is replaced (o->target becomes
 * that file), the link kept; a dangling link is replaced by the new file. */
static int os_target(GwOutFile *o, int *mode)
{
    struct stat st;
    *mode = -1;
    if (lstat(o->target, &st) != 0)
        return 0;
    struct stat to;
    if (S_ISLNK(st.st_mode) && stat(o->target, &to) == 0) {
        st = to;
        char *real = realpath(o->target, NULL);
        if (!real)
            return errno;
        int n = snprintf(o->target, sizeof o->target, "%s", real);
        free(real);
        if (n >= (int)sizeof o->target)
            return ENAMETOOLONG;
    }
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (S_ISREG(st.st_mode))
        *mode = (int)(st.st_mode & 0777);
    else if (!S_ISLNK(st.st_mode))
        return GW_OUT_NOT_REGULAR;
    return 0;
}

/* Where the file name in path starts. */
static const char *os_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Creates path, which must not exist yet, for writing, with the permission
 * bits mode (-1: the default ones, the umask applying as for any new file);
 * 0 with *fd, or the error (EEXIST: it exists). */
static int os_create(const char *path, int mode, int *fd)
{
    *fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (*fd < 0)
        return errno;
    /* Failing that, the default permissions stay, which is no reason to give up. */
    if (mode >= 0)
        (void)fchmod(*fd, (mode_t)mode);
    return 0;
}

/* The steps of an output file that differ, for the shared ones below. */
static int64_t os_write(int fd, const void *p, size_t n) { return (int64_t)write(fd, p, n); }
static int64_t os_seek(int fd, int64_t offset, int whence) { return (int64_t)lseek(fd, (off_t)offset, whence); }

static int64_t os_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
}

/* 0, or the error of flushing fd to the disk (EINVAL: a file system that
 * has nothing to flush). */
static int os_sync(int fd) { return fsync(fd) != 0 && errno != EINVAL ? errno : 0; }
static int os_close(int fd) { return close(fd); }
static int os_rename(const char *from, const char *to) { return rename(from, to) != 0 ? errno : 0; }
static void os_unlink(const char *path) { unlink(path); }

#endif

/* ---- output files, the same on every system ------------------------------------ */

int gw_out_open(GwOutFile *o, const char *final_path)
{
    int mode = -1, fd = -1;
    memset(o, 0, sizeof *o);
    o->fd = -1;
    if (snprintf(o->target, sizeof o->target, "%s", final_path) >= (int)sizeof o->target)
        return out_fail(o, ENAMETOOLONG);
    int err = os_target(o, &mode);
    if (err)
        return out_fail(o, err);
    const char *name = os_name(o->target);
    if (!*name)
        return out_fail(o, EISDIR);
    for (int tries = 0; tries < 100; tries++) {
        if (next_temp_name(o, (int)(name - o->target), name) != 0)
            return out_fail(o, ENAMETOOLONG);
        err = os_create(o->temp, mode, &fd);
        if (!err) {
            o->fd = fd;
            return 0;
        }
        if (err != EEXIST)
            return out_fail(o, err);
    }
    return out_fail(o, EEXIST);
}

int gw_out_write(GwOutFile *o, const void *data, size_t n)
{
    const char *p = (const char *)data;
    if (o->error)
        return -1;
    if (!o->temp[0]) {
        o->error = EBADF;
        return -1;
    }
    while (n > 0) {
        const int64_t w = os_write(o->fd, p, n > ((size_t)1 << 30) ? ((size_t)1 << 30) : n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            o->error = w < 0 ? errno : EIO;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

int64_t gw_out_seek(GwOutFile *o, int64_t offset, int whence)
{
    int64_t pos = o->temp[0] && !o->error ? os_seek(o->fd, offset, whence) : -1;
    if (pos < 0 && !o->error)
        o->error = o->temp[0] ? errno : EBADF;
    return pos;
}

int64_t gw_out_size(GwOutFile *o) { return o->temp[0] ? os_size(o->fd) : -1; }

int gw_out_commit(GwOutFile *o)
{
    if (!o->temp[0]) {
        if (!o->error)
            o->error = EBADF;
        return -1;
    }
    int err = o->error;
    if (!err)
        err = os_sync(o->fd);
    if (os_close(o->fd) != 0 && !err)
        err = errno;
    o->fd = -1;
    if (!err)
        err = os_rename(o->temp, o->target);
    if (err) {
        os_unlink(o->temp);
        return out_fail(o, err);
    }
    o->temp[0] = '\0';
    return 0;
}

void gw_out_discard(GwOutFile *o)
{
    if (!o->temp[0])
        return;
    os_close(o->fd);
    os_unlink(o->temp);
    o->temp[0] = '\0';
    o->fd = -1;
}

