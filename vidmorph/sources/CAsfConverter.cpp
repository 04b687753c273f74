/*
 * Converts an ASF file by running a Windows Media Format reader, whose samples and status messages
 * arrive asynchronously at m_callback. The calling thread sets up the reader, the output formats
 * and the callback's fields, then sleeps in WaitUntil until the callback's counters show that a
 * step is done. Probe is the check beforehand: it measures the real end of the clip, completes the
 * input's range and tests the sound format. Setup has to precede Run, which does the whole
 * conversion before it returns; Stop is meant to be called meanwhile from another thread. Results
 * travel through m_nState and the status callback.
 */
#include "sources/CAsfConverter.h"

#include "sources/CAviConverter.h"
#include "sources/CReaderStatusCallback.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "win32/codepage.h"
#include "win32/sync.h"
#include "win32/thread.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

const char kEventName[] = "ASF2ASF_CONVERT";
// Reader times are counted in units of 100 nanoseconds.
const int64_t kOneSecond = 10000000;
const uint32_t kCodecG726 = 69;
const uint32_t kG726Group = 16;
const DWORD kInfinite = 0xFFFFFFFFu;
// The engine's result for a clip that cannot be opened or decoded.
const HRESULT kClipNotDecoded = static_cast<HRESULT>(0x80020005u);

// Waits on the event until `done` holds. The named event is shared by every conversion of the process,
// so a wake-up may belong to another one: the wait goes on in short slices and checks its own
// condition each time. False when `ms` passed first.
template <class Done> bool WaitUntil(HANDLE event, Done done, DWORD ms) {
    // The deadline is not used for an endless wait; 0 stands in so that the huge kInfinite value
    // is not added to the clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == kInfinite ? 0 : ms);
    while (!done()) {
        if (ms != kInfinite && std::chrono::steady_clock::now() >= deadline)
            return false;
        // An automatic-reset event releases one waiter per signal, so another conversion can take
        // the signal meant for this one. The 50 ms limit bounds the delay this costs, and also how
        // long a condition that changes without a signal goes unnoticed.
        WaitForSingleObject(event, 50);
    }
    return true;
}

