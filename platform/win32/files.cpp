/*
 * Implements Windows file calls on POSIX descriptors. Paths are translated first; an open then
 * yields a reference-counted FileObject, which owns the descriptor and is reached through a
 * handle. Handle-based calls take a reference, do their work, set the last error on failure and
 * release the reference before returning. Windows sharing modes, which POSIX lacks, are kept in a
 * process-wide table by device and inode: FileObject enters and removes itself, while delete, copy
 * and move only consult it. Searches list the folder completely in FindFirstFileA, and
 * FindNextFileA then hands out the stored entries.
 */
#include "win32/files.h"

#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/text_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Sharing: the open files of this process, by file identity ----

struct OpenEntry {
    const win32::FileObject* object;
    DWORD access;
    DWORD share;
};

// Keyed by device and inode, so different paths or hard links to one file share an entry list. The
// lock covers the map and the lists in it.
struct ShareTable {
    std::mutex lock;
    std::map<std::pair<unsigned long long, unsigned long long>, std::vector<OpenEntry>> files;
};

ShareTable& Shares() {
    static ShareTable* table = new ShareTable; // lives until exit; files may close late
    return *table;
}

// The access tests accept the generic rights as well as the specific ones, because the requested
// mask is stored as the caller gave it.
bool Reads(DWORD access) {
    return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
}
bool Writes(DWORD access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}
bool Deletes(DWORD access) {
    return access & (DELETE | GENERIC_ALL);
}

// Sharing has to hold both ways: the new open must be permitted by the existing handle, and the
// existing handle's access by the new open. With a writer open under FILE_SHARE_READ, a reader
// that offers only FILE_SHARE_READ still conflicts, because it does not tolerate the writer.
bool Conflicts(DWORD access, DWORD share, const OpenEntry& e) {
    return (Reads(access) && !(e.share & FILE_SHARE_READ)) ||
           (Writes(access) && !(e.share & FILE_SHARE_WRITE)) ||
           (Deletes(access) && !(e.share & FILE_SHARE_DELETE)) ||
           (Reads(e.access) && !(share & FILE_SHARE_READ)) ||
           (Writes(e.access) && !(share & FILE_SHARE_WRITE)) ||
           (Deletes(e.access) && !(share & FILE_SHARE_DELETE));
}

// True when an open of the file with this access and sharing is compatible with the handles open.
bool ShareAllows(const struct stat& st, DWORD access, DWORD share) {
    // This only asks and enters nothing in the table. It serves operations by path, which never
    // become a FileObject.
    ShareTable& t = Shares();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.files.find({st.st_dev, st.st_ino});
    if (it == t.files.end())
        return true;
    for (const OpenEntry& e : it->second)
        if (Conflicts(access, share, e))
            return false;
    return true;
}

// The fallback is for codes outside the list, so a caller can name the operation that failed, such
// as ERROR_SEEK.
DWORD ErrorFromErrno(int e, DWORD fallback = ERROR_ACCESS_DENIED) {
    switch (e) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    }
    return fallback;
}

// ENOENT means "file not found" when the folder exists and "path not found" when it does not.
DWORD MissingError(const std::string& posix) {
    // A slash at position 0 means the parent is the root, which would otherwise come out as an
    // empty string.
    size_t slash = posix.rfind('/');
    std::string parent = slash == 0 ? "/" : posix.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

// The path is needed because ENOENT alone does not tell which part is missing. MissingError makes
// a system call that can change errno, so the code is passed in by value.
void SetErrnoError(int e, const std::string& posix) {
    SetLastError(e == ENOENT ? MissingError(posix) : ErrorFromErrno(e));
}

std::optional<std::string> Resolve(LPCSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    return win32::WindowsToPosixPath(path);
}

// A FILETIME counts 100-nanosecond steps from 1601, so the seconds between 1601 and 1970 are added
// before scaling. The start of 1970 becomes 116444736000000000, split into a low and a high half.
FILETIME ToFileTime(const struct timespec& ts) {
    ULONGLONG v = (static_cast<ULONGLONG>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                  static_cast<ULONGLONG>(ts.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Read-only means that no write bit is set for owner, group or others; it does not say whether
// this process may write. Names with a leading dot count as hidden, except the two folder links. A
// null name skips that test.
DWORD AttributesOf(const struct stat& st, const char* name) {
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & 0222))
        a |= FILE_ATTRIBUTE_READONLY;
    if (name && name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        a |= FILE_ATTRIBUTE_HIDDEN;
    return a;
}

// write may accept only part of the data or be interrupted by a signal, so the rest is offered
// again until nothing is left.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the contents of one open file to another; false with errno set on failure.
bool CopyContents(int in, int out) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!WriteAll(out, buf.data(), static_cast<size_t>(n)))
            return false;
    }
}

