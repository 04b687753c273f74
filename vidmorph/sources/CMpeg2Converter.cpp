/*
 * Converts an interval of an MPEG-2 file into uncompressed pictures and PCM or G.726 sound for a
 * Windows Media writer. Setup opens the decoder and turns the interval into source frame numbers
 * and an output frame count; Run then goes through Convert to ConvertLoop, which needs that open
 * decoder. The loop writes whichever of picture and sound is behind in time, with ProduceFrame and
 * ProduceSound mapping each output position back to the source. Times are in 100 ns units.
 * Failures reach the caller through the status function and m_nState, while Stop sets a flag that
 * the loop reads once per pass.
 */
#include "sources/CMpeg2Converter.h"

#include "sources/CSoundConverter.h"
#include "wmout/CG726Encoder.h"

#include "medialibs/clipwarden.h"
#include "win32/thread.h"
#include "wmf/wmsdk.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Bytes of one 24-bit row padded to 4 bytes.
uint32_t Stride24(uint32_t width) {
    // A width of 5 needs 120 bits; (120 + 31) >> 5 gives 4 units of 32 bits, so 16 bytes.
    return ((24u * width + 31u) >> 5) * 4u;
}

const uint32_t kSoundBufferBytes = 200000;
// Extra source samples fetched on both sides of a sound block, so that the sound converter has
// neighbours at the block's edges.
const int64_t kContext = 24;

} // namespace

CMpeg2Converter::CMpeg2Converter() = default;

CMpeg2Converter::~CMpeg2Converter() {
    Close();
    CSoundConverter::Destroy(m_pSoundConverter);
}

LONG CMpeg2Converter::Probe(_CNV_InputFile* in) {
    if (!in)
        return -1;
    // The start only ever moves later: a reported broken link pushes it to the position given,
    // unless the job already starts there or beyond.
    int64_t brokenUntil = 0;
    if (Clipwarden_CheckBrokenLink(in->filePath, &brokenUntil) != 0 && brokenUntil > in->startTime)
        in->startTime = brokenUntil;

    LONG r = Mpeg2InitDecoder();
    if (r != 0)
        return r;
    HMPEG2 handle = nullptr;
    r = Mpeg2OpenFile(in->filePath, &handle);
    if (r != 0) {
        Mpeg2StopDecoder();
        return r;
    }
    const float fps = Mpeg2GetFramesPerSec(handle);
    const uint32_t count = Mpeg2GetFrameCount(handle);
    Mpeg2Close(handle);
    Mpeg2StopDecoder();
    // Written as a negation so that a NaN rate is refused as well; a count of 0 would make the
    // length below negative.
    if (!(fps > 0) || count == 0)
        return QD_E_NOVIDEO;

    // This is the time of the last frame, cut to whole milliseconds: 301 frames at 25 per second
    // give 300 / 25 = 12 s, or 120000000 units.
    const int64_t length = static_cast<int64_t>((static_cast<double>(count) - 1) / fps * 1000.0) * 10000;
    if (in->startTime > length)
        return kIntervalOutsideClip;
    if (in->endTime == 0)
        in->endTime = length;
    else if (in->endTime > length)
        return kIntervalOutsideClip;
    return 0;
}