bool MakeWidePath(const char* path, std::u16string* out) {
    WCHAR wide[260];
    // The length -1 makes the conversion include the terminating zero. A path of more than 259
    // characters does not fit and is refused rather than cut.
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 260) <= 0)
        return false;
    try {
        out->assign(wide);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Reads a media type from a profile stream or reader output into a buffer that stays aligned.
HRESULT ReadType(IWMMediaProps* props, std::vector<uint64_t>* buffer, WM_MEDIA_TYPE** type) {
    // The first call, without a buffer, only asks for the size; the second fills the buffer. Sizes
    // below the fixed structure or above 1 MiB are refused before anything is allocated.
    DWORD size = 0;
    HRESULT hr = props->GetMediaType(nullptr, &size);
    if (FAILED(hr))
        return hr;
    if (size < sizeof(WM_MEDIA_TYPE) || size > (1u << 20))
        return E_FAIL;
    try {
        // The byte count is rounded up to whole 8-byte words: 106 bytes take (106 + 7) / 8 = 14
        // words, or 112 bytes. The returned type points into this vector, so the vector must
        // outlive it.
        buffer->assign((size + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    *type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer->data());
    return props->GetMediaType(*type, &size);
}

// One callback object serves every sound check in the process. The lock is held for a whole check,
// because two checks at once would reset each other's counters and event.
CReaderStatusCallback g_statusCallback;
std::mutex g_statusCallbackLock;

} // namespace

CAsfConverter::CAsfConverter()
    : m_audio(), m_video(), m_dwSoundInput(0), m_dwPictureInput(0), m_pWriter(nullptr),
      m_pWriterAdvanced(nullptr), m_nStop(0), m_nState(kStateIdle), m_pfnStatus(nullptr),
      m_pStatusUser(nullptr), m_hrResult(S_OK) {}

CAsfConverter::~CAsfConverter() = default;

// The sound and picture parameters are copied by value, and Convert works from these copies. The
// writer pointers are stored only once the path has been converted, so a refused path leaves the
// former ones in place.
LONG CAsfConverter::Setup(_CNV_InputFile* in, _CNV_OutputFile* out, IWMWriter* writer,
                          IWMWriterAdvanced* writerAdvanced) {
    if (!in || !out || !out->audioParams || !out->videoParams)
        return E_POINTER;
    input = *in;
    output = *out;
    m_audio = *out->audioParams;
    m_video = *out->videoParams;
    if (!MakeWidePath(input.filePath, &m_widePath))
        return E_INVALIDARG;
    m_dwSoundInput = m_audio.inputNumber;
    m_dwPictureInput = m_video.inputNumber;
    m_pWriter = writer;
    m_pWriterAdvanced = writerAdvanced;
    return 0;
}

LONG CAsfConverter::SetCallback(CNV_StatusCallback callback, void* user) {
    m_pfnStatus = callback;
    m_pStatusUser = user;
    return 0;
}

// Convert returns 0 in every case, so the outcome is taken from m_nState, which Fail sets. A run
// ended by Stop gives 0 unless a failure was recorded as well. A Stop made before this call is
// forgotten, since the flag is cleared here.
LONG CAsfConverter::Run() {
    m_nStop = 0;
    m_nState = kStateRunning;
    Convert();
    return m_nState.load() == kStateFailed ? -1 : 0;
}

LONG CAsfConverter::Stop() {
    m_nStop = 1;
    m_nState = kStateStopped;
    int running = 0;
    // The phase moves only from 0 to 1. If the callback has already taken it further, a plain
    // store would set it back.
    m_callback.m_nStopPhase.compare_exchange_strong(running, 1);
    return 0;
}

LONG CAsfConverter::Close() {
    m_widePath.clear();
    m_audio = {};
    m_video = {};
    m_pWriter = nullptr;
    m_pWriterAdvanced = nullptr;
    return 0;
}

void CAsfConverter::Report(int32_t status, int32_t value) {
    if (!m_pfnStatus)
        return;
    // The record lives on the stack, so the receiver may use its address only during the call.
    _CNV_StatusInfo info{status, value};
    m_pfnStatus(&info, m_pStatusUser);
}

void CAsfConverter::Fail(HRESULT hr) {
    Report(CNV_STATUS_FAILED, hr);
    m_nState = kStateFailed;
}

bool CAsfConverter::IsSupportedSound(const WCHAR* path) {
    // RPC_E_CHANGED_MODE means the thread already belongs to another kind of apartment, which will
    // do here. That call has nothing to undo, so CoUninitialize below depends on success; S_FALSE
    // counts as success and must be balanced too.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE)
        return false;
    std::lock_guard<std::mutex> one(g_statusCallbackLock);
    bool supported = false;
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kEventName);
    g_statusCallback.m_hEvent = event;
    // The counters are cleared before Open, because the callback may report from another thread
    // before Open has returned.
    g_statusCallback.m_nOpened = 0;
    g_statusCallback.m_nClosed = 0;
    IWMReader* reader = nullptr;
    IWMProfile* profile = nullptr;
    if (event && SUCCEEDED(WMCreateReader(nullptr, 0, &reader)) &&
        SUCCEEDED(reader->QueryInterface(IID_IWMProfile, reinterpret_cast<void**>(&profile)))) {
        HRESULT opened = reader->Open(path, &g_statusCallback, nullptr);
        if (SUCCEEDED(opened)) {
            WaitUntil(
                event, [] { return g_statusCallback.m_nOpened.load() != 0; }, kInfinite);
            const GUID g726 = WaveFormatSubtype(WAVE_FORMAT_G726_ADPCM);
            const GUID wma = WaveFormatSubtype(WAVE_FORMAT_WMAUDIO2);
            // If the count cannot be read it stays 0 and the loop is skipped, which makes the
            // sound unsupported. One stream in either of the two formats is enough for a yes.
            DWORD count = 0;
            profile->GetStreamCount(&count);
            for (DWORD i = 0; i < count && !supported; ++i) {
                IWMStreamConfig* config = nullptr;
                if (FAILED(profile->GetStream(i, &config)))
                    continue;
                IWMMediaProps* props = nullptr;
                if (SUCCEEDED(config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)))) {
                    std::vector<uint64_t> buffer;
                    WM_MEDIA_TYPE* type = nullptr;
                    if (SUCCEEDED(ReadType(props, &buffer, &type)) && type->majortype == WMMEDIATYPE_Audio &&
                        (type->subtype == g726 || type->subtype == wma))
                        supported = true;
                    props->Release();
                }
                config->Release();
            }
            // Closing is asynchronous as well. The shared callback and the event must stay in
            // place until the closed message has come, or a late message would reach the next
            // check.
            if (SUCCEEDED(reader->Close()))
                WaitUntil(
                    event, [] { return g_statusCallback.m_nClosed.load() != 0; }, kInfinite);
        }
    }
    if (profile)
        profile->Release();
    if (reader)
        reader->Release();
    g_statusCallback.m_hEvent = nullptr;
    if (event)
        CloseHandle(event);
    if (SUCCEEDED(com))
        CoUninitialize();
    return supported;
}

