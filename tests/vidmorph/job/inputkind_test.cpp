/*
 * Checks which kind number DetectInputKind gives a path, from its extension and, for MPEG names,
 * from the first bytes of the file. The table test writes small scratch files and also checks that
 * the extension is put in lower case in the caller's buffer. The other tests use paths without a
 * file, to show which kinds depend on opening it.
 */
#include "job/InputKind.h"

#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes `bytes` to a scratch file and returns its Windows path.
std::string MakeFile(const std::string& name, const std::vector<unsigned char>& bytes) {
    std::string posix = vmtest::ScratchDir() + "/" + name;
    vmtest::WriteWholeFile(posix, bytes.data(), bytes.size());
    return *win32::PosixToWindowsPath(posix);
}

struct KindCase {
    const char* name;
    std::vector<unsigned char> bytes;
    uint32_t kind;
    // Text expected after the last dot once the call returns; null skips that check.
    const char* extensionAfter;
};

} // namespace

TEST(InputKind, DecidesByExtensionAndPackHeader) {
    // After 00 00 01 BA the fifth byte decides: 0x44 and 0x7F, whose top two bits are 01, give 2,
    // 0x21 gives 1 and 0xC4 gives 10. A different fourth byte or a file of only three bytes also
    // gives 10.
    const KindCase cases[] = {
        {"HOLIDAY.MPG", {0x00, 0x00, 0x01, 0xBA, 0x44}, 2, "mpg"},
        {"old.mpg", {0x00, 0x00, 0x01, 0xBA, 0x21}, 1, "mpg"},
        {"seq.mod", {0x00, 0x00, 0x01, 0xB3, 0x00}, 10, "mod"},
        {"short.mpg", {0x00, 0x00, 0x01}, 10, "mpg"},
        {"neither.m2p", {0x00, 0x00, 0x01, 0xBA, 0xC4}, 10, "m2p"},
        {"cam.MPEG", {0x00, 0x00, 0x01, 0xBA, 0x7F}, 2, "mpeg"},
        {"movie.dvr-ms", {}, 4, "dvr-ms"},
        {"movie2.DVR-MS", {}, 4, "dvr-ms"},
        {"clip.asf.bak", {}, 5, "bak"},
        {"Clip.WMV", {}, 3, "wmv"},
        {"film.AVI", {}, 0, "avi"},
        {"photo.Tiff", {}, 0, "tiff"},
        {"picture.jpeg", {}, 0, "jpeg"},
        {"noext", {}, 5, nullptr},
    };
    for (const KindCase& c : cases) {
        std::string path = MakeFile(c.name, c.bytes);
        // The call rewrites the extension in place, so it needs a writable, terminated copy.
        std::vector<char> buffer(path.begin(), path.end());
        buffer.push_back('\0');
        EXPECT_EQ(DetectInputKind(buffer.data()), c.kind) << c.name;
        if (c.extensionAfter) {
            const char* dot = std::strrchr(buffer.data(), '.');
            ASSERT_NE(dot, nullptr);
            EXPECT_STREQ(dot + 1, c.extensionAfter) << c.name;
        }
    }
}

TEST(InputKind, UnopenableMpegIsKind9AndFolderDotsCount) {
    char missing[] = "C:\\clips\\absent.mpg";
    EXPECT_EQ(DetectInputKind(missing), 9u);
    // The extension of a path whose folder holds the last dot is "folder\\file".
    char folder[] = "C:\\my.folder\\file";
    EXPECT_EQ(DetectInputKind(folder), 5u);
}

TEST(InputKind, PictureExtensionsAreNotOpened) {
    // No file exists: picture kinds never touch the file.
    char jpeg[] = "C:\\nowhere\\picture.jpeg";
    EXPECT_EQ(DetectInputKind(jpeg), 0u);
}
