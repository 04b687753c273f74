/*
 * Implements file mappings over descriptors and mmap. A create or open call ends in a
 * MappingObject that owns one descriptor and is reached through the handle table. Mapping a view
 * takes a further reference on it and records the address in a process-wide table, which unmapping
 * and flushing look up again. Names live in two places: file-backed ones in an in-process map,
 * which is searched first, and shared memory ones in the system, where flock on the object shows
 * whether it still has holders.
 */
#include "win32/mapping.h"

#include "win32/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace win32 {
namespace {

// errno must reach this before another call can change it, so callers pass it straight in or save
// it across close(). Codes without a case, EINVAL for one, come out as ERROR_INVALID_PARAMETER.
DWORD ErrnoToWin32(int e) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

int FlockRetry(int fd, int operation) {
    int rc;
    do {
        rc = flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::string UserPrefix() {
    return "/vidmorph-" + std::to_string(static_cast<unsigned long>(getuid()));
}

// Serialises create, open and last close of named shared memory across the processes of this user.
class NameLock {
public:
    // Waits until no other holder is left. flock belongs to the open file description and each
    // NameLock opens its own, so a second one on the same thread would wait forever. Don't nest
    // them, and don't drop the last reference of a named shared mapping while one is held, as its
    // destructor takes this lock.
    NameLock() {
        std::string name = UserPrefix() + ".maplock";
        m_fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0 && FlockRetry(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NameLock() {
        if (m_fd >= 0)
            close(m_fd); // releases the lock
    }
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

class MappingObject : public KernelObject {
public:
    MappingObject(int fd, uint64_t size, bool writable)
        : KernelObject(ObjectKind::Mapping), m_fd(fd), m_size(size), m_writable(writable) {}
    ~MappingObject() override;

    // Owned by the object. Closing it also gives up the shared lock that marks a holder of named
    // shared memory.
    int m_fd;
    uint64_t m_size;
    bool m_writable;
    std::string m_shmName;   // named shared memory this object holds a lock on
    std::string m_localName; // name of a file-backed mapping in this process
};

// File-backed named mappings of this process.
struct LocalNames {
    std::mutex lock;
    std::unordered_map<std::string, MappingObject*> mappings;
};

LocalNames& Locals() {
    static LocalNames* names = new LocalNames;
    return *names;
}

MappingObject::~MappingObject() {
    if (!m_localName.empty()) {
        LocalNames& n = Locals();
        std::lock_guard<std::mutex> guard(n.lock);
        auto it = n.mappings.find(m_localName);
        // A new mapping may have taken the name while this one was dying, so the entry goes only
        // if it still points here.
        if (it != n.mappings.end() && it->second == this)
            n.mappings.erase(it);
    }
    if (!m_shmName.empty()) {
        // Taken before the lock test so that no process can open the object between the test and
        // the unlink. The exclusive try converts this object's own shared lock, which therefore
        // doesn't stand in the way.
        NameLock lock;
        // Exclusive succeeds only when no other handle anywhere holds its shared lock.
        if (lock.Held() && flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            shm_unlink(m_shmName.c_str());
    }
    close(m_fd);
}

// Finds a file-backed named mapping of this process with a new reference, or null.
MappingObject* FindLocal(const std::string& name) {
    LocalNames& n = Locals();
    std::lock_guard<std::mutex> guard(n.lock);
    auto it = n.mappings.find(name);
    // An object whose count has reached zero stays in the map until its destructor gets this
    // mutex. Its memory is therefore still valid here, but TryAddRef refuses it and the name
    // counts as not found.
    if (it != n.mappings.end() && it->second->TryAddRef())
        return it->second;
    return nullptr;
}

std::string CanonicalName(const char* name) {
    std::string s = name;
    if (s.compare(0, 6, "Local\\") == 0)
        s.erase(0, 6);
    return s;
}

// Opens an existing named shared memory object that has a live holder, under the name lock, and
// takes a holder's lock on it. -1 with errno ENOENT when there is none (a dead one is removed).
int OpenLiveShared(const std::string& shmName, bool writable) {
    int fd = shm_open(shmName.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Holders keep a shared lock, so an exclusive one is granted only when there are none. With a
    // live holder the try fails without waiting, and the shared lock taken further down makes this
    // process a holder too.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: left behind by a process that ended without closing.
        shm_unlink(shmName.c_str());
        close(fd);
        errno = ENOENT;
        return -1;
    }
    if (FlockRetry(fd, LOCK_SH) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Takes over fd in either case: on failure it is already closed, so callers must not close it
// again.
MappingObject* NewMapping(int fd, uint64_t size, bool writable) {
    MappingObject* m = new (std::nothrow) MappingObject(fd, size, writable);
    if (!m) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return m;
}

// Runs wholly under the name lock. It first tries to create the object exclusively and, if the
// name is taken, joins the live one instead. Finding a dead one removes it and starts another
// round, up to three, after which access is denied.
HANDLE CreateShared(const std::string& name, uint64_t size, bool writable) {
    std::string shmName = SharedMemoryName(name.c_str());
    NameLock lock;
    if (!lock.Held()) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Opened for writing even for a read-only mapping, because ftruncate must set the size;
        // m_writable is what later refuses shared writable views.
        int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(size)) != 0 || FlockRetry(fd, LOCK_SH) != 0) {
                int e = errno;
                shm_unlink(shmName.c_str());
                close(fd);
                SetLastError(ErrnoToWin32(e));
                return nullptr;
            }
            MappingObject* m = NewMapping(fd, size, writable);
            if (!m) {
                // NewMapping has closed the descriptor, but the name outlives it and must be
                // removed separately.
                shm_unlink(shmName.c_str());
                return nullptr;
            }
            m->m_shmName = shmName;
            HANDLE h = MakeHandle(m);
            SetLastError(ERROR_SUCCESS);
            return h;
        }
        if (errno != EEXIST) {
            SetLastError(ErrnoToWin32(errno));
            return nullptr;
        }
        fd = OpenLiveShared(shmName, true);
        if (fd < 0) {
            if (errno == ENOENT)
                continue; // a dead object was removed: create it anew
            SetLastError(ErrnoToWin32(errno));
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            SetLastError(ErrnoToWin32(errno));
            close(fd);
            return nullptr;
        }
        // The existing object as it is, whatever size this caller asked for.
        MappingObject* m = NewMapping(fd, static_cast<uint64_t>(st.st_size), writable);
        if (!m)
            return nullptr;
        m->m_shmName = shmName;
        HANDLE h = MakeHandle(m);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

struct View {
    MappingObject* mapping; // one reference
    size_t length;
};

// Keyed by base address and ordered, so that FlushViewOfFile can find the view around an address
// inside it.
struct ViewTable {
    std::mutex lock;
    std::map<uintptr_t, View> views;
};

ViewTable& Views() {
    static ViewTable* table = new ViewTable;
    return *table;
}

} // namespace

std::string SharedMemoryName(const char* mappingName) {
    std::string name = CanonicalName(mappingName ? mappingName : "");
    std::string encoded;
    static const char hex[] = "0123456789ABCDEF";
    // Walking the bytes as unsigned char keeps c >> 4 within 0 to 15 for bytes above 127. The name
    // "My Map" becomes My%20Map; a percent sign is itself encoded, as %25, so two different names
    // can't give the same text here.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    // Up to 180 characters are kept as they are. A longer text ends up 167 long: 150 of the head,
    // a tilde and 16 hex digits. The encoding never emits a tilde itself, so a shortened name
    // can't match an unshortened one.
    if (encoded.size() > 180) {
        // Too long for a file name: keep a readable head and tell names apart by a hash of the whole.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name)
            h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        encoded = encoded.substr(0, 150) + tail;
    }
    return UserPrefix() + ".map." + encoded;
}

} // namespace win32

using namespace win32;

// A file-backed name known in this process wins whatever file is passed; then INVALID_HANDLE_VALUE
// means shared memory, named or anonymous; a real file handle comes last. Only PAGE_READWRITE
// allows shared writable views, while the other two protections still allow private ones.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
    DWORD page = protect & 0xFFu;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const bool writable = page == PAGE_READWRITE;
    uint64_t size = (uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
    std::string canonical = name && *name ? CanonicalName(name) : std::string();

    if (!canonical.empty()) {
        if (MappingObject* local = FindLocal(canonical)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return MakeHandle(local);
        }
    }

    if (file == INVALID_HANDLE_VALUE) {
        // Without a file there is no length to fall back on, so zero is refused.
        if (size == 0 || size > uint64_t(SIZE_MAX / 2)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!canonical.empty())
            return CreateShared(canonical, size, writable);
        int fd = memfd_create("vidmorph-mapping", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetLastError(ErrnoToWin32(errno));
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        MappingObject* m = NewMapping(fd, size, writable);
        if (!m)
            return nullptr;
        SetLastError(ERROR_SUCCESS);
        return MakeHandle(m);
    }

    // File-backed.
    KernelObject* object = ReferenceHandle(file, ObjectKind::File);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The duplicate lets the mapping outlive the file handle; the file object's reference is
    // needed only until the descriptor is copied.
    int fd = fcntl(static_cast<FileObject*>(object)->Fd(), F_DUPFD_CLOEXEC, 0);
    object->Release();
    if (fd < 0) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    struct stat st;
    // mmap needs read access even for a writable view, so a write-only file is refused, and shared
    // writing needs a descriptor open for both.
    if (mode == O_WRONLY || (writable && mode != O_RDWR) || fstat(fd, &st) != 0) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (size == 0)
        size = fileSize;
    if (size == 0) {
        close(fd);
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    if (size > fileSize) {
        // Only a writable mapping may grow its file.
        if (!writable || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            SetLastError(writable ? ErrnoToWin32(errno) : DWORD(ERROR_NOT_ENOUGH_MEMORY));
            close(fd);
            return nullptr;
        }
    }
    MappingObject* m = NewMapping(fd, size, writable);
    if (!m)
        return nullptr;
    // The map holds a bare pointer without a reference; m_localName is what makes the destructor
    // take it out again.
    if (!canonical.empty()) {
        LocalNames& n = Locals();
        std::lock_guard<std::mutex> guard(n.lock);
        m->m_localName = canonical;
        n.mappings[canonical] = m;
    }
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(m);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL, LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string canonical = CanonicalName(name);
    if (MappingObject* local = FindLocal(canonical))
        return MakeHandle(local);
    const bool writable =
        (desiredAccess & FILE_MAP_WRITE) != 0 || (desiredAccess & ~FILE_MAP_EXECUTE) == FILE_MAP_COPY;
    std::string shmName = SharedMemoryName(canonical.c_str());
    NameLock lock;
    if (!lock.Held()) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    int fd = OpenLiveShared(shmName, writable);
    if (fd < 0) {
        SetLastError(ErrnoToWin32(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastError(ErrnoToWin32(errno));
        close(fd);
        return nullptr;
    }
    MappingObject* m = NewMapping(fd, static_cast<uint64_t>(st.st_size), writable);
    if (!m)
        return nullptr;
    m->m_shmName = shmName;
    return MakeHandle(m);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    MappingObject* m = static_cast<MappingObject*>(ReferenceHandle(mapping, ObjectKind::Mapping));
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Failures after the lookup must give back the reference taken there; on success it passes to
    // the view.
    auto fail = [&](DWORD error) -> LPVOID {
        m->Release();
        SetLastError(error);
        return nullptr;
    };
    uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    if (offset % PageSize() != 0)
        return fail(ERROR_MAPPED_ALIGNMENT);
    // Testing the offset first keeps the subtraction from wrapping. For a mapping of 10000 bytes
    // and an offset of 8192, up to 1808 bytes may be asked for, and bytes 0 gives exactly those
    // 1808.
    if (offset >= m->m_size || (bytes != 0 && bytes > m->m_size - offset))
        return fail(ERROR_INVALID_PARAMETER);
    size_t length = bytes != 0 ? bytes : static_cast<size_t>(m->m_size - offset);

    int prot = PROT_READ;
    int flags = MAP_SHARED;
    // FILE_MAP_COPY shares its bit with the query right inside FILE_MAP_ALL_ACCESS: only the value on
    // its own asks for a private copy.
    if ((desiredAccess & ~FILE_MAP_EXECUTE) == FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (desiredAccess & FILE_MAP_WRITE) {
        if (!m->m_writable)
            return fail(ERROR_ACCESS_DENIED);
        prot |= PROT_WRITE;
    } else if (!(desiredAccess & FILE_MAP_READ)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    void* base = mmap(nullptr, length, prot, flags, m->m_fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED)
        return fail(ErrnoToWin32(errno));

    ViewTable& t = Views();
    std::lock_guard<std::mutex> guard(t.lock);
    t.views[reinterpret_cast<uintptr_t>(base)] = View{m, length}; // keeps the reference
    return base;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    View view{};
    {
        ViewTable& t = Views();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.views.find(reinterpret_cast<uintptr_t>(base));
        if (it == t.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = it->second;
        // The entry goes before munmap: while the pages are still mapped, the system can't give
        // the address to another view, so a new view's entry can't be erased by mistake.
        t.views.erase(it);
    }
    munmap(const_cast<void*>(base), view.length);
    // Released outside the table lock, since the last reference runs the mapping's destructor,
    // which may wait for the name lock.
    view.mapping->Release();
    return TRUE;
}

BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
    uintptr_t address = reinterpret_cast<uintptr_t>(base);
    uintptr_t start = 0, end = 0;
    {
        ViewTable& t = Views();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.views.upper_bound(address);
        if (it == t.views.begin()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        --it;
        uintptr_t viewEnd = it->first + it->second.length;
        if (address >= viewEnd) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // msync wants a page-aligned start. With 4096-byte pages, a view at 0x10000 and an address
        // of 0x11234, the offset 0x1234 leaves 0x234 within its page, so the start is 0x11000. A
        // length past the view's end is cut there, and comparing it with viewEnd - address avoids
        // a sum that could overflow.
        start = address - (address - it->first) % PageSize();
        end = bytes == 0 || bytes > viewEnd - address ? viewEnd : address + bytes;
        // msync runs under the table lock so the view cannot be unmapped meanwhile.
        if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
    }
    return TRUE;
}