// Finds where the clip really ends by reading the compressed samples of its last second: for a
// duration of 60 s reading starts at 59 s, for one of a second or less at 0. The end is the
// earlier of the picture end and the sound end, so that neither stream runs out before the other
// within the range.
HRESULT CAsfConverter::MeasureEnd(int64_t duration, int64_t* length) {
    CAsfReaderCallback& cb = m_callback;
    IWMReader* reader = nullptr;
    IWMReaderAdvanced* advanced = nullptr;
    IWMProfile* profile = nullptr;
    // This event has no name, so other conversions cannot signal it.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HRESULT hr = event ? WMCreateReader(nullptr, 0, &reader) : E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = reader->QueryInterface(IID_IWMReaderAdvanced, reinterpret_cast<void**>(&advanced));
    HRESULT result = S_OK;
    cb.m_hEvent = event;
    cb.m_pResult = &result;
    cb.m_pReaderAdvanced = advanced;
    cb.m_nProbing = 1;
    if (SUCCEEDED(hr))
        hr = reader->Open(m_widePath.c_str(), &cb, this);
    bool opened = SUCCEEDED(hr);
    if (opened) {
        WaitUntil(
            event, [&] { return cb.m_nOpened.load() != 0; }, kInfinite);
        // Open reports only whether the request was accepted; the result of the opening itself is
        // read from the variable the callback was given, after the wait.
        hr = result;
    }
    if (SUCCEEDED(hr))
        hr = advanced->SetUserProvidedClock(TRUE);
    uint32_t soundBitrate = 0;
    if (SUCCEEDED(hr))
        hr = reader->QueryInterface(IID_IWMProfile, reinterpret_cast<void**>(&profile));
    if (SUCCEEDED(hr)) {
        DWORD count = 0;
        profile->GetStreamCount(&count);
        for (DWORD i = 0; i < count; ++i) {
            IWMStreamConfig* config = nullptr;
            if (FAILED(profile->GetStream(i, &config)))
                continue;
            GUID type = GUID_NULL;
            WORD number = 0;
            config->GetStreamType(&type);
            config->GetStreamNumber(&number);
            // ASF stream numbers start at 1, so 0 can stand for no stream chosen yet. Further
            // streams of the same kind are passed over.
            if (type == WMMEDIATYPE_Audio && !cb.m_wProbeSoundStream) {
                cb.m_wProbeSoundStream = number;
                IWMMediaProps* props = nullptr;
                if (SUCCEEDED(config->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props)))) {
                    std::vector<uint64_t> buffer;
                    WM_MEDIA_TYPE* mt = nullptr;
                    // The rate is rounded down to whole kilobits: 16005 bytes per second are
                    // 128040 bits, taken as 128000. The format block must be at least a
                    // WAVEFORMATEX before it is read as one.
                    if (SUCCEEDED(ReadType(props, &buffer, &mt)) && mt->formattype == WMFORMAT_WaveFormatEx &&
                        mt->cbFormat >= sizeof(WAVEFORMATEX))
                        soundBitrate = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat)->nAvgBytesPerSec *
                                       8 / 1000 * 1000;
                    props->Release();
                }
            } else if (type == WMMEDIATYPE_Video && !cb.m_wProbeVideoStream) {
                cb.m_wProbeVideoStream = number;
            }
            config->Release();
        }
        // Nothing to convert without streams; this converter also needs pictures.
        if (count == 0 || !cb.m_wProbeVideoStream)
            hr = E_FAIL;
    }
    if (SUCCEEDED(hr) && cb.m_wProbeSoundStream)
        hr = advanced->SetReceiveStreamSamples(cb.m_wProbeSoundStream, TRUE);
    // Stream samples come as stored in the file, so times and sizes can be read without decoding
    // anything.
    if (SUCCEEDED(hr))
        hr = advanced->SetReceiveStreamSamples(cb.m_wProbeVideoStream, TRUE);
    if (SUCCEEDED(hr)) {
        // One second is the starting value for a minimum. If no shorter gap turns up, the last
        // picture is counted as lasting one second.
        cb.m_llSmallestPictureInterval = kOneSecond;
        cb.m_llLastPictureTime = 0;
        cb.m_llLastSoundTime = 0;
        cb.m_dwLastSoundSize = 0;
        cb.m_llClock = 0;
        cb.m_nEndOfFile = 0;
        cb.m_nStopPhase = 0;
        bool sawPicture = false;
        // The last picture time stays 0 only when no picture was seen (or the only one lay at 0).
        hr = reader->Start(duration > kOneSecond ? static_cast<QWORD>(duration - kOneSecond) : 0, 0, 1.0f,
                           this);
        if (SUCCEEDED(hr)) {
            WaitUntil(
                event, [&] { return cb.m_nEndOfFile.load() != 0; }, kInfinite);
            // Cleared right before Stop, so that the wait answers to this stop and not to an
            // earlier one. The wait is limited to 5 seconds, so a missing message cannot hang the
            // check.
            cb.m_nStopped = 0;
            if (SUCCEEDED(reader->Stop()))
                WaitUntil(
                    event, [&] { return cb.m_nStopped.load() != 0; }, 5000);
            sawPicture = cb.m_llLastPictureTime > 0 || cb.m_llSmallestPictureInterval < kOneSecond;
            // The largest time stands for a missing stream: the minimum then picks the other one,
            // and if it is still the result, neither gave an end.
            const int64_t maxTime = std::numeric_limits<int64_t>::max();
            int64_t pictureEnd =
                sawPicture ? cb.m_llLastPictureTime + cb.m_llSmallestPictureInterval : maxTime;
            int64_t soundEnd = maxTime;
            // A last block of 8000 bytes at 59.5 s and 128 kbit/s lasts 8000 / 16000 = 0.5 s, so
            // the sound ends at 60.0 s. With the last picture at 59.92 s and gaps of 0.04 s the
            // pictures end at 59.96 s, and that becomes the length.
            if (cb.m_dwLastSoundSize) {
                soundEnd = cb.m_llLastSoundTime;
                // A sound stream that states no byte rate ends with its last block's time.
                if (soundBitrate / 8)
                    soundEnd += static_cast<int64_t>(cb.m_dwLastSoundSize) * kOneSecond / (soundBitrate / 8);
            }
            *length = std::min(pictureEnd, soundEnd);
            if (*length == maxTime)
                hr = E_FAIL;
        }
    }
    // An opened reader is closed even if a later step failed. The callback's messages must have
    // ended before the fields below are cleared.
    if (opened) {
        cb.m_nClosed = 0;
        if (SUCCEEDED(reader->Close()))
            WaitUntil(
                event, [&] { return cb.m_nClosed.load() != 0; }, 5000);
    }
    if (profile)
        profile->Release();
    if (advanced)
        advanced->Release();
    if (reader)
        reader->Release();
    // The result pointer leads to a local variable of this method and must not stay in the
    // callback after the return. The event is taken out before its handle is closed.
    cb.m_pReaderAdvanced = nullptr;
    cb.m_pResult = nullptr;
    cb.m_hEvent = nullptr;
    cb.m_nProbing = 0;
    if (event)
        CloseHandle(event);
    return hr;
}

