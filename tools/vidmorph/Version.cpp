// vidmorph --version: the program's version, the engine library it runs with and FFmpeg's libraries.
#include "Commands.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <link.h>
#include <string>

namespace cli {

namespace {

// FFmpeg packs a version as major << 16 | minor << 8 | micro, so 0x3C1F66 gives "60.31.102".
std::string Triple(unsigned version) {
    return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "." +
           std::to_string(AV_VERSION_MICRO(version));
}

// The file of the loaded engine library, as the dynamic loader found it.
std::string EngineLibrary() {
    std::string found;
    // Visits the loaded objects one by one until the callback returns non-zero; the captureless
    // lambda reaches the result string through the data pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* name = info->dlpi_name;
            const char* slash = name ? std::strrchr(name, '/') : nullptr;
            // Comparing just the 14 characters of "libvidmorph.so" also accepts a versioned name
            // such as libvidmorph.so.1; an object whose name has no slash is skipped.
            if (slash && std::strncmp(slash + 1, "libvidmorph.so", 14) == 0) {
                *static_cast<std::string*>(data) = name;
                return 1;
            }
            return 0;
        },
        &found);
    if (found.empty())
        return "not loaded";
    char real[4096];
    // Resolves symbolic links to show the real file; if that fails, the loader's own path is
    // printed instead.
    return realpath(found.c_str(), real) ? std::string(real) : found;
}

} // namespace

int CommandVersion() {
    std::printf("vidmorph %s\n", VM_VERSION);
    std::printf("engine library: %s\n", EngineLibrary().c_str());
    // These calls ask the libraries loaded at run time, whose versions can differ from the headers
    // compiled against.
    std::printf("FFmpeg %s: libavcodec %s, libavformat %s, libavutil %s, libswscale %s, libswresample %s\n",
                av_version_info(), Triple(avcodec_version()).c_str(), Triple(avformat_version()).c_str(),
                Triple(avutil_version()).c_str(), Triple(swscale_version()).c_str(),
                Triple(swresample_version()).c_str());
    return 0;
}

} // namespace cli
