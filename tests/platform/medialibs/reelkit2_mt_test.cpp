// Reelkit2's frames decoded ahead on a worker thread while the caller reads sound from the same file
// between frames, as a conversion does: every frame shows its number and the sound is the file's,
// whatever the step, a jump back or a change of size in between.
#include "medialibs/reelkit2.h"
#include "support/avifixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

TEST(Reelkit2Ahead, FramesInOrderWithSoundBetweenThem) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<uint8_t> pcm; // the sound of the whole file
    } cases[] = {{"type 2", vmtest::DvAviFixture(false), {}}, {"type 1", vmtest::DvType1AviFixture(), {}}};
    cases[0].pcm = vmtest::PcmOf(cases[0].path);
    cases[1].pcm = vmtest::PcmOf(vmtest::DvRawFixture());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HRKITMOVIE m = nullptr;
        ASSERT_EQ(RKITMovieOpenFile(&m, vmtest::WinPath(c.path).c_str()), RKIT_OK);
        DWORD frames = 0;
        ASSERT_EQ(RKITMovieGetTotalFrames(m, &frames), RKIT_OK);
        ASSERT_GT(frames, 30u);
        std::vector<uint8_t> buf(RKIT_MAX_WAVE_BYTES_PER_FRAME);
        std::vector<uint8_t> joined;
        // Step 1 with every frame's sound, then step 2, at half size from frame 20 on.
        for (DWORD n = 0; n < 12; ++n) {
            void* dib = nullptr;
            ASSERT_EQ(RKITMovieGetUncompressedDataEx(m, n, &dib, RKIT_UNCOMPRESSED_DIB24), RKIT_OK);
            EXPECT_EQ(vmtest::FrameNumberOf(dib), int(n)) << n;
            DWORD bytes = 0;
            ASSERT_EQ(RKITMovieGetWaveData(m, n, 1, buf.data(), &bytes), RKIT_OK);
            joined.insert(joined.end(), buf.begin(), buf.begin() + bytes);
        }
        ASSERT_GT(joined.size(), 0u);
        ASSERT_LE(joined.size(), c.pcm.size());
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), c.pcm.begin()));
        for (DWORD n = 12; n < 30; n += 2) {
            if (n == 20) {
                ASSERT_EQ(RKITMovieSetReduction(m, 1), RKIT_OK);
            }
            void* dib = nullptr;
            ASSERT_EQ(RKITMovieGetUncompressedDataEx(m, n, &dib, RKIT_UNCOMPRESSED_DIB24), RKIT_OK);
            EXPECT_EQ(vmtest::FrameNumberOf(dib), int(n)) << n;
            BITMAPINFOHEADER bi;
            std::memcpy(&bi, dib, sizeof(bi));
            EXPECT_EQ(bi.biWidth, n < 20 ? 720 : 360) << n;
        }
        // A jump back.
        void* dib = nullptr;
        ASSERT_EQ(RKITMovieGetUncompressedDataEx(m, 3, &dib, RKIT_UNCOMPRESSED_DIB24), RKIT_OK);
        EXPECT_EQ(vmtest::FrameNumberOf(dib), 3);
        // Closed while a frame is being decoded ahead.
        EXPECT_EQ(RKITMovieCloseFile(m), RKIT_OK);
    }
}

} // namespace
