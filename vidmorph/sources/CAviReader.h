// CAviReader: an AVI file's first video and first sound stream through AVIFile. Frames come as 24-bit
// bottom-up DIBs; sound comes raw or converted to a requested PCM format. A requested video format lets
// callers address frames in their own rate and with a starting offset.
//
// Virtual slots: 0 Close, 1 GetFrame, 2 Open. The destructor is not virtual: derived readers are
// deleted through their own type (CMovieReader's destructor is its slot 30).
#pragma once

#include "avifile/avifile.h"
#include "timeline/MediaSources.h"

#include <cstdint>
#include <string>
#include <vector>

class CSoundConverter;

// Codes of the readers.
#define AVIREADER_E_PATH (-1)
#define AVIREADER_E_INFO (-4)
#define AVIREADER_E_NOVIDEO (-5)
#define AVIREADER_E_NODECODER (-6)
#define AVIREADER_E_FRAME (-7)
#define AVIREADER_E_BADFORMAT (-257)
#define AVIREADER_E_MEMORY (-258)
#define AVIREADER_E_FILEREAD (-259)
#define AVIREADER_E_FILEOPEN (-260)
#define AVIREADER_E_OTHER ((int32_t)0xFF000001)

class CAviReader {
public:
    CAviReader();
    ~CAviReader();
    CAviReader(const CAviReader&) = delete;
    CAviReader& operator=(const CAviReader&) = delete;

    // Slot 0.
    virtual int32_t Close();
    // Slot 1: *ppDib := the decoded frame (owned by AVIFile, valid until the next call); 0, -5, -6, -7.
    virtual int32_t GetFrame(uint32_t frame, BITMAPINFOHEADER** ppDib);
    // Slot 2.
    virtual int32_t Open(std::string path);

    int32_t OpenPath(const char* path);

    // Raw read in the own format, or the converted read while a requested format is current.
    // `size` bounds what is written to buffer.
    int32_t ReadSamples(int32_t start, int32_t count, void* buffer, int32_t size, LONG* outBytes,
                        LONG* outSamples);

    int32_t SetVideoFormat(const VideoFrameFormat& format);
    int32_t ResetVideoFormat();
    int32_t SetSoundFormat(const WAVEFORMATEX& format);
    int32_t ResetSoundFormat();

    int32_t GetFrameCount();
    int32_t GetSampleCount();
    int32_t MsToFrame(uint32_t ms);
    int32_t MsToSample(uint32_t ms);
    int32_t FrameToMs(uint32_t frame);
    int32_t SampleToMs(uint32_t sample);
    int32_t GetVideoLengthMs();
    int32_t GetSoundLengthMs();
    int32_t GetVideoInfo(int32_t* width, int32_t* height, uint32_t* scale, uint32_t* rate);
    int32_t GetVideoFormat(int32_t* width, int32_t* height, int32_t* fps, int32_t* firstFrame);
    int32_t GetVideoFormatRecord(VideoFrameFormat* format);
    int32_t GetSoundFormat(uint16_t* channels, uint32_t* rate, uint32_t* avgBytesPerSec, uint16_t* bits);
    int32_t GetSoundFormatRecord(WAVEFORMATEX* format);

    bool HasVideoStream() const { return m_pFile && m_pVideo; }
    bool HasSoundStream() const { return m_pFile && m_pSound; }
    // Whether the last Open failed because the sound format has extra bytes (a compressed format).
    bool SoundFormatRefused() const { return m_bSoundRefused; }

    // Maps an AVIFile code to the reader's code.
    static int32_t MapAviError(HRESULT hr);

protected:
    void Reset();
    LONG LastSample(PAVISTREAM stream);
    int32_t ConvertedRead(int32_t start, int32_t count, void* buffer, int32_t size, LONG* outBytes,
                          LONG* outSamples);
    bool IsDvStream() const;
    // AVIStreamRead of the sound stream in the own format (A-law and mu-law expanded to 16-bit PCM).
    HRESULT ReadOwn(LONG start, LONG count, void* buffer, LONG size, LONG* outBytes, LONG* outSamples);

    int32_t m_bVideoOwn = 1;
    int32_t m_bSoundOwn = 1;
    std::string m_strPath;
    PAVIFILE m_pFile = nullptr;
    PAVISTREAM m_pVideo = nullptr;
    PAVISTREAM m_pSound = nullptr;
    PGETFRAME m_pGetFrame = nullptr;
    AVIFILEINFOA m_fileInfo{};
    AVISTREAMINFOA m_videoInfo{};
    AVISTREAMINFOA m_soundInfo{};
    BITMAPINFOHEADER m_bih{};
    VideoFrameFormat m_ownVideo{};
    VideoFrameFormat m_reqVideo{};
    VideoFrameFormat* m_pVideoFormat = nullptr;
    uint32_t m_dwOwnFrames = 0;
    uint32_t m_dwReqFrames = 0;
    uint32_t* m_pFrameCount = nullptr;
    WAVEFORMATEX m_ownSound{};
    WAVEFORMATEX m_reqSound{};
    WAVEFORMATEX* m_pSoundFormat = nullptr;
    uint32_t m_dwOwnSamples = 0;
    uint32_t m_dwReqSamples = 0;
    uint32_t* m_pSampleCount = nullptr;
    uint8_t* m_pReadBuffer = nullptr;
    uint32_t m_dwReadBufferSize = 0;
    CSoundConverter* m_pConverter = nullptr;
    bool m_bSoundRefused = false;
    uint16_t m_wCompanding = 0; // 6 (A-law) or 7 (mu-law) when the stored sound is companded
    std::vector<uint8_t> m_companded;
};

namespace avireader {
// trunc(x) as a 64-bit integer; values out of range (and NaN) become INT64_MIN.
int64_t Trunc(double x);
// trunc(x) for frame positions computed through frame rates: a value a rounding error below an integer
// (n x r / r for a non-integer rate r) counts as that integer. INT64_MIN when out of range.
int64_t FrameTrunc(double x);
} // namespace avireader
