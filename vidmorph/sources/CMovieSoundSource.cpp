// CMovieSoundSource: the sound track source slots on a movie reader.
#include "sources/CMovieSoundSource.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The record's first member is the path (260 characters); a copy that is surely terminated.
std::string PathOf(const void* record) {
    const char* p = static_cast<const char*>(record);
    return std::string(p, strnlen(p, 260));
}

} // namespace

// A failed allocation leaves m_pReader null instead of throwing; Open, GetLength, Read and the
// three format calls then return -1.
CMovieSoundSource::CMovieSoundSource() : m_pReader(new (std::nothrow) CMovieReader) {}

CMovieSoundSource::~CMovieSoundSource() {
    if (m_pReader)
        m_pReader->Close(1);
    delete m_pReader;
}

int32_t CMovieSoundSource::Open(const void* record) {
    if (!m_pReader || !record)
        return -1;
    return m_pReader->Open(PathOf(record).c_str());
}

int32_t CMovieSoundSource::Close() {
    if (m_pReader)
        m_pReader->Close(1);
    return 0;
}

int32_t CMovieSoundSource::GetLength(uint32_t* length) {
    if (!length || !m_pReader)
        return -1;
    *length = uint32_t(m_pReader->GetSampleCount());
    return 0;
}

int32_t CMovieSoundSource::Read(uint32_t position, uint32_t* count, void* out) {
    if (!count || !m_pReader)
        return -1;
    const int32_t samples = m_pReader->GetSampleCount();
    // A position at or past the end is told apart from a bad argument: the count becomes 0 and
    // MOVIESOURCE_NO_SOUND comes back instead of -1. A negative total from the reader ends here
    // too, before the cast could turn it into a huge unsigned length.
    if (samples < 0 || position >= uint32_t(samples)) {
        *count = 0;
        return MOVIESOURCE_NO_SOUND;
    }
    WAVEFORMATEX format{};
    m_pReader->GetSoundFormatRecord(&format);
    // The byte size follows the reader's current sound format: 1000 samples of 16-bit stereo need
    // 2 * 2 * 1000 = 4000 bytes. The product is 64-bit and capped in the call because ReadSamples
    // takes a 32-bit size.
    const int64_t size = int64_t(format.wBitsPerSample / 8) * format.nChannels * int64_t(*count);
    LONG got = 0;
    int32_t r = m_pReader->ReadSamples(int32_t(position), int32_t(*count), out,
                                       int32_t(std::min<int64_t>(size, INT32_MAX)), nullptr, &got);
    // Near the end fewer samples may come than were asked for; after an error the count keeps the
    // requested value.
    if (r == 0)
        *count = uint32_t(got);
    return r;
}

int32_t CMovieSoundSource::SetOptions(uint32_t /*options*/) {
    return 0;
}

int32_t CMovieSoundSource::SetFormat(const WAVEFORMATEX* format) {
    if (!m_pReader || !format)
        return -1;
    return m_pReader->SetSoundFormat(*format);
}

int32_t CMovieSoundSource::ResetFormat() {
    return m_pReader ? m_pReader->ResetSoundFormat() : -1;
}

int32_t CMovieSoundSource::GetFormat(WAVEFORMATEX* format) {
    if (!m_pReader)
        return -1;
    return format ? m_pReader->GetSoundFormatRecord(format) : 0;
}
