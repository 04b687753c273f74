// The MPEG pack-header check and the extension dispatch in front of it.
#include "job/InputKind.h"
#include "fuzz_file.h"
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    static fuzz::ScratchCleaner cleaner;
    const std::string path = fuzz::WriteFile("input.MPG", data, size);
    const uint32_t kind = CheckMpegPackHeader(path.c_str());
    if (kind != 1 && kind != 2 && kind != 10)
        __builtin_trap(); // the file exists and is readable: 9 would be a wrong answer
    std::string name = path;
    DetectInputKind(name.data());
    return 0;
}
