/*
 * Converts a span of an MPEG program stream into timed picture and sound samples for a Windows
 * Media writer. Each calling thread owns one session: CNV_Initialize creates it, the setters fill
 * it, CNV_Prepare checks it and opens the stream, and CNV_Start runs the conversion on a
 * background thread. That thread writes pictures and sound in time order and takes its pictures
 * from a second thread that decodes a few ahead. Progress goes out through an atomic percentage
 * and an optional callback. Joining raises an abort flag first, so every teardown waits for the
 * conversion thread.
 */
#include "medialibs/flowpress.h"

#include "dshow/g726codec.h"
#include "medialibs/mpegcore.h"
#include "win32/paths.h"
#include "wmf/wmsdk.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

// The conversion thread reads the plain fields without a lock, so they must not change between
// CNV_Start and the join; only `abort` and `progress` may be touched from both sides.
struct Session {
    uint32_t soundMode = FP_SOUND_PCM;
    std::string input;
    std::string output; // recorded only
    FlowpressAudioParams audio{};
    FlowpressVideoParams video{};
    bool haveAudio = false, haveVideo = false;
    int64_t startTime = 0, endTime = 0;
    // Held as plain pointers with no reference taken, so the caller must keep both writer
    // interfaces alive until the conversion thread is joined.
    IWMWriter* writer = nullptr;
    IWMWriterAdvanced* writerAdvanced = nullptr;
    int64_t timeOffset = 0;
    FlowpressCallback callback = nullptr;
    void* user = nullptr;
    std::unique_ptr<mpegcore::ProgramStream> stream;
    std::thread thread;
    std::atomic<bool> abort{false};
    std::atomic<int32_t> progress{0};

    // Destroying a std::thread that is still joinable ends the process, hence the join here.
    ~Session() { Join(); }
    // Status 0 carries a percentage, 1 the end and -1 an error code. The callback runs on
    // whichever thread reports, mostly the conversion thread, and `info` lives only for the call.
    void Report(int32_t status, int32_t value) {
        if (!callback)
            return;
        FlowpressStatus info{status, value};
        callback(&info, user);
    }
    // Returns FP_OK, an FP_E_ code, or the failing HRESULT of a writer call unchanged.
    int32_t Convert();
    void Run() {
        const int32_t r = Convert();
        if (r != FP_OK) {
            Report(-1, r);
        } else {
            progress = 100;
            Report(1, 100);
        }
    }
    // The flag must be raised before the wait, so that Convert leaves at its next loop pass.
    // Calling it again is harmless, because a joined thread is no longer joinable.
    void Join() {
        abort = true;
        if (thread.joinable())
            thread.join();
    }
};

// Calls from another thread do not see this session. That includes a callback on the conversion
// thread, where the setters return FP_E_NOSESSION.
thread_local std::unique_ptr<Session> t_session;

// Number of the writer's first input of this kind, or -1.
int FindInput(IWMWriter* writer, const GUID& type) {
    DWORD count = 0;
    if (!writer || FAILED(writer->GetInputCount(&count)))
        return -1;
    for (DWORD i = 0; i < count; ++i) {
        IWMInputMediaProps* props = nullptr;
        if (FAILED(writer->GetInputProps(i, &props)) || !props)
            continue;
        GUID g{};
        const bool match = SUCCEEDED(props->GetType(&g)) && std::memcmp(&g, &type, sizeof g) == 0;
        // Released before the match is acted on, so the early return leaks nothing.
        props->Release();
        if (match)
            return static_cast<int>(i);
    }
    return -1;
}

// Copies the bytes into a buffer the writer allocates, so the caller may reuse its own on return.
// `time` is in 100 ns units.
HRESULT WriteBytes(IWMWriter* writer, DWORD input, QWORD time, const uint8_t* bytes, DWORD size) {
    INSSBuffer* sample = nullptr;
    HRESULT hr = writer->AllocateSample(size, &sample);
    BYTE* data = nullptr;
    if (SUCCEEDED(hr))
        hr = sample->GetBuffer(&data);
    if (SUCCEEDED(hr)) {
        std::memcpy(data, bytes, size);
        sample->SetLength(size);
        hr = writer->WriteSample(input, time, 0, sample);
    }
    // Outside the success branches, because a sample that was allocated must be released even when
    // GetBuffer or WriteSample failed.
    if (sample)
        sample->Release();
    return hr;
}

