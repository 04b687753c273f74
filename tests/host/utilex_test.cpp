// The host's utility library: registry manager and the MPEG-2 movie lookup.
#include "support/fixtures.h"
#include "utilex/CRegManager.h"
#include "utilex/MTVFile.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Utilex, RegManagerReadsAndWritesBelowItsKey) {
    char base[256];
    CRegManager::GetBaseKey(base);
    // The trailing backslash matters: subkey names are appended directly to the base key.
    EXPECT_STREQ(base, "SOFTWARE\\Orvane\\Lumacore\\");

    // This manager works below a key of its own instead of the default base. "Settings" is
    // appended to it, which gives the full path that the static read below uses.
    CRegManager writer("SOFTWARE\\Orvane\\Scribant\\");
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Program_Path", "C:\\Writer"));
    ASSERT_TRUE(writer.WriteDWORD(HKEY_LOCAL_MACHINE, "Settings", "Count", 7));
    char text[260];
    EXPECT_TRUE(CRegManager::ReadRegQueryValueSZ("SOFTWARE\\Orvane\\Scribant\\Settings", "LMC_Program_Path",
                                                 text, sizeof(text)));
    EXPECT_STREQ(text, "C:\\Writer");
    EXPECT_TRUE(writer.ReadString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Program_Path", text, sizeof(text)));
    // A value that does not fit, a number read as text and a missing value all fail with an empty text.
    char small[4] = "xyz";
    EXPECT_FALSE(writer.ReadString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Program_Path", small, sizeof(small)));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(writer.ReadString(HKEY_LOCAL_MACHINE, "Settings", "Count", text, sizeof(text)));
    EXPECT_FALSE(writer.ReadString(HKEY_LOCAL_MACHINE, "Settings", "Missing", text, sizeof(text)));
    DWORD value = 0;
    EXPECT_TRUE(writer.ReadDWORD(HKEY_LOCAL_MACHINE, "Settings", "Count", &value));
    EXPECT_EQ(value, 7u);
}

// A .MOD file is returned as it is, and a .MOI file leads to the .MOD of the same name beside it.
// LONE.MOI has no such neighbour, so the lookup fails and empties the output.
TEST(Utilex, MTVFileFindsTheProgramStreamBehindAContent) {
    std::string mpg = vmtest::FfmpegFixture(
        "utilex_clip.mpg", "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.2 -c:v mpeg2video -f vob");
    std::string dir = vmtest::ScratchDir();
    std::filesystem::copy_file(mpg, dir + "/CLIP.MOD");
    vmtest::WriteWholeFile(dir + "/CLIP.MOI", "info", 4);
    vmtest::WriteWholeFile(dir + "/LONE.MOI", "info", 4);

    char out[MAX_PATH];
    ASSERT_TRUE(GetMTVFile(vmtest::WindowsPath(dir + "/CLIP.MOD").c_str(), out, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(out), vmtest::WindowsPath(dir + "/CLIP.MOD"));
    ASSERT_TRUE(GetMTVFile(vmtest::WindowsPath(dir + "/CLIP.MOI").c_str(), out, nullptr, nullptr, nullptr));
    // Compares only the last 8 characters, the length of "CLIP.MOD", and leaves the folder part
    // unchecked.
    EXPECT_EQ(std::string(out).substr(std::string(out).size() - 8), "CLIP.MOD");
    EXPECT_FALSE(GetMTVFile(vmtest::WindowsPath(dir + "/LONE.MOI").c_str(), out, nullptr, nullptr, nullptr));
    EXPECT_STREQ(out, "");
    // 400 characters exceed MAX_PATH, which is 260, so the path can't fit the output buffer and
    // must be refused.
    std::string tooLong(400, 'a');
    EXPECT_FALSE(GetMTVFile(tooLong.c_str(), out, nullptr, nullptr, nullptr));
}

} // namespace
