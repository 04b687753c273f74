// The writer program: end to end from the host through the device add-on, and bad input given to it.
#include "CWriterLauncher.h"
#include "DeviceInterface.h"
#include "support/fixtures.h"
#include "support/paths.h"
#include "utilex/CRegManager.h"
#include "win32/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs a file-copying writer program and judges it by its exit code, its messages and what it
// leaves in a disc folder. The fixture's SetUp empties the folders and stores their paths in the
// registry, so it has to come before each run. One test goes the long way: catalogue contents are
// queued on a device object loaded from a library, and ending the write produces the disc files.
// The other tests build a script text and pass it to the program on a shell command line, then
// compare the disc byte for byte with the sources.
typedef CDeviceInterface* (*GetInterfaceFn)(RECIVEPROC, DWORD);

std::string Bytes(const std::string& path) {
    std::vector<unsigned char> b = vmtest::ReadWholeFile(path);
    return std::string(b.begin(), b.end());
}

// The fixed seed makes the bytes the same on every run, so a mismatch can be reproduced. Each
// character keeps just the low eight bits of a generator value, so NULs and line ends occur in the
// data too.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// Files in a folder, the writer's temporary ones included.
size_t Entries(const std::string& dir) {
    size_t n = 0;
    // Counts direct children only, subfolders as one entry each. The iterator throws if the folder
    // does not exist, so the folder has to be there when this is called.
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// The writer installed from the build tree, its disc folder and the host's script folder.
class Scribant : public testing::Test {
protected:
    void SetUp() override {
        root = vmtest::ScratchDir() + "/scribant";
        disc = root + "/disc";
        // Leftovers of an earlier test would spoil the entry counts, so the whole tree goes before
        // it is built again.
        fs::remove_all(root);
        fs::create_directories(disc);
        fs::create_directories(root + "/scripts");
        fs::create_directories(root + "/src");
        // The same value name is stored under two keys with different meanings: under this key it
        // is the folder holding the writer program, under the default key of CRegManager further
        // down it is the folder for scripts.
        CRegManager writer("SOFTWARE\\Orvane\\Scribant\\");
        ASSERT_TRUE(
            writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE,
                               vmtest::WindowsPath(fs::path(VM_SCRIBANT_PATH).parent_path()).c_str()));
        ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_EXE_VALUE, "scribant"));
        ASSERT_TRUE(writer.WriteString(HKEY_LOCAL_MACHINE, "Settings", "LMC_Target_Path",
                                       vmtest::WindowsPath(disc).c_str()));
        ASSERT_TRUE(CRegManager().WriteString(HKEY_LOCAL_MACHINE, "Settings", WRITER_PATH_VALUE,
                                              vmtest::WindowsPath(root + "/scripts").c_str()));
    }

    // Runs the writer on a script of the given bytes; standard output and error together.
    vmtest::CommandResult Run(const std::string& scriptBytes, const std::string& env = "") {
        const std::string script = root + "/Import.fes";
        vmtest::WriteWholeFile(script, scriptBytes.data(), scriptBytes.size());
        return RunOn(vmtest::WindowsPath(script), env);
    }
    // The argument is passed on as given, so a caller can try a Windows path, a path of this
    // system or a file that does not exist. `env` goes unquoted in front of the command for the
    // shell to read as assignments, so callers must quote the values inside it.
    vmtest::CommandResult RunOn(const std::string& scriptArgument, const std::string& env = "") {
        return vmtest::RunCommand(env + " " + vmtest::ShellQuote(VM_SCRIBANT_PATH) + " -lmc /S " +
                                  vmtest::ShellQuote(scriptArgument) + " 2>&1");
    }

    std::string Source(const std::string& utf8Name, const std::string& bytes) {
        const std::string path = root + "/src/" + utf8Name;
        vmtest::WriteWholeFile(path, bytes.data(), bytes.size());
        return vmtest::WindowsPath(path);
    }

    // Each entry must bring its own comma and title, which lets a test leave the comma out on
    // purpose. ScriptOf({"x,t"}) gives NumOfFilePaths=1 and then FilePath001=x,t between the
    // [BEGIN] and [END] lines.
    static std::string ScriptOf(const std::vector<std::string>& entries) {
        std::string s = "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=" + std::to_string(entries.size()) + "\r\n";
        char key[32];
        for (size_t i = 0; i < entries.size(); ++i) {
            // Numbering starts at 1 and is padded to three digits: i = 0 gives "FilePath001=".
            std::snprintf(key, sizeof(key), "FilePath%03zu=", i + 1);
            s += key + entries[i] + "\r\n";
        }
        return s + "[END]\r\n";
    }

    std::string root, disc;
};