int32_t Session::Convert() {
    mpegcore::ProgramStream& s = *stream;
    const uint32_t outW = video.width, outH = video.height, fps = video.fps;
    const double srcFps = s.FrameRate();
    // With no end time the span stops at the start of the last source frame: 300 frames at 30 fps
    // give 299 / 30 s, or 99666666 units.
    const int64_t end = endTime > 0 ? endTime : static_cast<int64_t>((s.FrameCount() - 1) / srcFps * 1e7);
    // Rounded down to whole output frames: 99666666 units from time 0 at 15 fps come to 149.49, so
    // 149 pictures.
    const uint32_t frames =
        static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(end - startTime) * fps) / 10000000);
    const bool g726 = soundMode == FP_SOUND_G726;
    const uint32_t outRate = g726 ? 8000 : audio.sampleRate;
    const uint32_t outChannels = g726 ? 1 : std::clamp<uint32_t>(audio.channels, 1, 2);
    // The sound length follows from the picture count, so both end together: 149 pictures at 15
    // fps and 8000 Hz give 79466 samples.
    const uint64_t samples = static_cast<uint64_t>(frames) * outRate / fps;
    const int videoInput = FindInput(writer, WMMEDIATYPE_Video);
    // G.726 data goes straight to a stream of the writer, so that mode needs no audio input.
    const int audioInput = g726 ? -1 : FindInput(writer, WMMEDIATYPE_Audio);
    if (videoInput < 0 || (!g726 && audioInput < 0))
        return FP_E_WRITER;
    if (frames == 0)
        return FP_E_RANGE;

    // Sound: the source from the start time on, resampled as one stream.
    SwrContext* swr = nullptr;
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, static_cast<int>(s.Channels()));
    av_channel_layout_default(&outLayout, static_cast<int>(outChannels));
    const int made =
        swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, static_cast<int>(outRate), &inLayout,
                            AV_SAMPLE_FMT_S16, static_cast<int>(s.SampleRate()), 0, nullptr);
    // swr_alloc_set_opts2 has copied the layouts into the context, so they can go before any of
    // the returns below.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> swrGuard(swr, [](SwrContext* p) { swr_free(&p); });
    if (made < 0 || swr_init(swr) < 0)
        return FP_E_MEMORY;
    // The start time as a source sample number, rounded: 1.5 s at 44100 Hz is 66150.
    int64_t sourcePos = static_cast<int64_t>(static_cast<double>(startTime) / 1e7 * s.SampleRate() + 0.5);
    std::vector<int16_t> pending; // resampled, not yet written
    std::vector<int16_t> input(static_cast<size_t>(s.SampleRate() / 10 + 1) * s.Channels());
    // Bits per sample at 8000 Hz, held to the 2 to 5 that G.726 knows: 32000 bit/s gives 4.
    dshow::G726Encoder encoder(std::clamp<int>(static_cast<int>(audio.bitrate / 8000), 2, 5));
    std::vector<uint8_t> encoded;
    // A tenth of a second per block. The floor of 1 matters for rates under 10 Hz, where a block
    // of 0 would never advance `si`.
    const uint32_t block = std::max<uint32_t>(outRate / 10, 1);

    // Set only when the source is at least double in both directions: 720 x 480 to 352 x 240
    // qualifies, to 400 x 240 does not.
    const bool half = static_cast<uint32_t>(s.Sequence().width) >= 2 * outW &&
                      static_cast<uint32_t>(s.Sequence().height) >= 2 * outH;
    const size_t frameBytes = mpegcore::DibStride(static_cast<int>(outW)) * outH;

    // Pictures are decoded on a thread of their own, a few ahead of the writing (the program stream
    // reads pictures and sound independently, so both threads may use it at once).
    struct Decoded {
        int result;
        std::vector<uint8_t> pixels;
    };
    // Guards `ahead`, `spare` and `aheadStop`. One condition variable serves both directions, so
    // each change wakes all waiters.
    std::mutex aheadLock;
    std::condition_variable aheadChanged;
    std::deque<Decoded> ahead;
    std::vector<std::vector<uint8_t>> spare; // written pictures' buffers, for the next ones
    bool aheadStop = false;
    // Queues exactly one entry per output frame, in order and even when decoding failed; the
    // writing loop relies on that to wait without a timeout.
    auto produce = [&] {
        for (uint32_t n = 0; n < frames; ++n) {
            const double t = static_cast<double>(startTime) / 1e7 + static_cast<double>(n) / fps;
            // At 15 fps from a 30 fps source, n = 1 lands on slot 2. The 1e-6 keeps a product
            // rounded just below 2 from falling to slot 1, and the minimum repeats the last frame
            // past the end.
            uint32_t slot = std::min<uint32_t>(static_cast<uint32_t>(t * srcFps + 1e-6), s.FrameCount() - 1);
            // Preset to the memory error, so an allocation failure below leaves the right result;
            // the cleared pixels then mark the entry as unusable.
            Decoded d{MPEGCORE_E_MEMORY, {}};
            {
                std::lock_guard<std::mutex> guard(aheadLock);
                if (!spare.empty()) {
                    d.pixels.swap(spare.back());
                    spare.pop_back();
                }
            }
            try {
                d.pixels.resize(frameBytes);
                d.result = s.ReadFrame(&slot, half ? 1 : 0, static_cast<int>(outW), static_cast<int>(outH),
                                       d.pixels.data());
            } catch (const std::bad_alloc&) {
                d.pixels.clear();
            }
            std::unique_lock<std::mutex> guard(aheadLock);
            // Decoding happens outside the lock; only the queueing waits, until fewer than three
            // pictures are ahead or the writer side has stopped.
            aheadChanged.wait(guard, [&] { return aheadStop || ahead.size() < 3; });
            if (aheadStop)
                return;
            ahead.push_back(std::move(d));
            aheadChanged.notify_all();
        }
    };
    std::thread producer;
    try {
        producer = std::thread(produce);
    } catch (const std::system_error&) {
        return FP_E_MEMORY;
    }
    // Stops and joins the producer on every way out of Convert. It is declared after everything
    // the producer uses, so it is destroyed first, while the queue and lock still exist. The flag
    // is set under the lock so that the producer cannot miss the wake-up between its test and its
    // sleep.
    struct StopProducer {
        std::mutex& lock;
        std::condition_variable& changed;
        bool& stop;
        std::thread& thread;
        ~StopProducer() {
            {
                std::lock_guard<std::mutex> guard(lock);
                stop = true;
            }
            changed.notify_all();
            if (thread.joinable())
                thread.join();
        }
    } stopProducer{aheadLock, aheadChanged, aheadStop, producer};

    uint32_t fi = 0;
    uint64_t si = 0;
    std::vector<uint8_t> previous; // the picture written last
    while (fi < frames || si < samples) {
        if (abort.load())
            return FP_OK;
        // Both times are computed from running counts instead of being summed up, so the
        // truncation does not accumulate.
        const uint64_t vt = static_cast<uint64_t>(fi) * 10000000ull / fps;
        const uint64_t st = si * 10000000ull / outRate;
        // The earlier sample goes first and a tie goes to the picture. At 15 fps and 8000 Hz that
        // gives picture 0, sound block 0, picture 1 (666666 against 1000000), then sound block 1,
        // since picture 2 is due at 1333333.
        if (fi < frames && (vt <= st || si >= samples)) {
            Decoded d;
            {
                std::unique_lock<std::mutex> guard(aheadLock);
                aheadChanged.wait(guard, [&] { return !ahead.empty(); });
                d = std::move(ahead.front());
                ahead.pop_front();
                aheadChanged.notify_all();
            }
            // A first picture that cannot be decoded (or no memory for one) fails the conversion; a later
            // one repeats the picture before.
            if (d.pixels.size() != frameBytes || (d.result != MPEGCORE_OK && fi == 0))
                return d.result == MPEGCORE_E_MEMORY ? FP_E_MEMORY : FP_E_DECODE;
            // The swap leaves the older picture's buffer in `d.pixels` for reuse. After a failed
            // decode `previous` stays as it was and is written again.
            if (d.result == MPEGCORE_OK)
                previous.swap(d.pixels);
            HRESULT hr =
                WriteBytes(writer, static_cast<DWORD>(videoInput), static_cast<QWORD>(timeOffset) + vt,
                           previous.data(), static_cast<DWORD>(frameBytes));
            if (FAILED(hr))
                return hr;
            // The first picture swaps out an empty buffer, which is not worth keeping.
            if (d.pixels.size() == frameBytes) {
                std::lock_guard<std::mutex> guard(aheadLock);
                if (spare.size() < 4)
                    spare.push_back(std::move(d.pixels));
            }
            ++fi;
            const int32_t percent = static_cast<int32_t>(static_cast<uint64_t>(fi) * 100 / frames);
            // Reports only when the whole percentage changes, and leaves 100 to Run, after the
            // remaining sound is written.
            if (percent != progress.load() && percent < 100) {
                progress = percent;
                Report(0, percent);
            }
            continue;
        }
        // Sound: one block of the output format.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, samples - si));
        // Source sound is read a tenth of a second at a time until the block is covered. Counts
        // here are interleaved 16-bit values, hence the channel factor.
        while (pending.size() < static_cast<size_t>(n) * outChannels) {
            const uint32_t count = s.SampleRate() / 10;
            // Unreadable sound becomes silence of the same length, which keeps later sound at its
            // proper time.
            if (s.ReadSound(sourcePos, count, input.data()) != MPEGCORE_OK)
                std::fill(input.begin(), input.end(), int16_t(0));
            sourcePos += count;
            const int room = swr_get_out_samples(swr, static_cast<int>(count));
            const size_t at = pending.size();
            // Grown to the resampler's upper bound, then cut to what it delivered. The output
            // pointer is taken after this resize, which may move the data.
            pending.resize(at + static_cast<size_t>(std::max(room, 0)) * outChannels);
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pending.data() + at)};
            const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(input.data())};
            const int got = swr_convert(swr, out, room, in, static_cast<int>(count));
            pending.resize(at + static_cast<size_t>(std::max(got, 0)) * outChannels);
        }
        HRESULT hr = S_OK;
        if (g726) {
            encoded.clear();
            encoder.Encode(pending.data(), n, encoded);
            // An empty result writes nothing, yet `si` still moves on.
            if (!encoded.empty()) {
                INSSBuffer* sample = nullptr;
                hr = writer->AllocateSample(static_cast<DWORD>(encoded.size()), &sample);
                BYTE* data = nullptr;
                if (SUCCEEDED(hr))
                    hr = sample->GetBuffer(&data);
                if (SUCCEEDED(hr)) {
                    std::memcpy(data, encoded.data(), encoded.size());
                    sample->SetLength(static_cast<DWORD>(encoded.size()));
                    hr = writerAdvanced
                             ? writerAdvanced->WriteStreamSample(1, static_cast<QWORD>(timeOffset) + st, 0, 0,
                                                                 WM_SF_CLEANPOINT, sample)
                             : E_POINTER;
                }
                if (sample)
                    sample->Release();
            }
        } else {
            hr = WriteBytes(writer, static_cast<DWORD>(audioInput), static_cast<QWORD>(timeOffset) + st,
                            reinterpret_cast<const uint8_t*>(pending.data()),
                            static_cast<DWORD>(static_cast<size_t>(n) * outChannels * 2));
        }
        if (FAILED(hr))
            return hr;
        // Resampled values beyond this block stay at the front for the next one.
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(n) * outChannels));
        si += n;
    }
    return FP_OK;
}

} // namespace

