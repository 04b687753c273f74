// Starting programs: argument splitting by the Windows rules, ShellExecuteExA with a Japanese path
// holding spaces, process handles, exit codes and failures. The started program is argv_echo.
#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, SplitsByTheWindowsRules) {
    // Backslashes count as escapes only in front of a quote: each pair gives one, and an odd one
    // left over makes the quote literal. So three and a quote give \" as text, while four and a
    // quote give two backslashes and open a quoted part. A doubled quote inside a quoted part
    // gives one literal quote and ends that part, which is why c and d are separate after ab".
    // Shell characters have no meaning.
    struct Case {
        const char* line;
        Args args;
    } cases[] = {
        {R"("a b c" d e)", {"a b c", "d", "e"}},
        {R"("ab\"c" "\\" d)", {"ab\"c", "\\", "d"}},
        {R"(a\\\b d"e f"g h)", {"a\\\\\\b", "de fg", "h"}},
        {R"(a\\\"b c d)", {"a\\\"b", "c", "d"}},
        {R"(a\\\\"b c" d e)", {"a\\\\b c", "d", "e"}},
        {R"(a"b"" c d)", {"ab\"", "c", "d"}},
        {" \t lead  trail\t ", {"lead", "trail"}},
        {R"("" x "")", {"", "x", ""}},
        {R"("unclosed  rest)", {"unclosed  rest"}},
        {R"(C:\dir\ "C:\my dir\\" end\)", {"C:\\dir\\", "C:\\my dir\\", "end\\"}},
        {"", {}},
        {R"($HOME a;b >out |x `id`)", {"$HOME", "a;b", ">out", "|x", "`id`"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(win32::SplitCommandLine(c.line), c.args) << c.line;

    std::string_view rest;
    // The program name follows simpler rules: leading blanks are skipped, the quotes dropped and
    // backslashes kept. The rest begins right behind the name, blank included, and can go straight
    // to SplitCommandLine, which skips leading blanks.
    EXPECT_EQ(win32::SplitProgramName(R"( "C:\Program Files\w.exe" -x "y z")", &rest),
              "C:\\Program Files\\w.exe");
    EXPECT_EQ(win32::SplitCommandLine(rest), (Args{"-x", "y z"}));
    EXPECT_EQ(win32::SplitProgramName("prog.exe a", &rest), "prog.exe");
    EXPECT_EQ(rest, " a");
}

class Process : public ::testing::Test {
protected:
    // The helper inherits these variables from the test process. They outlast a single test, so
    // the optional ones are cleared here, or an exit code of 7 set by one test would show up in
    // the next.
    void SetUp() override {
        m_out = vmtest::ScratchDir() + "/argv.out";
        setenv("ARGV_ECHO_OUT", m_out.c_str(), 1);
        unsetenv("ARGV_ECHO_SLEEP_MS");
        unsetenv("ARGV_ECHO_EXIT");
    }

    // Copies the helper into a folder whose name holds spaces and Japanese characters whose second
    // Shift-JIS bytes are backslashes (ソ 0x83 0x5C, 表 0x95 0x5C). Returns its ANSI Windows path.
    std::string InstallHelper() {
        fs::path dir = fs::path(vmtest::ScratchDir()) / "ソフト 表示 dir";
        fs::create_directories(dir);
        fs::path program = dir / "argv echo";
        // Several tests may share the folder, so an existing copy is kept. Copying also carries
        // over the permissions, which leaves the program executable.
        if (!fs::exists(program))
            fs::copy_file(ARGV_ECHO_PATH, program);
        std::optional<std::string> windows = win32::PosixToWindowsPath(program.string());
        // EXPECT is used because ASSERT cannot return from a function that yields a value. On
        // failure the empty path makes the start that follows fail as well.
        EXPECT_TRUE(windows.has_value());
        return windows.value_or("");
    }

    // The helper's report: its working folder, then its arguments.
    Args Report() {
        // Call this after the helper has ended, as its file is complete only then. A record is
        // stored at its NUL, so an empty argument survives: the bytes of "dir", NUL, "a", NUL, NUL
        // give dir, a and an empty string.
        std::vector<unsigned char> bytes = vmtest::ReadWholeFile(m_out);
        Args records;
        std::string current;
        for (unsigned char b : bytes) {
            if (b == 0) {
                records.push_back(current);
                current.clear();
            } else {
                current += static_cast<char>(b);
            }
        }
        return records;
    }

    std::string m_out;
};

TEST_F(Process, ShellExecuteStartsJapanesePathWithExactArguments) {
    // Code page 932 is Shift-JIS. Under another one the path and parameters would not contain the
    // backslash bytes this test is about.
    ASSERT_EQ(GetACP(), 932u);
    std::string program = InstallHelper();
    setenv("ARGV_ECHO_EXIT", "7", 1);

    // Parameters as the system passes them: ANSI, with a quoted path and quoted Japanese text
    // ending in a character whose second byte is a backslash right before the closing quote.
    std::string params =
        win32::Utf8ToAnsi(R"( -lmc /S "C:\データ\Import.fes" "a b" c\"d "" "x\\" "ソ表" $HOME;x)");
    std::string directory = win32::PosixToWindowsPath(vmtest::ScratchDir()).value();

    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOCLOSEPROCESS asks for the process handle, which the caller then has to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "open";
    info.lpFile = program.c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_HIDE;
    ASSERT_TRUE(ShellExecuteExA(&info)) << GetLastError();
    // Values up to 32 are error codes in this field, so success must lie above them.
    EXPECT_GT(reinterpret_cast<intptr_t>(info.hInstApp), 32);
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_NE(GetProcessId(info.hProcess), 0u);

    // Waiting first makes both the exit code and the report file final.
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(info.hProcess);

    // The helper's getcwd gives a path with symbolic links resolved, hence canonical. The
    // arguments went in as Shift-JIS and must come back as UTF-8. A splitter working on single
    // bytes would take the end of 表 for a backslash and the closing quote for text. $HOME;x
    // arriving unchanged shows that no shell took part.
    Args expected = {fs::canonical(vmtest::ScratchDir()).string(),
                     "-lmc",
                     "/S",
                     "C:\\データ\\Import.fes",
                     "a b",
                     "c\"d",
                     "",
                     "x\\",
                     "ソ表",
                     "$HOME;x"};
    EXPECT_EQ(Report(), expected);
}

TEST_F(Process, WaitReturnsWhenTheProgramEnds) {
    std::string program = InstallHelper();
    setenv("ARGV_ECHO_SLEEP_MS", "300", 1);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = program.c_str(); // no verb means "open"
    // Taken before the start, so the measured time covers the helper's whole sleep.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ShellExecuteExA(&info));
    // 50 ms is well inside the helper's 300 ms sleep, so the wait times out and the exit code
    // still reads STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    ASSERT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hProcess);
    EXPECT_EQ(Report().size(), 1u); // no arguments

    // Without SEE_MASK_NOCLOSEPROCESS no handle is returned.
    unsetenv("ARGV_ECHO_SLEEP_MS");
    info.fMask = 0;
    // The structure is reused and still holds the handle value closed above, so the null below
    // shows that the call clears the field.
    ASSERT_TRUE(ShellExecuteExA(&info));
    EXPECT_EQ(info.hProcess, nullptr);
}

TEST_F(Process, TerminateProcessEndsItWithTheGivenCode) {
    std::string program = InstallHelper();
    // The helper would sleep for 20 seconds and the wait below allows 5, so only the termination
    // can end it in time.
    setenv("ARGV_ECHO_SLEEP_MS", "20000", 1);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = program.c_str();
    ASSERT_TRUE(ShellExecuteExA(&info));
    EXPECT_TRUE(TerminateProcess(info.hProcess, 77));
    ASSERT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(code, 77u);
    CloseHandle(info.hProcess);
}

TEST_F(Process, ShellExecuteFailuresReportWhy) {
    std::string program = InstallHelper();
    std::string document = vmtest::ScratchDir() + "/notes.txt";
    vmtest::WriteWholeFile(document, "x", 1);
    std::string documentWin = win32::PosixToWindowsPath(document).value();

    // Every failure is reported twice, as the last error and as a small code in hInstApp, and the
    // two must agree. The rows are a missing program, a verb that programs do not support, an
    // existing document with no program for it, a missing working folder and an empty file name.
    struct Case {
        const char* verb;
        std::string file;
        const char* directory;
        DWORD error;
        intptr_t seErr;
    } cases[] = {
        {"open", "C:\\no such program.exe", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
        {"print", program, nullptr, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
        {"open", documentWin, nullptr, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
        {"open", program, "C:\\no such folder", ERROR_PATH_NOT_FOUND, SE_ERR_PNF},
        {"open", "", nullptr, ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
    };
    for (const Case& c : cases) {
        SHELLEXECUTEINFOA info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = c.verb;
        info.lpFile = c.file.c_str();
        info.lpDirectory = c.directory;
        EXPECT_FALSE(ShellExecuteExA(&info)) << c.file;
        EXPECT_EQ(GetLastError(), c.error) << c.file;
        EXPECT_EQ(reinterpret_cast<intptr_t>(info.hInstApp), c.seErr) << c.file;
        EXPECT_EQ(info.hProcess, nullptr);
    }
    SHELLEXECUTEINFOA wrongSize{};
    // cbSize tells the callee which layout it was given, so a size that does not match is refused
    // although the program exists.
    wrongSize.cbSize = 12;
    wrongSize.lpFile = program.c_str();
    EXPECT_FALSE(ShellExecuteExA(&wrongSize));
}

TEST_F(Process, CreateProcessSplitsItsCommandLine) {
    std::string program = InstallHelper();
    // The path contains blanks and needs the quotes. With no application name given, the program
    // is taken from the start of this line.
    std::string line = "\"" + program + "\" one \"two three\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable command line, so data() of a non-const string is passed
    // instead of c_str().
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    // The main thread ended with its process, so its handle is already signalled and a timeout of
    // 0 is enough.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    Args report = Report();
    // The working folder and two arguments. The helper leaves out argv[0], so the program name is
    // not among the records.
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[1], "one");
    EXPECT_EQ(report[2], "two three");
}

} // namespace