// Returns 0 for a usable clip, 1 if the graph gives no length, 2 for unsupported sound and 8 for a
// range beyond the measured end; a failed measurement returns its HRESULT. It overwrites
// m_widePath, which Convert opens, so after probing another file Setup must run again before Run.
LONG CAsfConverter::Probe(_CNV_InputFile* in) {
    if (!in)
        return E_POINTER;
    // Length from DirectShow. The host's thread may be in another apartment already: undo only an
    // initialisation made here.
    const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    int64_t duration = 0;
    bool measured = MeasureWithGraph(in->filePath, &probeGraph, &probeSeeking, &duration);
    // The graph's interfaces are released on success and failure alike, and before CoUninitialize,
    // since they may not be used after it.
    if (probeSeeking) {
        probeSeeking->Release();
        probeSeeking = nullptr;
    }
    if (probeGraph) {
        probeGraph->Release();
        probeGraph = nullptr;
    }
    if (!measured) {
        if (comInitialized)
            CoUninitialize();
        return 1;
    }
    // The exact end from the stream samples of the last second.
    int64_t length = 0;
    HRESULT hr = MakeWidePath(in->filePath, &m_widePath) ? MeasureEnd(duration, &length) : E_INVALIDARG;
    if (comInitialized)
        CoUninitialize();
    if (FAILED(hr))
        return hr;
    if (in->startTime > length)
        return 8;
    // An end of 0 asks for the whole clip and is replaced by the measured length, in the caller's
    // record. A given end may equal the length but not pass it.
    if (in->endTime == 0)
        in->endTime = length;
    else if (in->endTime > length)
        return 8;
    return IsSupportedSound(m_widePath.c_str()) ? 0 : 2;
}