// Only the sound mode is used, and anything other than G.726 becomes PCM. An earlier session of
// this thread is stopped and dropped with its settings.
int32_t CNV_Initialize(uint32_t, uint32_t, uint32_t, uint32_t soundMode) {
    if (t_session) {
        t_session->Join();
        t_session.reset();
    }
    t_session.reset(new (std::nothrow) Session);
    if (!t_session)
        return FP_E_MEMORY;
    mpegcore::QuietFfmpegLog();
    t_session->soundMode = soundMode == FP_SOUND_G726 ? FP_SOUND_G726 : FP_SOUND_PCM;
    return FP_OK;
}

int32_t CNV_SetInputFile(const char* path) {
    if (!t_session)
        return FP_E_NOSESSION;
    if (!path)
        return FP_E_PARAM;
    // At most 260 bytes are read, so a longer path is cut there.
    t_session->input.assign(path, strnlen(path, 260));
    return FP_OK;
}

int32_t CNV_SetOutputFile(const char* path) {
    if (!t_session)
        return FP_E_NOSESSION;
    if (!path)
        return FP_E_PARAM;
    t_session->output.assign(path, strnlen(path, 260));
    return FP_OK;
}

int32_t CNV_SetAudioParams(const FlowpressAudioParams* params) {
    if (!t_session)
        return FP_E_NOSESSION;
    if (!params)
        return FP_E_PARAM;
    t_session->audio = *params;
    t_session->haveAudio = true;
    return FP_OK;
}

