#include "medialibs/quadec.h"

#include "medialibs/mpegcore.h"
#include "win32/paths.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

struct Mpeg2File {
    std::unique_ptr<mpegcore::ProgramStream> stream;
};

namespace {

std::atomic<int> g_started{0};
std::mutex g_handlesLock;
std::set<const Mpeg2File*> g_handles; // open handles; anything else is refused

int32_t FromCore(int r) {
    switch (r) {
    case MPEGCORE_OK:
        return QD_OK;
    case MPEGCORE_E_OPEN:
        return QD_E_OPEN;
    case MPEGCORE_E_NOVIDEO:
        return QD_E_NOVIDEO;
    case MPEGCORE_E_MEMORY:
        return QD_E_MEMORY;
    case MPEGCORE_E_DECODE:
        return QD_E_DECODE;
    case MPEGCORE_E_RANGE:
        return QD_E_RANGE;
    case MPEGCORE_E_BUFFER:
        return QD_E_BUFFER;
    default:
        return QD_E_PARAM;
    }
}

bool Known(HMPEG2 handle) {
    std::lock_guard<std::mutex> guard(g_handlesLock);
    return handle && g_handles.count(handle) != 0;
}

} // namespace

int32_t Mpeg2InitDecoder() {
    mpegcore::QuietFfmpegLog();
    g_started.fetch_add(1);
    return QD_OK;
}

int32_t Mpeg2StopDecoder() {
    int n = g_started.load();
    while (n > 0 && !g_started.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0 ? QD_OK : QD_E_NOTSTARTED;
}

int32_t Mpeg2OpenFile(LPCSTR path, HMPEG2* handle) {
    if (!handle)
        return QD_E_PARAM;
    *handle = nullptr;
    if (!path)
        return QD_E_PARAM;
    if (g_started.load() <= 0)
        return QD_E_NOTSTARTED;
    try {
        std::optional<std::string> posix = win32::WindowsToPosixPath(path);
        if (!posix)
            return QD_E_OPEN;
        auto file = std::make_unique<Mpeg2File>();
        const int r = mpegcore::ProgramStream::Open(*posix, &file->stream);
        if (r != MPEGCORE_OK)
            return FromCore(r);
        std::lock_guard<std::mutex> guard(g_handlesLock);
        g_handles.insert(file.get());
        *handle = file.release();
    } catch (const std::bad_alloc&) {
        return QD_E_MEMORY;
    }
    return QD_OK;
}

int32_t Mpeg2Close(HMPEG2 handle) {
    {
        std::lock_guard<std::mutex> guard(g_handlesLock);
        if (!handle || g_handles.erase(handle) == 0)
            return QD_E_PARAM;
    }
    delete handle;
    return QD_OK;
}

float Mpeg2GetFramesPerSec(HMPEG2 handle) {
    return Known(handle) ? static_cast<float>(handle->stream->FrameRate()) : 0.0f;
}

uint32_t Mpeg2GetFrameCount(HMPEG2 handle) {
    return Known(handle) ? handle->stream->FrameCount() : 0;
}

int32_t Mpeg2GetFrameWidth(HMPEG2 handle) {
    return Known(handle) ? handle->stream->Sequence().width : 0;
}

int32_t Mpeg2GetFrameHeight(HMPEG2 handle) {
    return Known(handle) ? handle->stream->Sequence().height : 0;
}

uint32_t Mpeg2GetAudioSamplingFreq(HMPEG2 handle) {
    return Known(handle) ? handle->stream->SampleRate() : 0;
}

uint32_t Mpeg2GetAudioChannelNumber(HMPEG2 handle) {
    return Known(handle) ? handle->stream->Channels() : 0;
}

int32_t Mpeg2GetVideoData(HMPEG2 handle, uint32_t flags, uint32_t* frameIndex, void* buffer,
                          uint32_t bufferSize) {
    if (!Known(handle) || !frameIndex || !buffer)
        return QD_E_PARAM;
    const bool half = (flags & QD_DECODE_HALF_SIZE) != 0;
    const int width = handle->stream->Sequence().width / (half ? 2 : 1);
    const int height = handle->stream->Sequence().height / (half ? 2 : 1);
    if (width <= 0 || height <= 0)
        return QD_E_DECODE;
    if (bufferSize != 0 && bufferSize < mpegcore::DibStride(width) * static_cast<size_t>(height))
        return QD_E_BUFFER;
    try {
        return FromCore(handle->stream->ReadFrame(frameIndex, half ? 1 : 0, width, height,
                                                  static_cast<uint8_t*>(buffer)));
    } catch (const std::bad_alloc&) {
        return QD_E_MEMORY;
    }
}

int32_t Mpeg2GetAudioData(HMPEG2 handle, uint32_t firstFrame, uint32_t frameCount, void* buffer,
                          uint32_t* byteCount) {
    if (!byteCount)
        return QD_E_PARAM;
    const uint32_t capacity = *byteCount;
    *byteCount = 0;
    if (!Known(handle) || !buffer)
        return QD_E_PARAM;
    mpegcore::ProgramStream& s = *handle->stream;
    if (frameCount == 0 || firstFrame >= s.FrameCount() || frameCount > s.FrameCount() - firstFrame)
        return QD_E_RANGE;
    const int64_t first = s.SoundPositionOfSlot(firstFrame);
    const int64_t end = s.SoundPositionOfSlot(firstFrame + frameCount);
    const uint64_t frames = end > first ? static_cast<uint64_t>(end - first) : 0;
    const uint64_t bytes = frames * s.Channels() * 2;
    if (bytes > capacity)
        return QD_E_BUFFER;
    const int r = s.ReadSound(first, static_cast<uint32_t>(frames), static_cast<int16_t*>(buffer));
    if (r != MPEGCORE_OK)
        return FromCore(r);
    *byteCount = static_cast<uint32_t>(bytes);
    return QD_OK;
}
