// The writer launcher: the script's bytes, the program's registry settings and the launch.
#include "CDVDRAMInterface.h"
#include "CWriterLauncher.h"
#include "support/fixtures.h"
#include "support/paths.h"
#include "utilex/CRegManager.h"
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace fs = std::filesystem;

namespace {

// The key ends in a backslash because CRegManager is given the section name, Settings, separately.
// DeleteValue takes the joined key instead.
const char kWriterKey[] = "SOFTWARE\\Orvane\\Scribant\\";

// Returns the file byte for byte, so that CRLF line ends and double-byte titles can be compared
// exactly.
std::string Bytes(const std::string& path) {
    std::vector<unsigned char> b = vmtest::ReadWholeFile(path);
    return std::string(b.begin(), b.end());
}

// The caller owns the result. Queues hold plain pointers to it, so it has to live until the script
// is built.
std::unique_ptr<CContentsData> Content(int type, const std::string& path, const std::string& title) {
    auto c = std::make_unique<CContentsData>();
    c->SetDataFormatType(DataFormatType(type));
    c->SetFilePath(path.c_str());
    c->SetString(title.c_str());
    c->SetMediaType(MEDIA_DVDRAM);
    return c;
}

// The script the launcher builds for a queue, as bytes.
std::string ScriptOf(const std::list<CContentsData*>& queue) {
    // Calls within one test may reuse this path, so the text is read back before returning. The
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    const std::string path = vmtest::ScratchDir() + "/built.fes";
    CWriterLauncher launcher;
    EXPECT_TRUE(launcher.BuildScript(queue, vmtest::WindowsPath(path).c_str()));
    return Bytes(path);
}

void SetWriter(const char* folder, const char* exe) {
    CRegManager writer(kWriterKey);
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE, folder));
    ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_EXE_VALUE, exe));
}

// A missing key or value is no error here: afterwards the value is absent either way.
void DeleteValue(const char* key, const char* value) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_WRITE, &k) == ERROR_SUCCESS) {
        RegDeleteValueA(k, value);
        RegCloseKey(k);
    }
}

TEST(WriterScript, TwoContentsGiveTheDocumentedBytes) {
    // The entry count stands before the entries, and the title follows the path after a comma.
    auto a = Content(2, "D:\\Video\\clip1.avi", "Holiday");
    auto b = Content(2, "D:\\Video\\clip2.avi", "Birthday");
    EXPECT_EQ(ScriptOf({a.get(), b.get()}), "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=2\r\n"
                                            "FilePath001=D:\\Video\\clip1.avi,Holiday\r\n"
                                            "FilePath002=D:\\Video\\clip2.avi,Birthday\r\n[END]\r\n");
}

// Titles: line breaks reduced, the file name when nothing is left, at most 80 bytes of whole characters.
TEST(WriterScript, TitlesAreReducedAndCutAtWholeCharacters) {
    struct Case {
        UINT codePage;
        std::string titleUtf8;
        std::string expectedUtf8;
    };
    const std::string a78(78, 'a'), a79(79, 'a');
    // Leading line breaks are skipped and the title ends at the first break after some text, so
    // "Hol\nday" gives "Hol" and the later lines are lost. The limit counts bytes in the active
    // code page: 78 letters and one Japanese character make 80 bytes in 932 but 81 in UTF-8.
    const Case cases[] = {
        {932, "\r\nHoliday\r\nmore text", "Holiday"},
        {932, "Hol\nday", "Hol"},
        {932, "\n\n\rX\r", "X"},
        {932, "", "clip.avi"},
        {932, "\r\n", "clip.avi"},
        {932, std::string(100, 'x'), std::string(80, 'x')},
        {932, a78 + "日本", a78 + "日"}, // the double-byte character fills bytes 79 and 80
        {932, a79 + "日本", a79},        // its first byte would be the 80th: left out whole
        {65001, a78 + "日本", a78},      // three bytes would pass the limit
        {65001, "運動会", "運動会"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.titleUtf8);
        // Has to come before the conversions below, which encode both the title and the expected
        // text in the active code page.
        ASSERT_TRUE(win32::SetActiveCodePage(c.codePage));
        auto content = Content(2, "D:\\Video\\clip.avi", win32::Utf8ToAnsi(c.titleUtf8));
        EXPECT_EQ(ScriptOf({content.get()}),
                  "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=1\r\nFilePath001=D:\\Video\\clip.avi," +
                      win32::Utf8ToAnsi(c.expectedUtf8) + "\r\n[END]\r\n");
    }
    // The code page is shared by the whole process, so it is put back for the tests that follow.
    win32::SetActiveCodePage(932);
}

