#include "pictures/CPictureSource.h"

#include "pictures/CExifReader.h"

#include "win32/files.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Bytes of kept frames in the whole process: a slideshow of many pictures keeps frames until this is
// used up, and the pictures past it are decoded again when they are shown.
constexpr size_t kKeptFramesBudget = size_t(48) << 20;
std::atomic<size_t> g_keptBytes{0};

// Frames some source keeps, newest last, so that another source opening the same file finds them.
// Only weak references: a frame lives as long as a source keeps it.
std::mutex g_keptLock;
std::vector<std::weak_ptr<const CPictureSource::KeptFrame>> g_keptFrames;

void ShareKeptFrame(const std::shared_ptr<const CPictureSource::KeptFrame>& frame) {
    std::lock_guard<std::mutex> guard(g_keptLock);
    std::erase_if(g_keptFrames, [](const auto& weak) { return weak.expired(); });
    try {
        g_keptFrames.push_back(frame);
    } catch (const std::bad_alloc&) {
        // Not shared: the frame still serves the source that kept it.
    }
}

// The newest frame kept by any source for this file as it was then.
std::shared_ptr<const CPictureSource::KeptFrame> FindKeptFrame(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_keptLock);
    for (auto it = g_keptFrames.rbegin(); it != g_keptFrames.rend(); ++it) {
        std::shared_ptr<const CPictureSource::KeptFrame> frame = it->lock();
        if (frame && frame->path == path) {
            return frame;
        }
    }
    return nullptr;
}

// Size and last write time of a file; false when it cannot be found (or its name is a pattern).
bool FileStamp(const std::string& path, uint64_t* size, uint64_t* writeTime) {
    if (path.empty() || path.find_first_of("*?") != std::string::npos) {
        return false;
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(find);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return false;
    }
    *size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *writeTime = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return true;
}

// The Exif orientation Turn applies for the options word (1 = none).
int32_t TurnFor(uint32_t options, bool exifJpeg, const std::string& path) {
    if ((options & 8) == 0 || !exifJpeg) {
        return 1;
    }
    const int32_t orientation = CExifReader::ReadOrientation(path.c_str());
    return orientation >= 2 && orientation <= 8 ? orientation : 1;
}

} // namespace

CPictureSource::KeptFrame::~KeptFrame() {
    g_keptBytes -= charged;
}

CPictureSource::~CPictureSource() {
    DropKeptFrame();
    m_picture.Release();
}

void CPictureSource::DropKeptFrame() {
    m_kept.reset();
    m_bPending = false;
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

    m_path = path;
    m_bPending = false;
    m_bSized = false;
    m_bOptionsSet = false;
    m_bRead = false;
    std::shared_ptr<const KeptFrame> kept = m_kept;
    if (!kept || kept->path != m_path) {
        kept = FindKeptFrame(m_path);
    }
    if (kept) {
        uint64_t size = 0, writeTime = 0;
        if (FileStamp(m_path, &size, &writeTime) && size == kept->fileSize &&
            writeTime == kept->fileWriteTime) {
            m_kept = std::move(kept);
            m_picture.Release();
            m_bPending = true;
            return 0;
        }
    }
    DropKeptFrame();
    return m_picture.Load(path);
}

int32_t CPictureSource::LoadPending() {
    if (!m_bPending) {
        return 0;
    }
    DropKeptFrame();
    if (m_picture.Load(m_path.c_str()) < 0) {
        return -1;
    }
    if (m_bSized && m_picture.SetFrameSize(m_formatWidth, m_formatHeight, true, 0) < 0) {
        return -1;
    }
    if (m_bOptionsSet && m_picture.Turn((m_dwOptions & 8) ? 1 : 0) < 0) {
        return -1;
    }
    return 0;
}

