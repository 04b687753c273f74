// CMovieVideoSource: the video track source slots on a movie reader.
#include "sources/CMovieVideoSource.h"

#include <cstring>
#include <new>

namespace {

// The record's first member is the path (260 characters); a copy that is surely terminated.
std::string PathOf(const void* record) {
    const char* p = static_cast<const char*>(record);
    return std::string(p, strnlen(p, 260));
}

} // namespace

CMovieVideoSource::CMovieVideoSource() : m_pReader(new (std::nothrow) CMovieReader) {}

CMovieVideoSource::~CMovieVideoSource() {
    if (m_pReader)
        m_pReader->Close(1);
    delete m_pReader;
}

int32_t CMovieVideoSource::Open(const void* record) {
    if (!m_pReader || !record)
        return -1;
    return m_pReader->Open(PathOf(record).c_str());
}

int32_t CMovieVideoSource::Close() {
    if (m_pReader)
        m_pReader->Close(1);
    return 0;
}

int32_t CMovieVideoSource::GetLength(uint32_t* length) {
    if (!length || !m_pReader)
        return -1;
    *length = uint32_t(m_pReader->GetFrameCount());
    return 0;
}

int32_t CMovieVideoSource::Read(uint32_t position, uint32_t* count, void* out) {
    if (!count || *count != 1 || !m_pReader)
        return -1;
    const int32_t frames = m_pReader->GetFrameCount();
    if (frames < 0 || position >= uint32_t(frames)) {
        *count = 0;
        return MOVIESOURCE_NO_FRAME;
    }
    int32_t r = m_pReader->GetFrame(position, static_cast<BITMAPINFOHEADER**>(out));
    return r == AVIREADER_E_FRAME ? MOVIESOURCE_BAD_FRAME : r;
}

int32_t CMovieVideoSource::SetOptions(uint32_t options) {
    if (!m_pReader)
        return -1;
    return m_pReader->SetDv640(int32_t((options >> 1) & 1)) == 0 ? 0 : -1;
}

int32_t CMovieVideoSource::SetFormat(const VideoFrameFormat* format) {
    if (!m_pReader || !format)
        return -1;
    return m_pReader->SetVideoFormat(*format);
}

int32_t CMovieVideoSource::ResetFormat() {
    return m_pReader ? m_pReader->ResetVideoFormat() : -1;
}

int32_t CMovieVideoSource::GetFormat(VideoFrameFormat* format) {
    if (!m_pReader)
        return -1;
    return format ? m_pReader->GetVideoFormatRecord(format) : 0;
}
