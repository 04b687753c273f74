/*
 * Exercises the registry calls together with the text file that keeps their keys and values, the
 * hive at win32::RegistryFilePath(). Values go in through handles or an imported file and are
 * checked through queries, through the hive's own text, or from another process. Some tests
 * overwrite the hive directly to see how damaged, shortened or very large files are handled.
 * Unlike the file calls, registry calls return their error code as the result, so the checks
 * compare return values.
 */
#include "win32/windows.h"

#include "../../support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string DiskText(const std::string& posix) {
    std::vector<unsigned char> b = vmtest::ReadWholeFile(posix);
    return std::string(b.begin(), b.end());
}

// Opens the key if it exists and creates it otherwise, with full access. On failure it records the
// error and returns null, so the caller goes on; the caller closes the handle.
HKEY CreateKey(const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    return key;
}

// Any failure gives "<missing>", including a value longer than 256 bytes. The type is not looked
// at, and the text ends at its first NUL. A null or empty name reads the default value.
std::string QueryString(HKEY key, const char* name) {
    char buf[256] = {};
    DWORD size = sizeof(buf), type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
        return "<missing>";
    return buf;
}

// Opens the key afresh on each call, so the whole path is looked up again. 0xDEADBEEF marks
// failure.
DWORD QueryDword(HKEY root, const char* path, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0xDEADBEEF;
    // Starting from the marker lets the query's result be ignored: if the query stores nothing,
    // the marker is returned.
    DWORD v = 0xDEADBEEF, size = sizeof(v);
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(key);
    return v;
}

