// CMovieReader: plain AVI files through the bases, DV AVI files through Reelkit2.
#include "sources/CMovieReader.h"

#include "sources/CSoundConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

using avireader::Trunc;

namespace {
// Source samples read on either side of the wanted sound, so that the converter's filter has real
// neighbours at the edges of a block.
constexpr int64_t kContext = 24;
}

CMovieReader::CMovieReader() = default;

CMovieReader::~CMovieReader() {
    Close(1);
}

// Only forgets the handle and does not close it; callers that hold an open movie close it first.
void CMovieReader::ClearLibrary() {
    m_bLibrary = 0;
    m_hMovie = nullptr;
    m_bHasVideo = 0;
    m_bHasSound = 0;
    m_libWave = WAVEFORMATEX{};
    m_pLibFrame = nullptr;
}

// Looks at the first video stream's handler code. A file that can't be opened or has no video
// counts as not DV and so goes to the plain AVI path. Every successful open is undone before the
// return, so the later real opening starts afresh.
bool CMovieReader::IsDvAvi(const char* path) {
    bool dv = false;
    AVIFileInit();
    PAVIFILE file = nullptr;
    if (AVIFileOpenA(&file, path, OF_READ, nullptr) == AVIERR_OK) {
        PAVISTREAM video = nullptr;
        if (AVIFileGetStream(file, &video, streamtypeVIDEO, 0) == AVIERR_OK) {
            AVISTREAMINFOA info{};
            if (AVIStreamInfoA(video, &info, sizeof(info)) == AVIERR_OK)
                dv = info.fccHandler == MAKEFOURCC('d', 'v', 's', 'd');
            AVIStreamRelease(video);
        }
        AVIFileRelease(file);
    }
    AVIFileExit();
    return dv;
}

// Closes an earlier movie, then picks the mode that nearly all other methods branch on: m_bLibrary
// 0 sends them to the base classes, 1 to the Reelkit2 handle.
int32_t CMovieReader::Open(const char* path) {
    if (!path)
        return AVIREADER_E_PATH;
    if (m_bOpen)
        Close(0);
    m_bLibrary = IsDvAvi(path) ? 1 : 0;
    if (!m_bLibrary) {
        m_strMoviePath = path;
        // The qualified call runs the base's opening directly; an unqualified virtual call would
        // land in this class's library opening.
        int32_t r = CDvFrameReader::Open(std::string(path));
        if (r == 0)
            m_bOpen = 1;
        return r;
    }
    // Slot 2, the library opening.
    return static_cast<CDvFrameReader*>(this)->Open(std::string(path));
}

int32_t CMovieReader::Open(const std::string& path) {
    return Open(path.c_str());
}

// Opens the file twice, through the base for the AVI side and through Reelkit2 for decoding, then
// takes the sound format and the lengths from the library. If Reelkit2 refuses the file, the base
// is closed again and library mode is switched off.
int32_t CMovieReader::Open(std::string path) {
    CDvFrameReader::Open(path);
    HRKITMOVIE movie = nullptr;
    int32_t r = RKITMovieOpenFile(&movie, path.c_str());
    if (r != RKIT_OK) {
        ClearLibrary();
        CDvFrameReader::Close();
        return r;
    }
    m_hMovie = movie;
    m_bLibrary = 1;
    // GetFrame calls RKITMovieSetReduction only when the wanted value differs from this one, so it
    // has to restart with each new handle.
    m_nReduction = 0;
    m_strMoviePath = path;
    m_bHasVideo = 1;
    WAVEFORMATEX wave{};
    if (RKITMovieGetWaveFormat(m_hMovie, &wave) == RKIT_OK) {
        m_bHasSound = 1;
        m_libWave = wave;
        // Type 1 files have no sound stream on the AVI side: the library's format is the own one.
        if (!m_pSound && m_pFile) {
            m_ownSound = wave;
            m_pSoundFormat = &m_ownSound;
            m_pSampleCount = &m_dwOwnSamples;
            // The new converter has equal source and target formats until another format is asked
            // for. If it can't be created the pointer stays null, and ReadSamples refuses to read.
            CSoundConverter::Destroy(m_pConverter);
            m_pConverter = nullptr;
            if (CSoundConverter::Create(&m_pConverter, wave.nSamplesPerSec, wave.wBitsPerSample,
                                        wave.nChannels, wave.nSamplesPerSec, wave.wBitsPerSample,
                                        wave.nChannels) != 0)
                m_pConverter = nullptr;
        }
    }
    // Set before the lengths are known; the failure path in AdoptLibraryLengths takes it back.
    m_bOpen = 1;
    return AdoptLibraryLengths();
}

