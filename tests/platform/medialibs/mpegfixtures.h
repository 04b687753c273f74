// MPEG program streams made by ffmpeg for the Quadec, Clipwarden and MPEG converter suites: pictures
// show their frame number (the AVI fixtures' column pattern), the left channel plays 440 Hz and the
// right 1000 Hz.
#pragma once

#include "support/avifixtures.h"

#include <string>

namespace vmtest {

inline const std::string kTwoTones = "aevalsrc='0.5*sin(440*2*PI*t)|0.5*sin(1000*2*PI*t)'";

// An MPEG-2 program stream of `seconds` at size/rate ("720x480:r=30000/1001"), GOPs of 12 with two B
// pictures, sound `audio` (an ffmpeg encoder name) at `rate` Hz stereo; extra ffmpeg output options.
inline std::string Mpeg2Fixture(const std::string& name, const std::string& sizeRate, int seconds,
                                const std::string& audio = "mp2", int rate = 48000,
                                const std::string& extra = "", const std::string& tones = kTwoTones) {
    const std::string d = std::to_string(seconds);
    return FfmpegFixture(name, "-f lavfi -i \"nullsrc=s=" + sizeRate + ":d=" + d + "," + kFrameNumberPattern +
                                   "\" -f lavfi -i \"" + tones + ":s=" + std::to_string(rate) + ":d=" + d +
                                   "\" -c:v mpeg2video -b:v 3M -g 12 -bf 2 -c:a " + audio + " -b:a 192k " +
                                   extra + " -f vob");
}

} // namespace vmtest