// Search handles are kernel objects of their own so that a stale handle is never dereferenced.
class FindObject : public win32::KernelObject {
public:
    FindObject() : KernelObject(win32::ObjectKind::Other) {}
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

} // namespace

namespace win32 {

FileObject::FileObject(int fd, std::string posixPath, DWORD access, DWORD share, DWORD flags)
    : KernelObject(ObjectKind::File), m_fd(fd), m_path(std::move(posixPath)), m_access(access),
      m_share(share), m_flags(flags) {
    // Checking the open handles and joining them is one step, so two racing opens cannot both pass.
    struct stat st;
    // On this early return, as on a sharing conflict, the object is not marked as admitted. It
    // still owns the descriptor, so the creator has to check Admitted and release it.
    if (fstat(fd, &st) != 0)
        return;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    ShareTable& t = Shares();
    std::lock_guard<std::mutex> guard(t.lock);
    // Creates the list if the file was not open yet. A conflict needs an existing entry, so the
    // return below does not leave an empty list behind.
    std::vector<OpenEntry>& list = t.files[{m_dev, m_ino}];
    for (const OpenEntry& e : list)
        if (Conflicts(access, share, e))
            return;
    list.push_back(OpenEntry{this, access, share});
    m_admitted = true;
}

// Leaves the share table first, then deletes and closes. An object that was refused was never
// entered and must not delete the file, even if it asked for FILE_FLAG_DELETE_ON_CLOSE, because
// others have it open.
FileObject::~FileObject() {
    if (m_admitted) {
        ShareTable& t = Shares();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.files.find({m_dev, m_ino});
        if (it != t.files.end()) {
            auto& list = it->second;
            for (auto e = list.begin(); e != list.end(); ++e)
                if (e->object == this) {
                    list.erase(e);
                    break;
                }
            // Empty lists are dropped so that the table holds only files that are open now.
            if (list.empty())
                t.files.erase(it);
        }
    }
    if (m_admitted && (m_flags & FILE_FLAG_DELETE_ON_CLOSE))
        unlink(m_path.c_str());
    if (m_fd >= 0)
        close(m_fd);
}

bool FileObject::CanRead() const {
    return Reads(m_access);
}
bool FileObject::CanWrite() const {
    return Writes(m_access);
}

// The caller gets a reference and must call Release on every path after a non-null result. The
// cast relies on ReferenceHandle returning only objects of the kind asked for.
FileObject* ReferenceFile(HANDLE handle) {
    KernelObject* o = ReferenceHandle(handle, ObjectKind::File);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<FileObject*>(o);
}

TextFileWriter::~TextFileWriter() {
    Close();
}

// Ends a previous file first and resets the error and line-end state, so one writer can be used
// for several files in turn.
bool TextFileWriter::Open(const char* ansiWindowsPath, bool append) {
    Close();
    m_failed = false;
    m_lastWasCr = false;
    HANDLE h = CreateFileA(ansiWindowsPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // The position is moved to the end once, at opening; later writes continue from there.
    if (append) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) {
            CloseHandle(h);
            return false;
        }
    }
    m_handle = h;
    return true;
}

// Turns line feeds into CR LF but leaves existing pairs alone: "a\nb" becomes "a\r\nb". The last
// character is remembered between calls, so a "\r" that ends one call and a "\n" that begins the
// next are not given a second "\r".
bool TextFileWriter::Write(std::string_view text) {
    if (!m_handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::string out;
    // Room for one added "\r" per 16 characters is only an estimate; the string grows if there are
    // more lines.
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        if (c == '\n' && !m_lastWasCr)
            out.push_back('\r');
        out.push_back(c);
        m_lastWasCr = c == '\r';
    }
    DWORD written = 0;
    if (!WriteFile(m_handle, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) ||
        written != out.size()) {
        // The failure is remembered, so a caller that ignores the results of single writes still
        // learns of it from Close.
        m_failed = true;
        return false;
    }
    return true;
}

