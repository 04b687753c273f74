// The Exif reader on bytes in memory: the JPEG marker walk to APP1, then the Exif and TIFF headers
// and the IFDs it reaches. Inputs that do not start with a JPEG marker go to the TIFF parser directly.
#include "pictures/CExifReader.h"
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> bytes(data, data + size);
    CExifReader reader;
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
        const int32_t at = CExifReader::FindMarker(0xFFE1, bytes.data(), uint32_t(size));
        if (at >= 0 && uint32_t(at) <= size)
            reader.ParseApp1(bytes.data() + at, uint32_t(size - at));
    } else {
        reader.ParseTiff(bytes.data(), uint32_t(size));
    }
    volatile int32_t orientation = reader.Orientation();
    (void)orientation;
    return 0;
}