// The host writes two catalogue contents to the device; the writer copies both onto the disc.
TEST_F(Scribant, HostWritesTwoContentsThroughTheDevice) {
    // The Japanese file name and title have different bytes in the two code pages, so both passes
    // are needed. The page is set before the title is converted, because Utf8ToAnsi depends on it.
    for (UINT codePage : {932u, 65001u}) {
        SCOPED_TRACE(codePage);
        ASSERT_TRUE(win32::SetActiveCodePage(codePage));
        fs::remove_all(disc);
        fs::create_directories(disc);
        const std::string movie = RandomBytes(300000, 1), picture = RandomBytes(5000, 2);
        CContentsData a, b;
        a.SetDataFormatType(DataFormatType(2));
        a.SetFilePath(Source("clip1.avi", movie).c_str());
        a.SetString("Holiday");
        b.SetDataFormatType(DataFormatType(9));
        b.SetFilePath(Source("運動会の写真.jpg", picture).c_str());
        b.SetString(win32::Utf8ToAnsi("運動会").c_str());

        // A host that does not link the add-on loads it from where it is installed.
        HMODULE module = LoadLibraryA(vmtest::WindowsPath(VM_RAMDECK_PATH).c_str());
        ASSERT_NE(module, nullptr);
        auto create = reinterpret_cast<GetInterfaceFn>(GetProcAddress(module, "IFGetInterface"));
        std::unique_ptr<CDeviceInterface> device(create(
            +[](UINT, UINT, long) -> long { return 0; }, 0));
        ASSERT_TRUE(device->Create());
        EXPECT_EQ(device->BeginWriteContent(nullptr), 0);
        for (CContentsData* c : {&a, &b}) {
            MEDIAREADINFO info{};
            info.pContentsData = c;
            EXPECT_EQ(device->WriteContent(nullptr, &info), DEVICE_WRITE_QUEUED);
        }
        // The contents were only queued until now; the disc is compared after this call returns.
        EXPECT_EQ(device->EndWriteContent(), 0);
        EXPECT_EQ(Bytes(disc + "/clip1.avi"), movie);
        EXPECT_EQ(Bytes(disc + "/運動会の写真.jpg"), picture);
        EXPECT_EQ(Entries(disc), 2u);
        EXPECT_EQ(Entries(root + "/scripts"), 0u); // the script is gone
        // The object's code lives in the loaded library, so the object has to be destroyed before
        // FreeLibrary; the other way round, its destructor would run in unloaded code.
        device->Destroy();
        device.reset();
        FreeLibrary(module);
    }
    // The active page outlives the fixture, and the test of bad scripts expects its bytes to be
    // judged as code page 932.
    win32::SetActiveCodePage(932);
}

// The first entry ends in "a,1.avi,Title, with comma". Cutting at the first comma would give the
// path "a", cutting at the last one "a,1.avi,Title"; neither is the file. The second entry has an
// empty title, which is accepted.
TEST_F(Scribant, ReportsEachFileAndAcceptsAPathWithACommaOrASystemPath) {
    const std::string a = Source("a,1.avi", "first"), b = Source("b.avi", "second");
    const std::string script = ScriptOf({a + ",Title, with comma", b + ","});
    auto r = Run(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("FilePath001: " + a + " -> " + disc + "/a,1.avi: written, 5 bytes, CRC-32 "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("all 2 file(s) written"), std::string::npos) << r.output;
    EXPECT_EQ(Bytes(disc + "/a,1.avi"), "first");
    // The script given as a path of this system; an existing file is replaced by the new one.
    vmtest::WriteWholeFile(root + "/b2.fes", script.data(), script.size());
    fs::remove(disc + "/a,1.avi");
    vmtest::WriteWholeFile(disc + "/b.avi", "old", 3);
    r = RunOn(root + "/b2.fes");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Bytes(disc + "/b.avi"), "second");
}

