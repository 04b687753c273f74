// Flowpress's call order and failure paths: calls without a session, a start that cannot happen still
// ends with a failure report, sessions on two threads are separate.
#include "medialibs/flowpress.h"
#include "mpegfixtures.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Reports {
    std::vector<FlowpressStatus> all;
    static void Callback(FlowpressStatus* info, void* self) {
        static_cast<Reports*>(self)->all.push_back(*info);
    }
};

TEST(Flowpress, CallsOutsideASessionAreRefused) {
    int32_t percent = 7;
    EXPECT_EQ(CNV_SetInputFile("Z:\\x.mpg"), FP_E_NOSESSION);
    EXPECT_EQ(CNV_Prepare(), FP_E_NOSESSION);
    EXPECT_EQ(CNV_Start(), FP_E_NOSESSION);
    EXPECT_EQ(CNV_GetProgress(&percent), FP_E_NOSESSION);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(CNV_Finish(), FP_E_NOSESSION);
    EXPECT_EQ(CNV_Terminate(), FP_E_NOSESSION);
}

TEST(Flowpress, AStartThatCannotHappenIsReported) {
    const std::string path = vmtest::Mpeg2Fixture("fp_352x240.mpg", "352x240:r=30000/1001", 1);
    ASSERT_EQ(CNV_Initialize(0, 1101, 0, 9), FP_OK);
    EXPECT_EQ(CNV_SetInputFile(vmtest::WinPath(path).c_str()), FP_OK);
    EXPECT_EQ(CNV_SetConvertTime(20000000, 10000000), FP_E_RANGE);
    FlowpressAudioParams audio{64000, 353, 44100, 2};
    FlowpressVideoParams video{0x32564D57, 500000, 240, 320, 15, 80, 3};
    EXPECT_EQ(CNV_SetAudioParams(&audio), FP_OK);
    EXPECT_EQ(CNV_SetVideoParams(&video), FP_OK);
    // No writer: not ready, and a start anyway ends with exactly one failure report.
    EXPECT_EQ(CNV_Prepare(), FP_E_PARAM);
    Reports reports;
    EXPECT_EQ(CNV_SetCallback(&Reports::Callback, &reports), FP_OK);
    EXPECT_NE(CNV_Start(), FP_OK);
    ASSERT_EQ(reports.all.size(), 1u);
    EXPECT_EQ(reports.all[0].status, -1);
    EXPECT_EQ(CNV_Finish(), FP_OK);
    EXPECT_EQ(CNV_Close(), FP_OK);
    EXPECT_EQ(CNV_Terminate(), FP_OK);
    EXPECT_EQ(CNV_Terminate(), FP_E_NOSESSION);
}

TEST(Flowpress, SessionsBelongToTheirThreads) {
    ASSERT_EQ(CNV_Initialize(0, 1101, 0, 6), FP_OK);
    int32_t other = 0;
    std::thread t([&] { other = CNV_Prepare(); });
    t.join();
    EXPECT_EQ(other, FP_E_NOSESSION);
    EXPECT_EQ(CNV_Terminate(), FP_OK);
}

} // namespace
