// The RIFF/AVI reader and its indexes (idx1, OpenDML indx/ix##, AVIX) through the AVIFile calls a
// converter makes: open, file and stream information, formats, sample search and reads, and the
// first decoded frame of a small video stream.
#include "avifile/avifile.h"
#include "fuzz_file.h"
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    static fuzz::ScratchCleaner cleaner;
    static const bool init = (AVIFileInit(), true);
    (void)init;
    const std::string path = fuzz::WriteFile("input.avi", data, size);
    PAVIFILE file = nullptr;
    if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) != 0 || !file)
        return 0;
    AVIFILEINFOA fi{};
    AVIFileInfoA(file, &fi, sizeof(fi));
    std::vector<uint8_t> buffer;
    for (LONG n = 0; n < 4; ++n) {
        PAVISTREAM stream = nullptr;
        if (AVIFileGetStream(file, &stream, 0, n) != 0 || !stream)
            break;
        AVISTREAMINFOA si{};
        AVIStreamInfoA(stream, &si, sizeof(si));
        const LONG start = AVIStreamStart(stream);
        const LONG length = AVIStreamLength(stream);
        LONG cbFormat = 0;
        if (AVIStreamReadFormat(stream, start, nullptr, &cbFormat) == 0 && cbFormat > 0 &&
            cbFormat < (1 << 16)) {
            buffer.resize(cbFormat);
            AVIStreamReadFormat(stream, start, buffer.data(), &cbFormat);
        }
        // A few samples from the start, the end and past both ends.
        const LONG positions[] = {start - 1, start, start + 1, length / 2, length - 1, length, 0x7FFFFFFF};
        for (LONG pos : positions) {
            AVIStreamFindSample(stream, pos, FIND_NEXT | FIND_KEY);
            AVIStreamFindSample(stream, pos, FIND_PREV | FIND_ANY);
            AVIStreamFindSample(stream, pos, FIND_NEXT | FIND_ANY | FIND_OFFSET);
            LONG bytes = 0, samples = 0;
            if (AVIStreamRead(stream, pos, 1, nullptr, 0, &bytes, &samples) == 0 && bytes > 0 &&
                bytes <= (1 << 20)) {
                buffer.resize(bytes);
                AVIStreamRead(stream, pos, 1, buffer.data(), bytes, &bytes, &samples);
            }
        }
        // Decoding goes through libavcodec; one frame of a small picture is enough to reach the
        // format checks in front of it.
        if (si.fccType == streamtypeVIDEO) {
            if (PGETFRAME gf = AVIStreamGetFrameOpen(stream, nullptr)) {
                AVIStreamGetFrame(gf, start);
                AVIStreamGetFrameClose(gf);
            }
        }
        AVIStreamRelease(stream);
    }
    AVIFileRelease(file);
    return 0;
}
