/*
 * Turns one AVI movie or still picture into a one-clip timeline and writes that timeline, frames
 * and sound blocks interleaved by time, into a Windows Media writer. Probe checks the input and
 * fills in an open end time, Setup builds the timeline from the clip's range and the output
 * parameters, and Run pulls frames and sound through the cursor until both are used up. The writer
 * pointers are only borrowed between Setup and Close. Stop may come from another thread: it and
 * the loop share nothing but two atomics, and the loop looks at the stop flag once per pass.
 */
#include "sources/CAviConverter.h"

#include "sources/CAviReader.h"
#include "sources/CMovieReader.h"
#include "wmout/CG726Encoder.h"

#include "com/com.h"
#include "dshow/dshow.h"
#include "win32/codepage.h"
#include "win32/thread.h"
#include "wmf/wmsdk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

const int32_t kAviOptions = 15;
// Probe result for a movie whose sound is in a format that is not read (compressed sound).
const LONG kProbeSoundFormat = 11;

// "avi" is not allowed here, so a movie gives false and goes on to be measured; a null extension
// gives false too.
bool IsPictureExtension(const char* ext) {
    return ClipKindOfExtension(ext, false) != 0;
}

} // namespace

// Changes the caller's buffer and returns a pointer into it, so the result lives as long as the
// path does. "CLIP.JPG" becomes "CLIP.jpg" and the result points at "jpg". A path that ends in a
// dot yields an empty string, not null.
char* LowerCaseExtension(char* path) {
    char* dot = std::strrchr(path, '.');
    if (!dot)
        return nullptr;
    for (char* p = dot + 1; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    }
    return dot + 1;
}

// The comparison is case-sensitive, so callers pass what LowerCaseExtension returned, null
// included.
uint32_t ClipKindOfExtension(const char* ext, bool allowAvi) {
    if (!ext)
        return 0;
    if (std::strcmp(ext, "jpeg") == 0 || std::strcmp(ext, "jpg") == 0)
        return CLIPKIND_JPEG;
    if (std::strcmp(ext, "tiff") == 0 || std::strcmp(ext, "tif") == 0)
        return CLIPKIND_TIFF;
    if (std::strcmp(ext, "bmp") == 0)
        return CLIPKIND_BMP;
    if (std::strcmp(ext, "png") == 0)
        return CLIPKIND_PNG;
    if (allowAvi && std::strcmp(ext, "avi") == 0)
        return CLIPKIND_MOVIE_VIDEO;
    return 0;
}

namespace {

bool MeasureThroughGraph(const char* path, IGraphBuilder** graph, IMediaSeeking** seeking, int64_t* length) {
    WCHAR wide[260];
    // The length -1 makes the terminator part of the conversion, so a path needing more than 260
    // wide characters with its terminator fails here instead of being cut.
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 260) <= 0)
        return false;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graph))))
        return false;
    if (FAILED((*graph)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(seeking))))
        return false;
    // The file must be rendered before the duration is asked for: until then the graph holds no
    // source that could have one.
    if (FAILED((*graph)->RenderFile(wide, nullptr)))
        return false;
    // The duration goes through a local, so *length keeps its old value on every failure.
    LONGLONG duration = 0;
    if (FAILED((*seeking)->GetDuration(&duration)))
        return false;
    *length = duration;
    return true;
}

} // namespace