// Replaces the AVI side's frame and sample counts with the library's and points the bases' count
// pointers at them. A movie without frames, or with a sound format but no samples, is closed and
// refused.
int32_t CMovieReader::AdoptLibraryLengths() {
    if (!m_hMovie || !m_pFile)
        return AVIREADER_E_INFO;
    // ClearLibrary nulls the handle, so it has to come after RKITMovieCloseFile.
    auto fail = [this]() {
        CDvFrameReader::Close();
        Reset();
        if (m_hMovie)
            RKITMovieCloseFile(m_hMovie);
        ClearLibrary();
        m_bOpen = 0;
        return AVIREADER_E_INFO;
    };
    int32_t n = GetFrameCount();
    if (n <= 0)
        return fail();
    // The own count leaves out the stream's start offset: 1000 library frames with a start of 10
    // give 990.
    m_dwOwnFrames = uint32_t(n - (m_pVideo ? AVIStreamStart(m_pVideo) : 0));
    m_videoInfo.dwLength = m_dwOwnFrames;
    m_pFrameCount = &m_dwOwnFrames;
    // A DV movie without sound is a movie all the same: it has no samples.
    int32_t m = m_bHasSound ? GetSampleCount() : 0;
    if (m_bHasSound && m <= 0)
        return fail();
    m_dwOwnSamples = m_bHasSound ? uint32_t(m - (m_pSound ? AVIStreamStart(m_pSound) : 0)) : 0;
    m_soundInfo.dwLength = m_dwOwnSamples;
    m_pSampleCount = &m_dwOwnSamples;
    return 0;
}

// May be called repeatedly; the handle is released only while m_bOpen is set. With reset 0 the
// mode flag and library format stay, so in library mode the counts then return 0 and the format
// getters an error until the next opening.
int32_t CMovieReader::Close(int32_t reset) {
    if (m_bOpen) {
        if (m_hMovie) {
            std::free(m_pReadBuffer);
            m_pReadBuffer = nullptr;
            m_dwReadBufferSize = 0;
            CDvFrameReader::Close();
            RKITMovieCloseFile(m_hMovie);
            m_hMovie = nullptr;
            m_pLibFrame = nullptr;
        } else {
            CDvFrameReader::Close();
        }
    }
    m_bOpen = 0;
    if (reset)
        ClearLibrary();
    return 0;
}

