// The host's catalogue: measuring files of every kind, persistence across processes, concurrent
// writers and damaged database files.
#include "contman/CContentsManager.h"
#include "utilex/CRegManager.h"
#include "support/fixtures.h"
#include "win32/paths.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Both inputs last two seconds and end in a space, because the cases append further arguments
// directly. The 4:3 picture fills a 96 x 72 thumbnail without bars.
const std::string kVideo = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 ";
const std::string kSound = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";

// One source file and what the catalogue should measure for it. The thumbnail sizes are those of
// the picture inside the 96 x 72 frame, not of the frame itself, and are 0 when no thumbnail is
// expected.
struct KindCase {
    const char* fixture;
    std::string args;
    DataFormatType type;
    uint64_t playMs; // 0: a still picture
    bool thumbnail;
    int thumbWidth, thumbHeight;
};

// GoogleTest finds this by its name and argument type and prints the fixture name in failure
// messages instead of the struct's bytes.
void PrintTo(const KindCase& k, std::ostream* os) {
    *os << k.fixture;
}

class CatalogueKinds : public testing::TestWithParam<KindCase> {};

// Adds one generated file through one manager, then checks what a second manager reads back by the
// returned id. That proves the measurements were stored and not just held in memory.
TEST_P(CatalogueKinds, AddMeasuresTypePlayTimeSizeAndThumbnail) {
    const KindCase& k = GetParam();
    std::string posix = vmtest::FfmpegFixture(k.fixture, k.args);
    CContentsManager manager;
    ASSERT_TRUE(manager.IsOpen()) << manager.GetErrorText();
    CStringList files;
    files.AddTail(vmtest::WindowsPath(posix).c_str());
    std::vector<long long> ids;
    ASSERT_TRUE(manager.AddContentsDataByFileList(&files, 0, &ids)) << manager.GetErrorText();
    ASSERT_EQ(ids.size(), 1u);

    // Read back through a fresh manager, as another program would.
    CContentsManager again;
    ASSERT_TRUE(again.SelectContents(ids[0]));
    CContentsData* c = again.GetSelectContents()->front();
    EXPECT_EQ(c->GetDataFormatType(), k.type);
    EXPECT_EQ(c->GetMediaType(), DWORD(MEDIA_HDD));
    EXPECT_EQ(std::string(c->GetFilePath()), vmtest::WindowsPath(posix));
    EXPECT_EQ(std::string(c->GetFileName()), std::filesystem::path(posix).filename().string());
    // The volume is in kilobytes, rounded up: 1024 bytes give 1, and 1025 bytes give 2.
    EXPECT_EQ(c->GetFileVolume(), DWORD((std::filesystem::file_size(posix) + 1023) / 1024));
    tPLAYTIME t{};
    c->GetPlayTime(&t);
    EXPECT_NEAR(double(t.totalMs), double(k.playMs), 40.0); // one frame at 25 fps
    // The seconds field is the part within the minute, so 2000 ms gives 2 and a 61 s clip would
    // give 1.
    EXPECT_EQ(t.second, uint16_t(t.totalMs / 1000 % 60));
    BITMAPINFO* info = nullptr;
    EXPECT_EQ(c->GetThumbNail(&info) != 0, k.thumbnail);
    if (k.thumbnail) {
        // Every thumbnail is 96 x 72, the picture fitted into it and centred on black.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->bmiHeader.biBitCount, 24);
        EXPECT_EQ(info->bmiHeader.biWidth, 96);
        EXPECT_EQ(info->bmiHeader.biHeight, 72);
        // A 24-bit bitmap without a colour table has its pixels straight after the header.
        const BYTE* px = reinterpret_cast<const BYTE*>(info) + info->bmiHeader.biSize;
        // 288 bytes is already a multiple of four, so the rows need no padding. Another thumbnail
        // width could need it.
        const int stride = 96 * 3;
        // True when no colour byte in columns x0 up to, but not including, x1 exceeds 16. The
        // margin lets nearly black pixels count as black.
        auto blackRun = [&](int row, int x0, int x1) {
            for (int x = x0 * 3; x < x1 * 3; ++x)
                if (px[row * stride + x] > 16)
                    return false;
            return true;
        };
        // The bars on both sides are equal. A 96 x 54 picture gives top 9 and left 0; a 90 x 72
        // one gives top 0 and left 3.
        int top = (72 - k.thumbHeight) / 2, left = (96 - k.thumbWidth) / 2;
        // Row 36 is the middle of the frame, so it crosses the picture whatever the height of the
        // bars.
        EXPECT_FALSE(blackRun(36, left, left + k.thumbWidth)); // the picture
        // Without bars above and below, rows 0 and 71 belong to the picture and may hold any
        // colour. Testing both outer rows also makes the check independent of the row order.
        if (top > 0) {
            EXPECT_TRUE(blackRun(0, 0, 96) && blackRun(71, 0, 96));
        }
        if (left > 0) {
            EXPECT_TRUE(blackRun(36, 0, left) && blackRun(36, 96 - left, 96));
        }
    }
}

