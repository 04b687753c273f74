#include "win32/windows.h"

#include "../../support/fixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The host folder behind C:\, so what a test makes as C:\d.bin is looked for at CDrive() +
// "/d.bin".
std::string CDrive() {
    return win32::PrefixDir() + "/drives/c";
}

// Builds the string from the whole byte range, so NULs and CR LF pairs in the bytes take part in
// the comparison.
std::string DiskText(const std::string& posix) {
    std::vector<unsigned char> b = vmtest::ReadWholeFile(posix);
    return std::string(b.begin(), b.end());
}

void PutText(const std::string& posix, const std::string& text) {
    vmtest::WriteWholeFile(posix, text.data(), text.size());
}

// True for folders as well as files. A failed stat of whatever cause counts as absent.
bool ExistsOnDisk(const std::string& posix) {
    struct stat st;
    return stat(posix.c_str(), &st) == 0;
}

TEST(Files, CreationDispositionTable) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool succeeds;
        // Checked on success too: CREATE_ALWAYS and OPEN_ALWAYS return a good handle and still
        // report ERROR_ALREADY_EXISTS when the file was there, so callers can tell reuse from
        // creation.
        DWORD lastError;
        const char* contentAfter; // null: no file
    };
    const Case cases[] = {
        {CREATE_NEW, false, true, NO_ERROR, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, NO_ERROR, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, NO_ERROR, "old"},
        {OPEN_ALWAYS, false, true, NO_ERROR, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
    };
    const std::string posix = CDrive() + "/d.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
        // The row before may have left the file behind, so each row starts by removing it; failure
        // because nothing is there does not matter.
        unlink(posix.c_str());
        if (c.exists)
            PutText(posix, "old");
        // No row expects this value, so a successful open has to set NO_ERROR itself; leaving the
        // old code in place fails the row.
        SetLastError(12345);
        HANDLE h = CreateFileA("C:\\d.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.succeeds);
        // Has to come before CloseHandle, which may set a code of its own.
        EXPECT_EQ(GetLastError(), c.lastError);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        // An empty string means the file must exist with no bytes; null means it must not exist. A
        // refused CREATE_NEW has to leave "old" as it was.
        if (c.contentAfter) {
            EXPECT_EQ(DiskText(posix), c.contentAfter);
        } else {
            EXPECT_FALSE(ExistsOnDisk(posix));
        }
    }
    // Here the folder is missing, not just the last name, so the code differs from the
    // ERROR_FILE_NOT_FOUND rows of the table.
    EXPECT_EQ(CreateFileA("C:\\nofolder\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CreateFileA("C:\\", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)); // folders need backup semantics
}

// Sharing is tested in both directions: a new open's access must be allowed by the handles already
// open, and its share mode must allow the access they hold. Handle a writes and shares reading
// only, which decides the outcomes below.
TEST(Files, SharingIsEnforcedBetweenHandles) {
    HANDLE a = CreateFileA("C:\\s.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(a, "keep", 4, &n, nullptr));

    // Readers that share writing may join; a second writer or a deleter may not.
    HANDLE r = CreateFileA("C:\\s.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // Both directions agree: a shares reading, and r's FILE_SHARE_WRITE accepts that a is writing.
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("C:\\s.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE); // does not share the existing writer
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // This open tolerates other writers, yet it wants to write itself and a does not share
    // writing.
    EXPECT_EQ(CreateFileA("C:\\s.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(DiskText(CDrive() + "/s.bin"), "keep"); // the refused CREATE_ALWAYS truncated nothing
    // Neither a nor r was opened with FILE_SHARE_DELETE, so the delete is refused while they are
    // open.
    EXPECT_FALSE(DeleteFileA("C:\\s.bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    CloseHandle(r);
    CloseHandle(a);
    // The same delete now works, so the refusal came from the open handles and closing them lifted
    // it.
    EXPECT_TRUE(DeleteFileA("C:\\s.bin"));
    EXPECT_FALSE(DeleteFileA("C:\\s.bin"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Files, ReadWriteSeekAndSize) {
    HANDLE h = CreateFileA("C:\\rw.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // Each digit equals its own offset, so the text read back shows directly where a read began.
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(n, 10u);

    LARGE_INTEGER to, pos, size;
    to.QuadPart = 3;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
    char buf[16] = {};
    // Reads offsets 3 to 6 and leaves the position at 7.
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "3456");
    to.QuadPart = -2;
    // Two back from the end of ten bytes is offset 8, so the 16-byte read below gets just two
    // bytes and still succeeds.
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_END));
    EXPECT_EQ(pos.QuadPart, 8);
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    // The length must come from n: buf still holds "56" from the earlier read behind these two
    // bytes.
    EXPECT_EQ(std::string(buf, n), "89");
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr)); // end of file: success, nothing read
    EXPECT_EQ(n, 0u);

    // The position is 10 after the reads, and 10 - 11 lies before the start of the file.
    to.QuadPart = -11;
    EXPECT_FALSE(SetFilePointerEx(h, to, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    // Past the end and SetEndOfFile grows the file; 64-bit positions through the legacy call.
    LONG high = 1;
    // The high part 1 and low part 16 make 0x100000010. The low half is the return value and the
    // high half goes back through the pointer.
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    // A move by 0 is only a query, but without a pointer for the high half this position cannot be
    // reported.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER); // beyond 32 bits
    to.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, 0x100000010ll); // the failed call left the position alone
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    // Cuts at the current position, so the ten bytes become "0123"; the reads below depend on that
    // content.
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 4);
    // Starts at a nonzero value so the check shows that the call really stores a high half of 0.
    DWORD sizeHigh = 7;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 4u);
    EXPECT_EQ(sizeHigh, 0u);

    // OVERLAPPED gives the position of one I/O.
    OVERLAPPED ov{};
    // The handle's own position is 4, the end of the file, so the read can give "12" only by
    // starting at the offset given here.
    ov.Offset = 1;
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, &ov));
    EXPECT_EQ(std::string(buf, n), "12");
    EXPECT_TRUE(FlushFileBuffers(h));

    // The descriptor behind the handle, for file mappings.
    win32::FileObject* f = win32::ReferenceFile(h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pread(f->Fd(), buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    f->Release();
    ASSERT_TRUE(CloseHandle(h));
    // Once closed, the handle value no longer leads to a file object, neither here nor in
    // ReadFile.
    EXPECT_EQ(win32::ReferenceFile(h), nullptr);
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    HANDLE ro = CreateFileA("C:\\rw.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    // The access asked for at open time decides: this handle was opened for reading, so the write
    // is refused though the file itself was writable above.
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(ro);
}

TEST(Files, DeleteOnCloseRemovesTheFile) {
    HANDLE h = CreateFileA("C:\\gone.tmp", GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The flag acts at close, not at open, so the file is visible on disk as long as the handle
    // lives.
    EXPECT_TRUE(ExistsOnDisk(CDrive() + "/gone.tmp"));
    CloseHandle(h);
    EXPECT_FALSE(ExistsOnDisk(CDrive() + "/gone.tmp"));
}

// One text travels through the whole test: a.txt is copied to b.txt, moved over it, renamed to
// c.txt, moved into dir and deleted there. The order of the steps matters, since each needs the
// name left by the one before.
TEST(Files, CopyMoveAttributesAndFolders) {
    PutText(CDrive() + "/a.txt", "alpha");
    EXPECT_EQ(GetFileAttributesA("C:\\a.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(GetFileAttributesA("C:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // A missing last name and a missing folder give different codes, as the two pairs here show.
    EXPECT_EQ(GetFileAttributesA("C:\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesA("C:\\none\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // TRUE means fail if the target exists: the first copy finds no b.txt, the second finds the
    // one just made.
    ASSERT_TRUE(CopyFileA("C:\\a.txt", "C:\\b.txt", TRUE));
    EXPECT_EQ(DiskText(CDrive() + "/b.txt"), "alpha");
    EXPECT_FALSE(CopyFileA("C:\\a.txt", "C:\\b.txt", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_FALSE(CopyFileA("C:\\a.txt", "c:\\A.TXT", FALSE)); // onto itself would empty it
    EXPECT_EQ(DiskText(CDrive() + "/a.txt"), "alpha");

    // A plain move does not replace a target; the flag in the next call allows it. The refusal is
    // ERROR_ALREADY_EXISTS here but ERROR_FILE_EXISTS for a copy.
    EXPECT_FALSE(MoveFileA("C:\\a.txt", "C:\\b.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(MoveFileExA("C:\\a.txt", "C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(ExistsOnDisk(CDrive() + "/a.txt"));
    EXPECT_TRUE(MoveFileA("C:\\b.txt", "C:\\c.txt"));
    EXPECT_EQ(DiskText(CDrive() + "/c.txt"), "alpha");

    ASSERT_TRUE(CreateDirectoryA("C:\\dir", nullptr));
    EXPECT_FALSE(CreateDirectoryA("C:\\dir", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryA("C:\\no\\dir", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(MoveFileA("C:\\c.txt", "C:\\dir\\c.txt"));
    // A folder goes only when empty and only through RemoveDirectoryA; DeleteFileA refuses it.
    // Deleting c.txt first lets the last call succeed.
    EXPECT_FALSE(RemoveDirectoryA("C:\\dir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(DeleteFileA("C:\\dir"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(DeleteFileA("C:\\dir\\c.txt"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\dir"));
}

TEST(Files, TempPathAndTempFileNames) {
    char dir[MAX_PATH];
    // The path has 16 characters, not counting the NUL. With a buffer of 4 the result is 17, the
    // size needed with the NUL.
    ASSERT_EQ(GetTempPathA(sizeof(dir), dir), 16u);
    EXPECT_STREQ(dir, "C:\\windows\\temp\\");
    EXPECT_EQ(GetTempPathA(4, dir), 17u);
    EXPECT_TRUE(ExistsOnDisk(CDrive() + "/windows/temp"));

    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        char name[MAX_PATH];
        // The number 0 asks for a free one to be picked. Just three characters of the prefix are
        // used, so "vmtx" shows up as "vmt".
        UINT n = GetTempFileNameA("C:\\windows\\temp\\", "vmtx", 0, name);
        ASSERT_NE(n, 0u);
        EXPECT_EQ(std::string(name).rfind("C:\\windows\\temp\\vmt", 0), 0u) << name;
        EXPECT_TRUE(PathFileExistsA(name)); // made, so the name stays taken
        names.insert(name);
    }
    // A repeated name would make the set smaller than the number of rounds.
    EXPECT_EQ(names.size(), 20u);

    char name[MAX_PATH];
    // A nonzero number is used as given and returned: 0x1F becomes "1F" after the prefix, and the
    // folder gets the backslash it lacks here.
    EXPECT_EQ(GetTempFileNameA("C:\\windows\\temp", "ab", 0x1F, name), 0x1Fu);
    EXPECT_STREQ(name, "C:\\windows\\temp\\ab1F.TMP");
    EXPECT_FALSE(PathFileExistsA(name)); // a given number makes no file
    EXPECT_EQ(GetTempFileNameA("C:\\missing", "ab", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(Files, TextFileWriterWritesCrLf) {
    win32::TextFileWriter w;
    ASSERT_TRUE(w.Open("C:\\script.txt"));
    EXPECT_TRUE(w.WriteLine("one"));
    // The CR at the end of this piece and the LF opening the next are one line end, so the writer
    // has to remember the CR between calls. The result has one CR LF after "three", and each bare
    // LF after "four" becomes CR LF.
    EXPECT_TRUE(w.Write("two\r\nthree\r"));
    EXPECT_TRUE(w.Write("\nfour\n\n"));
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(DiskText(CDrive() + "/script.txt"), "one\r\ntwo\r\nthree\r\nfour\r\n\r\n");

    // With true the earlier text is kept and "five" goes behind it; the same writer object is
    // opened again after Close.
    ASSERT_TRUE(w.Open("C:\\script.txt", true));
    EXPECT_TRUE(w.WriteLine("five"));
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(DiskText(CDrive() + "/script.txt"), "one\r\ntwo\r\nthree\r\nfour\r\n\r\nfive\r\n");
    EXPECT_FALSE(w.Open("C:\\missing\\x.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Files, FindFilesByPattern) {
    ASSERT_TRUE(CreateDirectoryA("C:\\find", nullptr));
    for (const char* n : {"a.TXT", "b.txt", "c.asf", "d"})
        PutText(CDrive() + "/find/" + n, "x");
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA("C:\\find\\*.txt", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The first match comes with the handle, so it goes in before the loop. A set is used because
    // the order of matches is not fixed here.
    std::set<std::string> found{data.cFileName};
    while (FindNextFileA(h, &data))
        found.insert(data.cFileName);
    // The loop also ends on a real failure; this code, read before FindClose, shows that the
    // matches simply ran out.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(found, (std::set<std::string>{"a.TXT", "b.txt"}));

    EXPECT_EQ(FindFirstFileA("C:\\find\\*.wmv", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A pattern without wildcards finds one name, ignoring case, and reports it as spelled on
    // disk.
    h = FindFirstFileA("C:\\find\\D", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, "d");
    EXPECT_EQ(data.nFileSizeLow, 1u);
    FindClose(h);
}

} // namespace
