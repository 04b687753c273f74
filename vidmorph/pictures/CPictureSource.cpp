#include "pictures/CPictureSource.h"

#include <cstring>

CPictureSource::~CPictureSource() {
    m_picture.Release();
}

int32_t CPictureSource::Open(const void* record) {
    if (record == nullptr) {
        return -1;
    }
    // The record's first member is the path, a char[260]; nothing past its terminator is read.
    char path[260];
    const size_t length = strnlen(static_cast<const char*>(record), sizeof(path) - 1);
    std::memcpy(path, record, length);
    path[length] = '\0';
    return m_picture.Load(path);
}

int32_t CPictureSource::Close() {
    return m_picture.Release();
}

int32_t CPictureSource::GetLength(uint32_t* /*length*/) {
    return 1;
}

int32_t CPictureSource::Read(uint32_t /*position*/, uint32_t* count, void* out) {
    if (count == nullptr || *count != 1) {
        return -1;
    }
    return m_picture.MakeFrame(static_cast<void**>(out));
}

int32_t CPictureSource::SetOptions(uint32_t options) {
    return m_picture.Turn((options & 8) ? 1 : 0) < 0 ? -1 : 0;
}

int32_t CPictureSource::SetFormat(const VideoFrameFormat* format) {
    if (format == nullptr) {
        return -1;
    }
    return m_picture.SetFrameSize(format->width, format->height, true, 0);
}

int32_t CPictureSource::ResetFormat() {
    m_picture.UsePictureAsLoaded();
    return 0;
}

int32_t CPictureSource::GetFormat(VideoFrameFormat* format) {
    if (format == nullptr || m_picture.PictureWidth() <= 0) {
        return -1;
    }
    std::memset(format, 0, sizeof(*format));
    format->width = m_picture.PictureWidth();
    format->height = m_picture.PictureHeight();
    format->fps = 0.0;
    format->firstFrame = 0;
    return 0;
}
