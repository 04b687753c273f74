// DVR-MS recordings for tests. ffmpeg cannot write them, so this writer lays out the ASF objects
// itself around an MPEG-2 video elementary stream and MPEG-1 layer II sound made by ffmpeg:
//  - the picture stream is an ordinary ASF video stream whose bitmap header names the 'DVR ' coding;
//  - the sound stream's header sits in the header extension, as an extended stream properties object
//    that carries a stream properties object of binary media: a serialized media type (major type,
//    subtype, sample flags, format type, format size) followed by its WAVEFORMATEX;
//  - data packets of a fixed size with several payloads each, every media object marked as a key
//    object (as recorders do), presentation times in milliseconds.
#pragma once

#include <string>

namespace vmtest {

struct DvrMsFixtureOptions {
    double seconds = 20.0;
    int width = 720;
    int height = 480;
    bool video = true;
    bool sound = true;
    // The sound source for ffmpeg's -filter_complex, ending in one stereo stream (48000 Hz).
    // Default: 440 Hz on the left, 880 Hz on the right.
    std::string soundGraph;
    // The picture source for ffmpeg's -f lavfi -i, at 29.97 frames per second of width x height.
    // Default: testsrc.
    std::string videoSource;
};

// Makes build-tree fixture `name` (a .dvr-ms file) once per build and returns its POSIX path.
// Fails the test on error.
std::string DvrMsFixture(const std::string& name, const DvrMsFixtureOptions& options = {});

// Wraps an MPEG-2 elementary stream without B pictures (frame rate rateNum/rateDen; empty path: no
// video) and an MPEG-1 layer II stream (empty path: no sound) into a DVR-MS file. False, with a
// reason, when an input cannot be read or parsed.
bool WriteDvrMs(const std::string& path, const std::string& m2vPath, int rateNum, int rateDen, int width,
                int height, const std::string& mp2Path, std::string* error);

} // namespace vmtest
