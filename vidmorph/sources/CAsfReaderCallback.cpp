/*
 * Serves the Windows Media reader's callbacks for one conversion or probe. WMT_STARTED delivers
 * the first clock step and each OnTime the next, so the reader is driven from its own callbacks
 * until the end or an acknowledged stop. OnSample takes decoded output, keeps what lies between
 * m_llStart and m_llEnd, and sends pictures through Letterbox and WritePicture and G.726 sound
 * through EncodeSound. Output time is source time minus m_llStart plus m_llTimeOffset. In a probe,
 * OnStreamSample only records stream times. The public writer, encoder and range members have to
 * be set before the reader starts.
 */
#include "sources/CAsfReaderCallback.h"

#include "wmout/CG726Encoder.h"

#include "imaging/transform.h"
#include "win32/sync.h"
#include "win32/thread.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

const int64_t kClockStep = 500000; // 50 ms
const int64_t kUnitsPerSecond = 10000000;
const DWORD kG726Chunk = 4000;          // PCM bytes per Encode call
// Belongs to kG726Chunk: 4000 bytes are 2000 samples, and 2000 / 8000 s is 250 ms. Change both
// together or the sound times drift.
const int64_t kG726ChunkTime = 2500000; // 250 ms of 8000 Hz 16-bit mono
const uint32_t kCodecWma = 353;
const uint32_t kCodecG726 = 69;

} // namespace

// Both output numbers start at ~0u so that output 0 is not taken for sound or picture before the
// real numbers are set. m_llEnd starts at 0, which would end a conversion at its first picture
// later than 0, so the range must be filled in first.
CAsfReaderCallback::CAsfReaderCallback()
    : m_hEvent(nullptr), m_pResult(nullptr), m_pWriter(nullptr), m_pWriterAdvanced(nullptr),
      m_pReaderAdvanced(nullptr), m_llClock(0), m_nEndOfFile(0), m_llStart(0), m_llEnd(0), m_nHasSound(0),
      m_llSilenceStart(0), m_dwSampleCount(0), m_pG726Encoder(nullptr), m_llNextPictureTime(0),
      m_nStopPhase(0), m_dwSoundOutput(~0u), m_dwPictureOutput(~0u), m_dwSoundInput(0), m_dwPictureInput(0),
      m_dwAudioCodec(0), m_llTimeOffset(0), m_nLetterboxWidth(0), m_nLetterboxHeight(0), m_nTargetWidth(0),
      m_nTargetHeight(0), m_nLetterboxMode(0), m_dwFrameRate(0), m_dwG726Block(0), m_pHeld(nullptr),
      m_dwHeldCount(0), m_nFirstSound(0), m_wfxSound(), m_pfnStatus(nullptr), m_pStatusUser(nullptr),
      m_nProbing(0), m_wProbeSoundStream(0), m_wProbeVideoStream(0), m_llLastPictureTime(0),
      m_llLastSoundTime(0), m_llSmallestPictureInterval(0), m_dwLastSoundSize(0), m_nOpened(0), m_nStopped(0),
      m_nClosed(0) {}

CAsfReaderCallback::~CAsfReaderCallback() {
    // m_pHeld is owned here and has to come from new[].
    delete[] m_pHeld;
}