void CPictureSource::KeepFrame() {
    // A Close without an opening (a second Close) leaves a kept frame alone.
    if (!m_bSized || m_bRead || m_picture.AppliedOrientation() == 0) {
        return;
    }
    std::shared_ptr<KeptFrame> kept;
    try {
        kept = std::make_shared<KeptFrame>();
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!FileStamp(m_path, &kept->fileSize, &kept->fileWriteTime)) {
        return;
    }
    void* dib = nullptr;
    if (m_picture.MakeFrame(&dib) < 0 || dib == nullptr) {
        return;
    }
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib, sizeof(header));
    const uint64_t width = uint64_t(header.biWidth);
    const uint64_t height = uint64_t(header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight);
    const uint64_t bytes = header.biSize + height * ((3 * width + 3) / 4 * 4);
    if (header.biBitCount != 24 || bytes > kKeptFramesBudget) {
        return;
    }
    if (g_keptBytes.fetch_add(bytes) + bytes > kKeptFramesBudget) {
        g_keptBytes -= bytes;
        return;
    }
    kept->charged = bytes;
    try {
        kept->dib.assign(static_cast<const uint8_t*>(dib), static_cast<const uint8_t*>(dib) + bytes);
        kept->path = m_path;
    } catch (const std::bad_alloc&) {
        return;
    }
    kept->width = m_formatWidth;
    kept->height = m_formatHeight;
    kept->orientation = m_picture.AppliedOrientation();
    kept->exifJpeg = m_picture.IsExifJpeg();
    // A quarter turn exchanged the sides of the picture as loaded.
    const bool quarterTurn = kept->orientation >= 5 && kept->orientation <= 8;
    kept->loadedWidth = quarterTurn ? m_picture.PictureHeight() : m_picture.PictureWidth();
    kept->loadedHeight = quarterTurn ? m_picture.PictureWidth() : m_picture.PictureHeight();
    DropKeptFrame();
    m_kept = kept;
    ShareKeptFrame(m_kept);
}

int32_t CPictureSource::Close() {
    if (m_bPending) {
        // A kept frame that served a conversion is let go; one that only stood in for another check
        // is kept for the conversion still to come.
        if (m_bRead) {
            DropKeptFrame();
        }
        m_bPending = false;
    } else {
        KeepFrame();
    }
    m_bSized = false;
    m_bOptionsSet = false;
    m_bRead = false;
    return m_picture.Release();
}

int32_t CPictureSource::GetLength(uint32_t* /*length*/) {
    return 1;
}

int32_t CPictureSource::Read(uint32_t /*position*/, uint32_t* count, void* out) {
    if (count == nullptr || *count != 1) {
        return -1;
    }
    if (out == nullptr) {
        return -1;
    }
    if (m_bPending) {
        const int32_t turn = m_bOptionsSet ? m_nPendingTurn : 1;
        if (m_bSized && turn == m_kept->orientation) {
            m_bRead = true;
            *static_cast<void**>(out) = const_cast<uint8_t*>(m_kept->dib.data());
            return 0;
        }
        if (LoadPending() < 0) {
            return -1;
        }
    }
    m_bRead = true;
    return m_picture.MakeFrame(static_cast<void**>(out));
}

int32_t CPictureSource::SetOptions(uint32_t options) {
    if (m_bPending) {
        m_bOptionsSet = true;
        m_dwOptions = options;
        m_nPendingTurn = TurnFor(options, m_kept->exifJpeg, m_path);
        return 0;
    }
    m_bOptionsSet = true;
    m_dwOptions = options;
    return m_picture.Turn((options & 8) ? 1 : 0) < 0 ? -1 : 0;
}

int32_t CPictureSource::SetFormat(const VideoFrameFormat* format) {
    if (format == nullptr) {
        return -1;
    }
    if (m_bPending) {
        if (format->width == m_kept->width && format->height == m_kept->height) {
            m_bSized = true;
            m_formatWidth = format->width;
            m_formatHeight = format->height;
            return 0;
        }
        if (LoadPending() < 0) {
            return -1;
        }
    }
    m_bSized = false;
    const int32_t result = m_picture.SetFrameSize(format->width, format->height, true, 0);
    if (result == 0) {
        m_bSized = true;
        m_formatWidth = format->width;
        m_formatHeight = format->height;
    }
    return result;
}

int32_t CPictureSource::ResetFormat() {
    if (LoadPending() < 0) {
        return -1;
    }
    m_bSized = false;
    m_picture.UsePictureAsLoaded();
    return 0;
}

int32_t CPictureSource::GetFormat(VideoFrameFormat* format) {
    if (format == nullptr) {
        return -1;
    }
    if (m_bPending) {
        // The size the picture has after the turn asked so far, without loading it.
        const int32_t turn = m_bOptionsSet ? m_nPendingTurn : 1;
        const bool quarterTurn = turn >= 5 && turn <= 8;
        std::memset(format, 0, sizeof(*format));
        format->width = quarterTurn ? m_kept->loadedHeight : m_kept->loadedWidth;
        format->height = quarterTurn ? m_kept->loadedWidth : m_kept->loadedHeight;
        return 0;
    }
    if (LoadPending() < 0 || m_picture.PictureWidth() <= 0) {
        return -1;
    }
    std::memset(format, 0, sizeof(*format));
    format->width = m_picture.PictureWidth();
    format->height = m_picture.PictureHeight();
    format->fps = 0.0;
    format->firstFrame = 0;
    return 0;
}

CScaledPicture& CPictureSource::Picture() {
    LoadPending();
    return m_picture;
}