LONG CMpeg2Converter::Setup(_CNV_InputFile* in, _CNV_OutputFile* out, IWMWriter* writer,
                            IWMWriterAdvanced* writerAdvanced) {
    if (!in || !out || !out->audioParams || !out->videoParams)
        return -1;
    // Releases the decoder of an earlier Setup before m_hDecoder is overwritten.
    Close();
    const _VIDMORPH_AUDIO_PARAMS& audio = *out->audioParams;
    const _VIDMORPH_VIDEO_PARAMS& video = *out->videoParams;
    m_pWriter = writer;
    m_pWriterAdvanced = writerAdvanced;
    m_dwAudioInput = audio.inputNumber;
    m_dwVideoInput = video.inputNumber;
    std::memcpy(m_szPath, in->filePath, sizeof m_szPath);
    m_szPath[sizeof m_szPath - 1] = 0;
    m_dwOutHeight = video.height;
    m_dwOutWidth = video.width;
    m_dwOutFps = video.fps;
    m_fOutFrameRate = static_cast<float>(video.fps);
    m_dwOutSampleRate = audio.sampleRate;
    m_dwOutChannels = static_cast<uint16_t>(audio.channels);
    m_dwOutBits = static_cast<uint16_t>(audio.bitsPerSample);
    m_dwOutFormatTag = audio.codec;
    const int64_t span = in->endTime - in->startTime;
    // The interval's length in output frames, rounded down: 10 s at 15 frames per second is
    // 100000000 * 15 / 10000000 = 150.
    m_dwOutFrameCount =
        static_cast<uint32_t>(static_cast<int64_t>(static_cast<double>(span) * m_fOutFrameRate) / 10000000);

    LONG r = Mpeg2InitDecoder();
    if (r != 0)
        return r;
    r = Mpeg2OpenFile(m_szPath, &m_hDecoder);
    if (r != 0) {
        m_hDecoder = nullptr;
        Mpeg2StopDecoder();
        return r;
    }
    m_nSrcHeight = Mpeg2GetFrameHeight(m_hDecoder);
    m_nSrcWidth = Mpeg2GetFrameWidth(m_hDecoder);
    m_fSrcFrameRate = Mpeg2GetFramesPerSec(m_hDecoder);
    m_dwSrcFrameCount = Mpeg2GetFrameCount(m_hDecoder);
    m_dwSrcSampleRate = Mpeg2GetAudioSamplingFreq(m_hDecoder);
    m_dwSrcChannels = Mpeg2GetAudioChannelNumber(m_hDecoder);
    m_dwSrcBits = 16;

    // Start and end become source frame numbers, rounded down: 2 s into a clip of 25 frames per
    // second is frame 50.
    m_dwFirstSrcFrame = static_cast<uint32_t>(
        static_cast<int64_t>(static_cast<double>(in->startTime) * m_fSrcFrameRate) / 10000000);
    m_dwLastSrcFrame = static_cast<uint32_t>(
        static_cast<int64_t>(static_cast<double>(in->endTime) * m_fSrcFrameRate) / 10000000);

    // Sources taller than 240 lines are decoded at half size, straight from the stream.
    const uint32_t w = static_cast<uint32_t>(std::max(m_nSrcWidth, 0));
    const uint32_t h = static_cast<uint32_t>(std::max(m_nSrcHeight, 0));
    // The buffer size must match the size chosen in the flags: 720 x 480 is decoded to 360 x 240,
    // with a stride of 1080 and 259200 bytes.
    if (m_nSrcHeight <= 240) {
        m_dwDecodeFlags = 0x112 | QD_DECODE_FULL_SIZE;
        m_dwDecodeBufferSize = h * Stride24(w);
    } else {
        m_dwDecodeFlags = 0x112 | QD_DECODE_HALF_SIZE;
        m_dwDecodeBufferSize = Stride24(w / 2) * (h / 2);
    }
    m_dwChannelMode = in->audioChannelMode;

    // At least one whole source frame must lie between start and end, and the last one must exist.
    // The decoder stays open on this return; Close or the destructor releases it.
    if (m_dwFirstSrcFrame >= m_dwLastSrcFrame || m_dwLastSrcFrame >= m_dwSrcFrameCount)
        return kNoFramesToConvert;
    return 0;
}

LONG CMpeg2Converter::SetCallback(CNV_StatusCallback callback, void* user) {
    m_pfnStatus = callback;
    m_pStatusUser = user;
    return 0;
}

LONG CMpeg2Converter::Run() {
    m_nStop = 0;
    m_nState = kStateConverting;
    Convert();
    // Convert returns 0 even after a failure, so the result is taken from the state; a stopped run
    // without a failure counts as success.
    return m_nState.load() == kStateFailed ? -1 : 0;
}

LONG CMpeg2Converter::Stop() {
    m_nStop = 1;
    m_nState = kStateStopRequested;
    return 0;
}

LONG CMpeg2Converter::Close() {
    if (m_hDecoder) {
        LONG r = Mpeg2Close(m_hDecoder);
        // The handle is kept when closing fails, so that Close can be called again; without a
        // handle Close does nothing and returns 0.
        if (r != 0)
            return r;
        m_hDecoder = nullptr;
        r = Mpeg2StopDecoder();
        if (r != 0)
            return r;
    }
    return 0;
}

