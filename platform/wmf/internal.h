// Pieces shared by the objects of the Windows Media layer: media type copies, string buffers in the
// calling convention of the interfaces. The layer's objects are built on com::Object.
#pragma once

#include "win32/paths.h"
#include "wmf/wmsdk.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace wmf {

// A media type with its own copy of the format block.
class MediaType {
public:
    MediaType() { std::memset(&m_type, 0, sizeof(m_type)); }

    // Copies a caller's media type. E_POINTER for null, E_INVALIDARG for a format size without data,
    // E_OUTOFMEMORY when the copy cannot be made.
    HRESULT Set(const WM_MEDIA_TYPE* type);
    // Fills a media type record from parts (format copied).
    HRESULT Set(const GUID& major, const GUID& sub, BOOL fixedSize, BOOL temporal, ULONG sampleSize,
                const GUID& formatType, const void* format, ULONG formatSize);
    // GetMediaType's contract: size query with pType null, else copy with the format behind the record.
    HRESULT CopyOut(WM_MEDIA_TYPE* pType, DWORD* pcbType) const;

    bool Empty() const { return m_type.majortype == GUID_NULL; }
    const WM_MEDIA_TYPE& Header() const { return m_type; }
    const GUID& Major() const { return m_type.majortype; }
    const GUID& Sub() const { return m_type.subtype; }
    const GUID& FormatType() const { return m_type.formattype; }
    const BYTE* Format() const { return m_format.data(); }
    ULONG FormatSize() const { return static_cast<ULONG>(m_format.size()); }
    BYTE* MutableFormat() { return m_format.data(); }

    // The format block as a record when the format type matches and the block is big enough.
    const WAVEFORMATEX* Wave() const;
    const VIDEOINFOHEADER* Video() const;

private:
    WM_MEDIA_TYPE m_type;
    std::vector<BYTE> m_format;
};

// Reads the media type of a props object (of the caller's making) into *out. A record smaller than
// WM_MEDIA_TYPE, or larger than maxSize, is E_INVALIDARG.
HRESULT ReadMediaType(IWMMediaProps* props, MediaType* out, DWORD maxSize = 0xFFFFFFFFu);

// Copies a name into a caller's buffer: with buffer null the needed length (with terminator) is stored.
template <class Count> HRESULT CopyName(const std::u16string& name, WCHAR* buffer, Count* count) {
    if (!count)
        return E_POINTER;
    Count needed = static_cast<Count>(name.size() + 1);
    if (!buffer) {
        *count = needed;
        return S_OK;
    }
    if (*count < needed) {
        *count = needed;
        return ASF_E_BUFFERTOOSMALL;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *count = needed;
    return S_OK;
}

// A caller's UTF-16 string (null allowed: empty); E_OUTOFMEMORY through the return value.
HRESULT CopyWide(const WCHAR* text, std::u16string* out);

// Converts the writer's output name (UTF-16 Windows path) to a POSIX path for the file system.
// Empty on failure.
inline std::string OutputPathToPosix(const WCHAR* path) {
    return win32::WidePathToPosix(path);
}

} // namespace wmf
