// CAviReader: opening, frames and sound of an AVI file through AVIFile.
#include "sources/CAviReader.h"

#include "sources/CSoundConverter.h"
#include "win32/files.h"
#include "win32/sync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Readers alive in the process: AVIFile stays initialised while there is one.
LONG volatile g_lUseCount = 0;

// Frames of extra source sound on each side of a block, for the converter's filter. Buffer size,
// read position and usable length in ConvertedRead all build on this value.
constexpr int32_t kContext = 24;
constexpr int32_t E_SOUND = int32_t(0x8004406D);
constexpr int32_t E_NOMEM = int32_t(0x80044067);

} // namespace

namespace avireader {

// Converting a double outside the int64_t range is undefined, so such values become INT64_MIN,
// which callers test as the failure mark. The condition is written in the negative so that NaN,
// for which both comparisons are false, lands there too; a division by a zero rate therefore ends
// up here.
int64_t Trunc(double x) {
    if (!(x > -9.2e18 && x < 9.2e18))
        return INT64_MIN;
    return int64_t(x);
}

// Rate arithmetic can land a hair below a whole frame, and plain truncation would then pick the
// frame before. 2.9999999999 is within 3e-9 of 3 and gives 3, while 2.9 still gives 2.
int64_t FrameTrunc(double x) {
    int64_t r = Trunc(x);
    if (r != INT64_MIN && x > 0 && double(r + 1) - x < 1e-9 * double(r + 1))
        ++r;
    return r;
}

} // namespace avireader

using avireader::Trunc;

// The interlocked count lets the first living reader start AVIFile and the last one shut it down.
CAviReader::CAviReader() {
    Reset();
    if (InterlockedIncrement(&g_lUseCount) == 1)
        AVIFileInit();
}

// Streams and file are released before AVIFileExit can run, since they belong to the library. The
// read buffer is freed here because Close keeps it.
CAviReader::~CAviReader() {
    CAviReader::Close();
    std::free(m_pReadBuffer);
    m_pReadBuffer = nullptr;
    if (InterlockedDecrement(&g_lUseCount) == 0)
        AVIFileExit();
}

// Reduces AVIFile's codes to the reader's own; codes without a counterpart become
// AVIREADER_E_OTHER.
int32_t CAviReader::MapAviError(HRESULT hr) {
    switch (hr) {
    case AVIERR_BADFORMAT:
    case AVIERR_NODATA:
        return AVIREADER_E_BADFORMAT;
    case AVIERR_MEMORY:
        return AVIREADER_E_MEMORY;
    case AVIERR_FILEREAD:
        return AVIREADER_E_FILEREAD;
    case AVIERR_FILEOPEN:
        return AVIREADER_E_FILEOPEN;
    default:
        return AVIREADER_E_OTHER;
    }
}

// Clears the AVIFile pointers without releasing them, so anything still open must go through Close
// first or it would leak. The read buffer and its size are cleared together, as ConvertedRead
// trusts the size when deciding whether to grow.
void CAviReader::Reset() {
    m_strPath.clear();
    m_pFile = nullptr;
    m_pVideo = nullptr;
    m_pSound = nullptr;
    m_pGetFrame = nullptr;
    m_pVideoFormat = nullptr;
    m_pFrameCount = nullptr;
    m_pSoundFormat = nullptr;
    m_pSampleCount = nullptr;
    std::free(m_pReadBuffer);
    m_pReadBuffer = nullptr;
    m_dwReadBufferSize = 0;
    CSoundConverter::Destroy(m_pConverter);
    m_pConverter = nullptr;
    m_bVideoOwn = 1;
    m_bSoundOwn = 1;
}