// Turns a frame number at the requested rate into a library position, decodes it at a reduced size
// where possible and fits it into m_rcDst of the target frame. The DIB returned belongs to the
// scaler and is overwritten by the next frame. Without a movie the result is 0 with a null *ppDib,
// so callers must test the pointer too.
int32_t CMovieReader::GetFrame(uint32_t frame, BITMAPINFOHEADER** ppDib) {
    if (!m_bLibrary)
        return CDvFrameReader::GetFrame(frame, ppDib);
    if (ppDib)
        *ppDib = nullptr;
    if (!m_hMovie)
        return 0;
    ChooseMode();
    if (!m_pVideoFormat)
        return AVIREADER_E_FRAME;
    // Frame 100 requested at 50 fps from a 25 fps movie is position 50. INT64_MIN marks a value
    // that has no integer form.
    int64_t pos = avireader::FrameTrunc(double(frame) * m_ownVideo.fps / m_pVideoFormat->fps);
    if (pos == INT64_MIN)
        return AVIREADER_E_FRAME;
    pos += m_pVideoFormat->firstFrame;
    // The library takes the position as a DWORD; a value outside that range would wrap to some
    // other frame.
    if (pos < 0 || pos > 0xFFFFFFFFll)
        return AVIREADER_E_FRAME;
    // Frames shown smaller than half (a quarter, an eighth) of their coded size are decoded at that
    // size, which costs a fraction of a whole decode and of its colour conversion.
    const LONG placeW = m_rcDst.right - m_rcDst.left + 1, placeH = m_rcDst.bottom - m_rcDst.top + 1;
    int32_t reduction = 0;
    // Tries the strongest reduction first and takes the first that still covers the place. For 720
    // x 480 into 180 x 120, k = 3 gives 90 x 60, too small, and k = 2 gives exactly 180 x 120.
    for (int32_t k = 3; k > 0 && placeW > 0 && placeH > 0; --k) {
        const LONG w = LONG((m_fileInfo.dwWidth + (1u << k) - 1) >> k);
        const LONG h = LONG((m_fileInfo.dwHeight + (1u << k) - 1) >> k);
        if (w >= placeW && h >= placeH) {
            reduction = k;
            break;
        }
    }
    // If the call fails the old value stays, so the next frame tries again. This frame is still
    // right, because the scaler takes its size from the decoded DIB.
    if (reduction != m_nReduction && RKITMovieSetReduction(m_hMovie, DWORD(reduction)) == RKIT_OK)
        m_nReduction = reduction;
    void* data = nullptr;
    if (RKITMovieGetUncompressedDataEx(m_hMovie, DWORD(pos), &data, RKIT_UNCOMPRESSED_DIB24) != RKIT_OK ||
        !data)
        return AVIREADER_E_FRAME;
    m_pLibFrame = data;
    auto* dib = static_cast<BITMAPINFOHEADER*>(data);
    // An uncompressed DIB may leave biSizeImage at 0, but the scaler derives its stride from it. A
    // 24-bit row of 180 pixels is (4320 + 31) / 32 * 4 = 540 bytes.
    if (dib->biSizeImage == 0 && dib->biCompression == BI_RGB) {
        LONG h = dib->biHeight < 0 ? -dib->biHeight : dib->biHeight;
        dib->biSizeImage = DWORD(h) * (((DWORD(dib->biWidth) * dib->biBitCount + 31) / 32) * 4);
    }
    // A picture of one pixel counts as a failed decode.
    if (dib->biWidth <= 1 && dib->biHeight <= 1)
        return AVIREADER_E_FRAME;
    const RECT whole{0, 0, dib->biWidth - 1, dib->biHeight - 1};
    // Fill 0 paints the area around m_rcDst black.
    if (!m_pScaler ||
        m_pScaler->Scale(dib, whole, &m_pFrame, m_nTargetWidth, m_nTargetHeight, m_rcDst, 0) != 0 ||
        !m_pFrame)
        return AVIREADER_E_FRAME;
    if (ppDib)
        *ppDib = m_pFrame;
    return 0;
}

// In library mode this is the library's raw count in its own rate, whereas GetSampleCount converts
// to the current format's rate.
uint32_t CMovieReader::GetTotalSamples() {
    if (!m_bLibrary)
        return m_pFile && m_pSound ? m_dwOwnSamples : 0;
    return m_hMovie ? RKITMovieGetTotalSamplesVFW(m_hMovie) : 0;
}

uint32_t CMovieReader::GetFramesPerSecond() {
    if (!m_bLibrary)
        return m_pFile && m_pVideo ? uint32_t(std::max(0.0, std::floor(m_ownVideo.fps + 0.5))) : 0;
    DWORD rate = 0, scale = 0;
    if (!m_hMovie || RKITMovieGetVideoRatio(m_hMovie, &rate, &scale) != RKIT_OK || scale == 0)
        return 0;
    // Rounds to the nearest whole rate: 30000 / 1001 = 29.97 gives 30.
    return uint32_t(std::floor(double(rate) / scale + 0.5));
}

// An estimate that takes frame 0 as the measure for the whole movie. When GetSamplesInFrame
// returns 0 the subtraction wraps to 0xFFFFFFFF, and smaller sample numbers give frame 0.
uint32_t CMovieReader::SampleToFrameIndex(uint32_t sample) {
    uint32_t d = GetSamplesInFrame(0) - 1;
    return d == 0 ? 0 : sample / d;
}

// Drops an incomplete last sample: 7683 bytes at a block align of 4 give 1920. Without sound the
// align is 0, which yields 0 instead of a division by zero.
uint32_t CMovieReader::BytesToSamples(uint32_t bytes) {
    uint16_t align = 0;
    if (m_bLibrary)
        align = m_bHasSound ? m_libWave.nBlockAlign : 0;
    else if (m_pFile && m_pSound)
        align = m_ownSound.nBlockAlign;
    return align ? bytes / align : 0;
}