TEST_F(Scribant, BadScriptsAreRefusedAndWriteNothing) {
    const std::string a = Source("a.avi", "aaa");
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "must begin with the lines [DVDSCRIPT]"},
        {"no header", "[BEGIN]\r\nNumOfFilePaths=1\r\nFilePath001=" + a + ",t\r\n[END]\r\n", "[DVDSCRIPT]"},
        {"count is no number",
         "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=x\r\nFilePath001=" + a + ",t\r\n[END]\r\n", "line 3"},
        {"count does not match",
         "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=2\r\nFilePath001=" + a + ",t\r\n[END]\r\n",
         "NumOfFilePaths=2 but"},
        {"numbers out of order",
         "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=1\r\nFilePath002=" + a + ",t\r\n[END]\r\n",
         "expected FilePath001="},
        {"no end", "[DVDSCRIPT]\r\n[BEGIN]\r\nNumOfFilePaths=1\r\nFilePath001=" + a + ",t\r\n[BEGIN]\r\n",
         "expected [END]"},
        {"no comma", ScriptOf({a}), "no comma"},
        {"not code page 932", ScriptOf({a + ",\x81\x20"}), "not text in the active code page"},
        {"NUL byte", ScriptOf({a + std::string(",t\0x", 4)}), "NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Run(c.bytes);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The disc is not emptied between cases, so a stray file would also show up in the cases
        // after it.
        EXPECT_EQ(Entries(disc), 0u);
    }
    auto r = RunOn(vmtest::WindowsPath(root) + "\\missing.fes");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("missing.fes: No such file or directory"), std::string::npos) << r.output;
    r = vmtest::RunCommand(vmtest::ShellQuote(VM_SCRIBANT_PATH) + " -lmc 2>&1");
    // A missing argument exits with 2, unlike the 1 of a script that was given but could not be
    // used.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("no script given"), std::string::npos) << r.output;
    // Without a disc folder nothing is written either.
    fs::remove_all(disc);
    r = Run(ScriptOf({a + ",t"}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("does not exist (is the disc mounted?)"), std::string::npos) << r.output;
}

TEST_F(Scribant, AMissingFileFailsAloneAndTheOthersAreWritten) {
    const std::string present = Source("present.avi", "here");
    const std::string missing = vmtest::WindowsPath(root + "/src") + "\\missing.avi";
    // The third entry names the same source as the second, so it would land on the same disc name.
    // It is refused, whereas a file left from before the run is replaced. With the missing first
    // file that makes 2 failures of 3.
    auto r = Run(ScriptOf({missing + ",gone", present + ",t", present + ",again"}));
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FilePath001: " + missing + ": no such file"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("FilePath003: " + present + ": an earlier file"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("2 of 3 file(s) could not be written"), std::string::npos) << r.output;
    EXPECT_EQ(Bytes(disc + "/present.avi"), "here");
    EXPECT_EQ(Entries(disc), 1u);
}

// A disc that fills up: a real small file system when the test may mount one, else a library that
// fails the writes into the folder.
TEST_F(Scribant, AFullDiscKeepsTheOldFileAndLeavesNothingPartial) {
    std::string env;
    // Mounting needs root, so the user id is tested first. The 32k size equals the 32768 limit
    // given to the library below, and the 200000-byte source exceeds both.
    const bool mounted = geteuid() == 0 && mount("tmpfs", disc.c_str(), "tmpfs", 0, "size=32k") == 0;
    if (!mounted) {
        if (!fs::exists(VM_WRITE_FAIL_SHIM))
            GTEST_SKIP() << "neither a small file system can be mounted nor the write-failure library loaded";
        env = "LD_PRELOAD=" + vmtest::ShellQuote(VM_WRITE_FAIL_SHIM) +
              " VM_FAIL_WRITE_DIR=" + vmtest::ShellQuote(disc) +
              " VM_FAIL_WRITE_LIMIT=32768 ASAN_OPTIONS=verify_asan_link_order=0";
    }
    // Written after the mount, since a mount hides what the folder held before.
    vmtest::WriteWholeFile(disc + "/big.avi", "old", 3);
    const std::string big = Source("big.avi", RandomBytes(200000, 3));
    auto r = Run(ScriptOf({big + ",t"}), env);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FilePath001: " + big + ": cannot write to the disc: the disc is full"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Bytes(disc + "/big.avi"), "old");
    EXPECT_EQ(Entries(disc), 1u);
    if (mounted)
        umount2(disc.c_str(), MNT_DETACH);
}

} // namespace
