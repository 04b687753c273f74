// CCompressGUI: the compression dialog the host opens for the contents selected in its catalogue.
// It offers the output formats allowed for the first content's kind, three quality levels and the
// size estimate; OK converts the whole selection into one file beside the source (or into the host's
// reference folder), shows progress and the remaining time, and registers the file in the catalogue.
//
// Usage: construct with the host's contents manager and its list of remembered format choices, call
// DoModal (IDOK after a registered conversion, IDCANCEL otherwise), destroy.
#pragma once

#include "CCompressRunner.h"
#include "contexa/CContentsData.h"
#include "contman/CContentsManager.h"
#include "mfc/afxwin.h"
#include "mfc/gdibitmap.h"

#include <list>

class SHRINKPAD_API CCompressGUI : public CDialog {
public:
    // `unused` is not used; `parent` owns the dialog (template 6000 of the host's resources).
    CCompressGUI(CContentsManager* manager, std::list<_UserConvParam>* userConvParam, CWnd* unused,
                 CWnd* parent);
    ~CCompressGUI() override;

    INT_PTR DoModal() override;
    // The progress percent shown last.
    DWORD GetConvRate() const { return m_dwConvRate; }

    // The most recently constructed dialog (the progress handlers reach the bar through it).
    static CCompressGUI* m_pCompress;

    // Profile lookups by display name (level index 0 HIGH, 1 NORMAL, 2 LOW).
    BOOL LoadParameter(char* name, int levelIndex, _VIDMORPH_AUDIO_PARAMS& audio,
                       _VIDMORPH_VIDEO_PARAMS& video);
    int GetFormatType(char* name);

    // Group under which the host remembers the format choice for a kind of source.
    static DataFormatType CheckDataFormatType(DataFormatType type);
    // "1 h 31 min" style text of a number of seconds in the host's units; empty for 0.
    CString CalcTime(DWORD seconds);
    // The text, or its longest prefix of whole characters followed by "...", that fits `width` pixels.
    CString CutString(CDC* dc, CString text, int width);
    // 0 when the folder's drive has room for `bytes` (always with 4 GiB free), -1 otherwise.
    int CheckWritableSpaceBySize(DWORD bytes, CString folder);
    // The first free output name "<folder>\<name>_<nnn>.<ext>" for a source, or "ERROR".
    CString SaveFilePath(CString sourcePath, FORMATTYPE format, int* number);
    // Hands the paths to the catalogue; nonzero when they were registered.
    BOOL CreateContent(CStringList* paths);

    // Pieces of a Windows path.
    static CString GetDrivePath(CString path);
    static CString GetFilePath(CString path);
    static CString GetFileNameExt(CString path);
    static CString GetFileName(CString path);

protected:
    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnOK() override;
    void OnCancel() override;

    BOOL LoadFormatList(BOOL sdVideo, BOOL wmv, BOOL mpeg1);
    void CalcConvertView();
    void OnPaint();
    void OnQualityChange(UINT id);
    void OnSelchangeFormat();
    LRESULT OnFinishRate(WPARAM wParam, LPARAM lParam);
    LRESULT OnStateErr(WPARAM wParam, LPARAM lParam);
    void MsgDetail(long number);
    void MsgTimeDetail(DWORD seconds);

    CCompressRunner m_Runner;
    DWORD m_dwStartTime = 0;
    DWORD m_dwConvRate = 0;
    int m_nQuality = 0;
    DWORD m_dwTotalTime = 0;
    DWORD m_dwEstimateSize = 0;
    int m_QualityType[3] = {LEVEL_HIGH, LEVEL_NORMAL, LEVEL_LOW};
    DataFormatType m_SourceType = DFT_UNKNOWN;
    std::list<_UserConvParam>* m_pUserConvParam = nullptr;
    BITMAPINFO* m_pThumbInfo = nullptr;
    HBITMAP m_hThumbBitmap = nullptr;
    CStringList m_ResultFiles;
    CContentsData* m_pContentsData = nullptr;
    CContentsManager* m_pContentsManager = nullptr;
    CString m_strRemainPrefix, m_strHour, m_strMinute, m_strSecond;
    CString m_strSizeUnit, m_strRateUnit, m_strFpsUnit;
    CStatic m_ctlFileName, m_ctlTotalTime;
    CString m_strFileName, m_strTotalTime, m_strSourceSize, m_strEstimateSize, m_strResolution, m_strBitRate,
        m_strFrameRate;
    CComboBox m_ctlFormat;
    CProgressCtrl m_ctlProgress;

    // The records of the running conversion (the engine copies what it keeps).
    _CNV_OutputFile m_OutputFile{};
    _VIDMORPH_AUDIO_PARAMS m_AudioParams{};
    _VIDMORPH_VIDEO_PARAMS m_VideoParams{};
    // Set when Cancel stopped the conversion: reports still queued change nothing after that.
    BOOL m_bStopped = FALSE;
    // Set when the result was registered and the dialog ends with IDOK: a Cancel that arrives after
    // that cannot undo the registration and does not turn the answer into IDCANCEL.
    BOOL m_bRegistered = FALSE;
    // Set when Cancel was pressed: an OK delivered while Cancel is being handled does nothing.
    BOOL m_bCancelling = FALSE;

    DECLARE_MESSAGE_MAP()
};
