// A short run of the mutation script: damaged AVI, WAV, picture and ASF files through the command,
// with no crash, no hang, no success without a whole output and no output changed by a failure.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <string>

TEST(VidmorphMutation, DamagedInputsNeverCrashHangOrLoseTheOutput) {
    const std::string work = vmtest::ScratchDir() + "/mutation";
    auto r = vmtest::RunCommand("python3 " + vmtest::ShellQuote(VM_MUTATION_SCRIPT) + " --cli " +
                                vmtest::ShellQuote(VM_CLI_PATH) + " --work " + vmtest::ShellQuote(work) +
                                " --count 40 --timeout 10 --seed 7 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("\"faults\": 0")) << r.output;
}
