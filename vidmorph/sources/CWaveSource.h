// The sound source of a RIFF/WAVE file with 8- or 16-bit PCM in one or two channels. The whole file is
// mapped read-only; samples come either as stored or, after SetFormat, in the requested rate, channel
// count and width through a cubic-convolution interpolation per output sample.
#pragma once

#include "timeline/MediaSources.h"

#include <cstddef>
#include <cstdint>

class CMappedFile;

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
    void Interpolate(uint32_t position, uint32_t count, uint8_t* out) const;
    void Fetch(int64_t index, int32_t* left, int32_t* right) const;

    BOOL m_bOpen = FALSE;
    CMappedFile* m_pMappedFile = nullptr;
    const uint8_t* m_pFileStart = nullptr;
    const uint8_t* m_pFileEnd = nullptr;
    const uint8_t* m_pDataStart = nullptr;
    uint32_t m_dwDataSize = 0;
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