HRESULT CAsfReaderCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    // The object has two interface bases, so the cast picks the base pointer that matches the
    // requested interface; returning plain this would hand out the wrong method table for one of
    // them.
    if (riid == IID_IWMReaderCallback) {
        *ppv = static_cast<IWMReaderCallback*>(this);
        return S_OK;
    }
    if (riid == IID_IWMReaderCallbackAdvanced) {
        *ppv = static_cast<IWMReaderCallbackAdvanced*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The constant count means a reference held by the reader does not keep this object alive; it has
// to outlive every callback the reader can still make.
ULONG CAsfReaderCallback::AddRef() {
    return 1;
}

ULONG CAsfReaderCallback::Release() {
    return 1;
}

void CAsfReaderCallback::Signal() {
    if (m_hEvent)
        SetEvent(m_hEvent);
}

// Moves the user clock one step on and allows the reader to deliver up to that time. The reader
// answers through OnTime, which calls this again, so a step that is not delivered ends the chain.
void CAsfReaderCallback::Advance() {
    m_llClock += kClockStep;
    if (m_pReaderAdvanced)
        m_pReaderAdvanced->DeliverTime(static_cast<QWORD>(m_llClock));
}

HRESULT CAsfReaderCallback::OnStatus(WMT_STATUS status, HRESULT hr, WMT_ATTR_DATATYPE, BYTE*, void*) {
    // The result is stored before the flag the converter waits on, and the flag before the event.
    switch (status) {
    case WMT_OPENED:
        if (m_pResult)
            *m_pResult = hr;
        m_nOpened = 1;
        Signal();
        break;
    case WMT_STARTED:
        Advance();
        break;
    case WMT_EOF:
        // Once a stop has been requested, the end of the file is not reported as the end of the
        // conversion; the stop handshake in OnSample signals instead.
        if (m_nStopPhase.load() == 0) {
            if (m_pResult)
                *m_pResult = S_OK;
            m_nEndOfFile = 1;
            Signal();
        }
        break;
    case WMT_STOPPED:
    case WMT_CLOSED:
        if (m_pResult)
            *m_pResult = S_OK;
        (status == WMT_STOPPED ? m_nStopped : m_nClosed) = 1;
        Signal();
        break;
    default:
        break;
    }
    return S_OK;
}

HRESULT CAsfReaderCallback::OnTime(QWORD, void*) {
    // The clock keeps running in stop phase 1, because the request is acknowledged by the next
    // sample in OnSample and that sample may need more time to be delivered. From phase 2 on, no
    // further step is given.
    if (m_nEndOfFile.load() == 0 && m_nStopPhase.load() < 2)
        Advance();
    return S_OK;
}

HRESULT CAsfReaderCallback::OnStreamSelection(WORD, WORD*, WMT_STREAM_SELECTION*, void*) {
    return S_OK;
}

HRESULT CAsfReaderCallback::OnOutputPropsChanged(DWORD, WM_MEDIA_TYPE*, void*) {
    return S_OK;
}

HRESULT CAsfReaderCallback::AllocateForStream(WORD, DWORD, INSSBuffer**, void*) {
    return E_NOTIMPL;
}

HRESULT CAsfReaderCallback::AllocateForOutput(DWORD, DWORD, INSSBuffer**, void*) {
    return E_NOTIMPL;
}

// Keeps the time and size of the latest sound sample and the time of the latest picture, so after
// a run over the tail of a file they describe its last samples. A probe stream number of 0 means
// there is no such stream.
HRESULT CAsfReaderCallback::OnStreamSample(WORD streamNumber, QWORD sampleTime, QWORD, DWORD,
                                           INSSBuffer* sample, void*) {
    if (!m_nProbing)
        return S_OK;
    int64_t T = static_cast<int64_t>(sampleTime);
    if (streamNumber == m_wProbeSoundStream && m_wProbeSoundStream) {
        DWORD length = 0;
        if (sample)
            sample->GetLength(&length);
        m_llLastSoundTime = T;
        m_dwLastSoundSize = length;
    } else if (streamNumber == m_wProbeVideoStream && m_wProbeVideoStream) {
        // The interval can only shrink, so it needs a large starting value; from the constructor's
        // 0, no positive distance would be recorded. The first picture is measured against
        // whatever m_llLastPictureTime held before.
        if (T - m_llLastPictureTime < m_llSmallestPictureInterval)
            m_llSmallestPictureInterval = T - m_llLastPictureTime;
        m_llLastPictureTime = T;
    }
    return S_OK;
}

void CAsfReaderCallback::ComputeLetterbox(int sourceWidth, int sourceHeight, int targetWidth,
                                          int targetHeight, int* mode, int* letterboxWidth,
                                          int* letterboxHeight) {
    *mode = 0;
    *letterboxWidth = targetWidth;
    *letterboxHeight = targetHeight;
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0)
        return;
    double source = static_cast<double>(sourceWidth) / static_cast<double>(sourceHeight);
    double target = static_cast<double>(targetWidth) / static_cast<double>(targetHeight);
    // The wider shape keeps the full width and loses height, the narrower one the reverse. For a
    // 640x480 target, a 640x320 source has ratio 2.0 and gives mode 1 with height 640 / 2.0 = 320;
    // a 480x480 source has ratio 1.0 and gives mode 2 with width 480. Sizes are truncated, so
    // 1000x1 into 320x240 yields height 0 and falls back to mode 0 below.
    if (source > target) {
        *mode = 1;
        *letterboxHeight = static_cast<int>(targetWidth / source);
    } else if (source < target) {
        *mode = 2;
        *letterboxWidth = static_cast<int>(targetHeight * source);
    }
    // A picture that would vanish in its bars keeps the whole frame.
    if (*letterboxWidth <= 0 || *letterboxHeight <= 0) {
        *mode = 0;
        *letterboxWidth = targetWidth;
        *letterboxHeight = targetHeight;
    }
}

