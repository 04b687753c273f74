// vidmorph-desk run headless by an automation script: files added through its window reach the
// catalogue (and its list), a file that cannot be added is reported in a message box and nothing is
// registered, the URL dialog opens from it, the selected content is compressed into a new registered
// file, the selected content is written to the DVD-RAM through the device add-on and its writer, and a
// failing script ends it with status 3.
#include "support/fixtures.h"

#include "contman/CContentsManager.h"
#include "support/paths.h"
#include "utilex/CRegManager.h"
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct DeskRun {
    int exitCode;
    std::string errors; // standard error: the scripts' dumps
};

DeskRun RunDesk(const std::string& script, const std::string& environment = "") {
    const std::string err = vmtest::ScratchDir() + "/desk.err";
    auto r = vmtest::RunCommand(environment +
                                " VIDMORPH_UI=headless VIDMORPH_UI_SCRIPT=" + vmtest::ShellQuote(script) +
                                " " + vmtest::ShellQuote(VM_DESK) + " 2>" + vmtest::ShellQuote(err));
    auto errors = vmtest::RunCommand("cat " + vmtest::ShellQuote(err));
    return {r.exitCode, errors.output};
}

int CatalogueSize() {
    CContentsManager manager;
    EXPECT_TRUE(manager.IsOpen());
    return manager.GetContentsDataCount();
}

TEST(Desk, AddsAFileShowsItAndOpensTheUrlDialog) {
    const std::string clip =
        vmtest::FfmpegFixture("desk_clip.avi", "-f lavfi -i testsrc=s=160x120:r=10:d=1 -c:v mjpeg");
    DeskRun r = RunDesk(
        "window \"Vidmorph catalogue\"; expect 1007 \"0 contents\"; text 1002 \"" + clip +
        "\"; click 1003; expect 1007 \"1 contents\"; expect 1002 \"\"; dump; click 1005; window TEST; "
        "click 1; expect 7001 \"1 contents in the catalogue\"; click 1; click 2");
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_NE(r.errors.find("1000 listview \"\" [\"desk_clip.avi\"]"), std::string::npos) << r.errors;
    EXPECT_EQ(CatalogueSize(), 1);
}

TEST(Desk, AFileThatCannotBeAddedIsReportedAndNothingIsRegistered) {
    const std::string missing = vmtest::ScratchDir() + "/no such clip.avi";
    const int before = CatalogueSize();
    DeskRun r =
        RunDesk("text 1002 \"" + missing + "\"; click 1003; window vidmorph-desk; click 1; expect 1002 \"" +
                missing + "\"; click 2");
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(CatalogueSize(), before);
}

TEST(Desk, CompressesTheSelectedContentIntoANewRegisteredFile) {
    ASSERT_EQ(win32::RegImportFile(VM_PROFILES_REG), LONG(ERROR_SUCCESS));
    const std::string dir = vmtest::ScratchDir() + "/compress";
    std::filesystem::create_directories(dir);
    const std::string clip = dir + "/clip.avi";
    std::filesystem::copy_file(vmtest::FfmpegFixture("desk_clip_sound.avi",
                                                     "-f lavfi -i testsrc=s=160x120:r=10:d=1 -f lavfi -i "
                                                     "sine=sample_rate=44100:d=1 -c:v mjpeg -c:a pcm_s16le"),
                               clip);
    const int before = CatalogueSize();
    // Without a selection the button only asks for one; then NORMAL quality and OK on the content.
    DeskRun r =
        RunDesk("text 1002 \"" + clip +
                "\"; click 1003; click 1008; expect 1007 \"Select the contents to "
                "compress.\"; select 1000 " +
                std::to_string(before) +
                "; click 1008; window \"データ圧縮\"; click 1012; click 1; window \"Vidmorph catalogue\"; "
                "expect 1007 \"" +
                std::to_string(before + 2) + " contents\"; dump; click 2");
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(std::filesystem::exists(dir + "/clip_000.wmv")) << r.errors;
    EXPECT_NE(r.errors.find("clip_000.wmv"), std::string::npos) << r.errors; // listed
    EXPECT_EQ(CatalogueSize(), before + 2);
}

TEST(Desk, WritesTheSelectedContentToTheDvdRam) {
    namespace fs = std::filesystem;
    const std::string root = vmtest::ScratchDir() + "/dvdram";
    const std::string disc = root + "/disc";
    fs::create_directories(disc);
    fs::create_directories(root + "/scripts");
    // The writer program of the build tree, its disc folder and the host's script folder.
    CRegManager writer("SOFTWARE\\Orvane\\Scribant\\");
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Program_Path",
                                   vmtest::WindowsPath(fs::path(VM_SCRIBANT_PATH).parent_path()).c_str()));
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Program_Exe", "scribant"));
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Target_Path",
                                   vmtest::WindowsPath(disc).c_str()));
    ASSERT_TRUE(CRegManager().WriteString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Program_Path",
                                          vmtest::WindowsPath(root + "/scripts").c_str()));
    // A picture: a kind the device writes as it is.
    const std::string clip = root + "/holiday.jpg";
    fs::copy_file(vmtest::FfmpegFixture("desk_picture.jpg", "-f lavfi -i testsrc=s=160x120 -frames:v 1"),
                  clip);
    const int before = CatalogueSize();

    // The add-on is found by name on the library path, as an installed one would be.
    DeskRun r =
        RunDesk("text 1002 \"" + clip +
                    "\"; click 1003; click 1009; expect 1007 \"Select the contents to "
                    "write.\"; select 1000 " +
                    std::to_string(before) +
                    "; click 1009; expect 1007 \"1 contents written to the DVD-RAM\"; click 2",
                "LD_LIBRARY_PATH=" + vmtest::ShellQuote(fs::path(VM_RAMDECK_PATH).parent_path().string()));
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(vmtest::ReadWholeFile(disc + "/holiday.jpg"), vmtest::ReadWholeFile(clip));
    EXPECT_TRUE(fs::is_empty(root + "/scripts")); // the writer's script is gone
}

TEST(Desk, AFailingScriptEndsItWithStatus3) {
    DeskRun r = RunDesk("expect 1007 \"7 contents\"");
    EXPECT_EQ(r.exitCode, 3) << r.errors;
}

} // namespace
