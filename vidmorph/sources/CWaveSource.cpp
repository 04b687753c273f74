#include "sources/CWaveSource.h"

#include "win32/files.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Frames of sample data read at a time for the interpolation.
constexpr int64_t kCacheFrames = 16384;

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline int32_t Read16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// Cubic convolution kernel with a = -1.
inline double Kernel(double d) {
    const double a = std::fabs(d);
    if (a < 1.0) {
        return 1.0 - 2.0 * a * a + a * a * a;
    }
    if (a < 2.0) {
        return 4.0 - 8.0 * a + 5.0 * a * a - a * a * a;
    }
    return 0.0;
}

// Clamps to 16 bits, truncating toward zero, and stores in the output width.
inline void Store(uint8_t* p, double value, bool eightBit) {
    int32_t v;
    if (value > 32767.0) {
        v = 32767;
    } else if (value < -32768.0) {
        v = -32768;
    } else {
        v = int32_t(value);
    }
    if (eightBit) {
        p[0] = uint8_t((v >> 8) + 128);
    } else {
        p[0] = uint8_t(v & 0xFF);
        p[1] = uint8_t((v >> 8) & 0xFF);
    }
}

// A double frame count as a 32-bit count (truncated; saturated instead of overflowing).
uint32_t TruncCount(double v) {
    if (!(v > 0.0)) {
        return 0;
    }
    if (v >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return uint32_t(v);
}

// The four sample fetchers, by width and channel count.
void Fetch8Mono(const uint8_t* data, int64_t i, int32_t* left, int32_t*) {
    *left = (int32_t(data[i]) - 128) * 256;
}

void Fetch8Stereo(const uint8_t* data, int64_t i, int32_t* left, int32_t* right) {
    *left = (int32_t(data[2 * i]) - 128) * 256;
    *right = (int32_t(data[2 * i + 1]) - 128) * 256;
}

void Fetch16Mono(const uint8_t* data, int64_t i, int32_t* left, int32_t*) {
    *left = Read16(data + 2 * i);
}

void Fetch16Stereo(const uint8_t* data, int64_t i, int32_t* left, int32_t* right) {
    *left = Read16(data + 4 * i);
    *right = Read16(data + 4 * i + 2);
}

// Four consecutive frames from frame i on, as the fetchers above give them (right 0 for mono).
inline void FetchFour(const uint8_t* data, int64_t i, bool eightBit, bool stereo, int32_t* left,
                      int32_t* right) {
    for (int t = 0; t < 4; ++t) {
        if (eightBit && stereo)
            Fetch8Stereo(data, i + t, left + t, right + t);
        else if (eightBit)
            Fetch8Mono(data, i + t, left + t, right + t);
        else if (stereo)
            Fetch16Stereo(data, i + t, left + t, right + t);
        else
            Fetch16Mono(data, i + t, left + t, right + t);
    }
}

} // namespace

CWaveSource::CWaveSource() {
    m_pCurrentLength = &m_dwOwnLength;
    m_pCurrentFrameSize = &m_dwOwnFrameSize;
}

CWaveSource::~CWaveSource() {
    Close();
}

int32_t CWaveSource::Open(const void* record) {
    Close();
    if (record == nullptr) {
        return -1;
    }
    const char* path = static_cast<const char*>(record); // the record's first member
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return -1;
    }
    m_hFile = file;
    m_qwFileSize = uint64_t(size.QuadPart);
    if (!ParseFile()) {
        Close();
        return -1;
    }
    return 0;
}

int32_t CWaveSource::OpenBytes(const uint8_t* bytes, size_t size) {
    Close();
    if (bytes == nullptr) {
        return -1;
    }
    m_pBytes = bytes;
    m_qwFileSize = size;
    if (!ParseFile()) {
        Close();
        return -1;
    }
    return 0;
}

