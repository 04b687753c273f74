/*
 * Gives C-style access to the pictures and sound of MPEG files through handles, on top of
 * mpegcore::ProgramStream. A file can be opened only while the start count is above zero, and its
 * handle then stays in a global set until it is closed; calls check that set first. Picture
 * requests are answered from a frame decoded ahead, from a copy of the last one, or by decoding on
 * the spot, and a successful one usually sets the helper thread to work on the next. The file's
 * lock and its pending and busy flags keep the caller and the helper from using the picture
 * decoder at the same time. Sound requests bypass all of that and go straight to the stream.
 */
#include "medialibs/quadec.h"

#include "medialibs/mpegcore.h"
#include "win32/paths.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// A frame asked for or delivered: slot, decode size and the result.
struct FrameKey {
    uint32_t slot = 0;
    int lowres = 0, width = 0, height = 0;
    // All four values must match, so the same slot at another size counts as a different frame.
    bool operator==(const FrameKey&) const = default;
};

// An open file. While the caller works on a frame, a helper thread already decodes the one a
// sequential reader will ask for next (the same step again); a repeat of the last frame comes from
// a copy, so the decoder never has to jump back for it.
struct Mpeg2File {
    std::unique_ptr<mpegcore::ProgramStream> stream;
    std::mutex lock;
    std::condition_variable changed;
    std::thread helper;
    bool quit = false;
    // Set by the caller and cleared by the helper when it takes the request; busy is set under the
    // same lock, so no gap shows between the two.
    bool pending = false; // a frame to decode ahead is in `ahead`
    bool busy = false;    // the helper is decoding
    bool aheadReady = false;
    FrameKey ahead;
    uint32_t aheadGot = 0;
    int aheadResult = 0;
    std::vector<uint8_t> aheadPixels;
    bool lastValid = false;
    FrameKey last;
    uint32_t lastGot = 0;
    std::vector<uint8_t> lastPixels;
    int64_t previousSlot = -1;

    // The helper uses the stream and the buffers, so it has to be joined before the members go. A
    // decode in progress is finished first; a request not yet taken is dropped, because Helper
    // tests quit before pending.
    ~Mpeg2File() {
        {
            std::lock_guard<std::mutex> guard(lock);
            quit = true;
        }
        changed.notify_all();
        if (helper.joinable())
            helper.join();
    }
    void Helper() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return quit || pending; });
            if (quit)
                return;
            pending = false;
            busy = true;
            // Copied under the lock, since decoding runs without it. Meanwhile busy keeps
            // Mpeg2GetVideoData away from aheadPixels and the stream.
            const FrameKey key = ahead;
            guard.unlock();
            uint32_t got = key.slot;
            // Stands if the buffer cannot be allocated; the error is then handed to the caller who
            // asks for this frame.
            int r = MPEGCORE_E_MEMORY;
            try {
                aheadPixels.resize(mpegcore::DibStride(key.width) * static_cast<size_t>(key.height));
                r = stream->ReadFrame(&got, key.lowres, key.width, key.height, aheadPixels.data());
            } catch (const std::bad_alloc&) {
            }
            guard.lock();
            aheadGot = got;
            aheadResult = r;
            aheadReady = true;
            busy = false;
            changed.notify_all();
        }
    }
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

// Looks up the pointer value without reading through it, so null or a pointer not in the set is
// refused harmlessly.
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
    // A failed exchange reloads n, so the test runs again on the current count, which therefore
    // never drops below zero. After success n still holds the old count: going from 1 to 0 leaves
    // n at 1 and returns QD_OK.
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
        // The unique_ptr owns the file until the insertion has succeeded, so running out of memory
        // here frees it and leaves the caller's handle null.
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
        // Removing the handle from the set comes first, so later calls refuse it. The deletion
        // happens outside the lock because it may wait for the helper, and other files should not
        // wait with it.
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

// The full width, even if pictures are fetched at half size.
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

