// vidmorph-desk run headless by an automation script: files added through its window reach the
// catalogue (and its list), a file that cannot be added is reported in a message box and nothing is
// registered, the URL dialog opens from it, the selected content is compressed into a new registered
// file, and a failing script ends it with status 3.
#include "support/fixtures.h"

#include "contman/CContentsManager.h"
#include "win32/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct DeskRun {
    int exitCode;
    std::string errors; // standard error: the scripts' dumps
};

DeskRun RunDesk(const std::string& script) {
    const std::string err = vmtest::ScratchDir() + "/desk.err";
    auto r = vmtest::RunCommand("VIDMORPH_UI=headless VIDMORPH_UI_SCRIPT=" + vmtest::ShellQuote(script) +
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

TEST(Desk, AFailingScriptEndsItWithStatus3) {
    DeskRun r = RunDesk("expect 1007 \"7 contents\"");
    EXPECT_EQ(r.exitCode, 3) << r.errors;
}

} // namespace
