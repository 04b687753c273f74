#include "medialibs/clipwarden.h"

#include "medialibs/mpegcore.h"
#include "win32/paths.h"

#include <memory>
#include <new>

namespace {

// Pictures looked at: more than any GOP a camera writes.
const uint32_t kPicturesToScan = 400;

} // namespace

int32_t Clipwarden_CheckBrokenLink(LPCSTR path, int64_t* time) {
    if (time)
        *time = 0;
    if (!path || !time)
        return 0;
    try {
        std::optional<std::string> posix = win32::WindowsToPosixPath(path);
        if (!posix)
            return 0;
        std::unique_ptr<mpegcore::ProgramStream> stream;
        if (mpegcore::ProgramStream::Open(*posix, &stream, kPicturesToScan) != MPEGCORE_OK)
            return 0;
        const auto& pictures = stream->Pictures();
        // The first I picture in the stream.
        size_t first = 0;
        while (first < pictures.size() && pictures[first].header.type != mpegcore::kPictureI)
            ++first;
        if (first == pictures.size())
            return 0; // nothing here decodes; the decoder reports that itself
        const mpegcore::IndexedPicture& key = pictures[first];
        bool broken = first != 0 || key.header.brokenLink;
        if (!broken && key.header.gopHeader && !key.header.closedGop) {
            // Open GOP: B pictures that follow the I picture but show before it.
            for (size_t q = first + 1; q < pictures.size() && pictures[q].header.type == mpegcore::kPictureB;
                 ++q)
                if (pictures[q].display < key.display)
                    broken = true;
        }
        if (!broken)
            return 0;
        const uint32_t slot = stream->SlotOfPicture(key.display);
        *time = static_cast<int64_t>(static_cast<double>(slot) * 10000000.0 / stream->FrameRate() + 0.5);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
