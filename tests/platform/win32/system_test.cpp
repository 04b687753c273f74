/*
 * Compares what the system calls report with facts the tests set up or read from the host. The
 * drive test builds mapped folders and a mount table in a scratch directory, hands the table over
 * through an environment variable and then through an override. The others check disk space for
 * consistency, processor count and page size against nproc and sysconf, and the clocks against a
 * short sleep and the C library's time. The mount table setting is process-wide, so the drive test
 * clears it at the end.
 */
#include "win32/windows.h"

#include "../../support/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Resolves symbolic links so that the table names the real folder; a path that cannot be resolved
// comes back unchanged.
std::string Real(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
}

// Mount points may hold spaces, escaped as \040 in the table.
std::string Escape(const std::string& p) {
    // Table fields are separated by spaces, so "/x/disc one" becomes "/x/disc\040one"; unescaped,
    // "one" would land in the file system type's field.
    std::string out;
    for (char c : p)
        out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
}

TEST(System, DriveTypeComesFromTheInjectedMountTable) {
    const std::string scratch = vmtest::ScratchDir();
    const std::string drives = win32::PrefixDir() + "/drives/";
    struct Drive {
        char letter;
        const char* folder;
        const char* fsType;
        UINT expected;
    };
    const Drive table[] = {
        {'d', "disc one", "iso9660", DRIVE_CDROM}, {'e', "bluray", "udf", DRIVE_CDROM},
        {'f', "nas", "nfs4", DRIVE_REMOTE},        {'g', "share", "cifs", DRIVE_REMOTE},
        {'h', "ssh", "fuse.sshfs", DRIVE_REMOTE},  {'i', "local", "ext4", DRIVE_FIXED},
    };
    // The root entry covers paths under no other mount point, which is what the C: checks rely on.
    std::string mounts = "/dev/sda1 / ext4 rw,relatime 0 0\n";
    for (const Drive& d : table) {
        std::string folder = scratch + "/" + d.folder;
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        // The link named after the letter is what maps the drive to its folder.
        ASSERT_EQ(symlink(folder.c_str(), (drives + d.letter).c_str()), 0);
        mounts += "src " + Escape(Real(folder)) + " " + d.fsType + " rw 0 0\n";
    }
    // A later mount over the same point hides the earlier one.
    mounts += "tmpfs " + Escape(Real(scratch + "/local")) + " tmpfs rw 0 0\n";
    std::string file = scratch + "/mounts";
    vmtest::WriteWholeFile(file, mounts.data(), mounts.size());
    setenv("VM_MOUNTS_FILE", file.c_str(), 1);

    for (const Drive& d : table) {
        // Subtracting 0x20 turns 'd' (0x64) into 'D' (0x44), so the lookup has to find a
        // lower-case link from an upper-case root.
        std::string root = std::string(1, static_cast<char>(d.letter - 0x20)) + ":\\";
        EXPECT_EQ(GetDriveTypeA(root.c_str()), d.expected) << root;
    }
    EXPECT_EQ(GetDriveTypeA("d:"), static_cast<UINT>(DRIVE_CDROM));
    EXPECT_EQ(GetDriveTypeA("C:\\"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeA("Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR)); // not mapped
    // Drive D is mapped, but a folder below its root is not a root path.
    EXPECT_EQ(GetDriveTypeA("D:\\sub\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));

    // The test hook overrides the environment; an empty name goes back to it.
    std::string cdOnly = "x / iso9660 ro 0 0\n";
    std::string file2 = scratch + "/mounts2";
    vmtest::WriteWholeFile(file2, cdOnly.data(), cdOnly.size());
    // This table has a single root entry, so C: turning into a CD-ROM proves that the override was
    // read while the variable was still set.
    win32::SetMountTableFile(file2);
    EXPECT_EQ(GetDriveTypeA("C:\\"), static_cast<UINT>(DRIVE_CDROM));
    win32::SetMountTableFile("");
    EXPECT_EQ(GetDriveTypeA("C:\\"), static_cast<UINT>(DRIVE_FIXED));
    unsetenv("VM_MOUNTS_FILE");
}

TEST(System, DiskFreeSpace) {
    ULARGE_INTEGER avail, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    // The caller's share can be smaller than the free space, for example through reserved blocks,
    // but not larger.
    EXPECT_LE(avail.QuadPart, free.QuadPart);
    EXPECT_FALSE(GetDiskFreeSpaceExA("C:\\no such folder\\", &avail, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &avail, nullptr, nullptr));
}

TEST(System, ProcessorCountMatchesTheProcessorsThisProcessMayUse) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    vmtest::CommandResult nproc = vmtest::RunCommand("nproc");
    ASSERT_EQ(nproc.exitCode, 0);
    // nproc respects the CPU affinity mask, so this holds in a restricted process too; stoul stops
    // at the trailing newline.
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(std::stoul(nproc.output)));
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.dwAllocationGranularity % info.dwPageSize, 0u);
}

TEST(System, ClocksAdvanceAtTheirStatedRates) {
    LARGE_INTEGER freq, c0, c1;
    ASSERT_TRUE(QueryPerformanceFrequency(&freq));
    EXPECT_EQ(freq.QuadPart, 10000000);
    ULONGLONG t0 = GetTickCount64();
    DWORD d0 = GetTickCount();
    ASSERT_TRUE(QueryPerformanceCounter(&c0));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(QueryPerformanceCounter(&c1));
    ULONGLONG elapsed = GetTickCount64() - t0;
    // The sleep lasts at least 60 ms; 55 leaves room for a coarse tick, and the wide upper bound
    // tolerates a busy machine.
    EXPECT_GE(elapsed, 55u);
    EXPECT_LT(elapsed, 2000u);
    // Unsigned subtraction stays right even if the 32-bit counter wraps during the sleep.
    EXPECT_GE(GetTickCount() - d0, 55u);
    // At 10,000,000 counts per second, 60 ms is 600,000 counts, or 0.06 s.
    double seconds = static_cast<double>(c1.QuadPart - c0.QuadPart) / static_cast<double>(freq.QuadPart);
    EXPECT_GE(seconds, 0.055);
    EXPECT_LT(seconds, 2.0);

    SYSTEMTIME st;
    GetSystemTime(&st);
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    EXPECT_EQ(st.wYear, tm.tm_year + 1900);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns units from 1601: dividing by 10,000,000 gives seconds, and
    // 11644473600 is the number of seconds from 1601 to 1970. The margin covers the dropped
    // fraction and the time between the two clock reads.
    EXPECT_NEAR(static_cast<double>(ticks / 10000000ull - 11644473600ull), static_cast<double>(now), 2.0);
}

} // namespace