TEST(WriterScript, KindsDecideTheEntry) {
    const std::string dir = vmtest::ScratchDir();
    const std::string mpg = vmtest::FfmpegFixture(
        "ramdeck_clip.mpg", "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.2 -c:v mpeg2video -f vob");
    // The camera's .MOI file holds information about the recording and the video itself is in the
    // .MOD beside it, so both must exist for the entry to be resolved.
    fs::copy_file(mpg, dir + "/CLIP.MOD", fs::copy_options::overwrite_existing);
    vmtest::WriteWholeFile(dir + "/CLIP.MOI", "info", 4);
    auto picture = Content(9, "D:\\Pictures\\a.jpg", "Garden");
    auto mpeg1 = Content(5, "D:\\Video\\old.mpg", "Skipped");
    auto camera = Content(6, vmtest::WindowsPath(dir + "/CLIP.MOI"), "No title");
    // The type 5 content is dropped without leaving a gap: three are queued, the count says 2 and
    // the camera clip becomes FilePath002. That clip is listed by its .MOD path, and its title "No
    // title" is written as an empty one.
    EXPECT_EQ(ScriptOf({picture.get(), mpeg1.get(), camera.get()}),
              "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=2\r\nFilePath001=D:\\Pictures\\a.jpg,Garden\r\n"
              "FilePath002=" +
                  vmtest::WindowsPath(dir + "/CLIP.MOD") + ",\r\n[END]\r\n");
}

TEST(WriterScript, AThousandEntriesAreNumberedFrom001To1000) {
    // The vector owns the contents and the queue borrows them. Growing the vector moves the
    // unique_ptrs but not the objects, so the stored pointers stay valid.
    std::vector<std::unique_ptr<CContentsData>> contents;
    std::list<CContentsData*> queue;
    for (int i = 1; i <= 1000; ++i) {
        contents.push_back(Content(2, "D:\\V\\" + std::to_string(i) + ".avi", "t"));
        queue.push_back(contents.back().get());
    }
    const std::string script = ScriptOf(queue);
    EXPECT_NE(script.find("NumOfFilePaths=1000\r\nFilePath001=D:\\V\\1.avi,t\r\n"), std::string::npos);
    // Three digits are a minimum width, not a limit: 999 is followed by 1000 with four digits.
    EXPECT_NE(script.find("\r\nFilePath999=D:\\V\\999.avi,t\r\nFilePath1000=D:\\V\\1000.avi,t\r\n[END]\r\n"),
              std::string::npos);
}

TEST(WriterScript, APathThatDoesNotFitIsRefusedNotCut) {
    // 3 + 300 + 4 = 307 characters, more than the 260 of MAX_PATH.
    auto c = Content(2, "D:\\" + std::string(300, 'p') + ".avi", "t");
    const std::string path = vmtest::ScratchDir() + "/long.fes";
    CWriterLauncher launcher;
    EXPECT_FALSE(launcher.BuildScript({c.get()}, vmtest::WindowsPath(path).c_str()));
    // A refused build must not leave a partial script behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST(WriterProgram, FoundThroughItsRegistrySettings) {
    struct Case {
        const char* exe;
        const char* program;
    };
    // A name without a dot gets ".exe" added. One that contains a dot is taken as it stands, even
    // when the part after it is no usual extension, as in "my.writer".
    for (const Case& c : {Case{"Writer", "C:\\W\\Writer.exe"}, Case{"Writer.exe", "C:\\W\\Writer.exe"},
                          Case{"writer.bin", "C:\\W\\writer.bin"}, Case{"my.writer", "C:\\W\\my.writer"}}) {
        SetWriter("C:\\W", c.exe);
        CWriterLauncher launcher;
        ASSERT_TRUE(launcher.FindWriterProgram()) << c.exe;
        EXPECT_STREQ(launcher.GetProgramPath(), c.program);
    }
    DeleteValue("SOFTWARE\\Orvane\\Scribant\\Settings", WRITER_EXE_VALUE);
    // A new launcher, so that no program path found in the loop above can answer for the deleted
    // setting.
    CWriterLauncher launcher;
    EXPECT_FALSE(launcher.FindWriterProgram());
}

