/*
 * Copies one file in stages so that the target name appears only once the data has been checked.
 * CopyVerified streams the source into a temporary file in blocks of up to 1 MiB while it sums
 * size and CRC, syncs and closes it, has Measure work out both values again from the written file,
 * and renames it when they agree. RequestStop shares one flag with the copy loop, which looks at
 * it before each block.
 */
#include "Copy.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace scribant {

namespace {

// Written by RequestStop, which may run inside a signal handler, hence the type. Nothing clears
// it, so after a stop later copies fail too, before their first block.
volatile std::sig_atomic_t g_stop = 0;

uint32_t Crc32(uint32_t crc, const unsigned char* data, size_t size) {
    // Built at the first call. Entry 128 shifts down to 1 in seven steps and the eighth gives
    // 0xEDB88320.
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // This inversion and the one at the return cancel out between calls, so the result for one
    // block can be passed in as crc for the next, starting from 0.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string Reason(const char* what, int error) {
    if (error == ENOSPC || error == EDQUOT)
        return std::string(what) + ": the disc is full";
    return std::string(what) + ": " + std::strerror(error);
}

ssize_t ReadSome(int fd, unsigned char* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

bool WriteAll(int fd, const unsigned char* data, size_t size, int* error) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno; reporting it as EIO also keeps the loop from spinning
        // without progress.
        if (n <= 0) {
            *error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads a whole file, giving its size and CRC-32.
bool Measure(int fd, uint64_t* size, uint32_t* crc, int* error) {
    std::vector<unsigned char> buffer(1 << 20);
    *size = 0;
    *crc = 0;
    for (;;) {
        ssize_t n = ReadSome(fd, buffer.data(), buffer.size());
        if (n < 0) {
            *error = errno;
            return false;
        }
        if (n == 0)
            return true;
        *crc = Crc32(*crc, buffer.data(), size_t(n));
        *size += uint64_t(n);
    }
}

} // namespace

void RequestStop() {
    g_stop = 1;
}

CopyResult CopyVerified(const std::string& source, const std::string& folder, const std::string& name) {
    CopyResult result;
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        result.error = Reason("cannot open the file", errno);
        return result;
    }
    struct stat before;
    if (fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
        result.error = "not a file";
        close(in);
        return result;
    }
    // Same folder as the target, because rename works only within one file system.
    std::string temp = folder + "/.scribant-XXXXXX";
    std::vector<char> templ(temp.begin(), temp.end());
    templ.push_back('\0');
    int out = mkostemp(templ.data(), O_CLOEXEC);
    if (out < 0) {
        result.error = Reason("cannot create a file on the disc", errno);
        close(in);
        return result;
    }
    temp = templ.data();
    // For every failure once the temporary file exists: closes what is still open and removes that
    // file. A descriptor of -1 counts as closed already.
    auto fail = [&](const std::string& error) {
        result.ok = false;
        result.error = error;
        if (out >= 0)
            close(out);
        if (in >= 0)
            close(in);
        unlink(temp.c_str());
        return result;
    };

    std::vector<unsigned char> buffer(1 << 20);
    uint64_t size = 0;
    uint32_t crc = 0;
    for (;;) {
        if (g_stop)
            return fail("stopped");
        ssize_t n = ReadSome(in, buffer.data(), buffer.size());
        if (n < 0)
            return fail(Reason("cannot read the file", errno));
        if (n == 0)
            break;
        int error = 0;
        if (!WriteAll(out, buffer.data(), size_t(n), &error))
            return fail(Reason("cannot write to the disc", error));
        crc = Crc32(crc, buffer.data(), size_t(n));
        size += uint64_t(n);
    }
    struct stat after;
    if (fstat(in, &after) != 0 || uint64_t(after.st_size) != size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return fail("the file changed while it was copied");
    close(in);
    in = -1;
    // mkostemp creates the file with mode 0600; this gives it the source's read and write bits, so
    // 0755 becomes 0644.
    fchmod(out, before.st_mode & 0666);
    // Pages not yet written out cannot be dropped from the cache, so the sync has to come before
    // the advice below.
    if (fsync(out) != 0)
        return fail(Reason("cannot write to the disc", errno));
    // Drop the cached pages so that the read-back below comes from the disc where it can.
    posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
    if (close(out) != 0) {
        // The descriptor is gone even when close reports an error, so fail must not close it
        // again.
        out = -1;
        return fail(Reason("cannot write to the disc", errno));
    }
    out = -1;

    // Read back what reached the disc.
    int check = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (check < 0)
        return fail(Reason("cannot read back the written file", errno));
    uint64_t writtenSize = 0;
    uint32_t writtenCrc = 0;
    int error = 0;
    bool measured = Measure(check, &writtenSize, &writtenCrc, &error);
    close(check);
    if (!measured)
        return fail(Reason("cannot read back the written file", error));
    if (writtenSize != size || writtenCrc != crc)
        return fail("the written file differs from the original (size or checksum)");

    std::string target = folder + "/" + name;
    if (rename(temp.c_str(), target.c_str()) != 0)
        return fail(Reason("cannot give the written file its name", errno));
    // Syncing the folder makes the new name itself durable; the copy still counts as good when
    // this cannot be done.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    result.ok = true;
    result.size = size;
    result.crc = crc;
    return result;
}

} // namespace scribant
