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
    // Both values describe one clip, so a new file must start without a last good picture and
    // without a verdict on whether its frames decode.
    m_bHaveGood = false;
    m_nDecodes = -1;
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
    // Pictures are delivered one per call, so a count other than 1 is refused.
    if (!count || *count != 1 || !m_pReader || !out)
        return -1;
    auto** result = static_cast<BITMAPINFOHEADER**>(out);
    const int32_t frames = m_pReader->GetFrameCount();
    if (frames < 0 || position >= uint32_t(frames)) {
        *count = 0;
        return MOVIESOURCE_NO_FRAME;
    }
    int32_t r = m_pReader->GetFrame(position, result);
    if (r == 0 && *result) {
        m_nDecodes = 1;
        m_bHaveGood = true;
        return 0;
    }
    // Only a frame that fails to decode is replaced; other errors go to the caller unchanged.
    if (r != AVIREADER_E_FRAME)
        return r;
    // A damaged frame must not stop the clip: the caller always moves on to the next frame.
    if (m_nDecodes < 0) {
        // The look ahead can decode up to the end of the clip, so its answer is kept and it does
        // not run again for this clip. It starts behind the current frame, which has just failed.
        m_nDecodes = AnyFrameDecodes(position + 1, uint32_t(frames)) ? 1 : 0;
        m_bHaveGood = false; // the look ahead used the frame buffer
    }
    if (m_nDecodes == 0) {
        *count = 0;
        return AVIREADER_E_FRAME;
    }
    if (Substitute(result) != 0) {
        *count = 0;
        return AVIREADER_E_FRAME;
    }
    return 0;
}

bool CMovieVideoSource::AnyFrameDecodes(uint32_t from, uint32_t frames) {
    for (uint32_t n = from; n < frames; ++n) {
        BITMAPINFOHEADER* dib = nullptr;
        if (m_pReader->GetFrame(n, &dib) == 0 && dib)
            return true;
    }
    return false;
}

int32_t CMovieVideoSource::Substitute(BITMAPINFOHEADER** out) {
    // The reader's own buffer is handed out again without a copy, which holds only while no other
    // GetFrame has written to it since the last good Read.
    if (m_bHaveGood && m_pReader->ScaledFrame()) {
        *out = m_pReader->ScaledFrame();
        return 0;
    }
    const int32_t w = m_pReader->TargetWidth(), h = m_pReader->TargetHeight();
    // The limit also keeps the size arithmetic within 32 bits: 16384 pixels give a stride of
    // 49152, and 49152 * 16384 is about 805 million.
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return -1;
    // Rows are padded to 4 bytes: a width of 5 has 15 bytes of pixels and a stride of 16.
    const uint32_t stride = ((3 * uint32_t(w) + 3) / 4) * 4;
    try {
        // Header and pixels share one block, as a packed DIB needs, and zero bytes are black in
        // 24-bit RGB. The pointer handed out stays valid until m_black is filled again or the
        // source is destroyed.
        m_black.assign(sizeof(BITMAPINFOHEADER) + size_t(stride) * size_t(h), 0);
    } catch (...) {
        return -1;
    }
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof(bi);
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    bi.biSizeImage = stride * uint32_t(h);
    std::memcpy(m_black.data(), &bi, sizeof(bi));
    *out = reinterpret_cast<BITMAPINFOHEADER*>(m_black.data());
    return 0;
}

int32_t CMovieVideoSource::SetOptions(uint32_t options) {
    if (!m_pReader)
        return -1;
    // Bit 1 alone counts: options of 2 or 3 turn the setting on, 1 or 4 turn it off.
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
