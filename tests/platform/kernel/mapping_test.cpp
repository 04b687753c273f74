// File mappings: pagefile-backed views, named mappings shared with another process, file-backed views.
#include "win32/mapping.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/sync.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The process id keeps test runs going on side by side from opening each other's objects. A forked
// child must use the string its parent built, since calling this again there would give another
// name. The prefix is six characters long, which the substr(6) further down relies on.
std::string UniqueName(const char* stem) {
    return std::string("Local\\") + stem + "-" + std::to_string(getpid());
}

// Looks for the object's entry in the shared memory folder, so a test can tell whether a name is
// still taken without opening the mapping. The generated name begins with a slash and can be
// appended directly. A failing stat counts as absent.
bool SharedObjectExists(const std::string& name) {
    struct stat st;
    return stat(("/dev/shm" + win32::SharedMemoryName(name.c_str())).c_str(), &st) == 0;
}

TEST(Mapping, PagefileViewsShareMemoryAndCheckAccess) {
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 4096, nullptr);
    ASSERT_NE(m, nullptr);
    auto* whole = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // A length of 0 means up to the end of the mapping: 12288 - 4096 leaves 8192 bytes, so the
    // last valid index is 2 * 4096 - 1. An offset of one page is accepted here, while Windows
    // itself asks for multiples of 64 KB.
    auto* tail = static_cast<unsigned char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 0));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(whole[5000], 0); // starts zeroed
    // The second view starts at byte 4096, so this byte is its index 7.
    whole[4096 + 7] = 0xA5;
    EXPECT_EQ(tail[7], 0xA5);
    EXPECT_EQ(tail[2 * 4096 - 1], 0); // the view reaches the mapping's end

    // Each row breaks one rule: 100 is not a page multiple, 12289 bytes is one more than the
    // mapping holds, and offset 12288 is aligned but leaves nothing to map.
    struct Case {
        DWORD access, offset;
        SIZE_T bytes;
        DWORD error;
    } bad[] = {
        {FILE_MAP_READ, 100, 0, ERROR_MAPPED_ALIGNMENT},
        {FILE_MAP_READ, 0, 3 * 4096 + 1, ERROR_INVALID_PARAMETER},
        {FILE_MAP_READ, 3 * 4096, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : bad) {
        EXPECT_EQ(MapViewOfFile(m, c.access, 0, c.offset, c.bytes), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(c.error)) << c.offset;
    }
    EXPECT_TRUE(CloseHandle(m)); // the views keep the mapping
    whole[0] = 1;
    // The address may lie inside a view, here 10 bytes in, and length 0 flushes from there to the
    // view's end.
    EXPECT_TRUE(FlushViewOfFile(whole + 10, 0));
    EXPECT_TRUE(UnmapViewOfFile(whole));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    // The first unmap made the address unknown, so repeating it must fail instead of touching
    // whatever is mapped there later.
    EXPECT_FALSE(UnmapViewOfFile(tail));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));

    HANDLE ro = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(ro, nullptr);
    // A view cannot ask for more access than the mapping's protection grants, even though no file
    // is involved.
    EXPECT_EQ(MapViewOfFile(ro, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    void* view = MapViewOfFile(ro, FILE_MAP_READ, 0, 0, 0);
    EXPECT_NE(view, nullptr);
    UnmapViewOfFile(view);
    CloseHandle(ro);

    // With no file behind the mapping there is nothing to take a size from, so size 0 is an error.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Mapping, NamedMappingLivesWhileHandlesOrViewsExist) {
    const std::string name = UniqueName("vm mapping \\ named");
    // A stale error value shows that a successful create resets it. Callers tell a new object from
    // an existing one by the last error alone, as both cases return a valid handle.
    SetLastError(99);
    HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    auto* va = static_cast<uint32_t*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    va[1] = 0x12345678;

    // Same name, other size: the existing object, reported as such.
    HANDLE b = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    auto* vb = static_cast<uint32_t*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(vb[1], 0x12345678u);
    // The handle goes before its view, so from here to the unmap the view alone keeps this second
    // use alive.
    CloseHandle(b);
    UnmapViewOfFile(vb);

    // Without "Local\" the name is the same.
    HANDLE c = OpenFileMappingA(FILE_MAP_READ, FALSE, name.substr(6).c_str());
    ASSERT_NE(c, nullptr);
    CloseHandle(c);

    CloseHandle(a); // the view still holds the object and its name
    EXPECT_TRUE(SharedObjectExists(name));
    HANDLE d = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(d, nullptr);
    CloseHandle(d);
    // Handles a to d are closed by now, so this view is the last holder and unmapping it has to
    // free the name.
    UnmapViewOfFile(va);

    EXPECT_FALSE(SharedObjectExists(name)); // last holder gone: name removed
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // The same name now yields a new object: the error is ERROR_SUCCESS, and the second word reads
    // 0 instead of the old 0x12345678.
    HANDLE fresh = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    auto* vf = static_cast<uint32_t*>(MapViewOfFile(fresh, FILE_MAP_READ, 0, 0, 0));
    EXPECT_EQ(vf[1], 0u);
    UnmapViewOfFile(vf);
    CloseHandle(fresh);
}

// Runs `body` in a child process and returns its exit status (the child uses only what it creates).
template <class F> int InChild(F body) {
    pid_t pid = fork();
    // _exit skips static destructors, exit handlers and the flushing of stdio buffers, so the
    // child neither repeats test output it inherited nor cleans up objects that belong to the
    // parent.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and is reported as 100, apart from the small
    // codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Mapping, NamedMappingIsSharedWithAnotherProcess) {
    const std::string name = UniqueName("MMappedDVDecodeDriver");
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // Another process changes these words, so volatile makes the compiler read memory again
    // instead of reusing the 0xCAFE stored below. The unmap calls then need a const_cast.
    auto* words = static_cast<volatile uint32_t*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    words[0] = 1;
    words[1] = 0xCAFE;

    // The child opens the object by name instead of using the inherited pointer, which would prove
    // nothing about names. Its return code tells which step failed.
    int rc = InChild([&] {
        HANDLE other = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
        if (!other)
            return 1;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return 2;
        auto* seen = static_cast<volatile uint32_t*>(MapViewOfFile(other, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!seen)
            return 3;
        if (seen[0] != 1 || seen[1] != 0xCAFE)
            return 4;
        seen[1] = 0xBEEF; // seen by the parent
        UnmapViewOfFile(const_cast<uint32_t*>(seen));
        CloseHandle(other);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // InChild has waited for the child to exit, so its store is complete and no further
    // synchronisation is needed.
    EXPECT_EQ(words[1], 0xBEEFu);
    UnmapViewOfFile(const_cast<uint32_t*>(words));
    CloseHandle(m);

    // Closed everywhere: the next creator, in another process, makes it new.
    rc = InChild([&] {
        HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
        // The error is saved before CloseHandle, which may overwrite it.
        DWORD error = GetLastError();
        CloseHandle(again);
        return again && error == ERROR_SUCCESS ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(SharedObjectExists(name));
}

TEST(Mapping, NameLeftByADeadProcessIsReplaced) {
    const std::string name = UniqueName("left behind");
    int rc = InChild([&] {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
        // The handle stays open and _exit runs no cleanup, so the shared memory entry outlives its
        // creator.
        return m && GetLastError() == ERROR_SUCCESS ? 0 : 1; // exits without closing
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(SharedObjectExists(name));
    // The entry exists but no living process holds it, so opening must fail as if the name were
    // free, and the create below must report a new object, not ERROR_ALREADY_EXISTS.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(m);
    EXPECT_FALSE(SharedObjectExists(name));
}

TEST(Mapping, FileBackedViewsReadWriteAndGrowTheFile) {
    const char* path = "C:\\mapped.bin";
    HANDLE f = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Size 0 means the file's current size, which is also 0 at this point.
    EXPECT_EQ(CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr); // empty file
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_INVALID));
    char text[100];
    for (int i = 0; i < 100; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, text, 100, &written, nullptr));

    // The file holds 100 bytes and the mapping asks for 8192, so creating it extends the file.
    HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
    ASSERT_NE(m, nullptr);
    CloseHandle(f); // the mapping keeps the file open
    auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, text, 100), 0);
    view[8191] = 'Z';
    view[0] = 'Q';
    EXPECT_TRUE(FlushViewOfFile(view, 0));
    UnmapViewOfFile(view);
    CloseHandle(m);

    // Reading through the ordinary file path shows that the view's writes reached the file. Byte 1
    // was not written through the view and keeps the 'b' of the a to z pattern.
    std::vector<unsigned char> onDisk = vmtest::ReadWholeFile(*win32::WindowsToPosixPath(path));
    ASSERT_EQ(onDisk.size(), 8192u); // grown to the mapping's size
    EXPECT_EQ(onDisk[0], 'Q');
    EXPECT_EQ(onDisk[1], 'b');
    EXPECT_EQ(onDisk[8191], 'Z');

    HANDLE ro = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    // The handle was opened for reading, so a writable mapping would exceed its rights.
    EXPECT_EQ(CreateFileMappingA(ro, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // 10000 is above the file's 8192 bytes, and a read-only mapping may not extend it.
    EXPECT_EQ(CreateFileMappingA(ro, nullptr, PAGE_READONLY, 0, 10000, nullptr), nullptr); // cannot grow
    HANDLE rm = CreateFileMappingA(ro, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(rm, nullptr);
    // A private copy may be written without touching the file.
    auto* copy = static_cast<char*>(MapViewOfFile(rm, FILE_MAP_COPY, 0, 0, 0));
    ASSERT_NE(copy, nullptr);
    copy[1] = '!';
    UnmapViewOfFile(copy);
    CloseHandle(rm);
    CloseHandle(ro);
    EXPECT_EQ(vmtest::ReadWholeFile(*win32::WindowsToPosixPath(path))[1], 'b');
}

TEST(Mapping, SharedMemoryNamesAreSafeAndDistinct) {
    std::string plain = win32::SharedMemoryName("MMappedDVDecodeDriver");
    // The last slash being at index 0 means it is the only one, the portable form of a POSIX
    // shared memory name.
    EXPECT_EQ(plain.rfind('/'), 0u);
    EXPECT_NE(plain.find(".map.MMappedDVDecodeDriver"), std::string::npos);
    EXPECT_EQ(win32::SharedMemoryName("Local\\x"), win32::SharedMemoryName("x"));
    EXPECT_NE(win32::SharedMemoryName("Global\\x"), win32::SharedMemoryName("x"));
    // The escape character must be escaped too, or a name that already contains %2F would meet the
    // one made from a slash.
    EXPECT_NE(win32::SharedMemoryName("a/b"), win32::SharedMemoryName("a%2Fb"));
    // The two names differ only in their 400th character. Cutting them to fit the 255-byte limit
    // on file names would merge them, so the shortened form must still depend on the whole name.
    std::string longA(400, 'a'), longB = longA;
    longB[399] = 'b';
    std::string ea = win32::SharedMemoryName(longA.c_str()), eb = win32::SharedMemoryName(longB.c_str());
    EXPECT_LT(ea.size(), 255u);
    EXPECT_NE(ea, eb);
    // Without a second slash the name cannot lead out of the shared memory folder.
    EXPECT_EQ(win32::SharedMemoryName("../x").find('/', 1), std::string::npos);
}

} // namespace