// The expected sizes follow from scaling by the stored pixel counts. 720 x 576 is limited by
// height, 720 * 72 / 576 = 90 wide; 640 x 360 is limited by width, 360 * 96 / 640 = 54 high. The
// sound case has no picture, so its sizes are 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CatalogueKinds,
    testing::Values(
        KindCase{"cat_mjpeg.avi", kVideo + kSound + "-c:v mjpeg -c:a pcm_s16le", DFT_AVI, 2000, true, 96, 72},
        KindCase{"cat_dv.avi",
                 "-f lavfi -i testsrc=size=720x576:rate=25:duration=1 -c:v dvvideo -pix_fmt yuv420p -an",
                 DFT_AVI_DV, 1000, true, 90, 72},
        KindCase{"cat_mpeg1.mpg", kVideo + kSound + "-c:v mpeg1video -c:a mp2 -f mpeg", DFT_MPEG1, 2000, true,
                 96, 72},
        KindCase{"cat_mpeg2.mpg", kVideo + kSound + "-c:v mpeg2video -c:a mp2 -f vob", DFT_MPEG2, 2000, true,
                 96, 72},
        KindCase{"cat_video.wmv", kVideo + "-c:v wmv2 -an -f asf", DFT_WMV, 2000, true, 96, 72},
        KindCase{"cat_video.asf", kVideo + "-c:v msmpeg4 -an -f asf", DFT_ASF, 2000, true, 96, 72},
        KindCase{"cat_picture.jpg", "-f lavfi -i testsrc=size=640x360 -frames:v 1", DFT_PICTURE, 0, true, 96,
                 54},
        KindCase{"cat_sound.wav", "-f lavfi -i sine=duration=1.5 -c:a pcm_s16le", DFT_SOUND, 1500, false, 0,
                 0}),
    [](const testing::TestParamInfo<KindCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so
        // "cat_mjpeg.avi" becomes "cat_mjpeg_avi". The names must also stay unique within the
        // suite.
        std::string name = info.param.fixture;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// A text file and a missing file come before a good one. The call as a whole fails and its error
// names the text file, yet the sound file behind them is still registered, so a false result
// doesn't mean that nothing was added.
TEST(Catalogue, RefusesFilesItCannotKeepAndRegistersTheRest) {
    std::string text = vmtest::ScratchDir() + "/notes.txt";
    vmtest::WriteWholeFile(text, "just text\n", 10);
    std::string wav = vmtest::FfmpegFixture("cat_sound.wav", "-f lavfi -i sine=duration=1.5 -c:a pcm_s16le");
    CContentsManager manager;
    CStringList files;
    files.AddTail(vmtest::WindowsPath(text).c_str());
    files.AddTail("C:\\no\\such\\file.avi");
    files.AddTail(vmtest::WindowsPath(wav).c_str());
    EXPECT_FALSE(manager.AddContentsDataByFileList(&files, 0));
    EXPECT_NE(std::string(manager.GetErrorText()).find("notes.txt"), std::string::npos);
    EXPECT_EQ(manager.GetContentsDataCount(), 1);
}

TEST(Catalogue, SelectionDuplicateAndRemove) {
    std::string wav = vmtest::FfmpegFixture("cat_sound.wav", "-f lavfi -i sine=duration=1.5 -c:a pcm_s16le");
    CContentsManager manager;
    CStringList files;
    files.AddTail(vmtest::WindowsPath(wav).c_str());
    // The same path twice is intended: the catalogue doesn't merge duplicates, and each entry gets
    // an id of its own.
    files.AddTail(vmtest::WindowsPath(wav).c_str());
    std::vector<long long> ids;
    ASSERT_TRUE(manager.AddContentsDataByFileList(&files, 0, &ids));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(manager.GetContentsDataCount(), 2);
    EXPECT_EQ(manager.GetMaxContentsDataCount(0x10000), 30000);

    ASSERT_TRUE(manager.SelectContents(ids[1]));
    // A failed selection leaves the earlier one in place, which is why the next check still finds
    // one item.
    EXPECT_FALSE(manager.SelectContents(999999));
    ASSERT_EQ(manager.GetSelectContents()->size(), 1u);
    CContentsData* copy = manager.DuplicateContentsData(manager.GetSelectContents()->front());
    ASSERT_NE(copy, nullptr);
    manager.ClearSelectContents();
    EXPECT_TRUE(manager.GetSelectContents()->empty());
    EXPECT_EQ(copy->GetContentsID(), ids[1]); // the copy outlives the selection
    EXPECT_EQ(copy->GetDataFormatType(), DFT_SOUND);
    // The duplicate belongs to the caller; clearing the selection doesn't free it.
    delete copy;

    EXPECT_TRUE(manager.RemoveContentsData(ids[0]));
    // Removing an id that is already gone reports failure, and the other entry for the same file
    // stays.
    EXPECT_FALSE(manager.RemoveContentsData(ids[0]));
    std::vector<std::unique_ptr<CContentsData>> all;
    ASSERT_TRUE(manager.GetContentsDataList(&all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->GetContentsID(), ids[1]);
}

TEST(Catalogue, AFullCatalogueTakesNothingMore) {
    std::string wav = vmtest::FfmpegFixture("cat_sound.wav", "-f lavfi -i sine=duration=1.5 -c:a pcm_s16le");
    CRegManager reg;
    // Lowers the limit through the registry so that the test needs three entries, not thirty
    // thousand, to reach it.
    ASSERT_TRUE(reg.WriteDWORD(HKEY_LOCAL_MACHINE, "Contman", "MaxHDDContents", 3));
    CContentsManager manager;
    EXPECT_EQ(manager.GetMaxContentsDataCount(0x10000), 3);
    CStringList two;
    two.AddTail(vmtest::WindowsPath(wav).c_str());
    two.AddTail(vmtest::WindowsPath(wav).c_str());
    ASSERT_TRUE(manager.AddContentsDataByFileList(&two, 0));
    // Two more would pass the limit: neither is added.
    EXPECT_FALSE(manager.AddContentsDataByFileList(&two, 0));
    EXPECT_NE(std::string(manager.GetErrorText()).find("full"), std::string::npos);
    EXPECT_EQ(manager.GetContentsDataCount(), 2);
}

// The returned Windows path is mapped back to a POSIX one to check that the folder really exists
// on disk.
TEST(Catalogue, ReferenceFolderIsMadeOnFirstUse) {
    CContentsManager manager;
    CStringList paths;
    ASSERT_TRUE(manager.GetHDDRefPath(&paths));
    ASSERT_EQ(paths.GetCount(), 1);
    auto posix = win32::WindowsToPosixPath(paths.GetHead());
    ASSERT_TRUE(posix.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(*posix));
}

// Each child process registers `count` files one call at a time.
void AddInChild(const std::string& winPath, int count) {
    // The manager is created inside the child, so each process has its own database connection.
    // SQLite connections must not be carried across a fork.
    CContentsManager manager;
    bool ok = manager.IsOpen();
    for (int i = 0; ok && i < count; ++i) {
        CStringList files;
        files.AddTail(winPath.c_str());
        ok = manager.AddContentsDataByFileList(&files, 0);
    }
    if (!ok)
        std::fprintf(stderr, "child %d: %s\n", int(getpid()),
                     static_cast<const char*>(manager.GetErrorText()));
    // Leaves at once, without returning into the test runner or flushing the output buffers copied
    // from the parent. The exit status is the only result the parent gets.
    _exit(ok ? 0 : 1);
}

TEST(Catalogue, TwoProcessesAddingAtOnceLoseNothing) {
    // Made before the fork, so both children register one finished file instead of racing to
    // create it.
    std::string wav = vmtest::WindowsPath(
        vmtest::FfmpegFixture("cat_sound.wav", "-f lavfi -i sine=duration=1.5 -c:a pcm_s16le"));
    const int kEach = 25;
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        // AddInChild doesn't return, so a child never goes on to fork or to run the checks below.
        if (child == 0)
            AddInChild(wav, kEach);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Opened only after both children have ended, so the count covers all their writes: 2 * 25 =
    // 50.
    CContentsManager manager;
    EXPECT_EQ(manager.GetContentsDataCount(), 2 * kEach);
}

TEST(Catalogue, DamagedDatabaseIsRefusedAndLeftAsItIs) {
    std::string db = win32::PrefixDir() + "/catalogue.db";
    // Two kinds of damage: a file with no SQLite signature at all, and one with the right 16-byte
    // signature followed by a nonsense header. The zero byte is added separately because a string
    // built from a literal stops at the first one.
    for (const std::string& bytes :
         {std::string(4096, 'x'),
          std::string("SQLite format 3") + std::string(1, '\0') + std::string(200, '\x7f')}) {
        vmtest::WriteWholeFile(db, bytes.data(), bytes.size());
        CContentsManager manager;
        EXPECT_FALSE(manager.IsOpen());
        EXPECT_NE(std::string(manager.GetErrorText()).find("not usable"), std::string::npos)
            << manager.GetErrorText();
        CStringList files;
        files.AddTail("C:\\x.avi");
        EXPECT_FALSE(manager.AddContentsDataByFileList(&files, 0));
        EXPECT_EQ(manager.GetContentsDataCount(), 0);
        auto after = vmtest::ReadWholeFile(db);
        // The bytes must be identical afterwards: the refused file is neither repaired nor
        // replaced by an empty catalogue, even after an attempt to add to it.
        EXPECT_EQ(std::string(after.begin(), after.end()), bytes);
        std::error_code ec;
        // A write-ahead log beside the file would show that SQLite had been switched to that mode
        // on the damaged database.
        EXPECT_FALSE(std::filesystem::exists(db + "-wal", ec));
    }
}

TEST(Catalogue, NewerSchemaIsRefused) {
    {
        // The inner block creates a valid catalogue and destroys the manager before the database
        // is opened directly below.
        CContentsManager manager;
        ASSERT_TRUE(manager.IsOpen());
    }
    std::string db = win32::PrefixDir() + "/catalogue.db";
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // user_version is a number SQLite keeps in the file header for the application's use. Raising
    // it to 7 marks the schema as newer while the tables stay intact.
    EXPECT_EQ(sqlite3_exec(handle, "PRAGMA user_version=7;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    CContentsManager manager;
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_NE(std::string(manager.GetErrorText()).find("newer version"), std::string::npos);
}

} // namespace