// Releases in reverse order of opening: decoder, streams, then file. Each pointer is cleared, so a
// second Close does not release anything twice. The format pointers and the read buffer stay as
// they are.
int32_t CAviReader::Close() {
    if (m_pGetFrame) {
        AVIStreamGetFrameClose(m_pGetFrame);
        m_pGetFrame = nullptr;
    }
    if (m_pVideo) {
        AVIStreamRelease(m_pVideo);
        m_pVideo = nullptr;
    }
    if (m_pSound) {
        AVIStreamRelease(m_pSound);
        m_pSound = nullptr;
    }
    if (m_pFile) {
        AVIFileRelease(m_pFile);
        m_pFile = nullptr;
    }
    CSoundConverter::Destroy(m_pConverter);
    m_pConverter = nullptr;
    return 0;
}

// A null path becomes an empty string, because building a std::string from null is undefined.
int32_t CAviReader::OpenPath(const char* path) {
    return Open(std::string(path ? path : ""));
}

// The stream header can promise more than can be found. If the last promised position is not
// found, a binary search looks for the last one that is, which assumes that once a search fails it
// fails for all later positions too.
LONG CAviReader::LastSample(PAVISTREAM stream) {
    LONG last = AVIStreamLength(stream) + AVIStreamStart(stream) - 1;
    if (AVIStreamFindSample(stream, last, FIND_ANY | FIND_PREV) >= 0)
        return last;
    if (last <= 1)
        return 0;
    LONG lo = 0, hi = last;
    // lo is taken as found and hi as not found. With last = 99 and data up to 40, the range
    // narrows through 49, 24, 36, 42, 39, 40 and 41, and lo ends at 40.
    while (hi - lo > 1) {
        LONG mid = (lo + hi) / 2;
        if (AVIStreamFindSample(stream, mid, FIND_ANY | FIND_PREV) < 0)
            hi = mid;
        else
            lo = mid;
    }
    return lo;
}

// Asks for an open file and stream first, because Close leaves m_videoInfo with the values of the
// previous file.
bool CAviReader::IsDvStream() const {
    return m_pFile && m_pVideo && m_videoInfo.fccHandler == MAKEFOURCC('d', 'v', 's', 'd');
}

