// Reelkit2 over DV AVI files made by ffmpeg: formats, ratios, every frame decoded whole and showing its
// number, the sound of each frame joining into the file's PCM, refusals; the shared DV block.
#include "medialibs/dvdriver.h"
#include "medialibs/reelkit2.h"
#include "support/avifixtures.h"
#include "win32/mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The format, ratio and frame count are read before the loops because `rate`, `scale` and `frames`
// feed the expected values further down. Each standard opens and closes its own handle, so nothing
// carries over from PAL to NTSC.
TEST(Reelkit2, DvMoviesFramesAndSound) {
    for (bool pal : {false, true}) {
        SCOPED_TRACE(pal ? "pal" : "ntsc");
        const std::string path = vmtest::DvAviFixture(pal);
        HRKITMOVIE m = nullptr;
        ASSERT_EQ(RKITMovieOpenFile(&m, vmtest::WinPath(path).c_str()), RKIT_OK);
        BITMAPINFOHEADER bi{};
        ASSERT_EQ(RKITMovieGetVideoFormat(m, &bi), RKIT_OK);
        EXPECT_EQ(bi.biWidth, 720);
        EXPECT_EQ(bi.biHeight, pal ? 576 : 480);
        DWORD rate = 0, scale = 0, frames = 0, sps = 0;
        ASSERT_EQ(RKITMovieGetVideoRatio(m, &rate, &scale), RKIT_OK);
        EXPECT_EQ(rate, pal ? 25u : 30000u);
        EXPECT_EQ(scale, pal ? 1u : 1001u);
        ASSERT_EQ(RKITMovieGetTotalFrames(m, &frames), RKIT_OK);
        EXPECT_EQ(frames, pal ? 50u : 60u);
        WAVEFORMATEX wf{};
        ASSERT_EQ(RKITMovieGetWaveFormat(m, &wf), RKIT_OK);
        EXPECT_EQ(wf.nSamplesPerSec, 48000u);
        EXPECT_EQ(wf.nChannels, 2);
        EXPECT_EQ(wf.wBitsPerSample, 16);
        ASSERT_EQ(RKITMovieGetAudioRatio(m, &sps), RKIT_OK);
        EXPECT_EQ(sps, 48000u);
        // The sound lasts exactly two seconds for both standards, 2 * 48000 = 96000. The 60 NTSC
        // frames last slightly longer, 60 * 1001 / 30000 = 2.002 s, so the sound runs out during
        // the last frame.
        EXPECT_EQ(RKITMovieGetTotalSamplesVFW(m), 96000u);

        for (DWORD n = 0; n < frames; ++n) {
            void* dib = nullptr;
            ASSERT_EQ(RKITMovieGetUncompressedDataEx(m, n, &dib, RKIT_UNCOMPRESSED_DIB24), RKIT_OK);
            // The number is read from the decoded picture itself, so a decoder that returns a
            // neighbouring frame fails here even if its output is well formed. ASSERT ends the
            // test at the first wrong frame.
            ASSERT_EQ(vmtest::FrameNumberOf(dib), int(n)) << n;
        }
        void* dib = nullptr;
        // Valid indexes run from 0 to `frames` - 1, so `frames` itself is refused. The next call
        // uses a valid index, which leaves the format argument as the reason for its refusal.
        EXPECT_EQ(RKITMovieGetUncompressedDataEx(m, frames, &dib, 2), RKIT_E_PARAM);
        EXPECT_EQ(RKITMovieGetUncompressedDataEx(m, 0, &dib, 1), RKIT_E_PARAM);

        // Frame by frame, the sound joins into the file's PCM; every frame's share is its time's.
        const std::vector<uint8_t> pcm = vmtest::PcmOf(path);
        // Room for three frames, because the multi-frame read below asks for three in one call.
        std::vector<uint8_t> joined, buf(RKIT_MAX_WAVE_BYTES_PER_FRAME * 3);
        for (DWORD n = 0; n < frames; ++n) {
            DWORD bytes = 0;
            ASSERT_EQ(RKITMovieGetWaveData(m, n, 1, buf.data(), &bytes), RKIT_OK);
            // A sample belongs to the frame during whose time it starts, hence the rounding up.
            // NTSC frame 1 starts at 1001 / 30000 * 48000 = 1601.6, so its first sample is 1602;
            // frame 2 starts at 3203.2, so its first is 3204. Shares therefore vary between 1601
            // and 1602 samples, while a PAL frame has 1920.
            uint64_t from = uint64_t(std::ceil(double(n) * scale / rate * 48000));
            // The end is capped at the length of the sound. NTSC frame 59 would run from sample
            // 94495 to 96096, but gets only the 1505 samples up to 96000.
            uint64_t to =
                std::min<uint64_t>(uint64_t(std::ceil(double(n + 1) * scale / rate * 48000)), 96000);
            // Four bytes a sample: two channels of 16 bits.
            EXPECT_EQ(bytes, (to - from) * 4) << n;
            joined.insert(joined.end(), buf.begin(), buf.begin() + bytes);
        }
        EXPECT_EQ(joined, pcm);
        DWORD bytes = 0;
        // One call over several frames must give the same bytes as the PCM from the first frame's
        // start sample on. For PAL, frame 10 starts at 10 / 25 * 48000 = 19200, byte 76800.
        ASSERT_EQ(RKITMovieGetWaveData(m, 10, 3, buf.data(), &bytes), RKIT_OK);
        uint64_t from = uint64_t(std::ceil(10.0 * scale / rate * 48000));
        EXPECT_EQ(std::memcmp(buf.data(), pcm.data() + from * 4, bytes), 0);
        EXPECT_EQ(RKITMovieGetWaveData(m, frames, 1, buf.data(), &bytes), RKIT_E_PARAM);
        EXPECT_EQ(RKITMovieCloseFile(m), RKIT_OK);
    }
}