bool CWaveSource::ReadAt(uint64_t offset, void* out, size_t size) {
    if (offset > m_qwFileSize || size > m_qwFileSize - offset) {
        return false;
    }
    if (m_pBytes != nullptr) {
        std::memcpy(out, m_pBytes + offset, size);
        return true;
    }
    uint8_t* to = static_cast<uint8_t*>(out);
    while (size > 0) {
        const DWORD want = DWORD(std::min<size_t>(size, 1u << 30));
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        // A short read is the file having shrunk since it was opened: the samples are gone.
        if (!ReadFile(m_hFile, to, want, &got, &at) || got == 0) {
            return false;
        }
        to += got;
        offset += got;
        size -= got;
    }
    return true;
}

bool CWaveSource::ParseFile() {
    m_qwDataOffset = 0;
    m_dwDataSize = 0;
    std::memset(&m_wfOwn, 0, sizeof(m_wfOwn));
    m_dwOwnLength = 0;
    m_dwOwnFrameSize = 0;

    const uint64_t fileSize = m_qwFileSize;
    uint8_t riff[12];
    if (fileSize < 12 || !ReadAt(0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool haveFormat = false, haveData = false;
    uint64_t pos = 12;
    while (pos + 8 <= fileSize && !(haveFormat && haveData)) {
        uint8_t chunk[8];
        if (!ReadAt(pos, chunk, sizeof chunk)) {
            return false;
        }
        const uint64_t chunkSize = Le32(chunk + 4);
        const uint64_t dataAt = pos + 8;
        const uint64_t inFile = fileSize - dataAt;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields the chunk and the file hold; the rest stay 0.
            std::memset(&m_wfOwn, 0, sizeof(m_wfOwn));
            uint64_t n = chunkSize < inFile ? chunkSize : inFile;
            if (!ReadAt(dataAt, &m_wfOwn, n < sizeof(m_wfOwn) ? size_t(n) : sizeof(m_wfOwn))) {
                return false;
            }
            // A rate of 0 would leave the requested length and the interpolation positions undefined.
            if (m_wfOwn.wFormatTag != WAVE_FORMAT_PCM ||
                (m_wfOwn.wBitsPerSample != 8 && m_wfOwn.wBitsPerSample != 16) ||
                (m_wfOwn.nChannels != 1 && m_wfOwn.nChannels != 2) || m_wfOwn.nSamplesPerSec == 0) {
                return false;
            }
            m_dwOwnFrameSize = uint32_t(m_wfOwn.wBitsPerSample / 8) * m_wfOwn.nChannels;
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            m_qwDataOffset = dataAt;
            m_dwDataSize = uint32_t(chunkSize < inFile ? chunkSize : inFile);
            haveData = true;
        }
        pos = dataAt + chunkSize + (chunkSize & 1);
    }
    if (!haveFormat) {
        return false;
    }
    m_dwOwnLength = m_dwDataSize / m_wfOwn.nChannels / (m_wfOwn.wBitsPerSample / 8);
    const bool eightBit = m_wfOwn.wBitsPerSample == 8;
    const bool stereo = m_wfOwn.nChannels == 2;
    if (eightBit) {
        m_pfnFetch = stereo ? Fetch8Stereo : Fetch8Mono;
    } else {
        m_pfnFetch = stereo ? Fetch16Stereo : Fetch16Mono;
    }
    // An image in memory is its own cache; a file's samples are read as the interpolation needs them.
    m_pCache = m_pBytes != nullptr ? m_pBytes + m_qwDataOffset : nullptr;
    m_cacheFirst = 0;
    m_cacheFrames = m_pBytes != nullptr ? int64_t(m_dwOwnLength) : 0;
    m_bReadFailed = false;
    m_bOwn = TRUE;
    m_pCurrentFormat = &m_wfOwn;
    m_pCurrentLength = &m_dwOwnLength;
    m_pCurrentFrameSize = &m_dwOwnFrameSize;
    m_bOpen = TRUE;
    return true;
}

int32_t CWaveSource::Close() {
    if (m_hFile != nullptr) {
        CloseHandle(m_hFile);
        m_hFile = nullptr;
    }
    m_pBytes = nullptr;
    m_qwFileSize = 0;
    m_qwDataOffset = 0;
    m_dwDataSize = 0;
    std::vector<uint8_t>().swap(m_cache);
    m_pCache = nullptr;
    m_cacheFirst = m_cacheFrames = 0;
    m_bOpen = FALSE;
    return 0;
}

int32_t CWaveSource::GetLength(uint32_t* length) {
    if (length == nullptr) {
        return -1;
    }
    *length = *m_pCurrentLength;
    return 0;
}

void CWaveSource::Fetch(int64_t index, int32_t* left, int32_t* right) {
    *left = 0;
    *right = 0;
    if (index < 0 || index >= int64_t(m_dwOwnLength) || m_pfnFetch == nullptr || m_bReadFailed) {
        return;
    }
    if (index < m_cacheFirst || index >= m_cacheFirst + m_cacheFrames) {
        // The interpolation asks for frames in rising order: read on from this one.
        const int64_t frames = std::min<int64_t>(kCacheFrames, int64_t(m_dwOwnLength) - index);
        const size_t bytes = size_t(frames) * m_dwOwnFrameSize;
        if (m_cache.size() < bytes) {
            try {
                m_cache.resize(size_t(kCacheFrames) * m_dwOwnFrameSize);
            } catch (...) {
                m_bReadFailed = true;
                return;
            }
        }
        if (!ReadAt(m_qwDataOffset + uint64_t(index) * m_dwOwnFrameSize, m_cache.data(), bytes)) {
            m_cacheFrames = 0;
            m_bReadFailed = true;
            return;
        }
        m_pCache = m_cache.data();
        m_cacheFirst = index;
        m_cacheFrames = frames;
    }
    m_pfnFetch(m_pCache, index - m_cacheFirst, left, right);
}

int32_t CWaveSource::Read(uint32_t position, uint32_t* count, void* out) {
    if (count == nullptr) {
        return -1;
    }
    if (position >= *m_pCurrentLength) {
        *count = 0;
        return WAVESOURCE_S_END;
    }
    if (*count == 0) {
        return 0;
    }
    if (out == nullptr || !m_bOpen) {
        return -1;
    }
    if (m_bOwn) {
        const uint32_t left = m_dwOwnLength - position;
        if (*count > left) {
            *count = left;
        }
        if (!ReadAt(m_qwDataOffset + uint64_t(position) * m_dwOwnFrameSize, out,
                    size_t(*count) * m_dwOwnFrameSize)) {
            *count = 0;
            return -1;
        }
        return 0;
    }

    const double ownRate = m_wfOwn.nSamplesPerSec;
    const double requestedRate = m_wfRequested.nSamplesPerSec;
    if (TruncCount(ownRate * position / requestedRate) >= m_dwOwnLength) {
        *count = 0;
        return WAVESOURCE_E_PAST_END;
    }
    const double last = double(position) + double(*count) - 1.0;
    if (TruncCount(ownRate * last / requestedRate) >= m_dwOwnLength) {
        // Up to the end of the requested length, never more than asked for.
        const uint32_t rest = m_dwRequestedLength - position;
        if (rest < *count) {
            *count = rest;
        }
    }
    if (!Interpolate(position, *count, static_cast<uint8_t*>(out))) {
        *count = 0;
        return -1;
    }
    return 0;
}

bool CWaveSource::Interpolate(uint32_t position, uint32_t count, uint8_t* out) {
    const double ownRate = m_wfOwn.nSamplesPerSec;
    const double requestedRate = m_wfRequested.nSamplesPerSec;
    const bool sourceStereo = m_wfOwn.nChannels == 2;
    const bool eightBit = m_wfOwn.wBitsPerSample == 8;
    const bool outStereo = m_wfRequested.nChannels == 2;
    const bool outEightBit = m_wfRequested.wBitsPerSample == 8;
    const uint32_t sampleBytes = outEightBit ? 1 : 2;

    // At the file's own rate every position is whole and the kernel's weights there are 0, 0, 1, 0:
    // each sample is the file's own, exactly as the sum below gives it.
    const bool sameRate = ownRate == requestedRate;
    if (sameRate && m_wfOwn.wBitsPerSample == 16 && !outEightBit &&
        m_wfOwn.nChannels == m_wfRequested.nChannels && m_dwOwnFrameSize == m_dwRequestedFrameSize) {
        // The same samples in the same layout: the file's bytes, copied a cached run at a time.
        for (uint32_t k = 0; k < count;) {
            const int64_t index = int64_t(position) + k;
            int32_t l, r;
            Fetch(index, &l, &r); // brings the frames from index on into the cache when the file has them
            if (m_bReadFailed || index >= int64_t(m_dwOwnLength) || index < m_cacheFirst ||
                index >= m_cacheFirst + m_cacheFrames) {
                std::memset(out, 0, size_t(count - k) * m_dwRequestedFrameSize);
                break;
            }
            const uint32_t run = uint32_t(std::min<int64_t>(m_cacheFirst + m_cacheFrames - index, count - k));
            std::memcpy(out, m_pCache + (index - m_cacheFirst) * m_dwOwnFrameSize,
                        size_t(run) * m_dwOwnFrameSize);
            out += size_t(run) * m_dwRequestedFrameSize;
            k += run;
        }
        return !m_bReadFailed;
    }
    for (uint32_t k = 0; k < count; ++k, out += m_dwRequestedFrameSize) {
        double left = 0.0, right = 0.0;
        if (sameRate) {
            int32_t l, r;
            Fetch(int64_t(position) + k, &l, &r);
            left = l;
            right = r;
        } else {
            const double x = ownRate * (double(position) + k) / requestedRate;
            const int64_t c = int64_t(x);
            int32_t l[4] = {}, r[4] = {};
            if (!m_bReadFailed && c - 2 >= m_cacheFirst && c + 1 < m_cacheFirst + m_cacheFrames) {
                // All four frames are in the cache (and so in the file): read them from it directly.
                FetchFour(m_pCache, c - 2 - m_cacheFirst, eightBit, sourceStereo, l, r);
            } else {
                for (int t = 0; t < 4; ++t)
                    Fetch(c - 2 + t, &l[t], &r[t]);
            }
            for (int t = 0; t < 4; ++t) {
                const double w = Kernel(x - double(c - 2 + t));
                left += w * l[t];
                right += w * r[t];
            }
        }
        if (!sourceStereo) {
            right = left;
        }
        if (outStereo) {
            Store(out, left, outEightBit);
            Store(out + sampleBytes, right, outEightBit);
        } else {
            Store(out, sourceStereo ? (left + right) * 0.5 : left, outEightBit);
        }
    }
    // A failed read stays failed: the file no longer holds what it held when opened.
    return !m_bReadFailed;
}

int32_t CWaveSource::SetFormat(const WAVEFORMATEX* format) {
    // Only formats this source can produce: a zero rate or another width or channel count would make
    // the frame size disagree with what Read writes.
    if (format == nullptr || format->nSamplesPerSec == 0 ||
        (format->wBitsPerSample != 8 && format->wBitsPerSample != 16) ||
        (format->nChannels != 1 && format->nChannels != 2)) {
        return -1;
    }
    m_wfRequested = *format;
    m_dwRequestedLength =
        m_wfOwn.nSamplesPerSec == 0
            ? 0
            : TruncCount(double(format->nSamplesPerSec) * m_dwOwnLength / m_wfOwn.nSamplesPerSec);
    m_dwRequestedFrameSize = uint32_t(format->wBitsPerSample / 8) * format->nChannels;
    m_bOwn = FALSE;
    m_pCurrentFormat = &m_wfRequested;
    m_pCurrentLength = &m_dwRequestedLength;
    m_pCurrentFrameSize = &m_dwRequestedFrameSize;
    return 0;
}

int32_t CWaveSource::ResetFormat() {
    m_bOwn = TRUE;
    m_pCurrentFormat = &m_wfOwn;
    m_pCurrentLength = &m_dwOwnLength;
    m_pCurrentFrameSize = &m_dwOwnFrameSize;
    return 0;
}

int32_t CWaveSource::GetFormat(WAVEFORMATEX* format) {
    if (format == nullptr) {
        return 0;
    }
    if (m_pCurrentFormat == nullptr) {
        return -1;
    }
    *format = *m_pCurrentFormat;
    return 0;
}