// Reads the frame's sound into a scratch buffer just to count it, so each call costs a library
// read. Plain AVI files give 0.
uint32_t CMovieReader::GetSamplesInFrame(uint32_t frame) {
    if (!m_bLibrary || !m_hMovie)
        return 0;
    auto* buffer = static_cast<uint8_t*>(std::malloc(RKIT_MAX_WAVE_BYTES_PER_FRAME));
    if (!buffer)
        return 0;
    DWORD bytes = 0;
    uint32_t n =
        RKITMovieGetWaveData(m_hMovie, frame, 1, buffer, &bytes) == RKIT_OK ? BytesToSamples(bytes) : 0;
    std::free(buffer);
    return n;
}

// Delivers the sound in the library's own format, unconverted. No buffer size is passed, so the
// caller must provide room for RKIT_MAX_WAVE_BYTES_PER_FRAME bytes. The counts are written only on
// success.
int32_t CMovieReader::ReadFrameSound(uint32_t frame, void* buffer, uint32_t* outBytes, uint32_t* outSamples) {
    if (!m_bLibrary || !m_hMovie || !buffer)
        return MOVIEREADER_E_SOUND;
    DWORD bytes = 0;
    if (RKITMovieGetWaveData(m_hMovie, frame, 1, buffer, &bytes) != RKIT_OK)
        return MOVIEREADER_E_SOUND;
    if (outBytes)
        *outBytes = bytes;
    if (outSamples)
        *outSamples = BytesToSamples(bytes);
    return 0;
}

int32_t CMovieReader::GetSoundFormat(uint16_t* channels, uint32_t* rate, uint32_t* avgBytesPerSec,
                                     uint16_t* bits) {
    if (!m_bLibrary)
        return CAviReader::GetSoundFormat(channels, rate, avgBytesPerSec, bits);
    if (!m_hMovie || !m_bHasSound)
        return AVIREADER_E_INFO;
    if (channels)
        *channels = m_libWave.nChannels;
    if (rate)
        *rate = m_libWave.nSamplesPerSec;
    if (avgBytesPerSec)
        *avgBytesPerSec = m_libWave.nAvgBytesPerSec;
    if (bits)
        *bits = m_libWave.wBitsPerSample;
    return 0;
}

int32_t CMovieReader::GetSoundFormatRecord(WAVEFORMATEX* format) {
    if (!m_bLibrary)
        return CAviReader::GetSoundFormatRecord(format);
    if (!m_hMovie || !m_bHasSound)
        return AVIREADER_E_INFO;
    if (!format)
        return -1;
    *format = m_libWave;
    return 0;
}

// In library mode the third value is the scale and the fourth the rate, so fps is fourth / third,
// such as 30000 / 1001. Null pointers are skipped; GetSampleCount passes four nulls merely to test
// that the movie has a readable video format.
int32_t CMovieReader::GetVideoFormat(int32_t* width, int32_t* height, int32_t* third, int32_t* fourth) {
    if (!m_bLibrary)
        return CAviReader::GetVideoFormat(width, height, third, fourth);
    BITMAPINFOHEADER bi{};
    DWORD rate = 0, scale = 0;
    if (!m_hMovie || RKITMovieGetVideoFormat(m_hMovie, &bi) != RKIT_OK ||
        RKITMovieGetVideoRatio(m_hMovie, &rate, &scale) != RKIT_OK)
        return AVIREADER_E_INFO;
    if (width)
        *width = bi.biWidth;
    if (height)
        *height = bi.biHeight;
    if (third)
        *third = int32_t(scale);
    if (fourth)
        *fourth = int32_t(rate);
    return 0;
}

