// The source that reads each kind of clip.
#include "timeline/Timeline.h"

#include "pictures/CPictureSource.h"

#include <new>

std::unique_ptr<CVideoSource> CreateVideoSource(uint32_t kind, bool* known) {
    *known = true;
    switch (kind) {
    case CLIPKIND_BMP:
    case CLIPKIND_JPEG:
    case CLIPKIND_PNG:
    case CLIPKIND_TIFF:
        return std::unique_ptr<CVideoSource>(new (std::nothrow) CPictureSource());
    case CLIPKIND_MOVIE_VIDEO:
        // The movie video source is not part of this build yet: the clip cannot get a source.
        return nullptr;
    default:
        *known = false;
        return nullptr;
    }
}

std::unique_ptr<CSoundSource> CreateSoundSource(uint32_t kind, bool* known) {
    *known = true;
    switch (kind) {
    case CLIPKIND_WAVE:
    case CLIPKIND_MOVIE_SOUND:
        // Not part of this build yet: the clip cannot get a source.
        return nullptr;
    default:
        *known = false;
        return nullptr;
    }
}
