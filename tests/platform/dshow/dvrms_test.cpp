// DVR-MS recordings through the graph: the test fixture as libavformat reads it, the recording's
// source pins, the MPEG-2 decoder filter and the renderers.
#include "support/dvrms_fixture.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

double ProbeValue(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

TEST(DvrMsFixture, ReadsAsMpeg2VideoAndMp2SoundOfTheRightLength) {
    vmtest::DvrMsFixtureOptions o;
    o.seconds = 4;
    std::string path = vmtest::DvrMsFixture("dvrms_4s.dvr-ms", o);
    std::string streams = vmtest::Ffprobe(path, "stream=codec_name,width,height");
    EXPECT_NE(streams.find("codec_name=mpeg2video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=720"), std::string::npos) << streams;
    EXPECT_NE(streams.find("height=480"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mp2"), std::string::npos) << streams;
    std::string format = vmtest::Ffprobe(path, "format=format_name,duration");
    EXPECT_NE(format.find("format_name=asf"), std::string::npos) << format;
    EXPECT_NEAR(ProbeValue(format, "duration"), 4.0, 0.1) << format;
    // Every picture comes out.
    std::string frames = vmtest::Ffprobe(path, "stream=nb_read_frames", "-count_frames -select_streams v");
    EXPECT_EQ(ProbeValue(frames, "nb_read_frames"), 120) << frames;
}

} // namespace