// Works through the numbered steps with hr carrying the first failure: once it is set, the steps
// up to the reading are skipped, while the release at the end still runs. Decoding goes on in the
// callback; this thread prepares it, waits and cleans up.
LONG CAsfConverter::Convert() {
    CAsfReaderCallback& cb = m_callback;
    // 1. Sound path.
    cb.m_dwAudioCodec = m_audio.codec;
    cb.m_llTimeOffset = timeOffset;
    cb.m_pG726Encoder = nullptr;
    cb.m_dwG726Block = 0;
    cb.m_dwHeldCount = 0;
    if (m_audio.codec == kCodecG726) {
        cb.m_pG726Encoder = g726Encoder;
        // The encoder is fed whole groups of 8 samples (16 PCM bytes): their codes fill whole bytes
        // at 2, 3 and 4 bits per sample, so every stream sample starts on a code boundary and decodes on
        // its own. (Blocks of bitrate / 8000 bytes would cut codes in two at 24 kbit/s.)
        cb.m_dwG726Block = m_audio.bitrate / 8000 ? kG726Group : 0;
        delete[] cb.m_pHeld;
        cb.m_pHeld = cb.m_dwG726Block ? new (std::nothrow) BYTE[cb.m_dwG726Block] : nullptr;
        // The block size drops to 0 together with the buffer, so a size other than 0 means that
        // the buffer exists.
        if (!cb.m_pHeld)
            cb.m_dwG726Block = 0;
    }

    // 2. The event.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kEventName);
    if (!event) {
        Report(CNV_STATUS_FAILED, 0);
        m_nState = kStateFailed;
        return 0;
    }

    // 3. What the callback writes into.
    m_hrResult = S_OK;
    cb.m_hEvent = event;
    cb.m_pResult = &m_hrResult;
    // A Stop that came since Run began is carried over; storing a plain 0 would wipe out the phase
    // it had set.
    int stopPhase = m_nStop.load() ? 1 : 0;
    cb.m_nStopPhase = stopPhase;
    cb.m_dwSoundInput = m_dwSoundInput;
    cb.m_dwPictureInput = m_dwPictureInput;
    // All bits set means no output chosen yet. The loop below uses this to take the first fitting
    // output of each kind, and the check after it to detect a file without pictures.
    cb.m_dwSoundOutput = ~0u;
    cb.m_dwPictureOutput = ~0u;
    cb.m_pWriter = m_pWriter;
    cb.m_pWriterAdvanced = m_pWriterAdvanced;
    cb.m_pfnStatus = m_pfnStatus;
    cb.m_pStatusUser = m_pStatusUser;
    cb.m_nOpened = 0;
    cb.m_nStopped = 0;
    cb.m_nEndOfFile = 0;

    // 4. The reader.
    IWMReader* reader = nullptr;
    IWMReaderAdvanced* advanced = nullptr;
    // COM already set up for another apartment on this thread (the G.726 graph does so) is usable.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool comInitialized = SUCCEEDED(hr);
    if (hr == RPC_E_CHANGED_MODE)
        hr = S_OK;
    if (SUCCEEDED(hr))
        hr = WMCreateReader(nullptr, 0, &reader);
    if (SUCCEEDED(hr))
        hr = reader->QueryInterface(IID_IWMReaderAdvanced, reinterpret_cast<void**>(&advanced));
    cb.m_pReaderAdvanced = advanced;
    if (SUCCEEDED(hr))
        hr = reader->Open(m_widePath.c_str(), &cb, this);
    if (SUCCEEDED(hr)) {
        WaitUntil(
            event, [&] { return cb.m_nOpened.load() != 0; }, kInfinite);
        hr = m_hrResult;
    }

    // 5. Manual selection, own clock.
    if (SUCCEEDED(hr))
        hr = advanced->SetManualStreamSelection(TRUE);
    // With its own clock the reader does not keep to playback speed: it delivers up to the time it
    // is told, so a conversion can run faster than the clip plays.
    if (SUCCEEDED(hr))
        hr = advanced->SetUserProvidedClock(TRUE);

    // 6. Output formats.
    DWORD outputs = 0;
    if (SUCCEEDED(hr))
        hr = reader->GetOutputCount(&outputs);
    const int targetWidth = static_cast<int>(m_video.width);
    const int targetHeight = static_cast<int>(m_video.height);
    // The limits also keep the image size below within 32 bits: 8192 x 8192 at 32 bits per pixel
    // is 2147483648 bits, which a DWORD still holds.
    if (SUCCEEDED(hr) && (targetWidth <= 0 || targetWidth > 8192 || targetHeight <= 0 || targetHeight > 8192))
        hr = E_INVALIDARG;
    for (DWORD i = 0; SUCCEEDED(hr) && i < outputs; ++i) {
        IWMOutputMediaProps* props = nullptr;
        hr = reader->GetOutputProps(i, &props);
        if (FAILED(hr))
            break;
        std::vector<uint64_t> buffer;
        WM_MEDIA_TYPE* type = nullptr;
        hr = ReadType(props, &buffer, &type);
        if (SUCCEEDED(hr) && type->formattype == WMFORMAT_WaveFormatEx && cb.m_dwSoundOutput == ~0u &&
            type->cbFormat >= sizeof(WAVEFORMATEX)) {
            auto* wfx = reinterpret_cast<WAVEFORMATEX*>(type->pbFormat);
            wfx->nChannels = static_cast<WORD>(m_audio.channels);
            wfx->nSamplesPerSec = m_audio.sampleRate;
            wfx->wBitsPerSample = static_cast<WORD>(m_audio.bitsPerSample);
            // Block size and byte rate must agree with the fields above: 2 channels of 16 bits
            // make 4 bytes, and at 44100 samples per second 176400 bytes per second.
            wfx->nBlockAlign = static_cast<WORD>(wfx->nChannels * wfx->wBitsPerSample / 8);
            wfx->nAvgBytesPerSec = wfx->nBlockAlign * wfx->nSamplesPerSec;
            cb.m_wfxSound = *wfx;
            hr = props->SetMediaType(type);
            if (SUCCEEDED(hr))
                hr = reader->SetOutputProps(i, props);
            if (SUCCEEDED(hr))
                cb.m_dwSoundOutput = i;
        } else if (SUCCEEDED(hr) && type->formattype == WMFORMAT_VideoInfo && cb.m_dwPictureOutput == ~0u &&
                   type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            // The fit is worked out from the source size, so it must come before the header is
            // overwritten with the target size. A negative height only marks rows stored top down,
            // so its sign is dropped.
            int mode = 0, lw = 0, lh = 0;
            CAsfReaderCallback::ComputeLetterbox(vih->bmiHeader.biWidth,
                                                 vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight
                                                                             : vih->bmiHeader.biHeight,
                                                 targetWidth, targetHeight, &mode, &lw, &lh);
            cb.m_nLetterboxMode = mode;
            cb.m_nLetterboxWidth = lw;
            cb.m_nLetterboxHeight = lh;
            cb.m_nTargetWidth = targetWidth;
            cb.m_nTargetHeight = targetHeight;
            vih->rcSource = {0, 0, targetWidth, targetHeight};
            vih->rcTarget = vih->rcSource;
            vih->bmiHeader.biWidth = targetWidth;
            vih->bmiHeader.biHeight = targetHeight;
            // 640 x 480 at 24 bits gives 24 * 307200 / 8 = 921600 bytes.
            vih->bmiHeader.biSizeImage = static_cast<DWORD>(vih->bmiHeader.biBitCount) *
                                         static_cast<DWORD>(targetWidth * targetHeight) / 8;
            hr = props->SetMediaType(type);
            if (SUCCEEDED(hr))
                hr = reader->SetOutputProps(i, props);
            if (SUCCEEDED(hr))
                cb.m_dwPictureOutput = i;
        }
        props->Release();
    }
    // Pictures drive the conversion; a file without a picture output cannot be converted.
    if (SUCCEEDED(hr) && cb.m_dwPictureOutput == ~0u)
        hr = E_FAIL;

    // 7. The conversion's range and grid.
    HRESULT failure = hr;
    if (SUCCEEDED(hr)) {
        cb.m_llStart = input.startTime;
        cb.m_llEnd = input.endTime;
        cb.m_llClock = 0;
        cb.m_nEndOfFile = 0;
        // The output grid starts where the input's range starts, so that a range that does not begin at
        // 0 puts no pictures before this input's place in the output.
        cb.m_llNextPictureTime = input.startTime;
        cb.m_llSilenceStart = input.startTime;
        cb.m_dwSampleCount = 0;
        cb.m_dwFrameRate = m_video.fps;
        // This check opens the same file with a second reader of its own and closes it again
        // before the main reader starts.
        cb.m_nHasSound = IsSupportedSound(m_widePath.c_str()) ? 1 : 0;
        cb.m_nFirstSound = 1;

        // 8.-10. Read the whole file, wait for its end (or a stop), stop the reader.
        hr = reader->Start(0, 0, 1.0f, this);
        if (SUCCEEDED(hr)) {
            // The wait has no time limit, since a conversion lasts as long as the clip needs. Stop
            // sets m_nStop without signalling the event; the short slices in WaitUntil notice it.
            WaitUntil(
                event,
                [&] {
                    return cb.m_nEndOfFile.load() != 0 || cb.m_nStopPhase.load() >= 2 || m_nStop.load() != 0;
                },
                kInfinite);
            hr = reader->Stop();
            if (SUCCEEDED(hr))
                WaitUntil(
                    event, [&] { return cb.m_nStopped.load() != 0; }, 5000);
        }
        failure = hr;
    }

    // 11. Release everything.
    cb.m_nClosed = 0;
    // If the reader was created but nothing was opened, a failing Close skips the wait.
    if (reader && SUCCEEDED(reader->Close()))
        WaitUntil(
            event, [&] { return cb.m_nClosed.load() != 0; }, 5000);
    if (advanced)
        advanced->Release();
    if (reader)
        reader->Release(); // ends the reader's delivery thread
    // These fields are cleared only after the reader is gone, because its delivery thread uses the
    // callback until then. The held buffer and the event handle follow for the same reason.
    cb.m_pReaderAdvanced = nullptr;
    cb.m_pResult = nullptr;
    cb.m_hEvent = nullptr;
    cb.m_pWriter = nullptr;
    cb.m_pWriterAdvanced = nullptr;
    cb.m_pfnStatus = nullptr;
    delete[] cb.m_pHeld;
    cb.m_pHeld = nullptr;
    cb.m_dwHeldCount = 0;
    CloseHandle(event);
    if (comInitialized)
        CoUninitialize();
    // A file that gave no picture in its range (a damaged or cut one) was not converted: its end must
    // not pass for a finished conversion of nothing. A written picture moves the grid on.
    if (SUCCEEDED(failure) && m_nStop.load() == 0 && cb.m_nStopPhase.load() == 0 &&
        cb.m_llNextPictureTime == input.startTime)
        failure = kClipNotDecoded;
    // The failure is reported last, when the reader and the event are already released. Fail uses
    // this object's own status pointer, so clearing the callback's copy above does not silence it.
    if (FAILED(failure))
        Fail(failure);
    return 0;
}
