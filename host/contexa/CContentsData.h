// CContentsData: one entry of the host's catalogue.
#pragma once

#include "contexa/HostTypes.h"
#include "mfc/CString.h"
#include "win32/mmtypes.h"

#include <vector>

#define CONTEXA_API __attribute__((visibility("default")))

class CONTEXA_API CContentsData {
public:
    CContentsData();
    CContentsData(const CContentsData& other);
    CContentsData& operator=(const CContentsData& other);
    virtual ~CContentsData();

    // Full path of the content's file (Windows path in the active code page).
    virtual const CString& GetFilePath() const;
    // The content's name as the host shows it (the file name).
    virtual const CString& GetFileName() const;
    // The content's title text.
    virtual const CString& GetString() const;
    virtual DataFormatType GetDataFormatType() const;
    virtual DWORD GetMediaType() const;
    // Nonzero with *ppInfo naming a packed DIB owned by this content; FALSE (and null) when it has none.
    virtual BOOL GetThumbNail(BITMAPINFO** ppInfo);
    virtual void GetPlayTime(tPLAYTIME* pTime) const;
    // File size in kilobytes (rounded up).
    virtual DWORD GetFileVolume() const;

    // The catalogue's number for this content (0: not in a catalogue).
    long long GetContentsID() const { return m_llID; }

    // Filled by the catalogue.
    void SetContentsID(long long id) { m_llID = id; }
    void SetFilePath(LPCSTR path);
    void SetString(LPCSTR text) { m_strTitle = text; }
    void SetDataFormatType(DataFormatType type) { m_nDataFormatType = type; }
    void SetMediaType(DWORD type) { m_dwMediaType = type; }
    void SetPlayTime(uint64_t ms) { m_PlayTime = MakePlayTime(ms); }
    void SetFileVolume(DWORD kb) { m_dwFileVolume = kb; }
    // A packed DIB: BITMAPINFOHEADER, colour table, rows. An empty vector or one that is no
    // well-formed packed DIB leaves the content without a thumbnail.
    void SetThumbNail(std::vector<BYTE> packedDib);
    const std::vector<BYTE>& GetThumbNailBytes() const { return m_Thumbnail; }

private:
    long long m_llID = 0;
    CString m_strFilePath;
    CString m_strFileName;
    CString m_strTitle;
    DataFormatType m_nDataFormatType = DFT_UNKNOWN;
    DWORD m_dwMediaType = MEDIA_HDD;
    tPLAYTIME m_PlayTime{};
    DWORD m_dwFileVolume = 0;
    std::vector<BYTE> m_Thumbnail;
};

// Whether `data` holds a complete packed DIB: a BITMAPINFOHEADER whose sizes fit in `size`.
CONTEXA_API bool IsPackedDib(const BYTE* data, size_t size);