int32_t CMovieReader::GetVideoFormatRecord(VideoFrameFormat* format) {
    if (!m_bLibrary)
        return CAviReader::GetVideoFormatRecord(format);
    if (!m_hMovie || !m_bHasVideo)
        return AVIREADER_E_INFO;
    if (!format)
        return -1;
    BITMAPINFOHEADER bi{};
    DWORD rate = 0, scale = 0;
    if (RKITMovieGetVideoFormat(m_hMovie, &bi) != RKIT_OK)
        return AVIREADER_E_INFO;
    // Width and height come from the library; rate and first frame from the current format.
    *format = m_pVideoFormat ? *m_pVideoFormat : VideoFrameFormat{};
    format->width = bi.biWidth;
    format->height = bi.biHeight;
    // The library's ratio is needed only when no current format supplied the rate; a scale of 0
    // leaves fps at its default.
    if (!m_pVideoFormat && RKITMovieGetVideoRatio(m_hMovie, &rate, &scale) == RKIT_OK && scale)
        format->fps = double(rate) / scale;
    return 0;
}

int32_t CMovieReader::GetVideoLengthMs() {
    if (m_bLibrary && !m_hMovie)
        return 0;
    if (!m_bLibrary)
        return CAviReader::GetVideoLengthMs();
    int32_t n = GetFrameCount();
    // The count is tested before the cast, since -1 would otherwise become frame 4294967295.
    return n < 0 ? -1 : FrameToMs(uint32_t(n));
}

int32_t CMovieReader::GetSoundLengthMs() {
    if (m_bLibrary && !m_hMovie)
        return 0;
    if (!m_bLibrary)
        return CAviReader::GetSoundLengthMs();
    int32_t n = GetSampleCount();
    return n < 0 ? -1 : SampleToMs(uint32_t(n));
}

// Scales the library's total to the current sound format: 480000 samples at 48000 Hz count as
// 441000 when 44100 Hz is set. Returns -1 if a format is unreadable or the result exceeds 32 bits.
int32_t CMovieReader::GetSampleCount() {
    if (!m_bLibrary)
        return CAviReader::GetSampleCount();
    if (!m_hMovie)
        return 0;
    uint32_t libRate = 0;
    if (GetVideoFormat(nullptr, nullptr, nullptr, nullptr) != 0 ||
        GetSoundFormat(nullptr, &libRate, nullptr, nullptr) != 0 || libRate == 0)
        return -1;
    // In the rate of the current sound format.
    const double current = m_pSoundFormat ? m_pSoundFormat->nSamplesPerSec : libRate;
    int64_t n = Trunc(current * double(RKITMovieGetTotalSamplesVFW(m_hMovie)) / libRate);
    return n == INT64_MIN || n > INT32_MAX ? -1 : int32_t(n);
}

int32_t CMovieReader::GetFrameCount() {
    if (!m_bLibrary)
        return CAviReader::GetFrameCount();
    if (!m_hMovie)
        return 0;
    DWORD frames = 0;
    if (RKITMovieGetTotalFrames(m_hMovie, &frames) != RKIT_OK || frames > INT32_MAX)
        return -1;
    return int32_t(frames);
}

int32_t CMovieReader::SampleToMs(uint32_t sample) {
    if (!m_bLibrary)
        return CAviReader::SampleToMs(sample);
    DWORD sps = 0;
    if (!m_hMovie)
        return 0;
    if (RKITMovieGetAudioRatio(m_hMovie, &sps) != RKIT_OK || sps == 0)
        return -1;
    // Rounds to the nearest millisecond, unlike FrameToMs, which cuts off: 40 samples at 48000 Hz
    // are 0.83 ms and give 1.
    return int32_t(Trunc(double(sample) / sps * 1000.0 + 0.5));
}

int32_t CMovieReader::SampleCount() {
    return GetSampleCount();
}

int32_t CMovieReader::FrameCount() {
    return GetFrameCount();
}

int32_t CMovieReader::HasSound() {
    if (m_bLibrary)
        return m_hMovie ? m_bHasSound : 0;
    return m_pFile && m_pSound ? 1 : 0;
}

int32_t CMovieReader::HasVideo() {
    if (m_bLibrary)
        return m_hMovie ? m_bHasVideo : 0;
    return m_pFile && m_pVideo ? 1 : 0;
}

