// Helpers of the fuzz targets: the parsers that read files get the input written to a scratch file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz {

// A scratch folder of this process (in memory when /dev/shm exists), also used as VIDMORPH_PREFIX so
// nothing reaches the user's own data.
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/vmfuzz.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        setenv("VIDMORPH_PREFIX", tmpl.c_str(), 1);
        return tmpl;
    }();
    return dir;
}

// Writes the bytes to <scratch>/<name> and returns its path.
inline std::string WriteFile(const char* name, const uint8_t* data, size_t size) {
    std::string path = ScratchDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        abort();
    std::fclose(f);
    return path;
}

// Removes the scratch folder at exit (made first, so the folder's name outlives the cleaner).
struct ScratchCleaner {
    ScratchCleaner() { ScratchDir(); }
    ~ScratchCleaner() {
        std::string cmd = "rm -rf '" + ScratchDir() + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
};

} // namespace fuzz