// A video stream and a decoder for it are required, sound is not. Any failure leaves the reader
// closed. m_bSoundRefused is cleared at the start and survives a failed open, so the caller can
// still ask for it afterwards.
int32_t CAviReader::Open(std::string path) {
    Close();
    m_bSoundRefused = false;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return AVIREADER_E_PATH;
    m_strPath = path;
    HRESULT hr = AVIFileOpenA(&m_pFile, path.c_str(), OF_READ, nullptr);
    if (hr != AVIERR_OK) {
        m_pFile = nullptr;
        Reset();
        return MapAviError(hr);
    }
    // Close comes before Reset, which would otherwise drop the pointers unreleased.
    auto fail = [this](int32_t code) {
        Close();
        Reset();
        return code;
    };
    hr = AVIFileGetStream(m_pFile, &m_pVideo, streamtypeVIDEO, 0);
    if (hr != AVIERR_OK)
        return fail(MapAviError(hr));
    if (AVIFileGetStream(m_pFile, &m_pSound, streamtypeAUDIO, 0) != AVIERR_OK)
        m_pSound = nullptr;
    if (AVIFileInfoA(m_pFile, &m_fileInfo, sizeof(m_fileInfo)) != AVIERR_OK)
        return fail(AVIREADER_E_INFO);

    // Video.
    if (AVIStreamInfoA(m_pVideo, &m_videoInfo, sizeof(m_videoInfo)) != AVIERR_OK)
        return fail(AVIREADER_E_INFO);
    // Counts from the stream's own start, which need not be 0. The length in m_videoInfo is
    // overwritten so that it agrees with the frames that can be found.
    m_dwOwnFrames = uint32_t(LastSample(m_pVideo) - AVIStreamStart(m_pVideo) + 1);
    m_videoInfo.dwLength = m_dwOwnFrames;
    std::memset(&m_bih, 0, sizeof(m_bih));
    LONG size = sizeof(m_bih);
    hr = AVIStreamReadFormat(m_pVideo, 0, &m_bih, &size);
    // A format with a colour table or codec data does not fit into a plain header and gives
    // AVIERR_BUFFERTOOSMALL. That is accepted as long as the header itself arrived whole.
    if (!(hr == AVIERR_OK || (hr == AVIERR_BUFFERTOOSMALL && m_bih.biSize == sizeof(BITMAPINFOHEADER))))
        return fail(AVIREADER_E_INFO);
    // The frame rate is rate over scale, 30000 / 1001 = 29.97 for example. A scale of 0 gives a
    // rate of 0 instead of a division by zero.
    m_ownVideo =
        VideoFrameFormat{m_bih.biWidth, m_bih.biHeight,
                         m_videoInfo.dwScale ? double(m_videoInfo.dwRate) / m_videoInfo.dwScale : 0.0, 0};
    m_pVideoFormat = &m_ownVideo;
    m_pFrameCount = &m_dwOwnFrames;
    m_bVideoOwn = 1;

    // Sound (optional); formats with extra bytes are refused.
    if (m_pSound) {
        if (AVIStreamInfoA(m_pSound, &m_soundInfo, sizeof(m_soundInfo)) != AVIERR_OK)
            return fail(AVIREADER_E_INFO);
        m_dwOwnSamples = uint32_t(LastSample(m_pSound) - AVIStreamStart(m_pSound) + 1);
        m_soundInfo.dwLength = m_dwOwnSamples;
        std::memset(&m_ownSound, 0, sizeof(m_ownSound));
        size = sizeof(m_ownSound);
        // The buffer holds just a WAVEFORMATEX, so a longer format fails here. The whole open
        // fails with the same code as other unreadable headers; only the flag set after it tells
        // the cases apart.
        if (AVIStreamReadFormat(m_pSound, 0, &m_ownSound, &size) != AVIERR_OK) {
            const int32_t r = fail(AVIREADER_E_INFO);
            m_bSoundRefused = true;
            return r;
        }
        // PCM is read as it stands; A-law and mu-law are expanded to 16-bit PCM. Any other sound
        // cannot be played as PCM: the file counts as one without sound.
        m_wCompanding = 0;
        const uint16_t tag = m_ownSound.wFormatTag;
        if ((tag == 6 || tag == 7) && m_ownSound.nChannels > 0 && m_ownSound.nChannels <= 8 &&
            m_ownSound.wBitsPerSample == 8) {
            // From here on m_ownSound describes the expanded sound, and m_wCompanding alone
            // remembers that the stream holds single bytes. For 8000 Hz stereo the block becomes 4
            // bytes and the byte rate 32000.
            m_wCompanding = tag;
            m_ownSound.wFormatTag = WAVE_FORMAT_PCM;
            m_ownSound.wBitsPerSample = 16;
            m_ownSound.nBlockAlign = uint16_t(2 * m_ownSound.nChannels);
            m_ownSound.nAvgBytesPerSec = m_ownSound.nSamplesPerSec * m_ownSound.nBlockAlign;
            m_ownSound.cbSize = 0;
        } else if (tag != WAVE_FORMAT_PCM) {
            // Opening goes on with the picture alone. With m_pSound null, the sound methods answer
            // as for a file that has none.
            AVIStreamRelease(m_pSound);
            m_pSound = nullptr;
            m_soundInfo = AVISTREAMINFOA{};
            m_ownSound = WAVEFORMATEX{};
            m_dwOwnSamples = 0;
        }
    }
    if (m_pSound) {
        m_pSoundFormat = &m_ownSound;
        m_pSampleCount = &m_dwOwnSamples;
        m_bSoundOwn = 1;
        // Starts with the same format on both sides; SetSoundFormat replaces the converter when
        // another format is asked for.
        if (CSoundConverter::Create(&m_pConverter, m_ownSound.nSamplesPerSec, m_ownSound.wBitsPerSample,
                                    m_ownSound.nChannels, m_ownSound.nSamplesPerSec,
                                    m_ownSound.wBitsPerSample, m_ownSound.nChannels) != 0) {
            m_pConverter = nullptr;
            return fail(AVIREADER_E_MEMORY);
        }
    }

    // Asks the decoder for uncompressed 24-bit frames at the file's frame size; a positive height
    // means bottom-up rows. Without a decoder that can deliver this, opening fails.
    BITMAPINFOHEADER want{};
    want.biSize = sizeof(want);
    want.biWidth = LONG(m_fileInfo.dwWidth);
    want.biHeight = LONG(m_fileInfo.dwHeight);
    want.biPlanes = 1;
    want.biBitCount = 24;
    want.biCompression = BI_RGB;
    m_pGetFrame = AVIStreamGetFrameOpen(m_pVideo, &want);
    if (!m_pGetFrame)
        return fail(MapAviError(HRESULT(GetLastError())));
    return 0;
}

