// The source that reads each kind of clip.
#include "timeline/Timeline.h"

#include "pictures/CPictureSource.h"
#include "sources/CMovieSoundSource.h"
#include "sources/CMovieVideoSource.h"
#include "sources/CWaveSource.h"

#include <new>

// A null result has two meanings that *known tells apart: with true the allocation failed, since
// nothrow new yields null instead of throwing, and with false the kind has no video source. known
// is written unconditionally, so it must not be null.
std::unique_ptr<CVideoSource> CreateVideoSource(uint32_t kind, bool* known) {
    *known = true;
    switch (kind) {
    case CLIPKIND_BMP:
    case CLIPKIND_JPEG:
    case CLIPKIND_PNG:
    case CLIPKIND_TIFF:
        return std::unique_ptr<CVideoSource>(new (std::nothrow) CPictureSource());
    case CLIPKIND_MOVIE_VIDEO:
        return std::unique_ptr<CVideoSource>(new (std::nothrow) CMovieVideoSource());
    default:
        *known = false;
        return nullptr;
    }
}

std::unique_ptr<CSoundSource> CreateSoundSource(uint32_t kind, bool* known) {
    *known = true;
    switch (kind) {
    case CLIPKIND_WAVE:
        return std::unique_ptr<CSoundSource>(new (std::nothrow) CWaveSource());
    case CLIPKIND_MOVIE_SOUND:
        return std::unique_ptr<CSoundSource>(new (std::nothrow) CMovieSoundSource());
    // Picture and movie video kinds end here too, because each factory knows just its own kinds.
    default:
        *known = false;
        return nullptr;
    }
}