// Works in place on the sample's buffer, so it must run once per picture, before the first write;
// repeated writes of the same sample then carry the bars too.
void CAsfReaderCallback::Letterbox(BYTE* bits, DWORD length) {
    const int tw = m_nTargetWidth, th = m_nTargetHeight;
    const int lw = m_nLetterboxWidth, lh = m_nLetterboxHeight;
    // Rows are padded to a multiple of 4 bytes: a width of 322 needs 966 bytes and takes 968. A
    // buffer shorter than all padded rows is left untouched.
    const size_t stride = (static_cast<size_t>(tw) * 3 + 3) & ~static_cast<size_t>(3);
    if (static_cast<size_t>(length) < stride * static_cast<size_t>(th) || lw <= 0 || lh <= 0 || lw > tw ||
        lh > th)
        return;
    BITMAPHANDLE bitmap{};
    if (L_CreateBitmap(&bitmap, IMG_MEMORY_USER, tw, th, 24, IMG_ORDER_BGR, nullptr, IMG_VIEW_BOTTOM_UP, bits,
                       length) < 0)
        return;
    if (L_SizeBitmap(&bitmap, lw, lh, 3) < 0 || L_AccessBitmap(&bitmap) < 0) {
        L_FreeBitmap(&bitmap);
        return;
    }
    // The bitmap was created over bits, and this relies on the scaled picture no longer living
    // there. Clearing after scaling and before the rows are copied back leaves black wherever no
    // row lands.
    std::memset(bits, 0, length);
    // Only the pixels of a scaled row are copied, without padding, so the bar on the right stays
    // black. With a 640x480 target, a 320-row picture starts at row 80 in mode 1, and a 480-pixel
    // picture starts 80 * 3 = 240 bytes into each row in mode 2.
    const uint32_t rowBytes = static_cast<uint32_t>(lw) * 3;
    for (int r = 0; r < lh; ++r) {
        BYTE* line;
        if (m_nLetterboxMode == 1)
            line = bits + static_cast<size_t>((th - lh) / 2 + r) * stride;
        else
            line = bits + static_cast<size_t>(r) * stride + static_cast<size_t>((tw - lw) / 2) * 3;
        L_GetBitmapRow(&bitmap, line, r, rowBytes);
    }
    L_ReleaseBitmap(&bitmap);
    L_FreeBitmap(&bitmap);
}

// Times before 0 are clamped, since the writer takes an unsigned time and a negative one would
// become huge. Sleep(0) gives other ready threads a turn after each picture.
HRESULT CAsfReaderCallback::WritePicture(INSSBuffer* sample, int64_t time, DWORD flags) {
    HRESULT hr = m_pWriter->WriteSample(m_dwPictureInput, static_cast<QWORD>(std::max<int64_t>(time, 0)),
                                        flags, sample);
    Sleep(0);
    return hr;
}

