// The WAV source: RIFF/WAVE chunk walk from memory, then reads in the file's own format and, with the
// trailing input bytes choosing it, in a converted format.
#include "sources/CWaveSource.h"
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 20))
        return 0;
    // The last four bytes: requested rate (two bytes), channels, bits.
    const uint8_t* p = data + size - 4;
    size -= 4;
    CWaveSource source;
    // The bytes stay in place until Close: copy them so the file end is exact for ASan.
    std::vector<uint8_t> file(data, data + size);
    if (source.OpenBytes(file.data(), file.size()) != 0)
        return 0;
    uint32_t length = 0;
    source.GetLength(&length);
    WAVEFORMATEX own{};
    source.GetFormat(&own);
    std::vector<uint8_t> out(64 * 8);
    const uint32_t positions[] = {0, length / 2, length ? length - 1 : 0, length, length + 7};
    for (uint32_t pos : positions) {
        uint32_t count = 64;
        source.Read(pos, &count, out.data());
    }
    WAVEFORMATEX want{};
    want.nSamplesPerSec = 4000u + (uint32_t(p[0]) << 8 | p[1]);
    want.nChannels = 1 + (p[2] & 1);
    want.wBitsPerSample = (p[3] & 1) ? 16 : 8;
    if (source.SetFormat(&want) == 0) {
        source.GetLength(&length);
        for (uint32_t pos : positions) {
            uint32_t count = 64;
            source.Read(pos, &count, out.data());
        }
        source.ResetFormat();
    }
    source.Close();
    return 0;
}