bool MeasureWithGraph(const char* path, IGraphBuilder** graph, IMediaSeeking** seeking, int64_t* length) {
    // Out of memory anywhere in the graph, the file is not measured; what was made so far is in *graph
    // and *seeking for the caller to release as on any other failure.
    try {
        return MeasureThroughGraph(path, graph, seeking, length);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

CAviConverter::CAviConverter() = default;

// The qualified call names this class's own Close, the one that would run here anyway, since
// virtual calls in a destructor do not reach a derived class.
CAviConverter::~CAviConverter() {
    if (m_nState.load() != kStateIdle)
        CAviConverter::Close();
}

// Returns 0 for a usable input, 1 when the graph cannot measure it, 2 when no video can be read, 8
// when the requested range lies beyond the clip, and 11 for refused sound. Pictures return before
// any range check. Times are in 100 ns units.
LONG CAviConverter::Probe(_CNV_InputFile* in) {
    const char* ext = LowerCaseExtension(in->filePath);
    if (IsPictureExtension(ext))
        return 0;
    // The clip's length through a DirectShow graph.
    // The host's thread may be in another apartment already: undo only an initialisation made here.
    const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    int64_t length = 0;
    bool measured = MeasureWithGraph(in->filePath, &probeGraph, &probeSeeking, &length);
    // Both interfaces are released before CoUninitialize, because COM objects must not outlive the
    // apartment they were made in. This runs after a failed measurement too, when only the graph
    // may exist.
    if (probeSeeking) {
        probeSeeking->Release();
        probeSeeking = nullptr;
    }
    if (probeGraph) {
        probeGraph->Release();
        probeGraph = nullptr;
    }
    if (comInitialized)
        CoUninitialize();
    if (!measured)
        return 1;
    CMovieReader reader;
    const bool usable = reader.Open(in->filePath) == 0 && reader.HasVideo();
    // The file's data bounds the measured length: a header figure it cannot back is not used.
    if (usable) {
        // Milliseconds become 100 ns units: with 5000 ms of video and 4980 ms of sound, own is
        // 50,000,000. It can only shorten the measured length, and a result of zero or less is
        // ignored.
        const int64_t own = int64_t(std::max(reader.GetVideoLengthMs(), reader.GetSoundLengthMs())) * 10000;
        if (own > 0 && own < length)
            length = own;
    }
    const bool soundRefused = !usable && reader.SoundFormatRefused();
    reader.Close(1);
    if (in->startTime > length)
        return 8;
    // An end time of 0 means up to the end of the clip. The real end is written back into the
    // record, because Setup computes the output length from it.
    if (in->endTime == 0)
        in->endTime = length;
    else if (in->endTime > length)
        return 8;
    // Tested after the range, so a range outside the clip is reported as 8 even when the sound is
    // refused too.
    if (soundRefused)
        return kProbeSoundFormat;
    return usable ? 0 : 2;
}

// Takes no reference on either writer, and Close only clears the pointers, so the caller must keep
// both alive until the run is over. A missing parameter record leaves its input number at 0.
void CAviConverter::TakeWriter(const _CNV_OutputFile* out, IWMWriter* writer,
                               IWMWriterAdvanced* writerAdvanced) {
    m_pWriter = writer;
    m_pWriterAdvanced = writerAdvanced;
    m_dwAudioInput = out->audioParams ? out->audioParams->inputNumber : 0;
    m_dwVideoInput = out->videoParams ? out->videoParams->inputNumber : 0;
}

// A missing video or audio record leaves that half of the settings as it was. The casts set limits
// on the parameters: width, height and sample rate must fit 16 bits (48000 does), and frame rate,
// key frame spacing, channels and bits per sample must fit 8.
void CAviConverter::FillSettings(TimelineSettings& s, const _CNV_OutputFile* out, uint32_t totalLengthMs) {
    s.totalLength = totalLengthMs;
    // Copies the whole array whatever the string's length, then forces a terminator into the last
    // byte so that a full array still ends.
    std::memcpy(s.outputPath, out->filePath, sizeof s.outputPath);
    s.outputPath[sizeof s.outputPath - 1] = '\0';
    if (const _VIDMORPH_VIDEO_PARAMS* v = out->videoParams) {
        s.videoFourCC = v->codec;
        s.pictureWidth = static_cast<uint16_t>(v->width);
        s.pictureHeight = static_cast<uint16_t>(v->height);
        s.videoBitrate = v->bitrate;
        s.frameRate = static_cast<uint8_t>(v->fps);
        s.keyFrameSpacing = static_cast<uint8_t>(v->secPerKey);
        s.videoQuality = v->quality;
    }
    if (const _VIDMORPH_AUDIO_PARAMS* a = out->audioParams) {
        s.soundFormatTag = a->codec;
        s.sampleRate = static_cast<uint16_t>(a->sampleRate);
        s.channels = static_cast<uint8_t>(a->channels);
        s.bitsPerSample = static_cast<uint8_t>(a->bitsPerSample);
        s.soundBitrate = a->bitrate;
    }
}

LONG CAviConverter::PrepareTimeline(const TimelineDesc& desc) {
    return ::PrepareTimeline(m_timeline, desc);
}

// Works on the range as Probe left it: a movie's endTime of 0 must have been replaced by then, or
// the length computed here would be wrong. Dividing by 10000 turns 100 ns units into milliseconds,
// so 25,000,000 becomes 2500.
LONG CAviConverter::Setup(_CNV_InputFile* in, _CNV_OutputFile* out, IWMWriter* writer,
                          IWMWriterAdvanced* writerAdvanced) {
    TakeWriter(out, writer, writerAdvanced);
    TimelineDesc desc;
    FillSettings(desc.settings, out, static_cast<uint32_t>((in->endTime - in->startTime) / 10000));
    desc.settings.options = kAviOptions;

    PictureClip picture;
    char* ext = LowerCaseExtension(in->filePath);
    picture.kind = ClipKindOfExtension(ext, true);
    picture.record = in;
    picture.position = 0;
    picture.start = static_cast<uint32_t>(in->startTime / 10000);
    picture.end = static_cast<uint32_t>(in->endTime / 10000);
    // Copied out before the clip is moved into the track; the sound clip below needs the same
    // range, and picture must not be read after the move.
    const uint32_t start = picture.start, end = picture.end;
    const uint32_t kind = picture.kind;
    desc.pictureTrack.push_back(std::move(picture));

    desc.soundTrackCount = 0;
    if (kind == CLIPKIND_MOVIE_VIDEO) {
        // The movie reader also finds the sound inside type-1 DV frames.
        CMovieReader reader;
        // The reader is opened just to learn whether there is sound. If it cannot open the file,
        // the timeline gets no sound track and Setup goes on.
        bool hasSound = reader.Open(in->filePath) == 0 && reader.HasSound();
        reader.Close(1);
        if (hasSound) {
            SoundClip sound;
            sound.kind = CLIPKIND_MOVIE_SOUND;
            sound.record = in;
            sound.position = 0;
            sound.start = start;
            sound.end = end;
            desc.soundTrack[0].push_back(std::move(sound));
            desc.soundTrackCount = 1;
        }
    }
    return PrepareTimeline(desc);
}

// Null is allowed and turns reporting off. The callback runs inside Run, on the thread that called
// it, so a slow callback slows the conversion.
LONG CAviConverter::SetCallback(CNV_StatusCallback callback, void* user) {
    m_pfnStatus = callback;
    m_pStatusUser = user;
    return 0;
}

// The outcome is read from m_nState because Convert returns 0 even after a failure. The stop flag
// is cleared first, so a Stop counts only once Run has begun. A stopped run returns 0 like a
// finished one.
LONG CAviConverter::Run() {
    m_nStop = 0;
    m_nState = kStateConverting;
    Convert();
    return m_nState.load() == kStateFailed ? -1 : 0;
}

// Only raises flags and returns at once; it does not wait for the loop to leave. The writer must
// stay valid until Run has returned.
LONG CAviConverter::Stop() {
    m_nStop = 1;
    m_nState = kStateStopRequested;
    return 0;
}

LONG CAviConverter::Close() {
    m_nState = kStateIdle;
    m_nStop = 0;
    m_pfnStatus = nullptr;
    m_pStatusUser = nullptr;
    m_pWriter = nullptr;
    m_pWriterAdvanced = nullptr;
    return 0;
}

// The record lives on the stack, so a callback has to copy what it wants to keep.
void CAviConverter::Report(int32_t status, int32_t value) {
    if (!m_pfnStatus)
        return;
    _CNV_StatusInfo info{status, value};
    m_pfnStatus(&info, m_pStatusUser);
}

// A loop result other than 0 reaches the host as the value of a CNV_STATUS_FAILED report and
// reaches Run through the state.
LONG CAviConverter::Convert() {
    LONG code = ConvertLoop();
    if (code != 0) {
        Report(CNV_STATUS_FAILED, code);
        m_nState = kStateFailed;
    }
    return 0;
}

void CAviConverter::CopyFrame(const BITMAPINFOHEADER* frame, BYTE* sample, uint32_t width, uint32_t height,
                              uint32_t stride) {
    // Pixels follow the header directly, which holds for the 24-bit frames used here as they carry
    // no colour table.
    const BYTE* pixels = reinterpret_cast<const BYTE*>(frame) + frame->biSize;
    const uint32_t srcW = static_cast<uint32_t>(frame->biWidth);
    const uint32_t srcH = static_cast<uint32_t>(frame->biHeight < 0 ? -frame->biHeight : frame->biHeight);
    // With equal sizes both sides have the same row length, so one copy moves the picture with its
    // padding.
    if (srcW == width && srcH == height) {
        std::memcpy(sample, pixels, static_cast<size_t>(height) * stride);
        return;
    }
    // A frame of another size (an AVI under a free output size): bilinear scaling, bottom-up rows.
    const uint32_t srcStride = ((3 * srcW + 3) / 4) * 4;
    for (uint32_t y = 0; y < height; ++y) {
        // Maps the first row to the first and the last to the last. Scaling 240 rows to 480,
        // output row 100 falls at 100 * 239 / 479 = 49.9, a mix of about 10% of row 49 and 90% of
        // row 50. On the last row y1 stays at y0, so no row beyond the source is read.
        const double fy = height > 1 ? static_cast<double>(y) * (srcH - 1) / (height - 1) : 0.0;
        const uint32_t y0 = static_cast<uint32_t>(fy);
        const uint32_t y1 = y0 + 1 < srcH ? y0 + 1 : y0;
        const double wy = fy - y0;
        const BYTE* r0 = pixels + static_cast<size_t>(y0) * srcStride;
        const BYTE* r1 = pixels + static_cast<size_t>(y1) * srcStride;
        BYTE* dst = sample + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = width > 1 ? static_cast<double>(x) * (srcW - 1) / (width - 1) : 0.0;
            const uint32_t x0 = static_cast<uint32_t>(fx);
            const uint32_t x1 = x0 + 1 < srcW ? x0 + 1 : x0;
            const double wx = fx - x0;
            for (int c = 0; c < 3; ++c) {
                const double top = r0[x0 * 3 + c] * (1 - wx) + r0[x1 * 3 + c] * wx;
                const double bottom = r1[x0 * 3 + c] * (1 - wx) + r1[x1 * 3 + c] * wx;
                // The cast cuts off decimals, so 0.5 is added to round to nearest. The weights add
                // up to 1, which keeps the result within 0 to 255.
                dst[x * 3 + c] = static_cast<BYTE>(top * (1 - wy) + bottom * wy + 0.5);
            }
        }
    }
}

// Two clocks in 100 ns units, vt for pictures and st for sound, decide what is written next:
// whichever is behind. At 25 frames and 44100 samples per second the order is frame 0, sound 0,
// frame 1, frame 2, sound 1, because a frame lasts 400,000 units and a block 1,000,000.
LONG CAviConverter::ConvertLoop() {
    m_cursor.Reset(&m_timeline);
    const uint32_t frames = m_cursor.GetFrameCount();
    const TimelineSettings& s = m_timeline.m_settings;
    const uint32_t fps = s.frameRate;
    const uint32_t rate = s.sampleRate;
    const uint32_t channels = s.channels;
    const uint32_t bits = s.bitsPerSample;
    const uint32_t tag = s.soundFormatTag;
    const uint32_t blockAlign = (bits / 8) * channels;
    // A block is a tenth of a second: 4410 samples at 44100, or 17640 bytes in 16-bit stereo.
    const uint32_t block = rate / 10;
    const uint32_t soundBytes = block * blockAlign;
    // Computed in double because the product outgrows 32 bits: one hour at 44100 is 3,600,000 *
    // 44100, about 1.6e11.
    const uint32_t totalSamples = static_cast<uint32_t>(static_cast<double>(s.totalLength) * rate * 0.001);
    const uint32_t width = s.pictureWidth;
    const uint32_t height = s.pictureHeight;
    const uint32_t stride = ((3 * width + 3) / 4) * 4;
    const uint32_t frameBytes = height * stride;

    uint32_t fi = 0, si = 0;
    uint64_t vt = 0, st = 0;
    bool videoOn = frames > 0;
    bool soundOn = true;
    std::vector<BYTE> g726Pcm;

    for (;;) {
        if (!videoOn && !soundOn)
            return 0;
        if (videoOn && (vt <= st || !soundOn)) {
            // The sample is allocated before the frame is read, so each way out of this branch has
            // to release it, also when nothing gets written.
            INSSBuffer* sample = nullptr;
            HRESULT hr = m_pWriter ? m_pWriter->AllocateSample(frameBytes, &sample) : E_POINTER;
            BYTE* data = nullptr;
            if (SUCCEEDED(hr))
                hr = sample->GetBuffer(&data);
            if (FAILED(hr)) {
                if (sample)
                    sample->Release();
                return hr;
            }
            uint32_t count = 1;
            BITMAPINFOHEADER* frame = nullptr;
            int32_t r = m_cursor.ReadFrame(fi, &count, &frame);
            if (r < 0) {
                sample->Release();
                return -1;
            }
            if (count == 1 && frame) {
                CopyFrame(frame, data, width, height, stride);
                sample->SetLength(frameBytes);
                hr = m_pWriter->WriteSample(
                    m_dwVideoInput, static_cast<QWORD>(timeOffset + static_cast<int64_t>(vt)), 0, sample);
                Sleep(0);
                if (FAILED(hr)) {
                    sample->Release();
                    return hr;
                }
                ++fi;
            } else if (r == CURSOR_GAP) {
                // Nothing is written for a gap; fi jumps to where the next clip starts. Since vt
                // is derived from fi, later frames keep their right times.
                const uint32_t before = fi;
                if (m_cursor.NextFrameStart(&fi) == CURSOR_ENDED)
                    videoOn = false;
                else if (fi <= before)
                    fi = before + 1; // a gap inside a clip: the loop always moves on
            } else if (r == CURSOR_ENDED) {
                videoOn = false;
            } else {
                ++fi; // nothing read and no reason given: skip the frame rather than ask again
            }
            sample->Release();
            // Derived from the frame number instead of adding up durations, so rounding does not
            // pile up: at 30 frames per second frame 1 is at 333,333 and frame 3 at exactly
            // 1,000,000.
            vt = static_cast<uint64_t>(fi) * 10000000ull / fps;
            if (fi >= frames)
                videoOn = false;
        }
        if (soundOn && (st <= vt || !videoOn)) {
            INSSBuffer* sample = nullptr;
            BYTE* buffer = nullptr;
            // For G.726 the PCM goes into a side buffer, since the writer's sample has to hold the
            // encoder's output, whose size is known only later. For WMA the sample is filled
            // directly. Any other tag leaves buffer null and ends the run with -1 below.
            if (tag == CNV_AUDIO_G726) {
                g726Pcm.assign(soundBytes, 0);
                buffer = g726Pcm.data();
            } else if (tag == CNV_AUDIO_WMA) {
                HRESULT hr = m_pWriter ? m_pWriter->AllocateSample(soundBytes, &sample) : E_POINTER;
                if (SUCCEEDED(hr) && FAILED(sample->GetBuffer(&buffer)))
                    buffer = nullptr;
            }
            // The last block may be short: 10000 samples in blocks of 4410 go out as 4410, 4410
            // and 1180.
            uint32_t n = totalSamples - si;
            if (n > block)
                n = block;
            if (!buffer || n == 0 || m_cursor.ReadSound(si, &n, buffer) < 0) {
                if (sample)
                    sample->Release();
                return -1;
            }
            if (tag == CNV_AUDIO_G726) {
                BYTE* out = nullptr;
                DWORD outBytes = 0;
                int delivered =
                    g726Encoder ? g726Encoder->Encode(buffer, n * blockAlign, &out, &outBytes) : 0;
                // When the encoder delivers nothing, no sample is written, yet si still moves on
                // below.
                if (delivered) {
                    HRESULT hr = m_pWriter->AllocateSample(outBytes, &sample);
                    BYTE* data = nullptr;
                    DWORD length = 0;
                    if (SUCCEEDED(hr))
                        hr = sample->GetBufferAndLength(&data, &length);
                    if (SUCCEEDED(hr) && length == outBytes) {
                        sample->SetLength(outBytes);
                        if (outBytes)
                            std::memcpy(data, out, outBytes);
                        // The data is already compressed, so it goes straight to a stream, past
                        // the writer's own codec. si counts samples, not blocks: at 8000 per
                        // second it runs 0, 800, 1600, all divisible by 5, so each block is marked
                        // as a clean point.
                        hr = m_pWriterAdvanced
                                 ? m_pWriterAdvanced->WriteStreamSample(
                                       1, static_cast<QWORD>(timeOffset + static_cast<int64_t>(st)), 0, 0,
                                       si % 5 == 0 ? WM_SF_CLEANPOINT : 0, sample)
                                 : E_POINTER;
                    }
                    if (FAILED(hr)) {
                        if (sample)
                            sample->Release();
                        return hr;
                    }
                }
            } else {
                // The sample was allocated for a full block; its length is cut to what the block
                // really holds.
                sample->SetLength(n * blockAlign);
                HRESULT hr = m_pWriter->WriteSample(
                    m_dwAudioInput, static_cast<QWORD>(timeOffset + static_cast<int64_t>(st)), 0, sample);
                Sleep(0);
                if (FAILED(hr)) {
                    sample->Release();
                    return hr;
                }
            }
            si += n;
            if (sample)
                sample->Release();
            st = static_cast<uint64_t>(si) * 10000000ull / rate;
            if (si >= totalSamples)
                soundOn = false;
        }
        // Checked after a pass, so at most the current frame and sound block are still written.
        // The result 0 keeps a stop from being reported as a failure.
        if (m_nStop.load())
            return 0;
        if (m_pfnStatus) {
            // The larger of the two fractions; a fraction that is not a number never wins.
            const double videoFraction = frames ? static_cast<double>(fi) / frames : NAN;
            const float soundFraction =
                totalSamples ? static_cast<float>(static_cast<double>(si) / totalSamples) : NAN;
            double best = videoFraction;
            if (!std::isnan(soundFraction) && (std::isnan(best) || soundFraction > best))
                best = soundFraction;
            Report(CNV_STATUS_PROGRESS, std::isnan(best) ? 0 : static_cast<int32_t>(100 * best));
        }
    }
}
