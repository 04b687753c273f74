/* Write-failure injection, loaded with LD_PRELOAD: counts the write calls (write, pwrite, writev,
 * fwrite) that reach files below VM_FAULT_DIR and fails the VM_FAULT_NTH-th of them (1-based) and
 * every later one with EIO, as a failing disk does. With VM_FAULT_NTH unset or 0 it only counts; the
 * count is written to VM_FAULT_COUNT_FILE when the process ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long g_calls;

static int Watched(int fd) {
    const char* dir = getenv("VM_FAULT_DIR");
    if (!dir || !*dir || fd < 0)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = 0;
    return strncmp(path, dir, strlen(dir)) == 0;
}

/* 1 when this call must fail. */
static int Fail(int fd, size_t count) {
    if (count == 0 || !Watched(fd))
        return 0;
    const long n = __atomic_add_fetch(&g_calls, 1, __ATOMIC_SEQ_CST);
    const char* nth = getenv("VM_FAULT_NTH");
    const long limit = nth ? atol(nth) : 0;
    return limit > 0 && n >= limit;
}

__attribute__((destructor)) static void WriteCount(void) {
    const char* file = getenv("VM_FAULT_COUNT_FILE");
    if (!file || !*file)
        return;
    FILE* f = fopen(file, "w");
    if (f) {
        fprintf(f, "%ld\n", g_calls);
        fclose(f);
    }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void* buffer, size_t count) {
    if (Fail(fd, count)) {
        errno = EIO;
        return -1;
    }
    return REAL("write", ssize_t(*)(int, const void*, size_t))(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (Fail(fd, count)) {
        errno = EIO;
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
    if (Fail(fd, total)) {
        errno = EIO;
        return -1;
    }
    return REAL("writev", ssize_t(*)(int, const struct iovec*, int))(fd, vectors, count);
}

/* The C library's own stream writes do not come through write() above: a stream write is one call. */
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    if (Fail(fileno(stream), size * count)) {
        errno = EIO;
        stream->_flags |= _IO_ERR_SEEN; /* so ferror() tells it as well */
        return 0;
    }
    return REAL("fwrite", size_t(*)(const void*, size_t, size_t, FILE*))(buffer, size, count, stream);
}