TEST(WriterProgram, DefaultRegistryNamesTheInstalledWriterAndAScriptFolder) {
    ASSERT_EQ(win32::RegImportFile(VM_SOURCE_DIR "/data/profiles.reg"), ERROR_SUCCESS);
    CWriterLauncher launcher;
    ASSERT_TRUE(launcher.FindWriterProgram());
    EXPECT_STREQ(launcher.GetProgramPath(), "Z:\\usr\\local\\bin\\scribant.exe");
    char folder[MAX_PATH];
    // The default CRegManager reads the host's own key, where the value of this name is the script
    // folder. Under the writer's key the same name holds the program's folder.
    ASSERT_TRUE(
        CRegManager().ReadString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE, folder, sizeof(folder)));
    // The script folder exists in a new prefix.
    std::optional<std::string> posix = win32::WindowsToPosixPath(folder);
    ASSERT_TRUE(posix);
    EXPECT_TRUE(fs::is_directory(*posix));
}

// A stand-in writer program: records its arguments and a copy of the script, exits with $FAKE_EXIT.
class Launch : public testing::Test {
protected:
    // Also called by hand between the failure cases, so it must be repeatable: it rewrites the
    // program and the settings whatever state they are in.
    void SetUp() override {
        dir = vmtest::ScratchDir() + "/launch";
        fs::create_directories(dir + "/scripts");
        const std::string program = dir + "/fakewriter";
        // The third argument is the script's Windows path. The shell code strips the "Z:" and
        // turns backslashes into slashes to open it, and takes a copy because the launcher deletes
        // the script afterwards. The temporary stream closes at the end of the statement, so the
        // file is complete before it is run.
        std::ofstream(program) << "#!/bin/sh\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                               << dir
                               << "/args'\n"
                                  "p=$(printf '%s' \"$3\" | sed -e 's/^[Zz]://' -e 's/\\\\/\\//g')\n"
                                  "cp \"$p\" '"
                               << dir << "/copy'\nexit ${FAKE_EXIT:-0}\n";
        fs::permissions(program, fs::perms::owner_all);
        SetWriter(vmtest::WindowsPath(dir).c_str(), "fakewriter");
        // The host's key, not the writer's: this value is the folder in which the launcher creates
        // Import.fes.
        CRegManager host;
        ASSERT_TRUE(host.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE,
                                     vmtest::WindowsPath(dir + "/scripts").c_str()));
        // Without the variable the program exits with 0, which counts as a successful write.
        unsetenv("FAKE_EXIT");
    }

    // Runs one whole write: begin, queue two contents, end. Queuing succeeds even when the
    // settings are broken, and the result of the launch comes from EndWriteContent.
    long WriteTwo(CDVDRAMInterface& device) {
        a = Content(2, "D:\\Video\\clip1.avi", "Holiday");
        b = Content(2, "D:\\Video\\clip2.avi", "Birthday");
        EXPECT_EQ(device.BeginWriteContent(nullptr), 0);
        MEDIAREADINFO info{};
        info.pContentsData = a.get();
        CContentsData unrelated;
        EXPECT_EQ(device.WriteContent(&unrelated, &info),
                  DEVICE_WRITE_QUEUED); // the first argument is not used
        info.pContentsData = b.get();
        EXPECT_EQ(device.WriteContent(nullptr, &info), DEVICE_WRITE_QUEUED);
        // A call without read information is refused and adds nothing, so the script still lists
        // two entries.
        EXPECT_EQ(device.WriteContent(a.get(), nullptr), DEVICE_NOT_PROVIDED);
        return device.EndWriteContent();
    }

    std::string dir;
    // Members rather than locals of WriteTwo, so the contents stay alive while the device holds
    // them in its queue.
    std::unique_ptr<CContentsData> a, b;
};

