/* A full disk for one folder, for tests that cannot mount a small file system: loaded with LD_PRELOAD,
 * it fails every write that would take a file below VM_FAIL_WRITE_DIR beyond VM_FAIL_WRITE_LIMIT bytes
 * with ENOSPC, as a full disk does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int Full(int fd, off_t offset, size_t count) {
    const char* dir = getenv("VM_FAIL_WRITE_DIR");
    const char* limit = getenv("VM_FAIL_WRITE_LIMIT");
    if (!dir || !limit || count == 0)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = 0;
    if (strncmp(path, dir, strlen(dir)) != 0)
        return 0;
    if (offset < 0)
        offset = lseek(fd, 0, SEEK_CUR);
    return offset >= 0 && (long long)offset + (long long)count > atoll(limit);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* buffer, size_t count) {
    if (Full(fd, -1, count)) {
        errno = ENOSPC;
        return -1;
    }
    return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (Full(fd, offset, count)) {
        errno = ENOSPC;
        return -1;
    }
    return REAL("pwrite", ssize_t(*)(int, const void*, size_t, off_t))(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    return pwrite(fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* vectors, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += vectors[i].iov_len;
    if (Full(fd, -1, total)) {
        errno = ENOSPC;
        return -1;
    }
    return REAL("writev", ssize_t(*)(int, const struct iovec*, int))(fd, vectors, count);
}
