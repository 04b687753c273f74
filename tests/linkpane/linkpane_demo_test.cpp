// linkpane-demo as a person runs it: unattended with a UI script, and never waiting when nobody
// answers.
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace {

// `input`: a shell command whose output is the program's standard input (none: the terminal's).
vmtest::CommandResult Demo(const std::string& script, const std::string& args,
                           const std::string& input = "") {
    // Without a script the variable is removed, so one set in the caller's shell cannot drive a
    // run meant to read standard input.
    std::string env = script.empty() ? "env -u VIDMORPH_UI_SCRIPT "
                                     : "VIDMORPH_UI_SCRIPT=" + vmtest::ShellQuote(script) + " ";
    // The input pipe comes before env, so the variable and the time limit apply to the demo and
    // not to the input command. timeout ends a hung run with exit code 124, and 2>&1 puts error
    // text into the output searched below.
    return vmtest::RunCommand((input.empty() ? "" : input + " | ") + env + "timeout 20 " +
                              vmtest::ShellQuote(VM_LINKPANE_DEMO) + " " + args + " 2>&1");
}

TEST(LinkpaneDemo, RunsUnattendedWithAScript) {
    // Exit codes seen here: 0 after OK, 1 when the dialog is closed, 3 when a script step fails.
    struct Case {
        std::string script;
        int exitCode;
        std::string output;
    } cases[] = {
        {"window TEST; expect 65535 Go; click 1; window ﾀﾞｲｱﾛｸﾞ; expect 7000 \"テキスト 1\"; expect 7001 "
         "two; click 1",
         0, "OK"},
        {"click 1; close", 1, "closed"},
        {"click 1; expect 7000 other; click 1", 3, "control 7000 shows \"テキスト 1\""},
        {"click 99", 3, "no control 99"},
    };
    for (const Case& c : cases) {
        vmtest::CommandResult r = Demo(c.script, "'テキスト 1' two");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.script << "\n" << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.script << "\n" << r.output;
    }
}

TEST(LinkpaneDemo, StepsFromStandardInputAndNoWaitAtItsEnd) {
    vmtest::CommandResult r = Demo("", "one two", "printf 'click 1\\nclick 1\\n'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("message box \"TEST\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("7000 static \"one\""), std::string::npos) << r.output;

    // true prints nothing, so standard input ends at once; the demo must then fail by itself and
    // not through timeout's 124.
    r = Demo("", "one two", "true");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.exitCode, 124) << "waited for input that never comes";
    EXPECT_EQ(Demo("click 1", "only-one").exitCode, 2);
}

} // namespace
