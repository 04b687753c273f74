// Frame decoding with read-ahead: sequential reads decode the next frame on a worker thread. Mixed
// sequential and random reads still give the right frames, and closing with a read-ahead pending is
// clean (also run under ThreadSanitizer).
#include "avifile/avifile.h"
#include "support/avifixtures.h"

#include <gtest/gtest.h>

namespace {

TEST(AviGetFrameReadAhead, MixedOrderReadsAndCloseWhileDecoding) {
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, vmtest::WinPath(vmtest::MjpegAviFixture()).c_str(), OF_READ, nullptr),
              AVIERR_OK);
    PAVISTREAM video = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &video, streamtypeVIDEO, 0), AVIERR_OK);
    for (int round = 0; round < 3; ++round) {
        PGETFRAME g = AVIStreamGetFrameOpen(video, nullptr);
        ASSERT_NE(g, nullptr);
        const int order[] = {0, 1, 2, 3, 10, 11, 12, 5, 6, 6, 7, 99, 98, 40, 41, 42, 43};
        for (int n : order)
            ASSERT_EQ(vmtest::FrameNumberOf(AVIStreamGetFrame(g, n)), n) << n;
        // The last sequential read started a read-ahead of frame 44; close at once.
        EXPECT_EQ(AVIStreamGetFrameClose(g), AVIERR_OK);
    }
    AVIStreamRelease(video);
    AVIFileRelease(file);
}

} // namespace
