// Copying one file onto the disc: into a new temporary file beside the target, synced, read back and
// compared (size and CRC-32), then renamed to its final name. A failed copy leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>

namespace scribant {

struct CopyResult {
    bool ok = false;
    uint64_t size = 0;
    uint32_t crc = 0;
    std::string error; // when !ok
};

// Copies `source` to `folder`/`name` (POSIX paths, UTF-8). An existing file of that name is replaced
// only when the new one is complete.
CopyResult CopyVerified(const std::string& source, const std::string& folder, const std::string& name);

// Set by a stop request (a signal); a copy in progress then fails and removes its temporary file.
void RequestStop();

} // namespace scribant
