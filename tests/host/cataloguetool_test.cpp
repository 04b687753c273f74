// The catalogue command: what it adds the next run lists; damaged catalogues and bad input fail.
#include "support/fixtures.h"
#include "win32/paths.h"

#include <gtest/gtest.h>

namespace {

// Standard error is joined to the output, so the checks can find error messages as well as
// listings.
vmtest::CommandResult Tool(const std::string& args) {
    return vmtest::RunCommand(std::string(VM_CATALOGUE_TOOL) + " " + args + " 2>&1");
}

// Each command runs as its own process, so whatever "list" shows must have come from the stored
// catalogue. Exit code 0 means success, 1 a failed operation and 2 a call without the needed
// arguments.
TEST(CatalogueTool, AddListRemove) {
    std::string avi = vmtest::FfmpegFixture(
        "cat_mjpeg.avi", "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100:duration=2 -c:v mjpeg -c:a pcm_s16le");
    auto added = Tool("add " + vmtest::ShellQuote(avi));
    EXPECT_EQ(added.exitCode, 0) << added.output;
    EXPECT_NE(added.output.find("added 1 "), std::string::npos);

    auto list = Tool("list");
    EXPECT_EQ(list.exitCode, 0);
    // The spaces are part of the check: they fix the column layout of the listing.
    EXPECT_NE(list.output.find("AVI        0:00:02.000"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("96x72"), std::string::npos);
    EXPECT_NE(list.output.find(avi), std::string::npos);

    // Relies on the first entry of an empty catalogue getting id 1. The second call fails because
    // the entry is gone.
    EXPECT_EQ(Tool("remove 1").exitCode, 0);
    EXPECT_EQ(Tool("remove 1").exitCode, 1);
    EXPECT_EQ(Tool("list").output.find(avi), std::string::npos);
    EXPECT_EQ(Tool("add").exitCode, 2);
    EXPECT_EQ(Tool("add /no/such/file.avi").exitCode, 1);
}

TEST(CatalogueTool, DamagedCatalogueIsReportedAndKept) {
    std::string db = win32::PrefixDir() + "/catalogue.db";
    // 33 is the length of the text without its terminator, so the comparison below sees exactly
    // the same bytes.
    vmtest::WriteWholeFile(db, "not a database at all, not at all", 33);
    auto r = Tool("list");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("not usable"), std::string::npos) << r.output;
    auto bytes = vmtest::ReadWholeFile(db);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "not a database at all, not at all");
}

} // namespace