TEST_F(Launch, ProgramGetsTheScriptAndTheScriptIsDeletedAfterIt) {
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer.
    CDVDRAMInterface device(
        +[](UINT, UINT, long) -> long { return 0; }, 0);
    ASSERT_TRUE(device.Create());
    EXPECT_EQ(WriteTwo(device), 0);
    const std::string script = vmtest::WindowsPath(dir + "/scripts") + "\\Import.fes";
    // Read straight after the write, which works because EndWriteContent waits for the program to
    // exit. The script path arrives as a single argument.
    EXPECT_EQ(Bytes(dir + "/args"), "-lmc\n/S\n" + script + "\n");
    EXPECT_EQ(Bytes(dir + "/copy"), "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=2\r\n"
                                    "FilePath001=D:\\Video\\clip1.avi,Holiday\r\n"
                                    "FilePath002=D:\\Video\\clip2.avi,Birthday\r\n[END]\r\n");
    EXPECT_FALSE(fs::exists(dir + "/scripts/Import.fes"));
    // The queue belongs to a shared launcher, so entries left in it would turn up in the next
    // write.
    EXPECT_TRUE(CWriterLauncher::Shared().GetQueue().empty());
    device.Destroy();
}

TEST_F(Launch, FailuresAreReportedAndLaunchNothing) {
    CDVDRAMInterface device(
        +[](UINT, UINT, long) -> long { return 0; }, 0);
    ASSERT_TRUE(device.Create());

    // The program reports a failed write.
    setenv("FAKE_EXIT", "3", 1);
    // Here the program does run, and its exit code 3 becomes the device's failure result. The
    // script is deleted in this case as well.
    EXPECT_EQ(WriteTwo(device), DEVICE_NOT_PROVIDED);
    EXPECT_FALSE(fs::exists(dir + "/scripts/Import.fes"));
    unsetenv("FAKE_EXIT");

    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"no script folder", [] { DeleteValue("SOFTWARE\\Orvane\\Lumacore\\Settings", WRITER_PATH_VALUE); }},
        {"a quote in the script folder",
         [this] {
             // Inside a quoted command line this quote would end the path early and make /X an
             // argument of its own, so the launch has to be refused.
             CRegManager().WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE,
                                       (vmtest::WindowsPath(dir) + "\" /X \"").c_str());
         }},
        {"no writer program", [] { DeleteValue("SOFTWARE\\Orvane\\Scribant\\Settings", WRITER_EXE_VALUE); }},
        {"a program that cannot be started", [] { SetWriter("C:\\Missing", "nothing"); }},
        {"a script that cannot be created",
         [this] {
             // The folder was never created, so opening the script file in it fails.
             CRegManager().WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE,
                                       vmtest::WindowsPath(dir + "/nofolder").c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the settings that the previous case broke, so that each case fails for its own
        // reason.
        SetUp();
        // The launch with exit code 3 left this file behind. With it gone, a new one would prove
        // that the program was started.
        fs::remove(dir + "/args");
        c.change();
        // The device was created before the change, so the settings have to be read again at the
        // time of the write for these cases to fail.
        EXPECT_EQ(WriteTwo(device), DEVICE_NOT_PROVIDED);
        EXPECT_FALSE(fs::exists(dir + "/args"));
        EXPECT_FALSE(fs::exists(dir + "/scripts/Import.fes"));
    }
    device.Destroy();
}

} // namespace