void CMpeg2Converter::Report(int32_t status, int32_t value) {
    if (!m_pfnStatus)
        return;
    _CNV_StatusInfo info{status, value};
    m_pfnStatus(&info, m_pStatusUser);
}

LONG CMpeg2Converter::ProduceFrame(uint32_t n, BYTE* frame) {
    // Output frame n is mapped by time, which repeats or skips source frames when the rates
    // differ: frame 30 at 15 per second is 2 s, so source frame 50 at 25 per second, counted from
    // the first frame of the interval.
    const uint32_t source =
        static_cast<uint32_t>(static_cast<double>(n) * m_fSrcFrameRate / m_fOutFrameRate) + m_dwFirstSrcFrame;
    uint32_t index = source;
    const LONG r = Mpeg2GetVideoData(m_hDecoder, m_dwDecodeFlags, &index, m_decodeBuffer.data(), 0);
    // A failed decode ends the conversion except in the last 15 frames of the clip, where whatever
    // m_decodeBuffer holds is placed instead. With 300 frames, a failure at 284 is fatal and one
    // at 285 is not.
    if (r != 0 && static_cast<int64_t>(source) < static_cast<int64_t>(m_dwSrcFrameCount) - 15)
        return -1;

    const bool half = (m_dwDecodeFlags & QD_DECODE_HALF_SIZE) != 0;
    const int32_t decW = half ? m_nSrcWidth / 2 : m_nSrcWidth;
    const int32_t decH = half ? m_nSrcHeight / 2 : m_nSrcHeight;
    if (decW <= 0 || decH <= 0)
        return 0; // nothing to place: the frame stays black
    const uint32_t outStride = ((3 * m_dwOutWidth + 3) >> 2) * 4;
    uint32_t newW, newH, top = 0, left = 0;
    // The picture is fitted to 4:3 whatever the source's own shape and centred between black bars.
    // An output of 320 x 480 gets 320 x 240 with 120 rows above; 640 x 360 gets 480 x 360 with 80
    // columns on the left. The constant lies just above 4/3, so an exact 4:3 output takes the
    // first branch and has no bars.
    if (static_cast<double>(m_dwOutWidth) / m_dwOutHeight < static_cast<double>(1.3333334f)) {
        newW = m_dwOutWidth;
        newH = static_cast<uint32_t>(m_dwOutWidth * 0.75);
        top = (m_dwOutHeight - newH) / 2;
    } else {
        newW = static_cast<uint32_t>(m_dwOutHeight * 4.0 / 3.0);
        newH = m_dwOutHeight;
        left = (m_dwOutWidth - newW) / 2;
    }
    // The scaler writes straight into the writer's buffer, so the rectangle must lie wholly inside
    // the frame.
    if (newW == 0 || newH == 0 || newW + left > m_dwOutWidth || newH + top > m_dwOutHeight)
        return 0;
    m_fit.Resize(m_decodeBuffer.data(), static_cast<uint32_t>(decW), static_cast<uint32_t>(decH), newW, newH,
                 frame + static_cast<size_t>(top) * outStride + left * 3, outStride);
    return 0;
}