// Translates a frame number of the requested rate into one of the file. The picture belongs to the
// decoder: the caller must not free it, and must copy it if it is needed after the next call.
// *ppDib is cleared first, so it is null after a failure.
int32_t CAviReader::GetFrame(uint32_t frame, BITMAPINFOHEADER** ppDib) {
    if (ppDib)
        *ppDib = nullptr;
    if (!m_pFile || !m_pVideo)
        return AVIREADER_E_NOVIDEO;
    if (!m_pGetFrame)
        return AVIREADER_E_NODECODER;
    if (!ppDib)
        return AVIREADER_E_PATH;
    const VideoFrameFormat& cur = *m_pVideoFormat;
    // With 30 frames per second in the file and 15 requested, frame 30 becomes 60; firstFrame is
    // added after that.
    int64_t pos = avireader::FrameTrunc(double(frame) * m_ownVideo.fps / cur.fps);
    if (pos == INT64_MIN)
        return AVIREADER_E_FRAME;
    pos += cur.firstFrame;
    // Checked against the file's own frames, since pos is by now a position in the file.
    if (pos < 0 || uint64_t(pos) >= m_dwOwnFrames)
        return AVIREADER_E_FRAME;
    void* dib = AVIStreamGetFrame(m_pGetFrame, LONG(pos) + AVIStreamStart(m_pVideo));
    if (!dib)
        return AVIREADER_E_FRAME;
    *ppDib = static_cast<BITMAPINFOHEADER*>(dib);
    return 0;
}

int32_t CAviReader::ReadSamples(int32_t start, int32_t count, void* buffer, int32_t size, LONG* outBytes,
                                LONG* outSamples) {
    if (!m_pFile || !m_pSound)
        return E_SOUND;
    // Compares pointers, not contents: after SetSoundFormat the sound goes through the converter
    // even if the requested format equals the file's.
    if (m_pSoundFormat == &m_ownSound)
        return ReadOwn(start, count, buffer, size, outBytes, outSamples);
    return ConvertedRead(start, count, buffer, size, outBytes, outSamples);
}