int32_t CNV_SetVideoParams(const FlowpressVideoParams* params) {
    if (!t_session)
        return FP_E_NOSESSION;
    if (!params)
        return FP_E_PARAM;
    t_session->video = *params;
    t_session->haveVideo = true;
    return FP_OK;
}

int32_t CNV_SetConvertTime(int64_t startTime, int64_t endTime) {
    if (!t_session)
        return FP_E_NOSESSION;
    // An end time of 0 means up to the end of the clip; otherwise it must lie after the start.
    if (startTime < 0 || endTime < 0 || (endTime != 0 && endTime <= startTime))
        return FP_E_RANGE;
    t_session->startTime = startTime;
    t_session->endTime = endTime;
    return FP_OK;
}

int32_t CNV_SetWriter2(IWMWriter* writer, IWMWriterAdvanced* writerAdvanced, int64_t timeOffset) {
    if (!t_session)
        return FP_E_NOSESSION;
    t_session->writer = writer;
    t_session->writerAdvanced = writerAdvanced;
    t_session->timeOffset = timeOffset;
    return FP_OK;
}

int32_t CNV_Prepare() {
    Session* s = t_session.get();
    if (!s)
        return FP_E_NOSESSION;
    // Audio parameters are required for G.726 too, since the bit rate comes from them. The
    // advanced writer is required only in that mode.
    if (!s->haveAudio || !s->haveVideo || !s->writer || s->video.width == 0 || s->video.height == 0 ||
        s->video.fps == 0 || s->video.width > 8192 || s->video.height > 8192 ||
        (s->soundMode == FP_SOUND_PCM && (s->audio.sampleRate == 0 || s->audio.sampleRate > 384000)) ||
        (s->soundMode == FP_SOUND_G726 && !s->writerAdvanced))
        return FP_E_PARAM;
    try {
        std::optional<std::string> posix = win32::WindowsToPosixPath(s->input.c_str());
        if (!posix)
            return FP_E_OPEN;
        const int r = mpegcore::ProgramStream::Open(*posix, &s->stream);
        if (r == MPEGCORE_E_MEMORY)
            return FP_E_MEMORY;
        if (r != MPEGCORE_OK)
            return FP_E_OPEN;
    } catch (const std::bad_alloc&) {
        return FP_E_MEMORY;
    }
    // The whole length, as a player measures it: every frame for its full time.
    const double length = s->stream->FrameCount() / s->stream->FrameRate() * 1e7;
    // The end may overshoot by half a second: a 10 s clip accepts 10.4 s and refuses 10.6 s.
    // Dropping the stream on refusal makes CNV_Start refuse as well.
    if (s->startTime >= length || (s->endTime != 0 && s->endTime > length + 0.5e7)) {
        s->stream.reset();
        return FP_E_RANGE;
    }
    return FP_OK;
}

