/*
 * Checks how Windows paths turn into POSIX paths and back, first through the conversion functions
 * and then through file calls that depend on them. The drives folder in the prefix holds one entry
 * per letter, and the tests show C: leading into the prefix and Z: to the root of the host.
 * Results also depend on the active code page and on the current directory, so tests set these
 * before they use a path that needs them.
 */
#include "win32/windows.h"

#include "../../support/fixtures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string CDrive() {
    return win32::PrefixDir() + "/drives/c";
}

bool ExistsOnDisk(const std::string& posix) {
    struct stat st;
    return stat(posix.c_str(), &st) == 0;
}

// Creates an empty file, or empties an existing one. A failed ASSERT leaves just this helper, so
// the calling test goes on to its own checks.
void Touch(const char* ansiPath) {
    HANDLE h =
        CreateFileA(ansiPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ansiPath << " error " << GetLastError();
    CloseHandle(h);
}

TEST(Paths, PrefixHoldsTheDriveFolders) {
    EXPECT_EQ(win32::PrefixDir(), vmtest::PrefixDir());
    struct stat st;
    // lstat looks at the entry itself; stat would follow the z link and report a folder.
    ASSERT_EQ(lstat((win32::PrefixDir() + "/drives/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat((win32::PrefixDir() + "/drives/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Paths, WindowsToPosixTable) {
    const std::string c = CDrive();
    struct Case {
        const char* windows;
        std::string posix;
    };
    const Case cases[] = {
        {"C:\\temp.asf", c + "/temp.asf"},
        {"c:/temp.asf", c + "/temp.asf"},
        {"C:\\a\\.\\b\\..\\d", c + "/a/d"},
        {"C:\\..\\..\\etc\\passwd", c + "/etc/passwd"}, // ".." stops at the drive root
        {"Z:\\tmp\\x", "/tmp/x"},
        {"z:\\tmp\\\\x\\", "/tmp/x"},
        {"Z:\\", "/"},
        {"\\\\?\\C:\\long", c + "/long"},
    };
    for (const Case& k : cases) {
        std::optional<std::string> p = win32::WindowsToPosixPath(k.windows);
        // Stops before the optional is read below, since a refused path holds no value.
        ASSERT_TRUE(p) << k.windows;
        EXPECT_EQ(*p, k.posix) << k.windows;
    }
    // An unknown drive, a server share, and names holding a bar, a control character or a question
    // mark have no POSIX form.
    for (const char* bad : {"Q:\\x", "\\\\server\\share\\x", "C:\\a|b", "C:\\a\x01", "C:\\what?.txt"})
        EXPECT_FALSE(win32::WindowsToPosixPath(bad)) << bad;
}

TEST(Paths, PosixToWindowsPrefersTheLongestDrive) {
    // D: is a folder inside the prefix's C: drive; its files must come out as D:, not C:\...
    std::string inside = CDrive() + "/media";
    ASSERT_EQ(mkdir(inside.c_str(), 0777), 0);
    ASSERT_EQ(symlink(inside.c_str(), (win32::PrefixDir() + "/drives/d").c_str()), 0);

    // The file lies under the folders of C:, D: and Z: alike; the longest matching folder, that of
    // D:, has to win.
    EXPECT_EQ(win32::PosixToWindowsPath(inside + "/clip.avi"), "D:\\clip.avi");
    EXPECT_EQ(win32::PosixToWindowsPath(CDrive() + "/temp.asf"), "C:\\temp.asf");
    EXPECT_EQ(win32::PosixToWindowsPath(CDrive()), "C:\\");
    EXPECT_EQ(win32::PosixToWindowsPath("/tmp/x"), "Z:\\tmp\\x");
    // Dot parts are folded before the drive is chosen: /tmp/../usr/./lib is /usr/lib, which only
    // Z: covers.
    EXPECT_EQ(win32::PosixToWindowsPath("/tmp/../usr/./lib"), "Z:\\usr\\lib");
    EXPECT_EQ(win32::WindowsToPosixPath("d:\\clip.avi"), inside + "/clip.avi");
    EXPECT_FALSE(win32::PosixToWindowsPath("/tmp/back\\slash")); // no Windows form names it

    // A relative POSIX path resolves against the working folder.
    char cwd[PATH_MAX];
    // The working folder belongs to the whole process, so it is saved here and put back at the end
    // of the test.
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(chdir(inside.c_str()), 0);
    EXPECT_EQ(win32::PosixToWindowsPath("sub/f.txt"), "D:\\sub\\f.txt");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(Paths, JapaneseNameInCodePage932BecomesUtf8OnDisk) {
    ASSERT_TRUE(win32::SetActiveCodePage(932));
    // C:\日本語\表示.txt; 表 is 0x95 0x5C, whose trail byte is no separator.
    const std::string folder = "C:\\\x93\xFA\x96\x7B\x8C\xEA";
    // Splitting at each 0x5C byte would cut the first character in two and look for a folder that
    // does not exist.
    const std::string file = folder + "\\\x95\x5C\x8E\xA6.txt";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    Touch(file.c_str());
    EXPECT_TRUE(
        ExistsOnDisk(CDrive() + "/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE8\xA1\xA8\xE7\xA4\xBA.txt"));
    EXPECT_TRUE(PathFileExistsA(file.c_str()));
    EXPECT_EQ(win32::PosixToWindowsPath(CDrive() + "/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), folder);

    // Names with no form in code page 932 have no ANSI path.
    EXPECT_FALSE(win32::PosixToWindowsPath(CDrive() + "/caf\xC3\xA9"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(Paths, JapaneseNameInCodePage65001) {
    ASSERT_TRUE(win32::SetActiveCodePage(65001));
    // This page can express the accented name that code page 932 refuses, and its bytes reach the
    // disk unchanged.
    const std::string file = "C:\\\xE8\xA1\xA8\xE7\xA4\xBA caf\xC3\xA9.txt";
    Touch(file.c_str());
    EXPECT_TRUE(ExistsOnDisk(CDrive() + "/\xE8\xA1\xA8\xE7\xA4\xBA caf\xC3\xA9.txt"));
    EXPECT_TRUE(PathFileExistsA(file.c_str()));
    EXPECT_EQ(win32::PosixToWindowsPath(CDrive() + "/\xE8\xA1\xA8\xE7\xA4\xBA caf\xC3\xA9.txt"), file);
}

TEST(Paths, NamesMatchWithoutRegardToCase) {
    // Made through POSIX with a capital M, so the Win32 calls below must find it under other
    // spellings.
    ASSERT_EQ(mkdir((CDrive() + "/Media").c_str(), 0777), 0);
    Touch("C:\\Media\\Temp.asf");
    EXPECT_TRUE(PathFileExistsA("c:\\MEDIA\\temp.ASF"));
    EXPECT_TRUE(DeleteFileA("C:\\media\\temp.asf"));
    EXPECT_FALSE(ExistsOnDisk(CDrive() + "/Media/Temp.asf"));
    // A new file keeps the case it was given, inside the existing folder.
    Touch("C:\\MEDIA\\New.TXT");
    EXPECT_TRUE(ExistsOnDisk(CDrive() + "/Media/New.TXT"));
}

TEST(Paths, RelativePathsUseTheCurrentDirectory) {
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
    char buf[MAX_PATH];
    // "C:\work" has 7 characters; success does not count the NUL, while the too small buffer below
    // does.
    ASSERT_EQ(GetCurrentDirectoryA(sizeof(buf), buf), 7u);
    EXPECT_STREQ(buf, "C:\\work");
    EXPECT_EQ(GetCurrentDirectoryA(3, buf), 8u); // too small: the size needed, NUL included

    Touch("rel.txt");
    EXPECT_TRUE(ExistsOnDisk(CDrive() + "/work/rel.txt"));
    // Three kinds of relative path: a leading backslash starts at the root of the current drive,
    // "C:sub" at the current directory of that drive, and ".." one level above it.
    EXPECT_EQ(win32::WindowsToPosixPath("\\top"), CDrive() + "/top");
    EXPECT_EQ(win32::WindowsToPosixPath("C:sub"), CDrive() + "/work/sub");
    EXPECT_EQ(win32::WindowsToPosixPath("..\\x"), CDrive() + "/x");

    char* filePart = nullptr;
    // The parts are folded as text, since no folder sub was made. "C:\work\f.txt" has 13
    // characters, and filePart points at its last name inside buf.
    ASSERT_EQ(GetFullPathNameA("sub\\..\\f.txt", sizeof(buf), buf, &filePart), 13u);
    EXPECT_STREQ(buf, "C:\\work\\f.txt");
    EXPECT_STREQ(filePart, "f.txt");

    // The path exists but is a file, so it cannot become the current directory.
    EXPECT_FALSE(SetCurrentDirectoryA("C:\\work\\rel.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

} // namespace