namespace {

// The XOR undoes the bit inversion of A-law. The low four bits give the step and the next three
// the segment, which doubles the step size from the second one on. 0xD5 becomes 8, 0x55 becomes -8
// and 0xAA the largest value, 32256.
int16_t ExpandALaw(uint8_t v) {
    v ^= 0x55;
    int t = (v & 0x0F) << 4;
    const int seg = (v & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return int16_t((v & 0x80) ? t : -t);
}

// Mu-law bytes are stored inverted, and the bias 0x84 added before the shift is taken off after
// it. 0xFF gives 0, 0x80 gives 32124 and 0x00 gives -32124.
int16_t ExpandMuLaw(uint8_t v) {
    v = uint8_t(~v);
    int t = ((v & 0x0F) << 3) + 0x84;
    t <<= (v & 0x70) >> 4;
    return int16_t((v & 0x80) ? 0x84 - t : t - 0x84);
}

} // namespace

// Reads in the file's own format, for ReadSamples and as the source of ConvertedRead. Positions
// are stream positions, so ConvertedRead adds the stream's start before calling.
HRESULT CAviReader::ReadOwn(LONG start, LONG count, void* buffer, LONG size, LONG* outBytes,
                            LONG* outSamples) {
    if (!m_wCompanding || !buffer)
        return AVIStreamRead(m_pSound, start, count, buffer, size, outBytes, outSamples);
    // Companded bytes are read into a side buffer and expanded into the caller's buffer: one byte
    // becomes two.
    const LONG channels = m_ownSound.nChannels;
    // Limits the request to what fits once expanded: 4001 bytes in stereo hold 1000 samples of 4
    // bytes. A negative count or size becomes 0.
    count = std::clamp<LONG>(count, 0, std::max<LONG>(size, 0) / (2 * channels));
    // A failed allocation becomes an error code, so that no exception leaves a method that reports
    // by code.
    try {
        m_companded.resize(size_t(count) * size_t(channels));
    } catch (...) {
        return AVIERR_MEMORY;
    }
    LONG gotBytes = 0, gotSamples = 0;
    HRESULT hr = AVIStreamRead(m_pSound, start, count, m_companded.data(), LONG(m_companded.size()),
                               &gotBytes, &gotSamples);
    if (hr != AVIERR_OK)
        return hr;
    // Bounds the loop by the side buffer whatever the stream reports.
    gotBytes = std::clamp<LONG>(gotBytes, 0, LONG(m_companded.size()));
    auto* out = static_cast<uint8_t*>(buffer);
    for (LONG i = 0; i < gotBytes; ++i) {
        const uint8_t v = m_companded[size_t(i)];
        const uint16_t x = uint16_t(m_wCompanding == 6 ? ExpandALaw(v) : ExpandMuLaw(v));
        // Written byte by byte, low byte first, so the caller's buffer needs no alignment. The
        // value 32124 is 0x7D7C and is stored as 7C 7D.
        out[2 * i] = uint8_t(x);
        out[2 * i + 1] = uint8_t(x >> 8);
    }
    if (outBytes)
        *outBytes = 2 * gotBytes;
    if (outSamples)
        *outSamples = gotSamples;
    return AVIERR_OK;
}

// Converts a block to the requested format. Example: 44100 Hz 16-bit stereo read as 22050 Hz,
// start 22050, count 2205. need is 4410 source frames, first is 44100 - 24 = 44076, and the buffer
// takes (4410 + 48 + 4) * 4 = 17848 bytes. Near the end of the file fewer samples than asked may
// come back, so callers must use outSamples.
int32_t CAviReader::ConvertedRead(int32_t start, int32_t count, void* buffer, int32_t size, LONG* outBytes,
                                  LONG* outSamples) {
    if (!m_pFile || !m_pSound || !m_pSoundFormat || !m_pConverter || !buffer || start < 0 || count < 0)
        return E_SOUND;
    const WAVEFORMATEX& req = *m_pSoundFormat;
    const double own = m_ownSound.nSamplesPerSec, want = req.nSamplesPerSec;
    if (own <= 0 || want <= 0)
        return E_SOUND;
    // Never write more than the caller's buffer holds.
    const int32_t reqFrameBytes = req.wBitsPerSample / 8 * req.nChannels;
    if (reqFrameBytes <= 0)
        return E_SOUND;
    count = std::min(count, std::max(size, 0) / reqFrameBytes);

    // 1. The source block with 24 frames of context on each side.
    const int64_t need = Trunc(own * count / want);
    // The lower bound on need also catches INT64_MIN from Trunc.
    const int32_t frameBytes = m_ownSound.wBitsPerSample / 8 * m_ownSound.nChannels;
    if (need < 0 || need > 0x7FFFFFF || frameBytes <= 0)
        return E_SOUND;
    // A few frames of slack beyond the block keep the filter window inside the buffer whatever the
    // rounding of the positions; they hold silence.
    constexpr int64_t kSlack = 4;
    const uint64_t bytes = uint64_t(frameBytes) * uint64_t(need + 2 * kContext + kSlack);
    // The buffer only grows and is reused by later reads. realloc leaves the old block in place
    // when it fails, so it is freed here and its size set to 0 to keep the two in step.
    if (bytes > m_dwReadBufferSize) {
        void* grown = std::realloc(m_pReadBuffer, size_t(bytes));
        if (!grown) {
            std::free(m_pReadBuffer);
            m_pReadBuffer = nullptr;
            m_dwReadBufferSize = 0;
            return E_NOMEM;
        }
        m_pReadBuffer = static_cast<uint8_t*>(grown);
        m_dwReadBufferSize = uint32_t(bytes);
    }
    // 2. Silence byte.
    int64_t first = Trunc(own * start / want) - kContext;
    uint8_t silence;
    if (m_ownSound.wBitsPerSample == 8)
        silence = 0x80;
    else if (m_ownSound.wBitsPerSample == 16)
        silence = 0x00;
    else
        return E_SOUND;
    // The whole buffer is filled before reading, so whatever the file does not cover stays silent.
    // 8-bit PCM is unsigned and rests at 0x80, 16-bit PCM is signed and rests at 0.
    std::memset(m_pReadBuffer, silence, size_t(bytes));

    // 3. Leading silence before the start of the file.
    int64_t avail = need + 2 * kContext;
    int64_t toRead = need + kContext;
    uint8_t* p = m_pReadBuffer;
    int64_t readPos = first;
    // At start 0, first is -24: writing begins 24 frames into the buffer, reading begins at sample
    // 0, and toRead ends up as need + 24 instead of need + 48. The silence in front serves as the
    // left context.
    if (first < 0) {
        p += size_t(-first) * frameBytes;
        toRead += first;
        readPos = 0;
    }
    toRead += kContext;

    // 4. Read; a short read is followed by up to 24 frames of silence, anything beyond is not there.
    LONG gotBytes = 0, gotSamples = 0;
    // What is left of the buffer behind p, so the read cannot run past its end.
    const LONG room = LONG(m_pReadBuffer + m_dwReadBufferSize - p);
    HRESULT hr =
        ReadOwn(LONG(readPos) + AVIStreamStart(m_pSound), LONG(toRead), p, room, &gotBytes, &gotSamples);
    if (hr != AVIERR_OK)
        return hr;
    // A shortfall of up to 24 frames leaves avail unchanged and the silence stands in. With 100
    // missing, avail drops by 76.
    if (gotSamples < toRead) {
        int64_t shortfall = toRead - gotSamples;
        avail -= shortfall - std::min<int64_t>(shortfall, kContext);
    }

    // 5. Output frames the block covers.
    int64_t out = Trunc(want * double(avail - 2 * kContext) / own);
    if (out < count) {
        // Truncation may have left out too low, so it is raised until its source position passes
        // the data, then taken back by one: 2168 would need 4336 of 4334 frames, so 2167 stands.
        for (;;) {
            if (Trunc(own * double(out) / want) > avail - 2 * kContext) {
                --out;
                break;
            }
            ++out;
            if (out >= count)
                break;
        }
    }
    // When nearly everything is missing the number turns negative; it becomes 0 and the call
    // succeeds with nothing delivered.
    out = std::clamp<int64_t>(out, 0, count);

    // 6. Convert.
    if (out > 0 && CSoundConverter::Convert(m_pConverter, m_pReadBuffer, first, uint32_t(avail), buffer,
                                            start, uint32_t(out)) < 0)
        return E_SOUND;
    // 7.
    if (outBytes)
        *outBytes = LONG(reqFrameBytes * out);
    if (outSamples)
        *outSamples = LONG(out);
    return 0;
}

// Needs an open file, as the new count comes from the file's own frames and rate. 300 frames at 30
// per second, starting at frame 60 and read at 15, give 240 * 15 / 30 = 120. The decoder is
// untouched: only numbering and times change.
int32_t CAviReader::SetVideoFormat(const VideoFrameFormat& format) {
    m_reqVideo = format;
    m_pVideoFormat = &m_reqVideo;
    int64_t n = avireader::FrameTrunc(double(int64_t(m_dwOwnFrames) - format.firstFrame) * format.fps /
                                      m_ownVideo.fps);
    m_dwReqFrames = n == INT64_MIN ? 0 : uint32_t(n);
    m_pFrameCount = &m_dwReqFrames;
    m_bVideoOwn = 0;
    return 0;
}

int32_t CAviReader::ResetVideoFormat() {
    m_pVideoFormat = &m_ownVideo;
    m_pFrameCount = &m_dwOwnFrames;
    m_bVideoOwn = 1;
    return 0;
}

// The new count follows the ratio of the rates: 441000 samples at 44100 become 220500 at 22050.
// The old converter is gone before the new one is made, so after a failure the requested format
// stays selected without a converter, and ConvertedRead returns an error until one is made.
int32_t CAviReader::SetSoundFormat(const WAVEFORMATEX& format) {
    m_reqSound = format;
    m_pSoundFormat = &m_reqSound;
    int64_t n = m_ownSound.nSamplesPerSec
                    ? Trunc(double(format.nSamplesPerSec) * m_dwOwnSamples / m_ownSound.nSamplesPerSec)
                    : 0;
    m_dwReqSamples = n == INT64_MIN ? 0 : uint32_t(n);
    m_pSampleCount = &m_dwReqSamples;
    m_bSoundOwn = 0;
    CSoundConverter::Destroy(m_pConverter);
    m_pConverter = nullptr;
    if (CSoundConverter::Create(&m_pConverter, m_ownSound.nSamplesPerSec, m_ownSound.wBitsPerSample,
                                m_ownSound.nChannels, format.nSamplesPerSec, format.wBitsPerSample,
                                format.nChannels) != 0) {
        m_pConverter = nullptr;
        return AVIREADER_E_MEMORY;
    }
    return 0;
}

// Counts and reads return to the file's format at once, even if making the converter fails,
// because ReadSamples does not use it for that format.
int32_t CAviReader::ResetSoundFormat() {
    m_pSoundFormat = &m_ownSound;
    m_pSampleCount = &m_dwOwnSamples;
    m_bSoundOwn = 1;
    CSoundConverter::Destroy(m_pConverter);
    m_pConverter = nullptr;
    if (CSoundConverter::Create(&m_pConverter, m_ownSound.nSamplesPerSec, m_ownSound.wBitsPerSample,
                                m_ownSound.nChannels, m_ownSound.nSamplesPerSec, m_ownSound.wBitsPerSample,
                                m_ownSound.nChannels) != 0) {
        m_pConverter = nullptr;
        return AVIREADER_E_MEMORY;
    }
    return 0;
}

// Counts in the requested format, or in the file's when none is set; -1 means there is no open
// video.
int32_t CAviReader::GetFrameCount() {
    if (!m_pFile || !m_pVideo || !m_pFrameCount)
        return -1;
    return int32_t(*m_pFrameCount);
}

int32_t CAviReader::GetSampleCount() {
    if (!m_pFile || !m_pSound || !m_pSampleCount)
        return -1;
    return int32_t(*m_pSampleCount);
}

// A result equal to the frame count is accepted, so a time right at the end can be converted;
// anything later gives -1. At 25 frames per second, 1000 ms is frame 25.
int32_t CAviReader::MsToFrame(uint32_t ms) {
    if (!m_pFile || !m_pVideo || !m_pVideoFormat)
        return -1;
    int64_t x = Trunc(double(ms) * m_pVideoFormat->fps * 0.001);
    if (x == INT64_MIN || uint32_t(x) > *m_pFrameCount)
        return -1;
    return int32_t(x);
}

// Follows the same end rule as MsToFrame, in samples of the current format: 250 ms at 44100 is
// sample 11025.
int32_t CAviReader::MsToSample(uint32_t ms) {
    if (!m_pFile || !m_pSound || !m_pSoundFormat)
        return -1;
    int64_t x = Trunc(double(m_pSoundFormat->nSamplesPerSec) * ms * 0.001);
    if (x == INT64_MIN || uint32_t(x) > *m_pSampleCount)
        return -1;
    return int32_t(x);
}

// Accepts the count itself, which GetVideoLengthMs passes in to get the length: 75 frames at 25
// per second give 3000. A frame rate of 0 makes the division leave the range, and the result is
// -1.
int32_t CAviReader::FrameToMs(uint32_t frame) {
    if (!m_pFrameCount || !m_pVideoFormat || frame > *m_pFrameCount)
        return -1;
    int64_t x = Trunc(frame * 1000.0 / m_pVideoFormat->fps);
    return x == INT64_MIN ? -1 : int32_t(x);
}

// Tests the rate for 0 before dividing, and accepts the sample count itself so that
// GetSoundLengthMs works.
int32_t CAviReader::SampleToMs(uint32_t sample) {
    if (!m_pSampleCount || !m_pSoundFormat || sample > *m_pSampleCount || !m_pSoundFormat->nSamplesPerSec)
        return -1;
    return int32_t(Trunc(sample * 1000.0 / m_pSoundFormat->nSamplesPerSec));
}

// A missing stream gives -1, not 0, so callers can tell it from an empty one.
int32_t CAviReader::GetVideoLengthMs() {
    int32_t n = GetFrameCount();
    return n < 0 ? -1 : FrameToMs(uint32_t(n));
}

int32_t CAviReader::GetSoundLengthMs() {
    int32_t n = GetSampleCount();
    return n < 0 ? -1 : SampleToMs(uint32_t(n));
}

// Reports the file's own size and rate, whatever SetVideoFormat asked for. Callers may pass null
// for values they do not need.
int32_t CAviReader::GetVideoInfo(int32_t* width, int32_t* height, uint32_t* scale, uint32_t* rate) {
    if (!m_pFile || !m_pVideo)
        return AVIREADER_E_INFO;
    if (width)
        *width = int32_t(m_fileInfo.dwWidth);
    if (height)
        *height = int32_t(m_fileInfo.dwHeight);
    if (scale)
        *scale = m_videoInfo.dwScale;
    if (rate)
        *rate = m_videoInfo.dwRate;
    return 0;
}

// Reports the format in use, which may be the requested one. The rate loses its decimals here,
// 29.97 becoming 29; GetVideoFormatRecord hands it out in full.
int32_t CAviReader::GetVideoFormat(int32_t* width, int32_t* height, int32_t* fps, int32_t* firstFrame) {
    if (!m_pFile || !m_pVideo || !m_pVideoFormat)
        return AVIREADER_E_INFO;
    if (width)
        *width = m_pVideoFormat->width;
    if (height)
        *height = m_pVideoFormat->height;
    if (fps) {
        int64_t f = Trunc(m_pVideoFormat->fps);
        *fps = f == INT64_MIN ? 0 : int32_t(f);
    }
    if (firstFrame)
        *firstFrame = m_pVideoFormat->firstFrame;
    return 0;
}

int32_t CAviReader::GetVideoFormatRecord(VideoFrameFormat* format) {
    if (!m_pFile || !m_pVideo || !m_pVideoFormat)
        return AVIREADER_E_INFO;
    if (!format)
        return -1;
    *format = *m_pVideoFormat;
    return 0;
}

// For A-law and mu-law files the format is the expanded one, so bits is 16 unless SetSoundFormat
// chose another.
int32_t CAviReader::GetSoundFormat(uint16_t* channels, uint32_t* rate, uint32_t* avgBytesPerSec,
                                   uint16_t* bits) {
    if (!m_pFile || !m_pSound || !m_pSoundFormat)
        return AVIREADER_E_INFO;
    if (channels)
        *channels = m_pSoundFormat->nChannels;
    if (rate)
        *rate = m_pSoundFormat->nSamplesPerSec;
    if (avgBytesPerSec)
        *avgBytesPerSec = m_pSoundFormat->nAvgBytesPerSec;
    if (bits)
        *bits = m_pSoundFormat->wBitsPerSample;
    return 0;
}

// The two failures differ: AVIREADER_E_INFO without open sound, -1 for a null record.
int32_t CAviReader::GetSoundFormatRecord(WAVEFORMATEX* format) {
    if (!m_pFile || !m_pSound || !m_pSoundFormat)
        return AVIREADER_E_INFO;
    if (!format)
        return -1;
    *format = *m_pSoundFormat;
    return 0;
}