int32_t CMovieReader::FrameToMs(uint32_t frame) {
    if (!m_bLibrary)
        return CAviReader::FrameToMs(frame);
    DWORD rate = 0, scale = 0;
    if (!m_hMovie)
        return 0;
    if (RKITMovieGetVideoRatio(m_hMovie, &rate, &scale) != RKIT_OK || rate == 0)
        return -1;
    // Frame 100 at 30000 / 1001 fps is 3336.67 ms and gives 3336.
    int64_t x = Trunc(double(frame) * scale / rate * 1000.0);
    return x == INT64_MIN || x > INT32_MAX ? -1 : int32_t(x);
}

int32_t CMovieReader::MsToSample(uint32_t ms) {
    if (!m_bLibrary)
        return CAviReader::MsToSample(ms);
    DWORD sps = 0;
    if (!m_hMovie)
        return 0;
    if (RKITMovieGetAudioRatio(m_hMovie, &sps) != RKIT_OK)
        return -1;
    return int32_t(Trunc(double(sps) * ms * 0.001));
}

int32_t CMovieReader::MsToFrame(uint32_t ms) {
    if (!m_bLibrary)
        return CAviReader::MsToFrame(ms);
    DWORD rate = 0, scale = 0;
    if (!m_hMovie)
        return 0;
    if (RKITMovieGetVideoRatio(m_hMovie, &rate, &scale) != RKIT_OK || scale == 0)
        return -1;
    // Cuts off to the frame showing at that moment: 1000 ms at 30000 / 1001 fps is 29.97 and gives
    // frame 29.
    return int32_t(Trunc(double(rate) * ms / scale * 0.001));
}

const char* CMovieReader::GetPath() {
    return m_strMoviePath.c_str();
}