// On input *frameIndex is the slot wanted, on return the slot delivered, which may be a later one
// if the picture could not be decoded.
int32_t Mpeg2GetVideoData(HMPEG2 handle, uint32_t flags, uint32_t* frameIndex, void* buffer,
                          uint32_t bufferSize) {
    if (!Known(handle) || !frameIndex || !buffer)
        return QD_E_PARAM;
    const bool half = (flags & QD_DECODE_HALF_SIZE) != 0;
    const int width = handle->stream->Sequence().width / (half ? 2 : 1);
    const int height = handle->stream->Sequence().height / (half ? 2 : 1);
    if (width <= 0 || height <= 0)
        return QD_E_DECODE;
    // A bufferSize of 0 skips this check, so the buffer must then hold the whole picture: 720 x
    // 576 at half size takes 1080 x 288 = 311040 bytes.
    if (bufferSize != 0 && bufferSize < mpegcore::DibStride(width) * static_cast<size_t>(height))
        return QD_E_BUFFER;
    const size_t bytes = mpegcore::DibStride(width) * static_cast<size_t>(height);
    const FrameKey key{*frameIndex, half ? 1 : 0, width, height};
    Mpeg2File& f = *handle;
    try {
        std::unique_lock<std::mutex> guard(f.lock);
        // Waiting for busy alone would miss a request the helper has not picked up yet, and two
        // threads could then be in ReadFrame.
        f.changed.wait(guard, [&] { return !f.busy && !f.pending; });
        int r;
        uint32_t got = key.slot;
        bool kept = false; // the picture is in lastPixels already
        // The key holds the slot asked for, not the one delivered, so a request that was answered
        // with a later picture still matches.
        if (f.aheadReady && f.ahead == key) {
            r = f.aheadResult;
            got = f.aheadGot;
            if (r == MPEGCORE_OK) {
                std::memcpy(buffer, f.aheadPixels.data(), bytes);
                // Kept by exchanging the buffers: the helper reuses the other one.
                std::swap(f.aheadPixels, f.lastPixels);
                kept = true;
            }
        } else if (f.lastValid && f.last == key) {
            r = MPEGCORE_OK;
            got = f.lastGot;
            std::memcpy(buffer, f.lastPixels.data(), bytes);
            kept = true;
        } else {
            r = f.stream->ReadFrame(&got, key.lowres, width, height, static_cast<uint8_t*>(buffer));
        }
        // A frame decoded ahead serves one request at most: used or not, its buffer is about to be
        // reused.
        f.aheadReady = false;
        f.lastValid = r == MPEGCORE_OK;
        if (f.lastValid) {
            f.last = key;
            f.lastGot = got;
            if (!kept)
                f.lastPixels.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + bytes);
        }
        // Decode ahead what a sequential reader asks for next.
        const int64_t step =
            f.previousSlot >= 0 && key.slot > f.previousSlot && key.slot - f.previousSlot <= 8
                ? key.slot - f.previousSlot
                : 1;
        // The step follows the slots asked for: 10 then 12 prepares 14. A repeat, a backward move
        // or a jump of more than 8 falls back to 1, so 10 then 50 prepares 51.
        f.previousSlot = key.slot;
        if (r == MPEGCORE_OK && key.slot + step < f.stream->FrameCount()) {
            // One thread serves the file until it is closed. It is started before pending is set:
            // if starting fails, no request is left behind that the next call would wait on
            // forever.
            if (!f.helper.joinable())
                f.helper = std::thread([&f] { f.Helper(); });
            f.ahead = FrameKey{static_cast<uint32_t>(key.slot + step), key.lowres, width, height};
            f.pending = true;
            f.changed.notify_all();
        }
        *frameIndex = got;
        return FromCore(r);
    } catch (const std::bad_alloc&) {
        return QD_E_MEMORY;
    } catch (const std::system_error&) {
        return QD_E_MEMORY;
    }
}

int32_t Mpeg2GetAudioData(HMPEG2 handle, uint32_t firstFrame, uint32_t frameCount, void* buffer,
                          uint32_t* byteCount) {
    if (!byteCount)
        return QD_E_PARAM;
    // Read before it is cleared: the value is the buffer's size on input and the bytes written on
    // return, 0 after a failure.
    const uint32_t capacity = *byteCount;
    *byteCount = 0;
    if (!Known(handle) || !buffer)
        return QD_E_PARAM;
    mpegcore::ProgramStream& s = *handle->stream;
    // Subtracting avoids an overflow in firstFrame + frameCount. With 100 slots, 10 from slot 95
    // are refused because only 5 remain.
    if (frameCount == 0 || firstFrame >= s.FrameCount() || frameCount > s.FrameCount() - firstFrame)
        return QD_E_RANGE;
    const int64_t first = s.SoundPositionOfSlot(firstFrame);
    // The end is the position of the slot after the range, so consecutive requests join without
    // gap or overlap however positions are rounded.
    const int64_t end = s.SoundPositionOfSlot(firstFrame + frameCount);
    const uint64_t frames = end > first ? static_cast<uint64_t>(end - first) : 0;
    // Two bytes a value: 9600 stereo sample frames take 38400 bytes.
    const uint64_t bytes = frames * s.Channels() * 2;
    if (bytes > capacity)
        return QD_E_BUFFER;
    const int r = s.ReadSound(first, static_cast<uint32_t>(frames), static_cast<int16_t*>(buffer));
    if (r != MPEGCORE_OK)
        return FromCore(r);
    *byteCount = static_cast<uint32_t>(bytes);
    return QD_OK;
}