// Reports whether the writes and the close succeeded. The handle is cleared first, so another
// call, or the destructor, closes nothing twice and returns the remembered result.
bool TextFileWriter::Close() {
    if (!m_handle)
        return !m_failed;
    HANDLE h = m_handle;
    m_handle = nullptr;
    if (!CloseHandle(h))
        m_failed = true;
    return !m_failed;
}

} // namespace win32

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    // The creation modes are consecutive numbers, so a range test is enough. TRUNCATE_EXISTING
    // without write access is refused before the file is touched.
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwCreationDisposition == TRUNCATE_EXISTING && !Writes(dwDesiredAccess))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::string> posix = Resolve(lpFileName);
    if (!posix)
        return INVALID_HANDLE_VALUE;
    bool read = Reads(dwDesiredAccess), write = Writes(dwDesiredAccess);
    // Access that neither reads nor writes data, such as DELETE alone, still needs a descriptor
    // and gets a read-only one. O_CLOEXEC keeps it from being inherited by a program started
    // through exec.
    int flags = O_CLOEXEC | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
        flags |= O_DSYNC;
    // The mode takes effect only when the file is created, and the creating descriptor can write
    // even with 0444. A new read-only file can thus be filled through this handle. The process
    // umask may remove further bits.
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    bool existed = false;
    int fd = -1;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        fd = open(posix->c_str(), flags | O_CREAT | O_EXCL, mode);
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Creating exclusively first is what tells a new file from an existing one. A plain
        // O_CREAT would open both alike, and existed, which decides about truncation and the last
        // error, would be unknown.
        fd = open(posix->c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
            existed = true;
            fd = open(posix->c_str(), flags);
        }
        break;
    default:
        fd = open(posix->c_str(), flags);
        existed = true;
        break;
    }
    if (fd < 0) {
        int e = errno;
        // A folder opened for writing, or without FILE_FLAG_BACKUP_SEMANTICS, is access denied.
        SetErrnoError(e == EISDIR ? EACCES : e, *posix);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // POSIX lets a folder be opened for reading, so the rule about FILE_FLAG_BACKUP_SEMANTICS has
    // to be applied after the open.
    if (fstat(fd, &st) != 0 ||
        (S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The object's path and its entry in the table of open files need memory too: when that fails the
    // object is never made and the descriptor is closed here.
    win32::FileObject* file = nullptr;
    // Two kinds of failure meet here: the non-throwing new returns null when the object itself has
    // no room, while the path copy or the table entry inside the constructor throws. Both leave
    // file null. A constructor that throws does not run the destructor, so the descriptor is not
    // closed twice.
    try {
        file = new (std::nothrow)
            win32::FileObject(fd, *posix, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
    } catch (const std::bad_alloc&) {
    }
    if (!file) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (!file->Admitted()) {
        file->Release(); // closes the descriptor and leaves the file as it was
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncate only once sharing allowed the open, so a refused open leaves the file alone.
    if (existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) &&
        S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        // Kept because Release closes the descriptor, which can change errno.
        int e = errno;
        file->Release();
        SetLastError(ErrorFromErrno(e));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = win32::MakeHandle(file);
    if (!h) { // no room in the handle table (the last error is set): the object and its descriptor go
        file->Release();
        return INVALID_HANDLE_VALUE;
    }
    // The last error carries information on success too: callers of the two "always" modes learn
    // from ERROR_ALREADY_EXISTS that the file was there before.
    SetLastError(existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : NO_ERROR);
    return h;
}

namespace {

// Positions the descriptor for an I/O with an optional OVERLAPPED offset.
bool SeekForIo(int fd, LPOVERLAPPED ov) {
    // Without an OVERLAPPED the transfer starts at the current position. With one, its two halves
    // form a 64-bit offset, so OffsetHigh 1 and Offset 0 mean 4294967296, and the handle's
    // position moves there and stays moved.
    if (!ov)
        return true;
    off_t off = static_cast<off_t>((static_cast<ULONGLONG>(ov->OffsetHigh) << 32) | ov->Offset);
    return lseek(fd, off, SEEK_SET) >= 0;
}

} // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    // Cleared before the checks, so the early failures also report zero bytes.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    // The caller needs at least one place to receive the count. A null buffer is fine only for a
    // transfer of zero bytes.
    if ((!lpNumberOfBytesRead && !lpOverlapped) || (!lpBuffer && nNumberOfBytesToRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::FileObject* f = win32::ReferenceFile(hFile);
    if (!f)
        return FALSE;
    BOOL ok = TRUE;
    size_t total = 0;
    if (!f->CanRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (!SeekForIo(f->Fd(), lpOverlapped)) {
        SetLastError(ErrorFromErrno(errno, ERROR_SEEK));
        ok = FALSE;
    } else {
        char* out = static_cast<char*>(lpBuffer);
        // Reads on until the request is filled, the end is reached or an error occurs, since one
        // read may deliver less than asked. Bytes read before an error are still counted below.
        while (total < nNumberOfBytesToRead) {
            ssize_t n = read(f->Fd(), out + total, nNumberOfBytesToRead - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                SetLastError(ErrorFromErrno(errno, ERROR_READ_FAULT));
                ok = FALSE;
                break;
            }
            if (n == 0)
                break;
            total += static_cast<size_t>(n);
        }
        // The end of the file is a successful read of zero bytes for a plain call, but an error
        // for a call with OVERLAPPED. A partly filled buffer succeeds in both cases.
        if (ok && lpOverlapped && total == 0 && nNumberOfBytesToRead > 0) {
            SetLastError(ERROR_HANDLE_EOF);
            ok = FALSE;
        }
    }
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = static_cast<DWORD>(total);
    if (lpOverlapped)
        lpOverlapped->InternalHigh = total;
    f->Release();
    return ok;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    if ((!lpNumberOfBytesWritten && !lpOverlapped) || (!lpBuffer && nNumberOfBytesToWrite)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::FileObject* f = win32::ReferenceFile(hFile);
    if (!f)
        return FALSE;
    BOOL ok = TRUE;
    size_t total = 0;
    if (!f->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (!SeekForIo(f->Fd(), lpOverlapped)) {
        SetLastError(ErrorFromErrno(errno, ERROR_SEEK));
        ok = FALSE;
    } else {
        const char* in = static_cast<const char*>(lpBuffer);
        while (total < nNumberOfBytesToWrite) {
            // Repeats after short writes. A result of zero would repeat without progress, so it
            // ends the loop and is reported as a full disk.
            ssize_t n = write(f->Fd(), in + total, nNumberOfBytesToWrite - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                SetLastError(n < 0 ? ErrorFromErrno(errno, ERROR_WRITE_FAULT) : ERROR_DISK_FULL);
                ok = FALSE;
                break;
            }
            total += static_cast<size_t>(n);
        }
    }
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = static_cast<DWORD>(total);
    if (lpOverlapped)
        lpOverlapped->InternalHigh = total;
    f->Release();
    return ok;
}

// Computes the absolute target itself instead of leaving it to lseek, so a negative target can get
// its own error and an overflowing sum is caught. A target past the end is not refused here. A
// distance of 0 from FILE_CURRENT simply asks for the position.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    if (dwMoveMethod > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::FileObject* f = win32::ReferenceFile(hFile);
    if (!f)
        return FALSE;
    BOOL ok = TRUE;
    off_t base = 0;
    if (dwMoveMethod == FILE_CURRENT) {
        base = lseek(f->Fd(), 0, SEEK_CUR);
    } else if (dwMoveMethod == FILE_END) {
        struct stat st;
        base = fstat(f->Fd(), &st) == 0 ? st.st_size : -1;
    }
    LONGLONG target = 0;
    if (base < 0 || __builtin_add_overflow(static_cast<LONGLONG>(base), liDistanceToMove.QuadPart, &target)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ok = FALSE;
    } else if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        ok = FALSE;
    } else if (lseek(f->Fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
        SetLastError(ErrorFromErrno(errno, ERROR_SEEK));
        ok = FALSE;
    } else if (lpNewFilePointer) {
        lpNewFilePointer->QuadPart = target;
    }
    f->Release();
    return ok;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    LARGE_INTEGER dist;
    // With a high half, the low half is taken as unsigned so that its sign does not spill upward:
    // high 1 and low 0xFFFFFFFF give 0x1FFFFFFFF. Without one, the distance is a signed 32-bit
    // number, so -1 moves back by one byte.
    if (lpDistanceToMoveHigh)
        dist.QuadPart =
            static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                  static_cast<DWORD>(lDistanceToMove));
    else
        dist.QuadPart = lDistanceToMove;
    LARGE_INTEGER zero{}, before{}, pos{};
    // The first call moves nothing and only records the position, which is needed to go back if
    // the result cannot be returned.
    if (!SetFilePointerEx(hFile, zero, &before, FILE_CURRENT) ||
        !SetFilePointerEx(hFile, dist, &pos, dwMoveMethod))
        return INVALID_SET_FILE_POINTER;
    if (!lpDistanceToMoveHigh && pos.QuadPart > 0xFFFFFFFEll) {
        // The new position does not fit the one 32-bit answer the caller can receive: stay put.
        SetFilePointerEx(hFile, before, nullptr, FILE_BEGIN);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Written only after success, as this variable was also the input.
    if (lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = static_cast<LONG>(pos.QuadPart >> 32);
    SetLastError(NO_ERROR); // lets callers tell a position of 0xFFFFFFFF from a failure
    return static_cast<DWORD>(pos.QuadPart & 0xFFFFFFFFu);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    if (!lpFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32::FileObject* f = win32::ReferenceFile(hFile);
    if (!f)
        return FALSE;
    struct stat st;
    BOOL ok = fstat(f->Fd(), &st) == 0;
    if (ok)
        lpFileSize->QuadPart = st.st_size;
    else
        SetLastError(ErrorFromErrno(errno));
    f->Release();
    return ok;
}

// The low half alone can equal INVALID_FILE_SIZE for a real size, so success sets NO_ERROR for
// callers that check the last error. Without lpFileSizeHigh the upper half is dropped silently.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hFile, &size))
        return INVALID_FILE_SIZE;
    if (lpFileSizeHigh)
        *lpFileSizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    SetLastError(NO_ERROR);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFFu);
}

// Makes the current position the new end. ftruncate works in both directions: a position past the
// old end extends the file with zero bytes.
BOOL SetEndOfFile(HANDLE hFile) {
    win32::FileObject* f = win32::ReferenceFile(hFile);
    if (!f)
        return FALSE;
    BOOL ok = TRUE;
    off_t pos = lseek(f->Fd(), 0, SEEK_CUR);
    if (!f->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (pos < 0 || ftruncate(f->Fd(), pos) != 0) {
        SetLastError(ErrorFromErrno(errno, ERROR_WRITE_FAULT));
        ok = FALSE;
    }
    f->Release();
    return ok;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    win32::FileObject* f = win32::ReferenceFile(hFile);
    if (!f)
        return FALSE;
    BOOL ok = TRUE;
    if (!f->CanWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        ok = FALSE;
    } else if (fsync(f->Fd()) != 0 && errno != EINVAL) {
        SetLastError(ErrorFromErrno(errno, ERROR_WRITE_FAULT));
        ok = FALSE;
    }
    f->Release();
    return ok;
}

// Uses stat, so a symbolic link is described by its target, while the hidden attribute is judged
// by the link's own name.
DWORD GetFileAttributesA(LPCSTR lpFileName) {
    std::optional<std::string> posix = Resolve(lpFileName);
    if (!posix)
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(posix->c_str(), &st) != 0) {
        SetErrnoError(errno, *posix);
        return INVALID_FILE_ATTRIBUTES;
    }
    size_t slash = posix->rfind('/');
    return AttributesOf(st, posix->c_str() + slash + 1);
}

BOOL PathFileExistsA(LPCSTR pszPath) {
    return GetFileAttributesA(pszPath) != INVALID_FILE_ATTRIBUTES;
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    std::optional<std::string> posix = Resolve(lpFileName);
    if (!posix)
        return FALSE;
    struct stat st;
    // lstat looks at the link itself, because unlink removes the link and not its target. Links
    // also skip the read-only test, which is meant for regular files.
    if (lstat(posix->c_str(), &st) != 0) {
        SetErrnoError(errno, *posix);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & 0222))) {
        SetLastError(ERROR_ACCESS_DENIED); // folders and read-only files are not deleted
        return FALSE;
    }
    // Offering every kind of sharing means that only the other side can object: the delete is
    // refused if an open handle did not grant FILE_SHARE_DELETE.
    if (!ShareAllows(st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(posix->c_str()) != 0) {
        SetErrnoError(errno, *posix);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Checks everything before opening the target, because O_TRUNC empties an existing file at that
// moment. Errors are returned through the last error, and each exit after the first open closes
// what is open by then.
BOOL CopyPosix(const std::string& from, const std::string& to, bool failIfExists) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        SetErrnoError(errno == EISDIR ? EACCES : errno, from);
        return FALSE;
    }
    struct stat st, dst;
    if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Offers only FILE_SHARE_READ, so a source that a handle of this process has open for writing
    // or deleting is not copied.
    if (!ShareAllows(st, GENERIC_READ, FILE_SHARE_READ)) {
        close(in);
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (stat(to.c_str(), &dst) == 0) {
        if (failIfExists) {
            close(in);
            SetLastError(ERROR_FILE_EXISTS);
            return FALSE;
        }
        // Sharing 0 makes any open handle that reads, writes or deletes the target a conflict.
        // Identity is compared by device and inode, which also catches two names of one file.
        if ((dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) || !ShareAllows(dst, GENERIC_WRITE, 0)) {
            close(in);
            SetLastError(ERROR_SHARING_VIOLATION); // copying a file onto itself would empty it
            return FALSE;
        }
        if (S_ISDIR(dst.st_mode)) {
            close(in);
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // O_EXCL repeats the existence test inside the open itself, so a file that appears after the
    // stat above is not overwritten. The source's permission bits are passed on for a newly
    // created target.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC),
                   st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        close(in);
        SetErrnoError(e, to);
        return FALSE;
    }
    bool ok = CopyContents(in, out);
    // Saved before the closes, which can overwrite it. The value means something only if the copy
    // failed.
    int e = errno;
    close(in);
    // close can report a write error that was held back until then, so it counts as a failure of
    // the copy. The incomplete target is then removed.
    if (close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(to.c_str());
        SetLastError(ErrorFromErrno(e, ERROR_WRITE_FAULT));
        return FALSE;
    }
    return TRUE;
}

} // namespace

BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    std::optional<std::string> from = Resolve(lpExistingFileName);
    if (!from)
        return FALSE;
    std::optional<std::string> to = Resolve(lpNewFileName);
    if (!to)
        return FALSE;
    return CopyPosix(*from, *to, bFailIfExists);
}

// Tries a rename first and falls back to copy and delete only between file systems. The source
// must be free of handles that refuse deletion, since its name goes away.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    std::optional<std::string> from = Resolve(lpExistingFileName);
    if (!from)
        return FALSE;
    std::optional<std::string> to = Resolve(lpNewFileName);
    if (!to)
        return FALSE;
    struct stat st, dst;
    if (lstat(from->c_str(), &st) != 0) {
        SetErrnoError(errno, *from);
        return FALSE;
    }
    if (!ShareAllows(st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    // A target that is the source itself does not count as occupied here; the rename call decides
    // about it.
    if (lstat(to->c_str(), &dst) == 0 && !(dst.st_dev == st.st_dev && dst.st_ino == st.st_ino)) {
        if (!replace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (S_ISDIR(dst.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename,
    // so a file created after the check above is not overwritten.
    int r = replace ? rename(from->c_str(), to->c_str())
                    : renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE);
    if (r != 0 && !replace && errno == EINVAL)
        r = rename(from->c_str(), to->c_str()); // file system without no-replace renames; checked above
    if (r == 0)
        return TRUE;
    // Handled apart because ErrorFromErrno would give ERROR_FILE_EXISTS, while a move answers
    // ERROR_ALREADY_EXISTS, as in the check above.
    if (errno == EEXIST) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // The copy handles only regular files, so folders and links are not moved between file
    // systems. The source is removed only after a complete copy; if that removal fails, both files
    // remain and the call fails.
    if (errno == EXDEV && S_ISREG(st.st_mode) && (dwFlags & MOVEFILE_COPY_ALLOWED)) {
        if (!CopyPosix(*from, *to, !replace))
            return FALSE;
        if (unlink(from->c_str()) != 0) {
            SetErrnoError(errno, *from);
            return FALSE;
        }
        return TRUE;
    }
    // The source was found above, so a missing path most likely concerns the target; its folder is
    // examined to choose the error.
    SetErrnoError(errno, *to);
    return FALSE;
}

BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName) {
    return MoveFileExA(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    std::optional<std::string> posix = Resolve(lpPathName);
    if (!posix)
        return FALSE;
    if (mkdir(posix->c_str(), 0777) != 0) {
        int e = errno;
        // mkdir creates only the last part of the path, so ENOENT means that a parent is missing.
        // EEXIST also differs from the general table, which would give ERROR_FILE_EXISTS.
        SetLastError(e == EEXIST   ? ERROR_ALREADY_EXISTS
                     : e == ENOENT ? ERROR_PATH_NOT_FOUND
                                   : ErrorFromErrno(e));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName) {
    std::optional<std::string> posix = Resolve(lpPathName);
    if (!posix)
        return FALSE;
    if (rmdir(posix->c_str()) != 0) {
        int e = errno;
        // POSIX allows rmdir to report a folder with contents by either of two codes, so both are
        // accepted.
        SetLastError(e == ENOTEMPTY || e == EEXIST ? ERROR_DIR_NOT_EMPTY
                     : e == ENOTDIR                ? ERROR_DIRECTORY
                     : e == ENOENT                 ? MissingError(*posix)
                                                   : ErrorFromErrno(e));
        return FALSE;
    }
    return TRUE;
}

// Makes sure the folder exists on each call. mkdir creates one level at a time, so the parent
// comes first; the results are ignored because the folders normally exist already.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    static const char kTemp[] = "C:\\windows\\temp\\";
    if (std::optional<std::string> posix = win32::WindowsToPosixPath(kTemp)) {
        mkdir((win32::PrefixDir() + "/drives/c/windows").c_str(), 0777);
        mkdir(posix->c_str(), 0777);
    }
    // The path has 16 characters. A buffer of 17 or more receives it and 16 is returned; a smaller
    // or null buffer stays untouched and the answer is 17, the size needed including the
    // terminator.
    const DWORD len = sizeof(kTemp) - 1;
    if (lpBuffer && nBufferLength > len) {
        std::memcpy(lpBuffer, kTemp, len + 1);
        return len;
    }
    return len + 1;
}

UINT GetTempFileNameA(LPCSTR lpPathName, LPCSTR lpPrefixString, UINT uUnique, LPSTR lpTempFileName) {
    if (!lpPathName || !lpTempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string base = lpPathName;
    // Does the folder name end in a separator? Step by characters: a trail byte may be 0x5C.
    bool endsWithSeparator = false;
    for (LPCSTR c = base.c_str(); *c; c = CharNextA(c))
        endsWithSeparator = *c == '\\' || *c == '/';
    if (!endsWithSeparator)
        base += '\\';
    if (lpPrefixString) {
        LPCSTR p = lpPrefixString;
        // Takes up to three characters, not bytes, so a double-byte character is not cut in half.
        for (int i = 0; i < 3 && *p; ++i)
            p = CharNextA(p);
        base.append(lpPrefixString, static_cast<size_t>(p - lpPrefixString));
    }
    // Only the low 16 bits count, so 0x10000 becomes 0 and asks for an automatic number.
    uUnique &= 0xFFFF;
    auto nameFor = [&](UINT n) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%X", n);
        return base + hex + ".TMP";
    };
    // 0xFFFF gives the longest name possible here, four hex digits. Testing it once covers all
    // later names, and the terminator still fits in MAX_PATH bytes.
    if (nameFor(0xFFFF).size() >= MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    // A number chosen by the caller only forms the name; no file is created and its existence is
    // not checked.
    if (uUnique != 0) {
        std::string name = nameFor(uUnique);
        std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
        return uUnique;
    }
    // Start somewhere that differs between processes and calls, then take the first free number.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    UINT start = static_cast<UINT>((ts.tv_nsec / 1000) ^ (getpid() * 2654435761u)) & 0xFFFF;
    for (UINT i = 0; i < 0xFFFF; ++i) {
        // Yields numbers from 1 to 0xFFFF and never 0, which is the failure result. The loop
        // visits each once: start 0xFFFE gives 0xFFFF first and then wraps to 1.
        UINT n = (start + i) % 0xFFFF + 1;
        std::string name = nameFor(n);
        // CREATE_NEW tests and claims the name in one step, so two callers cannot get the same
        // one. The empty file stays behind to hold the name.
        HANDLE h =
            CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            std::memcpy(lpTempFileName, name.c_str(), name.size() + 1);
            SetLastError(NO_ERROR);
            return n;
        }
        DWORD err = GetLastError();
        // A taken name, or one that cannot be opened, leads to the next number. Other errors would
        // repeat for each number, so they end the search; a missing path is reported as a bad
        // folder.
        if (err != ERROR_FILE_EXISTS && err != ERROR_ACCESS_DENIED) {
            SetLastError(err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ERROR_DIRECTORY : err);
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (!lpFileName || !*lpFileName || !lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Folder and pattern are handled in UTF-8, the form in which names are compared below; the
    // names found are converted to the active code page for the caller.
    std::optional<std::string> full = win32::detail::FullWindowsUtf8(win32::AnsiToUtf8(lpFileName), true);
    if (!full)
        return INVALID_HANDLE_VALUE;
    size_t slash = full->rfind('\\');
    std::string pattern = full->substr(slash + 1);
    // The folder keeps its final backslash, so a drive root such as "C:\" has exactly three
    // characters, which atRoot tests. An empty pattern means the path ended in a backslash and
    // names nothing to search for.
    std::string folder = full->substr(0, slash + 1);
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::optional<std::string> dir = win32::WindowsUtf8ToPosixPath(folder);
    if (!dir)
        return INVALID_HANDLE_VALUE;
    DIR* d = opendir(dir->c_str());
    if (!d) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new (std::nothrow) FindObject;
    if (!find) {
        closedir(d);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    bool atRoot = folder.size() == 3;
    // Out of memory while listing, the folder and the search object are let go and nothing is found.
    try {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (atRoot && (name == "." || name == ".."))
                continue;
            if (!win32::detail::WildcardMatch(pattern, name))
                continue;
            std::string ansi = win32::Utf8ToAnsi(name);
            struct stat st;
            // Names that do not fit in cFileName with their terminator are left out, and so are
            // entries that cannot be examined, such as links to a missing target. Going through
            // the open folder avoids building a full path for each entry.
            if (ansi.size() >= MAX_PATH || fstatat(dirfd(d), e->d_name, &st, 0) != 0)
                continue;
            WIN32_FIND_DATAA data{};
            data.dwFileAttributes = AttributesOf(st, e->d_name);
            // st_ctim is the time of the last status change, so this value also moves when
            // permissions or links change.
            data.ftCreationTime = ToFileTime(st.st_ctim);
            data.ftLastAccessTime = ToFileTime(st.st_atim);
            data.ftLastWriteTime = ToFileTime(st.st_mtim);
            ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
            data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data.nFileSizeLow = static_cast<DWORD>(size);
            std::memcpy(data.cFileName, ansi.c_str(), ansi.size() + 1);
            find->entries.push_back(data);
        }
    } catch (const std::bad_alloc&) {
        closedir(d);
        find->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    closedir(d);
    if (find->entries.empty()) {
        find->Release();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = find->entries[0];
    // The first entry has just been delivered, so FindNextFileA goes on with the second.
    find->next = 1;
    HANDLE h = win32::MakeHandle(find);
    if (!h) { // no room in the handle table (the last error is set)
        find->Release();
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    win32::KernelObject* o = win32::ReferenceHandle(hFindFile, win32::ObjectKind::Other);
    // Other object types can share ObjectKind::Other, so the kind alone does not prove that this
    // is a search. The checked cast gives null for a different object and also for a null pointer.
    auto* find = dynamic_cast<FindObject*>(o);
    if (!find || !lpFindFileData) {
        // The reference is released for a handle of the wrong type too; otherwise that object
        // would be kept alive for good.
        if (o)
            o->Release();
        SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL ok = TRUE;
    // One search handle is used by one thread at a time, as on Windows.
    if (find->next < find->entries.size()) {
        *lpFindFileData = find->entries[find->next++];
    } else {
        SetLastError(ERROR_NO_MORE_FILES);
        ok = FALSE;
    }
    find->Release();
    return ok;
}

// Confirms that the handle is a search before closing it, so a file handle passed by mistake stays
// open. The reference taken for the test is given back first, and CloseHandle then closes the
// handle itself.
BOOL FindClose(HANDLE hFindFile) {
    win32::KernelObject* o = win32::ReferenceHandle(hFindFile, win32::ObjectKind::Other);
    bool isFind = dynamic_cast<FindObject*>(o) != nullptr;
    if (o)
        o->Release();
    if (!isFind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(hFindFile);
}