// Start and count are in the requested format, size in bytes. The library delivers sound only by
// video frame, so the method finds the frames covering the range, reads them whole, copies the
// wanted part into a padded block and lets the converter resample it. Outputs are set only on
// success. Plain AVI files go through ConvertedRead.
int32_t CMovieReader::ReadSamples(int32_t start, int32_t count, void* buffer, int32_t size, LONG* outBytes,
                                  LONG* outSamples) {
    if (!m_bLibrary || !m_hMovie)
        return ConvertedRead(start, count, buffer, size, outBytes, outSamples);
    if (!buffer || start < 0 || count < 0 || !m_pSoundFormat || !m_pConverter)
        return MOVIEREADER_E_SOUND;
    // 2. Positions in the own rate.
    uint8_t silence;
    // Silence is the middle of the range: 0x80 for unsigned 8-bit samples, 0 for signed 16-bit
    // ones. Other depths are refused.
    if (m_ownSound.wBitsPerSample == 8)
        silence = 0x80;
    else if (m_ownSound.wBitsPerSample == 16)
        silence = 0;
    else
        return MOVIEREADER_E_SOUND;
    const WAVEFORMATEX& req = *m_pSoundFormat;
    const double own = m_ownSound.nSamplesPerSec, want = req.nSamplesPerSec;
    const int32_t align = m_ownSound.nBlockAlign;
    const int32_t reqFrameBytes = req.wBitsPerSample / 8 * req.nChannels;
    if (own <= 0 || want <= 0 || align <= 0 || reqFrameBytes <= 0)
        return MOVIEREADER_E_SOUND;
    // Cuts the request to whole sample frames that fit the buffer: 1000 bytes at 4 bytes each hold
    // 250. A negative size counts as 0.
    count = std::min(count, std::max(size, 0) / reqFrameBytes);
    // With 48000 Hz sound and 44100 Hz wanted, start 44100 and count 4410 become srcStart 48000
    // and need 4800.
    const int64_t srcStart = Trunc(own * start / want);
    const int64_t need = Trunc(own * count / want);
    if (srcStart < 0 || need < 0 || need > 0x7FFFFFF)
        return MOVIEREADER_E_SOUND;
    const int64_t first = srcStart - kContext;
    const int64_t avail = need + 2 * kContext;
    // At the movie's start first is -24: reading begins at 0, is 24 samples shorter, and the
    // block's first 24 stay silent.
    const int64_t readPos = std::max<int64_t>(first, 0);
    // The read fills the block from its first frame in the file to its end.
    const int64_t readCount = first >= 0 ? avail : avail + first;

    // 3. The video frames that hold the wanted sound.
    DWORD totalFrames = 0;
    if (RKITMovieGetTotalFrames(m_hMovie, &totalFrames) != RKIT_OK)
        return MOVIEREADER_E_SOUND;
    int32_t scale = 0, rate = 0;
    int64_t firstFrame, lastFrame;
    const bool haveRatio = GetVideoFormat(nullptr, nullptr, &scale, &rate) == 0 && scale > 0 && rate > 0;
    if (haveRatio) {
        const double fps = double(rate) / scale;
        // In the example above at 25 fps, samples 47976 to 52824 lie at 24.99 and 27.51, so frames
        // 24 to 27 are read.
        firstFrame = Trunc(double(readPos) * fps / own);
        lastFrame = Trunc(double(readPos + readCount) * fps / own);
    } else {
        firstFrame = SampleToFrameIndex(uint32_t(std::max<int64_t>(first, 0)));
        lastFrame = SampleToFrameIndex(uint32_t(std::max<int64_t>(avail + first, 0)));
    }
    // A first frame beyond the total then exceeds lastFrame, which ends in an error.
    lastFrame = std::min<int64_t>(lastFrame, totalFrames);
    if (firstFrame < 0 || lastFrame < firstFrame)
        return MOVIEREADER_E_SOUND;
    // Samples between the first frame's beginning and readPos: 47976 - 46080 = 1896 in the
    // example. Without a ratio the frame's beginning is taken as it is.
    int64_t skip = haveRatio ? Trunc(double(readPos) - double(firstFrame) * scale / rate * own) : 0;
    skip = std::max<int64_t>(skip, 0);

    // 4. The library's sound of those frames.
    const int64_t frames = lastFrame - firstFrame + 1;
    auto* libSound = static_cast<uint8_t*>(std::malloc(size_t(frames) * RKIT_MAX_WAVE_BYTES_PER_FRAME));
    if (!libSound)
        return MOVIEREADER_E_MEMORY;
    DWORD got = 0;
    // A failed read is tried once more after a read from frame 0. Both must succeed, and the
    // second overwrites what the first put in the buffer.
    if (RKITMovieGetWaveData(m_hMovie, DWORD(firstFrame), DWORD(frames), libSound, &got) != RKIT_OK) {
        if (RKITMovieGetWaveData(m_hMovie, 0, DWORD(frames), libSound, &got) != RKIT_OK ||
            RKITMovieGetWaveData(m_hMovie, DWORD(firstFrame), DWORD(frames), libSound, &got) != RKIT_OK) {
            std::free(libSound);
            return MOVIEREADER_E_SOUND;
        }
    }

    // 5. The block: silence, then the copied frames. A few frames of slack past the block keep the
    // filter window inside the buffer.
    constexpr int64_t kSlack = 4;
    const size_t blockBytes = size_t(avail + kSlack) * size_t(align);
    auto* block = static_cast<uint8_t*>(std::malloc(blockBytes));
    if (!block) {
        std::free(libSound);
        return MOVIEREADER_E_MEMORY;
    }
    std::memset(block, silence, blockBytes);
    const int64_t lead = first < 0 ? -first : 0;
    int64_t copy = readCount;
    // What the library delivered after the skipped part, in whole sample frames. It is negative
    // when less than the skip arrived; then nothing is copied and the block stays silent.
    const int64_t delivered = (int64_t(got) - skip * align) / align;
    copy = std::min(copy, std::max<int64_t>(delivered, 0));
    copy = std::min(copy, avail - lead);
    if (copy > 0)
        std::memcpy(block + size_t(lead) * align, libSound + size_t(skip) * align, size_t(copy) * align);

    // 6. Convert.
    int32_t r = 0;
    // Block and output are both given by absolute position, first in the movie's rate and start in
    // the requested one, so consecutive reads stay on one time line. A count of 0 succeeds without
    // converting.
    if (count > 0 && CSoundConverter::Convert(m_pConverter, block, first, uint32_t(avail), buffer, start,
                                              uint32_t(count)) < 0)
        r = MOVIEREADER_E_SOUND;
    std::free(block);
    std::free(libSound);
    if (r != 0)
        return r;
    // 7.
    if (outBytes)
        *outBytes = LONG(reqFrameBytes * count);
    // The full count is reported even where the movie's sound ended earlier, since the rest was
    // converted from silence.
    if (outSamples)
        *outSamples = LONG(count);
    return 0;
}