// Joins the held bytes with the new ones, encodes whole blocks and holds the remainder. With a
// block of 400, 100 bytes held and 4500 new, the total is 4600: 200 are held and 4400 are encoded
// as chunks of 4000 and 400. m_pHeld must have room for m_dwG726Block - 1 bytes. If memory runs
// out, the held bytes stay as they were and the new ones are not encoded.
void CAsfReaderCallback::EncodeSound(const BYTE* pcm, DWORD length, int64_t T, HRESULT* lastWrite) {
    if (!m_pG726Encoder || m_dwG726Block == 0)
        return;
    std::vector<BYTE> block;
    try {
        block.reserve(static_cast<size_t>(m_dwHeldCount) + length);
        block.insert(block.end(), m_pHeld, m_pHeld + m_dwHeldCount);
        block.insert(block.end(), pcm, pcm + length);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The joined block begins with the older held samples, so its time moves back by their length.
    // A sample is 2 bytes and lasts 1250 units of 100 ns, so 100 held bytes shift T by 50 * 1250 =
    // 62500, or 6.25 ms.
    T -= static_cast<int64_t>(m_dwHeldCount / 2) * 1250;
    DWORD total = static_cast<DWORD>(block.size());
    DWORD keep = total % m_dwG726Block;
    DWORD encode = total - keep;
    // The source is the joined copy, not m_pHeld itself, so overwriting the held bytes here cannot
    // damage data still to be encoded.
    std::memcpy(m_pHeld, block.data() + encode, keep);
    m_dwHeldCount = keep;
    for (DWORD at = 0; at < encode; at += kG726Chunk) {
        DWORD chunk = std::min(kG726Chunk, encode - at);
        BYTE* out = nullptr;
        DWORD outLength = 0;
        if (m_pG726Encoder->Encode(block.data() + at, chunk, &out, &outLength) && outLength) {
            INSSBuffer* sample = nullptr;
            HRESULT hr = m_pWriter->AllocateSample(outLength, &sample);
            BYTE* data = nullptr;
            if (SUCCEEDED(hr))
                hr = sample->GetBuffer(&data);
            if (SUCCEEDED(hr)) {
                std::memcpy(data, out, outLength);
                sample->SetLength(outLength);
                hr = m_pWriterAdvanced->WriteStreamSample(
                    1, static_cast<QWORD>(std::max<int64_t>(m_llTimeOffset - m_llStart + T, 0)), 0, 0,
                    m_dwSampleCount % 5 == 0 ? WM_SF_CLEANPOINT : 0, sample);
            }
            if (sample)
                sample->Release();
            *lastWrite = hr;
        }
        // Time advances even when the encoder returned nothing, which keeps later chunks in place.
        // Only the last chunk can be shorter, and no chunk follows it.
        if (chunk == kG726Chunk)
            T += kG726ChunkTime;
    }
}

HRESULT CAsfReaderCallback::OnSample(DWORD output, QWORD sampleTime, QWORD, DWORD flags, INSSBuffer* sample,
                                     void*) {
    int phase = m_nStopPhase.load();
    // Phase 1 is a stop request. The first sample after it, whatever its kind, moves to phase 2
    // and wakes the waiting thread; neither this sample nor a later one is written.
    if (phase == 1) {
        m_nStopPhase = 2;
        Signal();
        return S_OK;
    }
    if (phase >= 2 || m_nEndOfFile.load() || !sample || !m_pWriter || !m_pWriterAdvanced)
        return S_OK;

    // The cap leaves room for adding offsets and frame lengths to T without signed overflow.
    const int64_t T = static_cast<int64_t>(std::min<QWORD>(sampleTime, INT64_MAX / 4));
    HRESULT lastWrite = S_OK;
    const bool picture = output == m_dwPictureOutput;
    const bool sound = output == m_dwSoundOutput;

    if (T >= m_llStart && T <= m_llEnd && (picture || sound)) {
        ++m_dwSampleCount;
        if (picture) {
            // Compared in whole milliseconds, so a source time rounded down still meets its slot.
            // At 30 frames per second the slot 333333 accepts a picture at 330000, as both are 33
            // ms; the gap of -3333 then places it at 333333. Pictures in an earlier millisecond
            // than the next slot are dropped.
            if (T / 10000 >= m_llNextPictureTime / 10000) {
                int64_t gap = T - m_llNextPictureTime;
                if (gap > -10 && gap < 10)
                    gap = 0;

                // Without usable sound the G.726 stream gets silence up to this picture.
                if (!m_nHasSound) {
                    if (m_dwSampleCount == 1) {
                        m_llSilenceStart = T;
                    } else if (m_pG726Encoder && T > m_llSilenceStart) {
                        // Silence is made in whole milliseconds of 16 bytes each, being 8 samples
                        // of 2 bytes. A span of 333333 gives 33 ms and 528 bytes, and
                        // m_llSilenceStart moves by 330000, so the remaining 3333 count towards
                        // the next span instead of being lost.
                        int64_t ms = (T - m_llSilenceStart) / 10000;
                        if (ms > 0 && ms < 600000) {
                            std::vector<BYTE> silence;
                            try {
                                silence.assign(static_cast<size_t>(ms) * 16, 0);
                            } catch (const std::bad_alloc&) {
                                silence.clear();
                            }
                            BYTE* out = nullptr;
                            DWORD outLength = 0;
                            if (!silence.empty() &&
                                m_pG726Encoder->Encode(silence.data(), static_cast<DWORD>(silence.size()),
                                                       &out, &outLength) &&
                                outLength) {
                                INSSBuffer* buffer = nullptr;
                                HRESULT hr = m_pWriter->AllocateSample(outLength, &buffer);
                                BYTE* data = nullptr;
                                if (SUCCEEDED(hr))
                                    hr = buffer->GetBuffer(&data);
                                if (SUCCEEDED(hr)) {
                                    std::memcpy(data, out, outLength);
                                    buffer->SetLength(outLength);
                                    // The silence covers the span it was made for.
                                    hr = m_pWriterAdvanced->WriteStreamSample(
                                        1,
                                        static_cast<QWORD>(std::max<int64_t>(
                                            m_llTimeOffset - m_llStart + m_llSilenceStart, 0)),
                                        0, 0, m_dwSampleCount % 5 == 0 ? WM_SF_CLEANPOINT : 0, buffer);
                                }
                                if (buffer)
                                    buffer->Release();
                                lastWrite = hr;
                            }
                            m_llSilenceStart += ms * 10000;
                        }
                    }
                }

                if (m_nLetterboxMode == 1 || m_nLetterboxMode == 2) {
                    BYTE* bits = nullptr;
                    DWORD length = 0;
                    if (SUCCEEDED(sample->GetBufferAndLength(&bits, &length)))
                        Letterbox(bits, length);
                }

                const int64_t base = m_llTimeOffset - m_llStart;
                // T - gap is the awaited grid slot, so the picture lands on the grid rather than
                // at its own time. A gap of under 10 units was set to 0 above, and the grid then
                // follows the source.
                lastWrite = WritePicture(sample, base + T - gap, flags);

                // A frame rate of 0 gives slots one second apart and avoids a division by zero.
                const int64_t frame = m_dwFrameRate ? kUnitsPerSecond / m_dwFrameRate : kUnitsPerSecond;
                if (gap > frame) {
                    // The source skipped grid slots: the same picture fills them.
                    gap -= frame;
                    // At 25 frames per second a frame is 400000. With slot 400000 due and T at
                    // 1600000, the gap is 1200000: the first write went to 400000, and the loop
                    // writes 800000 and 1200000 and stops at gap 0. Adding one frame back makes
                    // the next slot 1600000 + 400000 - 400000 = 1600000, one frame after the last
                    // write.
                    while (gap > 0) {
                        m_llNextPictureTime = T - gap;
                        lastWrite = WritePicture(sample, base + T - gap, flags);
                        gap -= frame;
                    }
                    gap += frame;
                }
                m_llNextPictureTime = T + frame - gap;
            }
        } else {
            BYTE* bits = nullptr;
            DWORD length = 0;
            sample->GetBufferAndLength(&bits, &length);
            // Applies only to the first sound block in the range; both branches clear the flag. A
            // block starting 5000000 units (0.5 s) late in 8000 Hz 16-bit mono gets 4000 frames,
            // or 8000 bytes, in front.
            if (m_nFirstSound && T > m_llStart) {
                // Silence in front of the first block so that the sound starts with the input.
                const DWORD align = m_wfxSound.nBlockAlign ? m_wfxSound.nBlockAlign : 1;
                const int64_t frames =
                    (T - m_llStart) * static_cast<int64_t>(m_wfxSound.nSamplesPerSec) / kUnitsPerSecond;
                const int64_t padBytes = frames * align;
                if (padBytes >= 0 && padBytes + length < 0x7FFFFFFF) {
                    std::vector<BYTE> block;
                    try {
                        // 8-bit PCM is unsigned and rests at 0x80; wider samples are signed and
                        // rest at 0.
                        block.assign(static_cast<size_t>(padBytes),
                                     m_wfxSound.wBitsPerSample == 8 ? 0x80 : 0);
                        block.insert(block.end(), bits, bits + length);
                    } catch (const std::bad_alloc&) {
                        block.clear();
                    }
                    if (!block.empty()) {
                        if (m_dwAudioCodec == kCodecWma) {
                            INSSBuffer* buffer = nullptr;
                            HRESULT hr = m_pWriter->AllocateSample(static_cast<DWORD>(block.size()), &buffer);
                            BYTE* data = nullptr;
                            if (SUCCEEDED(hr))
                                hr = buffer->GetBuffer(&data);
                            if (SUCCEEDED(hr)) {
                                std::memcpy(data, block.data(), block.size());
                                buffer->SetLength(static_cast<DWORD>(block.size()));
                                hr = m_pWriter->WriteSample(
                                    m_dwSoundInput, static_cast<QWORD>(std::max<int64_t>(m_llTimeOffset, 0)),
                                    flags, buffer);
                            }
                            if (buffer)
                                buffer->Release();
                            lastWrite = hr;
                        } else if (m_dwAudioCodec == kCodecG726) {
                            // The padded block begins at the start of the range, so m_llStart is
                            // passed instead of T. EncodeSound adds the output offset itself,
                            // whereas the direct write above uses m_llTimeOffset as the finished
                            // output time.
                            EncodeSound(block.data(), static_cast<DWORD>(block.size()), m_llStart,
                                        &lastWrite);
                        }
                    }
                }
                m_nFirstSound = 0;
            } else {
                m_nFirstSound = 0;
                if (m_dwAudioCodec == kCodecWma) {
                    lastWrite = m_pWriter->WriteSample(
                        m_dwSoundInput,
                        static_cast<QWORD>(std::max<int64_t>(m_llTimeOffset - m_llStart + T, 0)), flags,
                        sample);
                    Sleep(0);
                } else if (m_dwAudioCodec == kCodecG726) {
                    EncodeSound(bits, length, T, &lastWrite);
                }
            }
        }
    }

    if (picture) {
        // Only a picture past the end finishes the conversion; sound past the end is just skipped,
        // so pictures still due are not cut off. The result is stored before the flag, and the
        // flag before the event, for the waiting thread.
        if (T > m_llEnd) {
            if (m_pResult)
                *m_pResult = S_OK;
            m_nEndOfFile = 1;
            Signal();
            return S_OK;
        }
        if (m_pfnStatus) {
            // Progress is T measured against m_llEnd, not against the length of the range. With an
            // end at 600000000 and T at 150000000, per is 6000000 and the value 25. An end below
            // 100 units makes per 0 and reports 100. Dropped pictures and those before the range
            // report too.
            int64_t per = m_llEnd / 100;
            _CNV_StatusInfo info;
            info.status = FAILED(lastWrite) ? CNV_STATUS_PROGRESS_AFTER_FAILED_WRITE : CNV_STATUS_PROGRESS;
            info.value = static_cast<int32_t>(per > 0 ? std::min<int64_t>(T / per, 100) : 100);
            m_pfnStatus(&info, m_pStatusUser);
        }
    }
    return lastWrite;
}
