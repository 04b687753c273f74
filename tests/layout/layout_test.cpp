/*
 * Pins the binary layout and the constant values that users of the conversion records rely on:
 * plain copying, standard layout, a 288-byte input record with its 64-bit field aligned, and fixed
 * status codes.
 */
#include "VidmorphTypes.h"

#include <gtest/gtest.h>

#include <cstring>

// The records are plain data the host fills and copies byte for byte.
TEST(Records, AreTriviallyCopyable) {
    EXPECT_TRUE(std::is_trivially_copyable_v<_CNV_InputFile>);
    EXPECT_TRUE(std::is_trivially_copyable_v<_CNV_OutputFile>);
    EXPECT_TRUE(std::is_standard_layout_v<_CNV_InputFile>);
    EXPECT_TRUE(std::is_standard_layout_v<_CNV_OutputFile>);
}

TEST(Records, InputArrayKeeps64BitFieldsAligned) {
    _CNV_InputFile files[3];
    for (auto& f : files)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&f.startTime) % 8, 0u);
    EXPECT_EQ(sizeof(files), 3 * 288u);
}

TEST(Records, StatusCodesKeepTheirValues) {
    EXPECT_EQ(CNV_E_ALLOCATION, 0x80000001u);
    EXPECT_EQ(CNV_E_ALREADY_CREATED, 0x80000101u);
    EXPECT_EQ(CNV_E_NO_CONVERSION, 0x80000102u);
    // The text is copied in memory order, so on a little-endian machine 'M' becomes the lowest
    // byte of the number.
    uint32_t mp4s;
    std::memcpy(&mp4s, "MP4S", 4);
    EXPECT_EQ(mp4s, CNV_VIDEO_MP4S);
}