// Runs fn in a child process and returns its exit status.
template <class Fn> pid_t Spawn(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        // Ends the child without running exit handlers or flushing stdio buffers copied from the
        // parent, so it does not carry on with the rest of the test program.
        _exit(rc);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as 100, which fails the
    // callers' comparison with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Registry, ValuesOfEachTypeAndTheBufferRules) {
    HKEY key = CreateKey("SOFTWARE\\Vmtest\\Values");
    ASSERT_NE(key, nullptr);
    const char text[] = "C:\\dir \"quoted\"";
    const DWORD dword = 0x12345678;
    const BYTE bin[] = {0x00, 0xFF, 0x10};
    // sizeof counts the NUL, so 16 bytes are stored for the 15 visible characters, and the size
    // checks below expect 16.
    ASSERT_EQ(RegSetValueExA(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Blob", 0, REG_BINARY, bin, sizeof(bin)), ERROR_SUCCESS);
    // A string given without its NUL still comes back terminated.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("dflt"), 4),
              ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // With no data buffer the call reports just type and size, the usual first step before
    // allocating.
    ASSERT_EQ(RegQueryValueExA(key, "text", nullptr, &type, nullptr, &size),
              ERROR_SUCCESS); // names ignore case
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, sizeof(text));
    char small[4];
    size = sizeof(small);
    // Four bytes cannot hold the 16, so the call fails but still puts the size needed into size,
    // ready for a second try.
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof(text));
    EXPECT_EQ(QueryString(key, "Text"), text);
    EXPECT_EQ(QueryString(key, ""), "dflt");

    DWORD got = 0;
    size = sizeof(got);
    ASSERT_EQ(RegQueryValueExA(key, "NUMBER", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(got, dword);
    BYTE binOut[8];
    // On the way in size is the room in the buffer, 8; on the way out it is the length of the
    // data, 3.
    size = sizeof(binOut);
    ASSERT_EQ(RegQueryValueExA(key, "Blob", nullptr, &type, binOut, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(binOut, bin, 3), 0);

    EXPECT_EQ(RegQueryValueExA(key, "Absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // A buffer without a size is refused, since the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExA(key, "Text", nullptr, nullptr, binOut, nullptr), ERROR_INVALID_PARAMETER);
    // The name matches without regard to case, so the second delete finds nothing left.
    EXPECT_EQ(RegDeleteValueA(key, "blob"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "Blob"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    HKEY missing;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vmtest\\Nothing", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    HKEY readOnly;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VMTEST\\values", 0, KEY_READ, &readOnly),
              ERROR_SUCCESS);
    // The access given at open time binds the handle: KEY_READ does not allow writing, even though
    // the same key was written above.
    EXPECT_EQ(RegSetValueExA(readOnly, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
              ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);
}

TEST(Registry, EnumerationAndDeletion) {
    HKEY parent = CreateKey("SOFTWARE\\Enum");
    for (const char* sub : {"beta", "Alpha", "gamma"}) {
        HKEY k;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(parent, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        RegCloseKey(k);
    }
    HKEY again;
    DWORD disposition = 0;
    // "BETA" is the existing beta key, so the disposition says opened and no second key is added
    // to the list checked below.
    ASSERT_EQ(RegCreateKeyExA(parent, "BETA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(again);

    std::vector<std::string> names;
    char name[32];
    for (DWORD i = 0;; ++i) {
        // Set anew each round because the call replaces the room in the buffer with the length of
        // the name, without the NUL.
        DWORD cch = sizeof(name);
        LONG r = RegEnumKeyExA(parent, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        // The loop ends on ERROR_NO_MORE_ITEMS only; any other code fails the test at once and
        // cannot make it run on.
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(cch, std::strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Alpha", "beta", "gamma"})); // alphabetical, as Windows lists keys
    // "Alpha" needs six characters with its NUL, so three are too few.
    DWORD tiny = 3;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &tiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    const DWORD one = 1, two = 2;
    // "z" is written before "a" on purpose: sorted order and order of writing then differ, and
    // index 0 tells which one is used.
    RegSetValueExA(parent, "z", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegSetValueExA(parent, "a", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4);
    DWORD cch = sizeof(name), type = 0, data = 0, cb = sizeof(data);
    ASSERT_EQ(RegEnumValueA(parent, 0, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "z"); // values keep their order
    EXPECT_EQ(data, 1u);
    cch = sizeof(name);
    // Too small for a DWORD; the call has to fail and report the 4 bytes needed. cch is set again
    // because the call before changed it.
    cb = 2;
    EXPECT_EQ(RegEnumValueA(parent, 1, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb),
              ERROR_MORE_DATA);
    EXPECT_EQ(cb, 4u);
    cch = sizeof(name);
    EXPECT_EQ(RegEnumValueA(parent, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    HKEY child;
    // Adds Deep below the existing Alpha by path, so that Alpha has a child when its deletion is
    // tried.
    ASSERT_EQ(RegCreateKeyExA(parent, "Alpha\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(parent, "Alpha"), ERROR_ACCESS_DENIED); // still has a subkey
    EXPECT_EQ(RegDeleteKeyA(parent, "Alpha\\Deep"), ERROR_SUCCESS);
    const DWORD v = 5;
    // The handle outlives its key. Writing through it must fail instead of bringing the deleted
    // key back.
    EXPECT_EQ(RegSetValueExA(child, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_KEY_DELETED);
    RegCloseKey(child);
    EXPECT_EQ(RegDeleteKeyA(parent, "alpha"), ERROR_SUCCESS);
    // Takes beta and gamma along with the key, where RegDeleteKeyA would refuse a key that has
    // children.
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum", 0, KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    RegCloseKey(parent);
}

TEST(Registry, AnsiNamesAndDataFollowTheCodePageAndTheFileIsUtf8) {
    ASSERT_TRUE(win32::SetActiveCodePage(932));
    HKEY key = CreateKey("SOFTWARE\\\x93\xFA\x96\x7B"); // 日本
    const char data[] = "\x95\x5C\x8E\xA6";             // 表示
    ASSERT_EQ(RegSetValueExA(key, "\x96\xBC", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof(data)),
              ERROR_SUCCESS); // 名
    std::string file = DiskText(win32::RegistryFilePath());
    // Header and value are searched as one run, so the value must follow its own key. The data
    // holds a 0x5C byte in code page 932, and no doubled backslash may appear for it, which
    // requires converting to UTF-8 before escaping.
    EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\\xE6\x97\xA5\xE6\x9C\xAC]\r\n"
                        "\"\xE5\x90\x8D\"=\"\xE8\xA1\xA8\xE7\xA4\xBA\"\r\n"),
              std::string::npos);
    EXPECT_EQ(QueryString(key, "\x96\xBC"), data);
    RegCloseKey(key);

    // Nothing is rewritten for the new page: the same stored key answers to its UTF-8 bytes, and
    // the data comes back as UTF-8.
    ASSERT_TRUE(win32::SetActiveCodePage(65001));
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\xE6\x97\xA5\xE6\x9C\xAC", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryString(key, "\xE5\x90\x8D"), "\xE8\xA1\xA8\xE7\xA4\xBA");
    RegCloseKey(key);
}

TEST(Registry, AValueWrittenByOneProcessIsReadByAnother) {
    HKEY key = CreateKey("SOFTWARE\\Shared");
    const DWORD mine = 1;
    ASSERT_EQ(RegSetValueExA(key, "Parent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mine), 4),
              ERROR_SUCCESS);
    // Makes this process hold the registry in memory, so the later query passes only if the
    // child's change to the file is noticed.
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Parent"), 1u); // cached in this process now

    // The exit codes 1 to 3 tell which step failed in the child: reading the parent's value,
    // opening the key, or writing.
    pid_t child = Spawn([] {
        if (QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Parent") != 1)
            return 1;
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_WRITE, &k) != ERROR_SUCCESS)
            return 2;
        const DWORD v = 42;
        return RegSetValueExA(k, "Child", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) == ERROR_SUCCESS
                   ? 0
                   : 3;
    });
    ASSERT_EQ(Wait(child), 0);
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Child"), 42u);
    // A write from this process keeps the child's value: changes start from the file.
    const DWORD later = 7;
    ASSERT_EQ(RegSetValueExA(key, "Parent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&later), 4),
              ERROR_SUCCESS);
    // Looks at the file and not at a query, so a value surviving just in memory would not pass; 42
    // is 0x2a.
    EXPECT_NE(DiskText(win32::RegistryFilePath()).find("\"Child\"=dword:0000002a\r\n"), std::string::npos);
    RegCloseKey(key);
}

// Three processes write 40 values each into one key at the same time. A writer that saved a stale
// copy of the hive would drop another's value, so all 120 are looked up at the end.
TEST(Registry, ConcurrentWritersLoseNothing) {
    constexpr int kProcesses = 3, kValues = 40;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(Spawn([&, p] {
            // The child's copy of the write end has to go, or its own read would never see the end
            // of the pipe.
            close(gate[1]);
            char go;
            // Nothing is ever written to the pipe, so read blocks until the last write end closes
            // and then returns 0.
            if (read(gate[0], &go, 1) != 0) // all start when the gate closes
                return 1;
            HKEY k;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &k, nullptr) != ERROR_SUCCESS)
                return 2;
            for (int i = 0; i < kValues; ++i) {
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                // Unique to writer and index, as i stays below 1000: process 2 and index 5 give
                // 2005. A mixed-up value is noticed as well as a lost one.
                DWORD v = static_cast<DWORD>(p * 1000 + i);
                if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
                    ERROR_SUCCESS)
                    return 3;
            }
            return 0;
        }));
    }
    close(gate[0]);
    // Closing the parent's write end, after all children are started, releases them together.
    close(gate[1]);
    for (pid_t c : children)
        EXPECT_EQ(Wait(c), 0);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kValues; ++i) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
            EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", name.c_str()),
                      static_cast<DWORD>(p * 1000 + i))
                << name;
        }
}

// A file in the exported form: every escape, dword, hex wrapped at 80 columns, other hex types,
// default values, empty keys and UTF-8 text.
const char kRegFile[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Roundtrip]\r\n"
    "@=\"default\"\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\x\\\\\"\r\n"
    "\"Quote \\\"name\\\"\"=\"say \\\"hi\\\"\"\r\n"
    "\"Count\"=dword:0000ffff\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
    "  2f,30,31\r\n"
    "\"NoData\"=hex:\r\n"
    "\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,80\r\n"
    "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00\r\n"
    "\"\xE5\x90\x8D\"=\"\xE6\x97\xA5\xE6\x9C\xAC\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Roundtrip\\Empty key]\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Roundtrip\\Sub]\r\n"
    "\"x\"=dword:00000000\r\n"
    "\r\n";

TEST(Registry, RegFileRoundTripsByteForByte) {
    std::string in = vmtest::ScratchDir() + "/in.reg", out = vmtest::ScratchDir() + "/out.reg";
    // Leaves out the NUL that ends the array, which is no part of the file.
    vmtest::WriteWholeFile(in, kRegFile, sizeof(kRegFile) - 1);
    ASSERT_EQ(win32::RegImportFile(in), ERROR_SUCCESS);
    ASSERT_EQ(win32::RegExportFile(out, HKEY_LOCAL_MACHINE, "SOFTWARE\\Roundtrip"), ERROR_SUCCESS);
    // Comparing whole texts pins the order of keys and values, the escapes and the line breaks in
    // long hex data: the 50 bytes of Blob must wrap after 22 and 47.
    EXPECT_EQ(DiskText(out), std::string(kRegFile));

    // The values read back as what the text says.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Roundtrip", 0, KEY_READ, &key), ERROR_SUCCESS);
    ASSERT_TRUE(win32::SetActiveCodePage(65001));
    EXPECT_EQ(QueryString(key, "Path"), "C:\\Program Files\\x\\");
    EXPECT_EQ(QueryString(key, "Quote \"name\""), "say \"hi\"");
    EXPECT_EQ(QueryString(key, nullptr), "default");
    // Stored as UTF-16 in hex(2). The query returns the variable's name as written and does not
    // expand it.
    EXPECT_EQ(QueryString(key, "Expand"), "%TEMP%");
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Roundtrip", "Count"), 0xFFFFu);
    RegCloseKey(key);

    // The hive itself is in the same format.
    EXPECT_NE(DiskText(win32::RegistryFilePath()).find(kRegFile + 40), std::string::npos);
}

TEST(Registry, ImportAppliesDeletionsAndRejectsMalformedFiles) {
    std::string f = vmtest::ScratchDir() + "/edit.reg";
    const std::string setup =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\A]\n"
        "\"keep\"=\"1\"\n\"drop\"=\"2\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\B]\n";
    vmtest::WriteWholeFile(f, setup.data(), setup.size());
    ASSERT_EQ(win32::RegImportFile(f), ERROR_SUCCESS); // LF line ends are fine too
    // A minus before the key path deletes the key, and a minus as data deletes the value. HKLM is
    // accepted for the long root name, and what is not mentioned, such as "keep", stays.
    const std::string edit =
        "Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp\\B]\r\n"
        "[HKLM\\SOFTWARE\\Imp\\A]\r\n\"drop\"=-\r\n";
    vmtest::WriteWholeFile(f, edit.data(), edit.size());
    ASSERT_EQ(win32::RegImportFile(f), ERROR_SUCCESS);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Imp\\B", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Imp\\A", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(QueryString(key, "keep"), "1");
    EXPECT_EQ(QueryString(key, "drop"), "<missing>");
    RegCloseKey(key);

    // Taken before the bad imports so the hive can be compared byte for byte afterwards.
    const std::string before = DiskText(win32::RegistryFilePath());
    // One fault per file: wrong header, a value before any key, an unknown root, nine digits in a
    // dword, a digit that is not hexadecimal, and a missing closing quote.
    for (const std::string& bad : {
             std::string("REGEDIT5\r\n"),
             std::string("Windows Registry Editor Version 5.00\r\n\"orphan\"=\"value\"\r\n"),
             std::string("Windows Registry Editor Version 5.00\r\n[HKEY_NOWHERE\\x]\r\n"),
             std::string("Windows Registry Editor Version 5.00\r\n[HKLM\\x]\r\n\"v\"=dword:123456789\r\n"),
             std::string("Windows Registry Editor Version 5.00\r\n[HKLM\\x]\r\n\"v\"=hex:0g\r\n"),
             std::string("Windows Registry Editor Version 5.00\r\n[HKLM\\x]\r\n\"v\"=\"unterminated\r\n"),
         }) {
        vmtest::WriteWholeFile(f, bad.data(), bad.size());
        EXPECT_EQ(win32::RegImportFile(f), ERROR_BADDB) << bad;
    }
    // Some of the files name a valid key before the fault, so this also shows that a failed import
    // applies none of its earlier lines.
    EXPECT_EQ(DiskText(win32::RegistryFilePath()), before);
    EXPECT_EQ(win32::RegImportFile(vmtest::ScratchDir() + "/none.reg"), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, ACorruptHiveIsNeverOverwritten) {
    // Opened while the hive is still good, so the error below comes from the write and not from
    // opening the key.
    HKEY key = CreateKey("SOFTWARE\\Corrupt");
    // The header and key line are valid; just the third line cannot be read.
    const std::string garbage = "Windows Registry Editor Version 5.00\r\n[HKLM\\x]\r\nnot a value line\r\n";
    vmtest::WriteWholeFile(win32::RegistryFilePath(), garbage.data(), garbage.size());
    const DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_REGISTRY_CORRUPT);
    // Saving the one new value would have replaced the file and lost whatever could still be
    // recovered from it.
    EXPECT_EQ(DiskText(win32::RegistryFilePath()), garbage);
    RegCloseKey(key);
}

} // namespace

namespace {

// A hive cut short anywhere is refused like garbage and never written over; a whole hive from before
// the end line existed is still read.
TEST(Registry, AHiveCutShortIsRefusedAndNeverRewritten) {
    std::remove(win32::RegistryFilePath().c_str()); // a new prefix
    HKEY key = CreateKey("SOFTWARE\\Cut");
    // 64000 is 0xfa00, the text searched for below to find where to cut.
    const DWORD bitrate = 64000;
    ASSERT_EQ(RegSetValueExA(key, "BITRATE", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&bitrate), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string whole = DiskText(win32::RegistryFilePath());
    const size_t value = whole.find("dword:0000fa00");
    ASSERT_NE(value, std::string::npos);
    // Skips the four characters of the blank line as well, so this cut ends right before the first
    // key.
    const size_t header = whole.find("\r\n\r\n") + 4;
    // The first cut leaves "dword:0", one digit of eight. The second and third hold nothing but
    // complete lines, so checking each line alone would accept them as a smaller registry.
    const std::string cuts[] = {
        whole.substr(0, value + 7),                     // inside the value
        whole.substr(0, header),                        // right after the header
        whole.substr(0, whole.find("\r\n", value) + 2), // at the end of the value's line
        whole.substr(0, whole.size() - 3),              // inside the end line
    };
    for (const std::string& cut : cuts) {
        vmtest::WriteWholeFile(win32::RegistryFilePath(), cut.data(), cut.size());
        HKEY k;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT)
            << cut.size();
        // Creating a key is tried too, because it would write the hive; the comparison below shows
        // that the cut file is left alone.
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(DiskText(win32::RegistryFilePath()), cut);
    }
    // Drops the end line but keeps everything before it, including the blank line after the last
    // key, which the third cut above lacks.
    const std::string older = whole.substr(0, whole.rfind("; end of hive"));
    vmtest::WriteWholeFile(win32::RegistryFilePath(), older.data(), older.size());
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Cut", "BITRATE"), 64000u);
}

// Lookups stay logarithmic: a hive of 100,000 keys loads and answers in well under a second of
// processor time (the wall clock of a busy machine says little).
TEST(Registry, AHundredThousandKeysLoadQuickly) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    // Each value is the last digit of the key's number padded to eight digits, so Key99999 holds
    // 00000009, the 9 expected below.
    for (int i = 0; i < 100000; ++i)
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\Key" + std::to_string(i) +
                "]\r\n\"v\"=dword:" + std::string(8 - std::to_string(i % 10).size(), '0') +
                std::to_string(i % 10) + "\r\n\r\n";
    text += "; end of hive\r\n";
    // Written directly, so the time measured covers reading the keys and not creating them through
    // the API.
    vmtest::WriteWholeFile(win32::RegistryFilePath(), text.data(), text.size());
    const std::clock_t start = std::clock();
    // The first query has to load the whole file before it can look up the key, so loadSeconds
    // covers both.
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Many\\Key99999", "v"), 9u);
    const double loadSeconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    HKEY many;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Many", 0, KEY_READ, &many), ERROR_SUCCESS);
    char name[64];
    int enumerated = 0;
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof name;
        // Leaves the loop on any error; the count checked below tells a full list from an early
        // failure.
        if (RegEnumKeyExA(many, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        ++enumerated;
    }
    RegCloseKey(many);
    // Counted from the same start, so it includes the load. Walking from the first key at each
    // index would take about five billion steps for 100,000 keys and break the limit.
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_EQ(enumerated, 100000);
    // Processor time, so a busy machine slows it little; enumeration walks the sorted map once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(loadSeconds, 5.0);
    // Sanitizers slow the code down, so these builds get wider limits than the ordinary ones.
    EXPECT_LT(seconds, 8.0);
#else
    EXPECT_LT(loadSeconds, 1.0);
    EXPECT_LT(seconds, 2.0);
#endif
}

} // namespace