// Frames decoded at a half, a quarter and an eighth of the coded size: the sizes round up and every
// frame still shows its number; the whole size comes back with shift 0.
TEST(Reelkit2, ReducedFramesKeepTheirPictures) {
    for (bool pal : {false, true}) {
        SCOPED_TRACE(pal ? "pal" : "ntsc");
        HRKITMOVIE m = nullptr;
        ASSERT_EQ(RKITMovieOpenFile(&m, vmtest::WinPath(vmtest::DvAviFixture(pal)).c_str()), RKIT_OK);
        const LONG height = pal ? 576 : 480;
        // Zero comes last so that it is tried on a handle that has already been reduced.
        for (DWORD shift : {1u, 2u, 3u, 0u}) {
            SCOPED_TRACE(shift);
            ASSERT_EQ(RKITMovieSetReduction(m, shift), RKIT_OK);
            // The list skips frames and starts again at 0 for the next shift, so decoding must
            // also work when jumping forwards and back.
            for (DWORD n : {0u, 7u, 8u, 33u}) {
                void* dib = nullptr;
                ASSERT_EQ(RKITMovieGetUncompressedDataEx(m, n, &dib, RKIT_UNCOMPRESSED_DIB24), RKIT_OK);
                BITMAPINFOHEADER bi;
                // The returned block has to begin with its BITMAPINFOHEADER, which is copied out
                // before the fields are read.
                std::memcpy(&bi, dib, sizeof(bi));
                // Adding 2^shift - 1 before shifting rounds up. At shift 3 the width is (720 + 7)
                // >> 3 = 90.
                EXPECT_EQ(bi.biWidth, (720 + (1 << shift) - 1) >> shift);
                EXPECT_EQ(bi.biHeight, (height + (1 << shift) - 1) >> shift);
                // Rows of 24-bit pixels are padded to four bytes. A width of 90 needs 270 bytes,
                // padded to 272, and 60 such rows make 16320.
                EXPECT_EQ(bi.biSizeImage, DWORD(bi.biHeight) * ((DWORD(bi.biWidth) * 3 + 3) / 4 * 4));
                EXPECT_EQ(vmtest::FrameNumberOf(dib), int(n)) << n;
            }
        }
        EXPECT_EQ(RKITMovieSetReduction(m, 4), RKIT_E_PARAM);
        EXPECT_EQ(RKITMovieSetReduction(nullptr, 1), RKIT_E_PARAM);
        EXPECT_EQ(RKITMovieCloseFile(m), RKIT_OK);
    }
}

