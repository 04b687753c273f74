// The writer's encoding and muxing engine: one libavformat ASF muxer, one encoder per encoded stream,
// picture conversion with libswscale and sound conversion with libswresample. Samples may be handed to
// threads of its own through a bounded queue so that the caller's decoding and the encoding overlap:
// one thread per encoded stream when there are several (and several cores), so that the streams
// encode side by side. The packets reach the muxer in the order the samples were written, so the file
// is the same byte for byte whichever way it was encoded.
#pragma once

#include "wmf/buffer.h"
#include "wmf/profile_internal.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace wmf {

struct InputDef {
    std::u16string connection;
    GUID type = GUID_NULL;
    MediaType props;           // format the caller delivers
    bool none = false;         // properties cleared: the input takes ready-encoded samples
    std::vector<WORD> streams; // streams fed by this input, in profile order
};

// EngineConfig::queueDepth: when more than one core runs, every encoded stream encodes on a thread of
// the engine's own (streams side by side); with one core, or nothing to encode, on the caller's thread.
constexpr unsigned kParallelQueueDepth = UINT_MAX;

struct EngineConfig {
    ProfileData profile;
    std::vector<InputDef> inputs;
    std::string path;     // POSIX path of the output file
    DWORD packetSize = 0; // applied when 100..65536
    // 0: encode on the caller's thread; 1..256: on threads of the engine's own (one per encoded
    // stream when several streams are encoded and several cores run) behind a queue of that many
    // samples; kParallelQueueDepth: see there.
    unsigned queueDepth = 0;
};

class Engine {
public:
    // Opens the encoders and the file and writes the header. On failure *out stays empty.
    static HRESULT Open(EngineConfig config, std::shared_ptr<Engine>* out);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Both take over the caller's reference to `sample`. A failure of earlier queued work is returned
    // by the next call.
    HRESULT WriteInput(DWORD input, QWORD time, DWORD flags, SampleBuffer* sample);
    HRESULT WriteStream(WORD stream, QWORD time, QWORD duration, DWORD flags, SampleBuffer* sample);
    // Encodes what is left, writes the index and the final header, closes the file. Later calls return
    // the first result again.
    HRESULT Finish();
    // From now on encodes on threads of its own (one per encoded stream when several streams are
    // encoded and several cores run, else one) behind a queue of queueDepth samples (1..256), so that
    // the callers' decoding and the encoding overlap; nothing changes when those threads already run.
    // NS_E_INVALID_REQUEST once finished.
    HRESULT EncodeOnOwnThread(unsigned queueDepth);
    // Time (100 ns) of the latest sample taken.
    QWORD LatestTime() const;

    struct Impl;

private:
    explicit Engine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Queue depth used by new writers: the environment value VIDMORPH_WMF_QUEUE when set (0 = encode on the
// caller's thread, 1..256 = encode on the writer's own threads behind a queue of that many samples),
// else kParallelQueueDepth.
unsigned DefaultQueueDepth();

// The MPEG-4 codec data in the form SD-Video tools accept: the visual object sequence header (when
// present) followed by a 5-byte visual object header "00 00 01 B5 09", then the video object and video
// object layer headers and whatever follows them. Empty when no video object start code is found.
std::vector<BYTE> NormalizeMpeg4Config(const BYTE* data, size_t size);

} // namespace wmf
