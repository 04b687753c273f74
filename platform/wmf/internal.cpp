/*
 * Moves media types between the flat block of the interfaces, where the format bytes trail the
 * record, and a MediaType that owns those bytes in a vector. ReadMediaType asks the props object
 * for the size, fetches the block and hands it to Set, which copies the format before the
 * temporary buffer goes; CopyOut does the reverse for a caller's buffer. Wave and Video view the
 * owned bytes as a typed header, and CopyWide turns a failed allocation into an HRESULT.
 */
#include "wmf/internal.h"

#include <cstdlib>

namespace wmf {

HRESULT ReadMediaType(IWMMediaProps* props, MediaType* out, DWORD maxSize) {
    DWORD size = 0;
    HRESULT hr = props->GetMediaType(nullptr, &size);
    if (FAILED(hr))
        return hr;
    if (size < sizeof(WM_MEDIA_TYPE) || size > maxSize)
        return E_INVALIDARG;
    // Whole 64-bit words give the record the alignment its pointers need, which a byte vector does
    // not promise. A size of 89 bytes takes 12 words.
    std::vector<uint64_t> buffer;
    try {
        buffer.assign((size + 7) / 8, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data());
    hr = props->GetMediaType(type, &size);
    if (FAILED(hr))
        return hr;
    return out->Set(type);
}

HRESULT MediaType::Set(const WM_MEDIA_TYPE* type) {
    if (!type)
        return E_POINTER;
    if (type->cbFormat && !type->pbFormat)
        return E_INVALIDARG;
    return Set(type->majortype, type->subtype, type->bFixedSizeSamples, type->bTemporalCompression,
               type->lSampleSize, type->formattype, type->pbFormat, type->cbFormat);
}

HRESULT MediaType::Set(const GUID& major, const GUID& sub, BOOL fixedSize, BOOL temporal, ULONG sampleSize,
                       const GUID& formatType, const void* format, ULONG formatSize) {
    // The format is copied before any member changes, so a failed allocation leaves the old media
    // type whole, and `format` may even point into m_format.
    std::vector<BYTE> copy;
    try {
        copy.assign(static_cast<const BYTE*>(format),
                    static_cast<const BYTE*>(format) + (format ? formatSize : 0));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    std::memset(&m_type, 0, sizeof(m_type));
    m_type.majortype = major;
    m_type.subtype = sub;
    m_type.bFixedSizeSamples = fixedSize;
    m_type.bTemporalCompression = temporal;
    m_type.lSampleSize = sampleSize;
    m_type.formattype = formatType;
    m_type.cbFormat = static_cast<ULONG>(copy.size());
    m_format.swap(copy);
    return S_OK;
}

HRESULT MediaType::CopyOut(WM_MEDIA_TYPE* pType, DWORD* pcbType) const {
    if (!pcbType)
        return E_POINTER;
    DWORD needed = static_cast<DWORD>(sizeof(WM_MEDIA_TYPE) + m_format.size());
    if (!pType) {
        *pcbType = needed;
        return S_OK;
    }
    if (*pcbType < needed) {
        *pcbType = needed;
        return ASF_E_BUFFERTOOSMALL;
    }
    *pType = m_type;
    pType->pUnk = nullptr;
    pType->cbFormat = static_cast<ULONG>(m_format.size());
    if (m_format.empty()) {
        pType->pbFormat = nullptr;
    } else {
        // An absolute pointer into the caller's own buffer, right behind the record: a plain byte
        // copy of the block elsewhere would still point here.
        pType->pbFormat = reinterpret_cast<BYTE*>(pType) + sizeof(WM_MEDIA_TYPE);
        std::memcpy(pType->pbFormat, m_format.data(), m_format.size());
    }
    *pcbType = needed;
    return S_OK;
}

const WAVEFORMATEX* MediaType::Wave() const {
    if (m_type.formattype != WMFORMAT_WaveFormatEx || m_format.size() < sizeof(WAVEFORMATEX))
        return nullptr;
    // The pointer is good until the next Set or assignment, and the size check covers the fixed
    // header only, not bytes announced by cbSize.
    return reinterpret_cast<const WAVEFORMATEX*>(m_format.data());
}

const VIDEOINFOHEADER* MediaType::Video() const {
    if (m_type.formattype != WMFORMAT_VideoInfo || m_format.size() < sizeof(VIDEOINFOHEADER))
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(m_format.data());
}

HRESULT CopyWide(const WCHAR* text, std::u16string* out) {
    try {
        if (text)
            out->assign(text);
        else
            out->clear();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

} // namespace wmf
