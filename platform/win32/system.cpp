/*
 * Answers Win32 disk, drive, system and clock queries with POSIX and Linux calls. Path queries
 * first turn a Windows path or drive letter into a host path through the win32 helpers, then ask
 * statvfs for sizes or look the path up in the mount table for a drive type. The only state kept
 * here is the mount table override, guarded by a mutex. The performance counter and its frequency
 * must agree on one unit.
 */
#include "win32/system.h"

#include "win32/codepage.h"
#include "win32/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mountLock;
std::string g_mountFile;

// Returns a copy, so the caller reads the file without holding the lock. A variable that is set
// but empty counts as unset.
std::string MountTableFile() {
    std::lock_guard<std::mutex> guard(g_mountLock);
    if (!g_mountFile.empty())
        return g_mountFile;
    if (const char* env = std::getenv("VM_MOUNTS_FILE"); env && *env)
        return env;
    return "/proc/self/mounts";
}

// Mount table fields escape space, tab, newline and backslash as octal ("\040").
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so the value fits a byte: \377 is 255. For \040 the sum is 0
        // * 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits is copied as it
        // stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The appended slash makes the match end at a path component: /mnt/cd holds /mnt/cd/a but not
// /mnt/cdrom. The root needs its own case, because appending a slash to it would give //.
bool Under(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/")
        return true;
    return path == mountPoint || path.rfind(mountPoint + "/", 0) == 0;
}

// The file system type of the mount holding any of the given paths (the longest mount point wins).
std::string FileSystemOf(const std::vector<std::string>& paths) {
    std::ifstream in(MountTableFile());
    std::string line, best;
    size_t bestLen = 0;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        if (!(fields >> device >> mountPoint >> type))
            continue;
        // Unescaping must follow the split into fields, or a space inside a mount point would
        // break it in two.
        mountPoint = Unescape(mountPoint);
        for (const std::string& p : paths) {
            // Later entries mount over earlier ones at the same point.
            if (Under(p, mountPoint) && (!any || mountPoint.size() >= bestLen)) {
                best = type;
                bestLen = mountPoint.size();
                any = true;
            }
        }
    }
    // Empty when the table cannot be read or nothing matches; GetDriveTypeA then falls through to
    // DRIVE_FIXED.
    return best;
}

std::optional<std::string> CurrentDrivePath() {
    char buf[MAX_PATH + 1];
    DWORD n = GetCurrentDirectoryA(sizeof(buf), buf);
    if (n == 0 || n >= sizeof(buf))
        return std::nullopt;
    return std::string(buf);
}

} // namespace

BOOL GetDiskFreeSpaceExA(LPCSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes, PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    std::optional<std::string> dir =
        lpDirectoryName ? std::optional<std::string>(lpDirectoryName) : CurrentDrivePath();
    if (!dir) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::optional<std::string> posix = win32::WindowsToPosixPath(dir->c_str());
    if (!posix)
        return FALSE;
    struct statvfs vfs;
    if (statvfs(posix->c_str(), &vfs) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The block counts are in units of f_frsize; f_bsize stands in only when that is zero. With a
    // unit of 4096, 1000 blocks give 4096000 bytes.
    ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (lpFreeBytesAvailableToCaller)
        lpFreeBytesAvailableToCaller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * unit;
    if (lpTotalNumberOfBytes)
        lpTotalNumberOfBytes->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * unit;
    if (lpTotalNumberOfFreeBytes)
        lpTotalNumberOfFreeBytes->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * unit;
    return TRUE;
}

UINT GetDriveTypeA(LPCSTR lpRootPathName) {
    std::optional<std::string> root =
        lpRootPathName ? std::optional<std::string>(lpRootPathName) : CurrentDrivePath();
    if (!root || root->size() < 2 || (*root)[1] != ':' || root->size() > 3 ||
        (root->size() == 3 && (*root)[2] != '\\' && (*root)[2] != '/'))
        return DRIVE_NO_ROOT_DIR;
    std::optional<std::string> folder = win32::DriveRoot((*root)[0]);
    if (!folder)
        return DRIVE_NO_ROOT_DIR;
    std::vector<std::string> paths{*folder};
    char buf[PATH_MAX];
    if (realpath(folder->c_str(), buf))
        paths.push_back(buf);
    else
        return DRIVE_NO_ROOT_DIR; // the link points nowhere
    std::string type = FileSystemOf(paths);
    if (type == "iso9660" || type == "udf")
        return DRIVE_CDROM;
    if (type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "smbfs" ||
        type == "fuse.sshfs")
        return DRIVE_REMOTE;
    return DRIVE_FIXED;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info)
        return;
    *info = SYSTEM_INFO{};
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = 8664;
#elif defined(__i386__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->dwProcessorType = 586;
#elif defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(
        sizeof(void*) == 8 ? static_cast<uintptr_t>(0x7FFFFFFEFFFFull) : 0x7FFEFFFFu);
    // The processors this process may run on, as the scheduler sees them.
    cpu_set_t set;
    int count = 0;
    // The call fails when the kernel's CPU mask is larger than cpu_set_t. count then stays 0 and
    // the number of online processors is used, with 1 as the last resort.
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        count = CPU_COUNT(&set);
    if (count <= 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<int>(online) : 1;
    }
    info->dwNumberOfProcessors = static_cast<DWORD>(count);
    // Sets as many low bits as there are processors: 4 give 0xF. Shifting by the full width of the
    // type is undefined, so 64 or more on a 64-bit build takes the all-ones branch.
    info->dwActiveProcessorMask =
        count >= static_cast<int>(sizeof(DWORD_PTR) * 8) ? ~DWORD_PTR(0) : (DWORD_PTR(1) << count) - 1;
    info->wProcessorLevel = 6;
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
    GetSystemInfo(info);
}

ULONGLONG GetTickCount64() {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts); // counts time asleep too, like the Windows tick count
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

DWORD GetTickCount() {
    // Keeps the low 32 bits. Unsigned subtraction of two ticks still works across the wrap: 0x10 -
    // 0xFFFFFFF0 is 0x20.
    return static_cast<DWORD>(GetTickCount64());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts 100 ns ticks: 2 s and 500 ns give 20000005. The factor must equal the value from
    // QueryPerformanceFrequency. On Linux this clock stops while the system sleeps, unlike the one
    // behind GetTickCount64, so the two must not be mixed.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = 10000000;
    return TRUE;
}

namespace {
// struct tm counts years from 1900 and months from 0: 124 and 2 become 2024 and 3. A leap second
// arrives as 60 and is held at 59.
void FillSystemTime(const struct tm& tm, long nsec, LPSYSTEMTIME st) {
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}
} // namespace

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    FillSystemTime(tm, ts.tv_nsec, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    FillSystemTime(tm, ts.tv_nsec, lpSystemTime);
}

void GetSystemTimeAsFileTime(LPFILETIME ft) {
    if (!ft)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 is the number of seconds from 1601 to 1970, so the Unix epoch itself becomes
    // 116444736000000000. The sum is then split into two 32-bit halves.
    ULONGLONG v = (static_cast<ULONGLONG>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                  static_cast<ULONGLONG>(ts.tv_nsec) / 100;
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

namespace win32 {

void SetMountTableFile(const std::string& posixPath) {
    std::lock_guard<std::mutex> guard(g_mountLock);
    g_mountFile = posixPath;
}

} // namespace win32
