// CMappedFile: whole-file and limited views, read-only and writable mappings, sharing, closing.
#include "wmout/CMappedFile.h"

#include "support/fixtures.h"
#include "win32/files.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct TestFile {
    std::string posix;
    std::string windows;
};

// Fills the file with the pattern (i * 13 + 1) mod 256. 13 is odd, so the pattern repeats only
// every 256 bytes and a view that starts at a wrong offset nearby fails the comparison. Byte 0 is
// 1, byte 10 is 131 and byte 63 is 52.
TestFile MakeFile(const std::string& name, size_t size) {
    TestFile f;
    f.posix = vmtest::ScratchDir() + "/" + name;
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(i * 13 + 1);
    vmtest::WriteWholeFile(f.posix, bytes.data(), bytes.size());
    // A failed conversion leaves an empty Windows path here and is not reported at this point. It
    // shows up when the test tries to open the file.
    f.windows = win32::PosixToWindowsPath(f.posix).value_or("");
    return f;
}

} // namespace

TEST(MappedFileTest, ReadOnlyMapsTheWholeFile) {
    const TestFile f = MakeFile("whole.bin", 5000);
    const std::vector<unsigned char> expected = vmtest::ReadWholeFile(f.posix);
    CMappedFile mapped;
    ASSERT_EQ(mapped.OpenFile(f.windows.c_str(), GENERIC_READ, 0), TRUE);
    ASSERT_NE(mapped.GetView(), nullptr);
    EXPECT_EQ(mapped.GetViewSize(), 5000u);
    EXPECT_EQ(mapped.GetFileSize64(), 5000u);
    EXPECT_EQ(std::memcmp(mapped.GetView(), expected.data(), expected.size()), 0);
    EXPECT_EQ(mapped.OpenFile(f.windows.c_str(), GENERIC_READ, 0), FALSE); // already open
    EXPECT_EQ(mapped.CloseFile(), TRUE);
    EXPECT_EQ(mapped.GetView(), nullptr);
    EXPECT_EQ(mapped.GetViewSize(), 0u);
    EXPECT_EQ(mapped.GetFileSize64(), 0u);
    // Closing an object that is already closed succeeds too, so callers may close without tracking
    // the state.
    EXPECT_EQ(mapped.CloseFile(), TRUE);
}

TEST(MappedFileTest, MaximumSizeLimitsTheViewAndNeverGrowsTheFile) {
    const TestFile f = MakeFile("limit.bin", 300);
    CMappedFile mapped;
    // The limit shortens only the view: 100 bytes are mapped while the reported file size stays at
    // 300.
    ASSERT_EQ(mapped.OpenFile(f.windows.c_str(), GENERIC_READ, 100), TRUE);
    EXPECT_EQ(mapped.GetViewSize(), 100u);
    EXPECT_EQ(mapped.GetFileSize64(), 300u);
    mapped.CloseFile();

    // The same object is opened again after CloseFile. A writable Windows mapping that is larger
    // than its file extends the file, so the limit of 100000 has to be cut down to the 300 bytes
    // present.
    ASSERT_EQ(mapped.OpenFile(f.windows.c_str(), GENERIC_READ | GENERIC_WRITE, 100000), TRUE);
    EXPECT_EQ(mapped.GetViewSize(), 300u);
    mapped.CloseFile();
    EXPECT_EQ(vmtest::ReadWholeFile(f.posix).size(), 300u);
}

TEST(MappedFileTest, WritableViewChangesReachTheFile) {
    const TestFile f = MakeFile("write.bin", 64);
    CMappedFile mapped;
    // A limit of 0 maps all 64 bytes, which makes index 63 the last valid one.
    ASSERT_EQ(mapped.OpenFile(f.windows.c_str(), GENERIC_READ | GENERIC_WRITE | MAPPEDFILE_SHARE_WRITE, 0),
              TRUE);
    // The pattern holds 131 and 52 at these two places, so neither new value can be there by
    // chance.
    mapped.GetView()[10] = 0xEE;
    mapped.GetView()[63] = 0xDD;
    // The view is closed before the file is read back through its POSIX path.
    mapped.CloseFile();
    std::vector<unsigned char> bytes = vmtest::ReadWholeFile(f.posix);
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(bytes[10], 0xEE);
    EXPECT_EQ(bytes[63], 0xDD);
}

TEST(MappedFileTest, SharingFollowsTheAccessFlags) {
    const TestFile f = MakeFile("share.bin", 64);
    struct Case {
        DWORD access;
        bool othersMayWrite;
    };
    // Read access alone keeps other writers out. Adding the share flag lets them in, and so does
    // asking for write access, even without the flag.
    const Case cases[] = {{GENERIC_READ, false},
                          {GENERIC_READ | MAPPEDFILE_SHARE_WRITE, true},
                          {GENERIC_READ | GENERIC_WRITE, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        CMappedFile mapped;
        ASSERT_EQ(mapped.OpenFile(f.windows.c_str(), c.access, 0), TRUE);
        // This open shares both reading and writing, so it cannot conflict through its own share
        // mode alone. The result depends on what the mapped file's handle permits.
        HANDLE other =
            CreateFileA(f.windows.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(other != INVALID_HANDLE_VALUE, c.othersMayWrite);
        if (other != INVALID_HANDLE_VALUE)
            CloseHandle(other);
        // Write sharing is needed here although this handle only reads: in the last case the
        // mapped file holds write access, and a reader that refused to share writing would be
        // turned away.
        HANDLE reader = CreateFileA(f.windows.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE)
            CloseHandle(reader);
        mapped.CloseFile();
    }
}

TEST(MappedFileTest, MissingEmptyOrUnnamedFilesDoNotOpen) {
    CMappedFile mapped;
    EXPECT_EQ(mapped.OpenFile("C:\\does not exist.bin", GENERIC_READ, 0), FALSE);
    EXPECT_EQ(mapped.OpenFile(nullptr, GENERIC_READ, 0), FALSE);
    // Windows cannot map a file of length zero, so an existing but empty file counts as a failed
    // open.
    const TestFile empty = MakeFile("empty.bin", 0);
    EXPECT_EQ(mapped.OpenFile(empty.windows.c_str(), GENERIC_READ, 0), FALSE);
    EXPECT_EQ(mapped.GetView(), nullptr);
    // A failed open leaves the object usable.
    const TestFile f = MakeFile("after.bin", 10);
    EXPECT_EQ(mapped.OpenFile(f.windows.c_str(), GENERIC_READ, 0), TRUE);
}
