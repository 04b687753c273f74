// The sound source of a RIFF/WAVE file with 8- or 16-bit PCM in one or two channels. The file is read
// with positioned reads (never mapped: a file that shrinks while it is read then gives a read failure,
// Read returning -1 with nothing read, instead of a fault); samples come either as stored or, after
// SetFormat, in the requested rate, channel count and width through a cubic-convolution interpolation per
// output sample.
#pragma once

#include "timeline/MediaSources.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Read results.
#define WAVESOURCE_S_END 0x40001                    // position at or past the end: nothing read
#define WAVESOURCE_E_PAST_END ((int32_t)0x8004406D) // an interpolated read starts past the source's end

class CWaveSource : public CSoundSource {
public:
    CWaveSource();
    ~CWaveSource() override;                                              // 0
    int32_t Open(const void* record) override;                            // 1
    int32_t Close() override;                                             // 2
    int32_t GetLength(uint32_t* length) override;                         // 3
    int32_t Read(uint32_t position, uint32_t* count, void* out) override; // 4
    // 5 SetOptions: the root's (ignored, 0).
    int32_t SetFormat(const WAVEFORMATEX* format) override; // 6
    int32_t ResetFormat() override;                         // 7
    int32_t GetFormat(WAVEFORMATEX* format) override;       // 8

    // Opens a WAV file image held in memory instead of a file (the bytes must stay in place until
    // Close); 0 or -1 as Open.
    int32_t OpenBytes(const uint8_t* bytes, size_t size);

private:
    CWaveSource(const CWaveSource&) = delete;
    CWaveSource& operator=(const CWaveSource&) = delete;

    // Reads frame `index` of the sample data as signed 16-bit left and right values (the right value
    // of a mono frame is left alone). Fetch() keeps indexes outside the data away from it.
    typedef void (*SampleFetcher)(const uint8_t* data, int64_t index, int32_t* left, int32_t* right);

    bool ParseFile();
    // Reads `size` bytes at `offset` of the file (or the bytes given to OpenBytes); false unless all
    // of them could be read.
    bool ReadAt(uint64_t offset, void* out, size_t size);
    // False when a sample could not be read (the file shrank or failed).
    bool Interpolate(uint32_t position, uint32_t count, uint8_t* out);
    void Fetch(int64_t index, int32_t* left, int32_t* right);

    BOOL m_bOpen = FALSE;
    HANDLE m_hFile = nullptr;          // the open file (null for OpenBytes)
    const uint8_t* m_pBytes = nullptr; // the image given to OpenBytes
    uint64_t m_qwFileSize = 0;         // bytes of the file when opened
    uint64_t m_qwDataOffset = 0;       // where the sample data starts
    uint32_t m_dwDataSize = 0;
    // Frames of the sample data for the interpolation: frames [m_cacheFirst, m_cacheFirst +
    // m_cacheFrames) at m_pCache (the image itself for OpenBytes, else m_cache read from the file).
    std::vector<uint8_t> m_cache;
    const uint8_t* m_pCache = nullptr;
    int64_t m_cacheFirst = 0;
    int64_t m_cacheFrames = 0;
    bool m_bReadFailed = false;
    WAVEFORMATEX m_wfOwn{};
    WAVEFORMATEX m_wfRequested{};
    uint32_t m_dwOwnLength = 0;
    uint32_t m_dwRequestedLength = 0;
    uint32_t m_dwOwnFrameSize = 0;
    uint32_t m_dwRequestedFrameSize = 0;
    BOOL m_bOwn = TRUE;
    const WAVEFORMATEX* m_pCurrentFormat = nullptr;
    const uint32_t* m_pCurrentLength = nullptr;
    const uint32_t* m_pCurrentFrameSize = nullptr;
    SampleFetcher m_pfnFetch = nullptr;
};
