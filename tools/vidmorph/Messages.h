// One clear sentence for every code the engine returns from Create/CreateWithAudio or reports through
// the status function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct JobNames {
    std::vector<std::string> inputs; // UTF-8 names as the person typed them (pictures for a slideshow)
    std::vector<std::string> sounds; // slideshow sound files
    std::string output;
    bool slideshow = false;
};

// A code returned by Create or CreateWithAudio.
std::string ExplainCreateResult(uint32_t code, const JobNames& names);
// A failure reported during the conversion (status -1 with this value, or another failing status).
std::string ExplainReportedFailure(int32_t status, int32_t value, const JobNames& names);

std::string LowerExtension(const std::string& path);

} // namespace cli
