// Streams of a media file as the FFmpeg demuxers see them (what `vidmorph probe` lists).
#pragma once

#include <string>
#include <vector>

namespace cli {

struct StreamInfo {
    std::string text; // "video: mjpeg 640x480 25 fps" and the like
};

// False with a reason when the file cannot be read as media.
bool ReadStreams(const std::string& posixPath, std::string* container, double* seconds,
                 std::vector<StreamInfo>* streams, std::string* reason);

} // namespace cli
