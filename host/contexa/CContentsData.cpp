/*
 * Keeps the facts about one content and guards the thumbnail on its way in. Setting the path also
 * derives the file name, so the two stay in step. IsPackedDib vets thumbnail bytes before they are
 * stored, which lets GetThumbNail hand them out as a BITMAPINFO without checking again.
 */
#include "contexa/CContentsData.h"

#include <cstring>

CContentsData::CContentsData() = default;
CContentsData::CContentsData(const CContentsData& other) = default;
CContentsData& CContentsData::operator=(const CContentsData& other) = default;
CContentsData::~CContentsData() = default;

const CString& CContentsData::GetFilePath() const {
    return m_strFilePath;
}
const CString& CContentsData::GetFileName() const {
    return m_strFileName;
}
const CString& CContentsData::GetString() const {
    return m_strTitle;
}
DataFormatType CContentsData::GetDataFormatType() const {
    return m_nDataFormatType;
}
DWORD CContentsData::GetMediaType() const {
    return m_dwMediaType;
}
DWORD CContentsData::GetFileVolume() const {
    return m_dwFileVolume;
}

void CContentsData::GetPlayTime(tPLAYTIME* pTime) const {
    if (pTime)
        *pTime = m_PlayTime;
}

BOOL CContentsData::GetThumbNail(BITMAPINFO** ppInfo) {
    if (!ppInfo)
        return FALSE;
    if (m_Thumbnail.empty()) {
        *ppInfo = nullptr;
        return FALSE;
    }
    *ppInfo = reinterpret_cast<BITMAPINFO*>(m_Thumbnail.data());
    return TRUE;
}

void CContentsData::SetFilePath(LPCSTR path) {
    m_strFilePath = path ? path : "";
    // The name is what follows the last backslash; ReverseFind keeps double-byte characters whole.
    int slash = m_strFilePath.ReverseFind('\\');
    m_strFileName = slash >= 0 ? m_strFilePath.Mid(slash + 1) : m_strFilePath;
}

void CContentsData::SetThumbNail(std::vector<BYTE> packedDib) {
    if (!IsPackedDib(packedDib.data(), packedDib.size()))
        packedDib.clear();
    m_Thumbnail = std::move(packedDib);
}

bool IsPackedDib(const BYTE* data, size_t size) {
    if (!data || size < sizeof(BITMAPINFOHEADER))
        return false;
    BITMAPINFOHEADER h;
    std::memcpy(&h, data, sizeof(h));
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > size || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biPlanes != 1)
        return false;
    if (h.biBitCount != 24 && h.biBitCount != 32 && h.biBitCount != 8)
        return false;
    uint64_t height = h.biHeight < 0 ? uint64_t(-int64_t(h.biHeight)) : uint64_t(h.biHeight);
    // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 * 4 = 12
    // bytes. With two rows and no colour table, a 40-byte header needs 64 bytes in all.
    uint64_t stride = (uint64_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
    // An 8-bit picture with a zero count has the full 256 colours.
    uint64_t colours = h.biBitCount == 8 ? (h.biClrUsed ? h.biClrUsed : 256) : h.biClrUsed;
    if (colours > 256)
        return false;
    uint64_t need = uint64_t(h.biSize) + colours * 4 + stride * height;
    return need <= size;
}