void CMpeg2Converter::ProduceSound(uint32_t s, uint32_t c, BYTE* out) {
    const uint32_t srcAlign = (m_dwSrcBits / 8) * m_dwSrcChannels;
    const uint32_t outAlign = (m_dwOutBits / 8) * m_dwOutChannels;
    const int64_t srcRate = m_dwSrcSampleRate;
    const int64_t outRate = m_dwOutSampleRate;
    if (c == 0)
        return;
    auto silenceOut = [&] {
        // Silence is the middle value: 0x80 for unsigned 8-bit samples, 0 for 16-bit ones.
        std::memset(out, m_dwOutBits == 8 ? 0x80 : 0, static_cast<size_t>(c) * outAlign);
    };
    if (srcAlign == 0 || srcRate == 0 || outRate == 0 || !(m_fSrcFrameRate > 0)) {
        silenceOut();
        return;
    }
    // The interval's start in source samples: frame 50 at 25 per second and 48000 Hz is sample
    // 96000. It comes from the rounded frame number, so sound and picture start together.
    const int64_t offset = static_cast<int64_t>(static_cast<double>(m_dwFirstSrcFrame) *
                                                static_cast<double>(srcRate) / m_fSrcFrameRate);
    const int64_t need = static_cast<int64_t>(c) * srcRate / outRate;
    const int64_t avail = need + 2 * kContext;
    const int64_t first = static_cast<int64_t>(s) * srcRate / outRate + offset - kContext;
    int64_t r = first;
    int64_t toRead = avail;
    int64_t lead = 0; // silent context frames in front of the clip
    // At the very start the leading context would lie before sample 0. It is then left silent and
    // reading begins 24 samples later, so every sample keeps its place in the work buffer.
    if (first < 0) {
        r = first + kContext;
        toRead = avail - kContext;
        lead = kContext;
    }
    const int64_t firstFrame = static_cast<int64_t>(static_cast<double>(r) * m_fSrcFrameRate / srcRate);
    int64_t lastFrame = static_cast<int64_t>(static_cast<double>(r + toRead) * m_fSrcFrameRate / srcRate);
    lastFrame = std::min<int64_t>(lastFrame, static_cast<int64_t>(m_dwSrcFrameCount) - 1);
    // The decoder hands out sound by video frame, so the block rarely begins at a frame's first
    // sample. At 25 frames per second and 48000 Hz, sample 97000 lies in frame 50, which starts at
    // 96000, and 1000 samples are skipped.
    const int64_t skip = static_cast<int64_t>(static_cast<double>(r) -
                                              firstFrame / static_cast<double>(m_fSrcFrameRate) * srcRate);
    if (firstFrame >= static_cast<int64_t>(m_dwSrcFrameCount)) {
        silenceOut();
        return;
    }

    // The decoded sound of the frames that hold it; fewer frames while it does not fit the buffer.
    uint32_t bytes = 0;
    for (int64_t frames = std::max<int64_t>(lastFrame - firstFrame + 1, 1); frames >= 1; --frames) {
        // The call takes the buffer's capacity in bytes and gives back the bytes used, so it must
        // be set again before each try. If even one frame fails, bytes stays 0 and the block
        // becomes silent.
        bytes = kSoundBufferBytes;
        if (Mpeg2GetAudioData(m_hDecoder, static_cast<uint32_t>(firstFrame), static_cast<uint32_t>(frames),
                              m_soundBuffer.data(), &bytes) == 0)
            break;
        bytes = 0;
    }

    const size_t workBytes = static_cast<size_t>(avail) * srcAlign;
    if (m_workBuffer.size() < workBytes)
        m_workBuffer.resize(workBytes);
    // The buffer is reused between blocks; clearing it turns samples the decoder did not deliver
    // into silence instead of old sound.
    std::memset(m_workBuffer.data(), 0, workBytes);
    const int64_t got = bytes / srcAlign;
    // Limited both by the samples left after the skip and by the room behind the silent lead.
    const int64_t copy =
        std::clamp<int64_t>(std::min(got - std::max<int64_t>(skip, 0), avail - lead), 0, avail);
    if (copy > 0 && skip >= 0)
        std::memcpy(m_workBuffer.data() + lead * srcAlign, m_soundBuffer.data() + skip * srcAlign,
                    static_cast<size_t>(copy) * srcAlign);

    // One channel is copied over the other before conversion, so a mono output is also made from
    // the chosen channel alone.
    if (m_dwSrcChannels == 2) {
        int16_t* pcm = reinterpret_cast<int16_t*>(m_workBuffer.data());
        for (int64_t i = 0; i < avail; ++i) {
            if (m_dwChannelMode == CNV_CHANNEL_LEFT || m_dwChannelMode == CNV_CHANNEL_LEFT_ALT)
                pcm[2 * i + 1] = pcm[2 * i];
            else if (m_dwChannelMode == CNV_CHANNEL_RIGHT)
                pcm[2 * i] = pcm[2 * i + 1];
        }
    }
    // The position passed is relative to the interval's start, on the same time line as s; for the
    // first block it is -24, the leading context.
    if (CSoundConverter::Convert(m_pSoundConverter, m_workBuffer.data(), first - offset,
                                 static_cast<uint32_t>(avail), out, s, c) != 0)
        silenceOut();
}