int32_t CNV_SetCallback(FlowpressCallback callback, void* user) {
    if (!t_session)
        return FP_E_NOSESSION;
    t_session->callback = callback;
    t_session->user = user;
    return FP_OK;
}

int32_t CNV_Start() {
    Session* s = t_session.get();
    if (!s)
        return FP_E_NOSESSION;
    int32_t r = FP_OK;
    // A finished thread stays joinable until it is joined, so a second start needs CNV_Finish or a
    // new preparation after CNV_Close first.
    if (!s->stream || s->thread.joinable()) {
        r = FP_E_PARAM;
    } else {
        // An earlier join leaves the flag raised, which would end a new run at once.
        s->abort = false;
        s->progress = 0;
        try {
            // The session is passed as a pointer because `t_session` is a different, empty
            // variable on the new thread. It stays valid, as the session joins before it is
            // destroyed.
            s->thread = std::thread([s] { s->Run(); });
        } catch (...) {
            r = FP_E_MEMORY;
        }
    }
    if (r != FP_OK)
        s->Report(-1, r);
    return r;
}

int32_t CNV_GetProgress(int32_t* percent) {
    if (!percent)
        return FP_E_PARAM;
    *percent = 0;
    if (!t_session)
        return FP_E_NOSESSION;
    *percent = t_session->progress.load();
    return FP_OK;
}

int32_t CNV_Finish() {
    if (!t_session)
        return FP_E_NOSESSION;
    // The stream and settings remain, so CNV_Start can run again without CNV_Prepare.
    t_session->Join();
    return FP_OK;
}

int32_t CNV_Close() {
    if (!t_session)
        return FP_E_NOSESSION;
    // Joined first, because the conversion and decoding threads read from the stream dropped next.
    // Another start then needs CNV_Prepare.
    t_session->Join();
    t_session->stream.reset();
    return FP_OK;
}

int32_t CNV_Terminate() {
    if (!t_session)
        return FP_E_NOSESSION;
    t_session->Join();
    t_session.reset();
    return FP_OK;
}