TEST(Reelkit2, TypeOneFramesAndTheSoundInsideThem) {
    const std::string path = vmtest::DvType1AviFixture();
    HRKITMOVIE m = nullptr;
    ASSERT_EQ(RKITMovieOpenFile(&m, vmtest::WinPath(path).c_str()), RKIT_OK);
    DWORD frames = 0;
    ASSERT_EQ(RKITMovieGetTotalFrames(m, &frames), RKIT_OK);
    // The raw DV file is frames laid end to end, so its size divided by the 120000 bytes of an
    // NTSC frame gives the expected count.
    EXPECT_EQ(frames, vmtest::ReadWholeFile(vmtest::DvRawFixture()).size() / 120000);
    WAVEFORMATEX wf{};
    ASSERT_EQ(RKITMovieGetWaveFormat(m, &wf), RKIT_OK);
    EXPECT_EQ(wf.nSamplesPerSec, 48000u);
    for (DWORD n : {0u, 1u, 33u, frames - 1}) {
        void* dib = nullptr;
        ASSERT_EQ(RKITMovieGetUncompressedDataEx(m, n, &dib, RKIT_UNCOMPRESSED_DIB24), RKIT_OK);
        EXPECT_EQ(vmtest::FrameNumberOf(dib), int(n));
    }
    // The frames' own sound, joined, is what ffmpeg decodes from the DV frames.
    const std::vector<uint8_t> pcm = vmtest::PcmOf(vmtest::DvRawFixture());
    std::vector<uint8_t> joined, buf(RKIT_MAX_WAVE_BYTES_PER_FRAME * 4);
    // Reading in fours checks that multi-frame reads join without gaps or overlap. If the count is
    // no multiple of four, the last call asks past the end and must return just the sound that is
    // left.
    for (DWORD n = 0; n < frames; n += 4) {
        DWORD bytes = 0;
        ASSERT_EQ(RKITMovieGetWaveData(m, n, 4, buf.data(), &bytes), RKIT_OK);
        joined.insert(joined.end(), buf.begin(), buf.begin() + bytes);
    }
    EXPECT_EQ(joined, pcm);
    RKITMovieCloseFile(m);
}

TEST(Reelkit2, Refusals) {
    HRKITMOVIE m = nullptr;
    EXPECT_EQ(RKITMovieOpenFile(&m, "C:\\missing.avi"), RKIT_E_OPEN);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(RKITMovieOpenFile(&m, vmtest::WinPath(vmtest::MjpegAviFixture()).c_str()), RKIT_E_NOTDV);
    EXPECT_EQ(RKITMovieOpenFile(nullptr, "x"), RKIT_E_PARAM);
    DWORD frames = 0;
    EXPECT_EQ(RKITMovieGetTotalFrames(nullptr, &frames), RKIT_E_PARAM);
    // This function returns the count directly and has no error code, so a null handle gives zero.
    EXPECT_EQ(RKITMovieGetTotalSamplesVFW(nullptr), 0u);
}

TEST(DvDriverBlock, PublishedAddressIsSeenThroughTheName) {
    // Starts as 1 so that the zero checked below shows that a failed query clears the output.
    ULONGLONG address = 1;
    EXPECT_FALSE(medialibs::DvDriverQuery(&address));
    EXPECT_EQ(address, 0u);
    // The query finds the block by this name, so the mapping must exist before anything is
    // published or found. INVALID_HANDLE_VALUE asks for memory without a file behind it.
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  sizeof(DvDecodeDriverBlock), DVDECODEDRIVER_MAPPING_NAME);
    ASSERT_NE(h, nullptr);
    void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    uint32_t params[9] = {0, 0, 0, 0, 0, 0, 0, 0, DVDECODEDRIVER_CODE_625_50};
    medialibs::DvDriverPublish(view, params);
    const auto* words = static_cast<const uint32_t*>(view);
    EXPECT_EQ(words[0], 1u);
    // This word holds the low 32 bits of the address. The query below must return the full
    // pointer, so the upper half has to survive too.
    EXPECT_EQ(words[1], uint32_t(reinterpret_cast<uintptr_t>(params)));
    ASSERT_TRUE(medialibs::DvDriverQuery(&address));
    EXPECT_EQ(address, ULONGLONG(reinterpret_cast<uintptr_t>(params)));
    // A named mapping lives as long as a view or handle holds it, so both are released before the
    // last query.
    UnmapViewOfFile(view);
    CloseHandle(h);
    EXPECT_FALSE(medialibs::DvDriverQuery(nullptr));
}

} // namespace