bool CMpeg2Converter::PrepareConversion() {
    CSoundConverter::Destroy(m_pSoundConverter);
    m_pSoundConverter = nullptr;
    if (CSoundConverter::Create(&m_pSoundConverter, m_dwSrcSampleRate, static_cast<uint16_t>(m_dwSrcBits),
                                static_cast<uint16_t>(m_dwSrcChannels), m_dwOutSampleRate,
                                static_cast<uint16_t>(m_dwOutBits),
                                static_cast<uint16_t>(m_dwOutChannels)) != 0)
        return false;
    try {
        m_soundBuffer.assign(kSoundBufferBytes, 0);
        m_decodeBuffer.assign(m_dwDecodeBufferSize, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

LONG CMpeg2Converter::Convert() {
    LONG code = ConvertLoop();
    // Reached after success, stop and failure alike, so the buffers last only for one run; the
    // decoder stays open until Close.
    CSoundConverter::Destroy(m_pSoundConverter);
    m_pSoundConverter = nullptr;
    std::vector<BYTE>().swap(m_decodeBuffer);
    std::vector<BYTE>().swap(m_soundBuffer);
    std::vector<BYTE>().swap(m_workBuffer);
    if (code != 0) {
        Report(CNV_STATUS_FAILED, code);
        m_nState = kStateFailed;
    }
    return 0;
}

LONG CMpeg2Converter::ConvertLoop() {
    if (!m_hDecoder || !m_pWriter || m_dwOutFps == 0 || m_dwOutSampleRate == 0)
        return -1;
    const uint32_t frameBytes = m_dwOutHeight * (((3 * m_dwOutWidth + 3) >> 2) * 4);
    const uint32_t blockAlign = (m_dwOutBits / 8) * m_dwOutChannels;
    const uint32_t rate = m_dwOutSampleRate;
    const uint32_t block = rate;
    const uint32_t soundBytes = block * blockAlign;
    // The sound's length follows from the frame count, not from the interval, so both end
    // together: 150 frames at 15 per second and 22050 Hz give 220500 samples.
    const uint32_t S = static_cast<uint32_t>(static_cast<double>(m_dwOutFrameCount) * rate / m_fOutFrameRate);
    const uint32_t F = m_dwOutFrameCount;
    if (!PrepareConversion())
        return -1;
    std::vector<BYTE> pcm;
    if (m_dwOutFormatTag == CNV_AUDIO_G726) {
        try {
            pcm.resize(soundBytes);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }

    uint32_t fi = 0, si = 0;
    uint64_t vt = 0, st = 0;
    bool videoOn = F > 0;
    bool soundOn = S > 0;
    for (;;) {
        if (!videoOn && !soundOn)
            return 0;
        // With equal times the picture goes first. At 15 frames per second, frame 0 is followed by
        // one second of sound, then frames 1 to 14 bring vt level with st and the next block
        // follows. A stream that has ended no longer holds the other back.
        if (videoOn && (vt <= st || !soundOn)) {
            INSSBuffer* sample = nullptr;
            HRESULT hr = m_pWriter->AllocateSample(frameBytes, &sample);
            BYTE* data = nullptr;
            if (SUCCEEDED(hr))
                hr = sample->GetBuffer(&data);
            if (FAILED(hr)) {
                if (sample)
                    sample->Release();
                return hr;
            }
            // ProduceFrame fills only the picture's rectangle; the zeros left around it are the
            // black bars.
            std::memset(data, 0, frameBytes);
            if (ProduceFrame(fi, data) < 0) {
                sample->Release();
                return -1;
            }
            sample->SetLength(frameBytes);
            hr = m_pWriter->WriteSample(m_dwVideoInput,
                                        static_cast<QWORD>(timeOffset + static_cast<int64_t>(vt)), 0, sample);
            Sleep(0);
            sample->Release();
            if (FAILED(hr))
                return hr;
            ++fi;
            // Computed from the count instead of added up, so rounding does not build up: 15 steps
            // of 666666 would give 9999990, while this gives 10000000.
            vt = static_cast<uint64_t>(fi) * 10000000ull / m_dwOutFps;
            if (fi >= F)
                videoOn = false;
        }
        if (soundOn && (st <= vt || !videoOn)) {
            INSSBuffer* sample = nullptr;
            BYTE* buffer = nullptr;
            if (m_dwOutFormatTag == CNV_AUDIO_G726) {
                std::fill(pcm.begin(), pcm.end(), BYTE(0));
                buffer = pcm.data();
            } else {
                HRESULT hr = m_pWriter->AllocateSample(soundBytes, &sample);
                if (SUCCEEDED(hr))
                    hr = sample->GetBuffer(&buffer);
                if (FAILED(hr)) {
                    if (sample)
                        sample->Release();
                    return hr;
                }
            }
            const uint32_t n = std::min(S - si, block);
            ProduceSound(si, n, buffer);
            if (m_dwOutFormatTag == CNV_AUDIO_G726) {
                // A tenth of a second per packet, 800 samples at 8000 Hz; the minimum of 1 keeps
                // the loop moving at very low rates.
                const uint32_t chunk = std::max<uint32_t>(rate / 10, 1);
                for (uint32_t done = 0; done < n;) {
                    const uint32_t len = std::min(chunk, n - done);
                    BYTE* encoded = nullptr;
                    DWORD encodedBytes = 0;
                    const int delivered =
                        g726Encoder ? g726Encoder->Encode(buffer + static_cast<size_t>(done) * blockAlign,
                                                          len * blockAlign, &encoded, &encodedBytes)
                                    : 0;
                    if (delivered) {
                        INSSBuffer* piece = nullptr;
                        HRESULT hr = m_pWriter->AllocateSample(encodedBytes, &piece);
                        BYTE* bytes = nullptr;
                        DWORD length = 0;
                        if (SUCCEEDED(hr))
                            hr = piece->GetBufferAndLength(&bytes, &length);
                        if (SUCCEEDED(hr) && length != encodedBytes) {
                            // The rest of this block is dropped, so the loop still moves on.
                            piece->Release();
                            si += n - done;
                            break;
                        }
                        if (SUCCEEDED(hr)) {
                            piece->SetLength(encodedBytes);
                            if (encodedBytes)
                                std::memcpy(bytes, encoded, encodedBytes);
                            // The sound is already encoded, so it goes directly to stream 1
                            // instead of through an input of the writer that would compress it.
                            hr = m_pWriterAdvanced
                                     ? m_pWriterAdvanced->WriteStreamSample(
                                           1, static_cast<QWORD>(timeOffset + static_cast<int64_t>(st)), 0, 0,
                                           si % 5 == 0 ? WM_SF_CLEANPOINT : 0, piece)
                                     : E_POINTER;
                        }
                        if (piece)
                            piece->Release();
                        if (FAILED(hr))
                            return hr;
                    }
                    // The position moves on even when the encoder delivered nothing, and st is
                    // renewed here so that each packet carries its own time.
                    done += len;
                    si += len;
                    st = static_cast<uint64_t>(si) * 10000000ull / rate;
                    if (si >= S) {
                        soundOn = false;
                        break;
                    }
                }
            } else {
                // The buffer was allocated for a full second; the last block is usually shorter
                // and must give its real length.
                sample->SetLength(n * blockAlign);
                HRESULT hr = m_pWriter->WriteSample(
                    m_dwAudioInput, static_cast<QWORD>(timeOffset + static_cast<int64_t>(st)), 0, sample);
                Sleep(0);
                if (FAILED(hr)) {
                    sample->Release();
                    return hr;
                }
                si += n;
            }
            if (sample)
                sample->Release();
            st = static_cast<uint64_t>(si) * 10000000ull / rate;
            if (si >= S)
                soundOn = false;
        }
        // A stop takes effect after the current pass and returns 0, so it is not reported as a
        // failure.
        if (m_nStop.load())
            return 0;
        // Progress counts pictures only: 75 of 150 frames is 50.
        if (m_pfnStatus && F > 0)
            Report(CNV_STATUS_PROGRESS, static_cast<int32_t>(static_cast<double>(fi) / F * 100));
    }
}
