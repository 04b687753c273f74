/*
 * Runs the dialog that converts the selected contents to another video format and adds the result
 * to the contents manager. OnInitDialog copies the first selected item, fills the format list with
 * the profiles allowed for its type and picks one; each change of format or quality then goes
 * through CalcConvertView, which recomputes the figures shown. OnOK checks space, format and
 * output name, hands the job to m_Runner and handles its result, while OnFinishRate and OnStateErr
 * update the progress bar. m_bStopped, m_bCancelling and m_bRegistered keep late messages from
 * acting on a dialog that is already ending.
 */
#include "CCompressGUI.h"

#include "ShrinkpadProfiles.h"
#include "contman/HostResources.h"
#include "utilex/CcustomReg.h"
#include "utilex/CreateDIB.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/message.h"
#include "win32/system.h"

#include <cstdlib>
#include <cstring>

namespace {

// The position in this table is the quality: it is the value of m_nQuality and the level passed to
// LoadParameter.
const int kQualityButtons[3] = {1010, 1012, 1013};
const ULONGLONG kAlwaysEnoughSpace = 0x100000000ull; // 4 GiB
const ULONGLONG kSpaceMargin = 10240;
const UINT kHostStringNotAvailable = 12104;

// The two permission switches for a kind of source: SD-Video and WMV output allowed. False for a kind
// outside the table.
bool PermissionsFor(DataFormatType type, BOOL* sdVideo, BOOL* wmv) {
    // An unknown type leaves both switches as they were, so the caller sets them to FALSE first.
    switch (type) {
    case 1:
    case 2:
        *sdVideo = CcustomReg::IsAviToAsf();
        *wmv = CcustomReg::IsAviToWmv();
        return true;
    case 5:
        *sdVideo = CcustomReg::IsMpeg1ToAsf();
        *wmv = CcustomReg::IsMpeg1ToWmv();
        return true;
    case 6:
    case 35:
    case 40:
    case 41:
        *sdVideo = CcustomReg::IsMpeg2ToAsf();
        *wmv = CcustomReg::IsMpeg2ToWmv();
        return true;
    case 20:
    case 21:
    case 33:
        *sdVideo = CcustomReg::IsAsfReEnc();
        *wmv = CcustomReg::IsAsfToWmv();
        return true;
    case 34:
        *sdVideo = CcustomReg::IsWmvToAsf();
        *wmv = CcustomReg::IsWmvReEnc();
        return true;
    default:
        return false;
    }
}

// Takes pending mouse and keyboard input off the thread's queue, so that clicks made while the dialog
// was busy do not act afterwards.
void RemovePendingInput() {
    MSG msg;
    // Mouse messages from WM_MOUSEMOVE to WM_MBUTTONDBLCLK, then keyboard ones from WM_KEYDOWN up,
    // for all windows of the thread; they are removed and not dispatched.
    while (PeekMessageA(&msg, nullptr, 0x200, 0x209, PM_REMOVE)) {
    }
    while (PeekMessageA(&msg, nullptr, 0x100, 0x108, PM_REMOVE)) {
    }
}

CString HostString(UINT id) {
    CString text;
    HINSTANCE saved = nullptr, host = nullptr;
    ChangeReadResource(&saved, &host);
    LoadStringToID(id, &text);
    RestoreResource(&saved, &host);
    return text;
}

} // namespace

CCompressGUI* CCompressGUI::m_pCompress = nullptr;

BEGIN_MESSAGE_MAP(CCompressGUI, CDialog)
ON_WM_PAINT()
ON_CONTROL_RANGE(BN_CLICKED, 1010, 1013, OnQualityChange)
ON_CBN_SELCHANGE(1008, OnSelchangeFormat)
ON_MESSAGE(WM_CONVERT_PROGRESS, OnFinishRate)
ON_MESSAGE(WM_CONVERT_ERROR, OnStateErr)
END_MESSAGE_MAP()

CCompressGUI::CCompressGUI(CContentsManager* manager, std::list<_UserConvParam>* userConvParam, CWnd*,
                           CWnd* parent)
    : CDialog(6000, parent), m_pUserConvParam(userConvParam), m_pContentsManager(manager) {
    m_pCompress = this;
}

CCompressGUI::~CCompressGUI() {
    // The copy and the bitmap belong to the dialog; the manager and the list of remembered choices
    // are only borrowed.
    delete m_pContentsData;
    if (m_hThumbBitmap)
        DeleteObject(reinterpret_cast<HGDIOBJ>(m_hThumbBitmap));
}

INT_PTR CCompressGUI::DoModal() {
    HINSTANCE saved = nullptr, host = nullptr;
    // The host's resources stay switched in while the dialog runs and are restored after an
    // exception too. Every result but IDOK becomes IDCANCEL, such as the -1 for a dialog that
    // could not be created.
    ChangeReadResource(&saved, &host);
    INT_PTR result = IDCANCEL;
    try {
        result = CDialog::DoModal();
    } catch (...) {
        result = IDCANCEL; // out of memory outside a handler: the host sees a cancelled dialog
    }
    RestoreResource(&saved, &host);
    return result == IDOK ? IDOK : IDCANCEL;
}

LRESULT CCompressGUI::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A handler that runs out of memory leaves the message unhandled; nothing reaches the host.
    try {
        return CDialog::WindowProc(message, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

void CCompressGUI::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, 6012, m_ctlFileName);
    DDX_Control(pDX, 1015, m_ctlTotalTime);
    DDX_Control(pDX, 1008, m_ctlFormat);
    DDX_Control(pDX, 1040, m_ctlProgress);
    DDX_Text(pDX, 6012, m_strFileName);
    DDX_Text(pDX, 1015, m_strTotalTime);
    DDX_Text(pDX, 1018, m_strSourceSize);
    DDX_Text(pDX, 1020, m_strEstimateSize);
    DDX_Text(pDX, 1052, m_strResolution);
    DDX_Text(pDX, 1050, m_strBitRate);
    DDX_Text(pDX, 1054, m_strFrameRate);
}

BOOL CCompressGUI::LoadParameter(char* name, int levelIndex, _VIDMORPH_AUDIO_PARAMS& audio,
                                 _VIDMORPH_VIDEO_PARAMS& video) {
    return shrinkpad::LoadParameter(m_Runner, name, levelIndex, audio, video);
}

int CCompressGUI::GetFormatType(char* name) {
    return shrinkpad::GetFormatType(m_Runner, name);
}

BOOL CCompressGUI::OnInitDialog() {
    // The base call runs the first data exchange, which attaches the control members; m_ctlFormat
    // and m_ctlProgress cannot be used before it. The FALSE of an early exit does not close the
    // dialog: it stays open as far as it was filled, and OnOK checks its data again.
    CDialog::OnInitDialog();
    m_bStopped = FALSE;
    m_bRegistered = FALSE;
    m_bCancelling = FALSE;
    m_pThumbInfo = nullptr;
    if (!m_pContentsManager)
        return FALSE;
    m_dwTotalTime = 0;
    m_dwConvRate = 0;
    m_dwEstimateSize = 0;
    m_QualityType[0] = LEVEL_HIGH;
    m_QualityType[1] = LEVEL_NORMAL;
    m_QualityType[2] = LEVEL_LOW;

    // Loaded before the times and sizes below are formatted, since CalcTime and CalcConvertView
    // put these unit texts after their numbers.
    HINSTANCE saved = nullptr, host = nullptr;
    ChangeReadResource(&saved, &host);
    LoadStringToID(2018, &m_strHour);
    LoadStringToID(2019, &m_strMinute);
    LoadStringToID(2020, &m_strSecond);
    LoadStringToID(2017, &m_strRemainPrefix);
    LoadStringToID(18648, &m_strSizeUnit);
    LoadStringToID(18671, &m_strRateUnit);
    LoadStringToID(18672, &m_strFpsUnit);
    RestoreResource(&saved, &host);

    std::list<CContentsData*>* selection = m_pContentsManager->GetSelectContents();
    if (!selection || selection->empty() || !selection->front())
        return FALSE;
    CContentsData* first = selection->front();
    delete m_pContentsData;
    m_pContentsData = m_pContentsManager->DuplicateContentsData(first);
    if (!m_pContentsData)
        return FALSE;

    CDC* dc = GetDC();
    if (!dc)
        return FALSE;
    RECT nameRect{};
    if (CWnd* name = GetDlgItem(6012))
        name->GetWindowRect(&nameRect);
    // Only the width of the screen rectangle counts. Without the control it is 0, and a non-empty
    // name is cut down to "...".
    m_strFileName = CutString(dc, first->GetFileName(), nameRect.right - nameRect.left);
    ReleaseDC(dc);

    m_SourceType = first->GetDataFormatType();
    BOOL sdVideo = FALSE, wmv = FALSE;
    if (!PermissionsFor(m_SourceType, &sdVideo, &wmv) || (!sdVideo && !wmv)) {
        UpdateData(FALSE);
        return FALSE;
    }

    BITMAPINFO* thumb = nullptr;
    if (m_pContentsData->GetThumbNail(&thumb) && thumb) {
        if (m_hThumbBitmap)
            DeleteObject(reinterpret_cast<HGDIOBJ>(m_hThumbBitmap));
        m_pThumbInfo = thumb;
        m_hThumbBitmap = CreateDIB(m_hWnd, thumb);
    }

    if (!LoadFormatList(sdVideo, wmv, FALSE)) {
        if (CWnd* ok = GetDlgItem(IDOK))
            ok->EnableWindow(FALSE);
        UpdateData(FALSE);
        return FALSE;
    }
    // LoadFormatList reports success when the engine has profiles at all, so a list that the
    // permissions left empty is caught here.
    const int count = m_ctlFormat.GetCount();
    if (count <= 0) {
        UpdateData(FALSE);
        return FALSE;
    }

    int selected = 0;
    const DataFormatType group = CheckDataFormatType(m_SourceType);
    const _UserConvParam* remembered = nullptr;
    if (m_pUserConvParam)
        for (const _UserConvParam& p : *m_pUserConvParam)
            if (p.dataFormatType == group) {
                remembered = &p;
                break;
            }
    // A remembered index that does not fit the list, say 5 with 3 entries, becomes 0; the default
    // profile is looked up only when nothing is remembered for the group.
    if (remembered) {
        selected =
            remembered->formatIndex >= 0 && remembered->formatIndex < count ? remembered->formatIndex : 0;
    } else {
        char name[128] = {};
        if (m_Runner.GetDefaultProfileName(m_SourceType, name)) {
            // The list box's own search ignores case; the default must match exactly.
            for (int i = 0; i < count; ++i) {
                CString text;
                m_ctlFormat.GetLBText(i, text);
                if (text.Compare(name) == 0) {
                    selected = i;
                    break;
                }
            }
        }
    }
    m_ctlFormat.SetCurSel(selected);

    CheckRadioButton(1010, 1013, 1010);
    m_nQuality = 0;
    m_ctlProgress.SetRange(0, 100);

    uint64_t totalMs = 0;
    for (CContentsData* c : *selection) {
        if (!c)
            continue;
        tPLAYTIME t{};
        c->GetPlayTime(&t);
        // Summed in 64 bits over the whole selection: 1 h 2 min 3 s adds 3723 * 1000 = 3,723,000
        // ms. The source size below is that of the first item alone.
        totalMs += (uint64_t(t.hour) * 3600 + uint64_t(t.minute) * 60 + t.second) * 1000;
    }
    // The total is a 32-bit count of milliseconds: beyond 49 days it stays at the largest value.
    m_dwTotalTime = totalMs > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(totalMs);
    m_strTotalTime = CalcTime(m_dwTotalTime / 1000);
    m_strSourceSize.Format("%d %s", int(m_pContentsData->GetFileVolume()), m_strSizeUnit.Str().c_str());

    CalcConvertView();
    UpdateData(FALSE);
    return TRUE;
}

BOOL CCompressGUI::LoadFormatList(BOOL sdVideo, BOOL wmv, BOOL mpeg1) {
    CStringList formats, names;
    m_Runner.EnumProfiles(&formats, &names);
    // Only names whose format is switched on reach the list box, so a list box index is no index
    // into the engine's profiles.
    shrinkpad::WalkPairs(formats, names, [&](const CString& format, const CString& name) {
        if ((format.CompareNoCase("SD-VIDEO") == 0 && sdVideo) || (format.CompareNoCase("WMV") == 0 && wmv) ||
            (format.CompareNoCase("MPEG1") == 0 && mpeg1))
            m_ctlFormat.AddString(name);
        return true;
    });
    return !formats.IsEmpty() && !names.IsEmpty();
}

// Types that share one remembered choice are folded into one value: 1 and 2 become DFT_AVI, and
// 20, 21 and 33 become DFT_SDVIDEO. OnInitDialog searches by this value and OnOK stores by it, so
// both must use the same grouping.
DataFormatType CCompressGUI::CheckDataFormatType(DataFormatType type) {
    switch (type) {
    case 1:
    case 2:
        return DFT_AVI;
    case 20:
    case 21:
    case 33:
        return DFT_SDVIDEO;
    default:
        return type;
    }
}

void CCompressGUI::CalcConvertView() {
    CString name;
    int selected = m_ctlFormat.GetCurSel();
    if (selected >= 0)
        m_ctlFormat.GetLBText(selected, name);
    std::string nameText = name.Str();

    _VIDMORPH_AUDIO_PARAMS audio[3];
    _VIDMORPH_VIDEO_PARAMS video[3];
    for (int i = 0; i < 3; ++i) {
        // Cleared first, so a level that LoadParameter does not fill keeps bit rate 0, which marks
        // it as unavailable and disables its button.
        std::memset(&audio[i], 0, sizeof(audio[i]));
        std::memset(&video[i], 0, sizeof(video[i]));
        LoadParameter(nameText.data(), i, audio[i], video[i]);
        CWnd* button = GetDlgItem(kQualityButtons[i]);
        if (!button)
            continue;
        const bool available = video[i].bitrate != 0;
        button->EnableWindow(available ? TRUE : FALSE);
        if (!available)
            CheckDlgButton(kQualityButtons[i], BST_UNCHECKED);
    }
    if (m_nQuality < 0 || m_nQuality > 2)
        m_nQuality = 0;
    // A chosen level without a bit rate gives way to another: 0 goes to 1, while 1 and 2 go to 0.
    // The new level is not tested again; if it has no bit rate either, the size and bit rate
    // fields show the not-available text.
    if (video[m_nQuality].bitrate == 0) {
        m_nQuality = m_nQuality == 0 ? 1 : 0;
        CheckRadioButton(1010, 1013, kQualityButtons[m_nQuality]);
    }

    const DWORD v = video[m_nQuality].bitrate;
    const DWORD a = audio[m_nQuality].bitrate;
    const CString notAvailable = HostString(kHostStringNotAvailable);
    if (v && a) {
        // Bits per second times milliseconds times 1.25e-7 gives thousands of bytes (1/8 for
        // bytes, 1/1000 for seconds, 1/1000 for the unit), with 3 percent added to the video rate.
        // Video at 1,000,000 and audio at 128,000 over 60,000 ms give 1,158,000 * 60,000 * 1.25e-7
        // = 8685.
        double kb = (double(v) * 1.03 + double(a)) * double(m_dwTotalTime) * 1.25e-7;
        m_dwEstimateSize = kb >= 4294967295.0 ? 0xFFFFFFFFu : DWORD(kb);
        m_strEstimateSize.Format("%d %s", int(m_dwEstimateSize), m_strSizeUnit.Str().c_str());
    } else {
        m_strEstimateSize = notAvailable;
    }
    if (v)
        m_strBitRate.Format("%d %s", int(v / 1000), m_strRateUnit.Str().c_str());
    else
        m_strBitRate = notAvailable;
    if (video[m_nQuality].fps)
        m_strFrameRate.Format("%d %s", int(video[m_nQuality].fps), m_strFpsUnit.Str().c_str());
    else
        m_strFrameRate = notAvailable;
    m_strResolution.Format("%d%s%d", int(video[m_nQuality].width), " X ", int(video[m_nQuality].height));
}

void CCompressGUI::OnQualityChange(UINT) {
    for (int i = 0; i < 3; ++i)
        if (IsDlgButtonChecked(kQualityButtons[i])) {
            m_nQuality = i;
            break;
        }
    OnSelchangeFormat();
}

void CCompressGUI::OnSelchangeFormat() {
    // Reads the controls back first, because UpdateData(FALSE) writes all the fields again, also
    // those CalcConvertView leaves alone.
    UpdateData(TRUE);
    CalcConvertView();
    UpdateData(FALSE);
}

CString CCompressGUI::CalcTime(DWORD seconds) {
    CString text;
    // 3725 seconds split into 1, 2 and 5. Parts that are 0 are left out, so 3600 shows only the
    // hour and 0 gives an empty text.
    const DWORD h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h)
        text.AppendFormat("%u%s", unsigned(h), m_strHour.Str().c_str());
    if (m)
        text.AppendFormat("%u%s", unsigned(m), m_strMinute.Str().c_str());
    if (s)
        text.AppendFormat("%u%s", unsigned(s), m_strSecond.Str().c_str());
    return text;
}

CString CCompressGUI::CutString(CDC* dc, CString text, int width) {
    if (!dc)
        return CString();
    if (dc->GetTextExtent(text).cx <= width)
        return text;
    const std::string& s = text.Str();
    const CString dots("...");
    // Grow the prefix one whole character at a time; a lead byte keeps its trail byte.
    size_t fits = 0;
    for (size_t next = 0; next < s.size();) {
        size_t step = IsDBCSLeadByte(BYTE(s[next])) && next + 1 < s.size() ? 2 : 1;
        if (step == 2 && s[next + 1] == '\0')
            step = 1;
        next += step;
        CString candidate = CString(s.substr(0, next)) + dots;
        if (dc->GetTextExtent(candidate).cx > width)
            break;
        // Holds the last length that still fitted together with the dots. If not even one
        // character fits, it stays 0 and the dots are returned alone, even when they are wider
        // than `width`.
        fits = next;
    }
    return CString(s.substr(0, fits)) + dots;
}

void CCompressGUI::OnPaint() {
    // Made before the early return, because its BeginPaint marks the window as painted; without it
    // Windows would keep sending WM_PAINT.
    CPaintDC dc(this);
    if (!m_pThumbInfo || !m_hThumbBitmap)
        return;
    HDC memory = CreateCompatibleDC(dc.GetSafeHdc());
    if (!memory)
        return;
    HGDIOBJ old = SelectObject(memory, reinterpret_cast<HGDIOBJ>(m_hThumbBitmap));
    SetStretchBltMode(dc.GetSafeHdc(), COLORONCOLOR);
    const LONG width = m_pThumbInfo->bmiHeader.biWidth;
    const LONG height = std::labs(m_pThumbInfo->bmiHeader.biHeight);
    StretchBlt(dc.GetSafeHdc(), 14, 12, 160, 120, memory, 0, 0, int(width), int(height), SRCCOPY);
    // The bitmap has to leave the memory DC again, since a bitmap still selected into a DC cannot
    // be deleted later.
    if (old)
        SelectObject(memory, old);
    DeleteDC(memory);
}

// ---- Running the conversion ----

CString CCompressGUI::GetDrivePath(CString path) {
    int slash = path.Find('\\');
    return slash >= 0 ? path.Left(slash) : CString();
}

CString CCompressGUI::GetFilePath(CString path) {
    int slash = path.ReverseFind('\\');
    return slash >= 0 ? path.Left(slash) : CString();
}

CString CCompressGUI::GetFileNameExt(CString path) {
    int slash = path.ReverseFind('\\');
    return slash > 0 ? path.Mid(slash + 1) : path;
}

CString CCompressGUI::GetFileName(CString path) {
    CString name = GetFileNameExt(path);
    // Only the last dot counts, so "a.b.avi" gives "a.b"; a name whose only dot comes first, such
    // as ".avi", stays whole.
    int dot = name.ReverseFind('.');
    return dot > 0 ? name.Left(dot) : name;
}

int CCompressGUI::CheckWritableSpaceBySize(DWORD bytes, CString folder) {
    // A bare drive ("C:") means its root, not the drive's current folder.
    if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == ':')
        folder += '\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExA(folder.IsEmpty() ? nullptr : static_cast<LPCSTR>(folder), &available, nullptr,
                             nullptr))
        return -1;
    // The sum is formed in 64 bits and cannot wrap. A file of 1,048,576 bytes asks for 1,058,816
    // free; from 4 GiB free on, the size is not compared.
    if (available.QuadPart < kAlwaysEnoughSpace && available.QuadPart < ULONGLONG(bytes) + kSpaceMargin)
        return -1;
    return 0;
}

// Finds a free name for the output. Failure is signalled twice, by the text "ERROR" and by -1 in
// `number`; on success `number` holds the counter used in the name.
CString CCompressGUI::SaveFilePath(CString sourcePath, FORMATTYPE format, int* number) {
    const CString error("ERROR");
    if (!number)
        return error;
    *number = -1;
    CString folder;
    // Contents of this type are written to the first folder of the manager's reference paths, all
    // others beside their source file.
    if (m_SourceType == DFT_MPEG2_REF) {
        CStringList refPaths;
        if (!m_pContentsManager || !m_pContentsManager->GetHDDRefPath(&refPaths) || refPaths.IsEmpty())
            return error; // no folder to write into
        folder = refPaths.GetHead();
    } else {
        folder = GetFilePath(sourcePath);
    }
    const CString base = m_pContentsData ? m_pContentsData->GetFileName() : GetFileNameExt(sourcePath);
    const CString baseName = GetFileName(base);
    const char* word = shrinkpad::FormatWord(format);
    if (!*word)
        word = "ERROR";
    CString profileName;
    int selected = m_ctlFormat.GetCurSel();
    if (selected >= 0)
        m_ctlFormat.GetLBText(selected, profileName);
    char extension[4] = {};
    if (!m_Runner.GetExtension(profileName, word, extension))
        extension[0] = '\0';

    // GetDriveTypeA needs the root with its backslash, which GetDrivePath has cut off. A source on
    // an optical or network drive is refused.
    CString drive = GetDrivePath(sourcePath) + "\\";
    UINT type = GetDriveTypeA(drive);
    if (type == DRIVE_CDROM || type == DRIVE_REMOTE)
        return error;

    // The first unused number wins: with clip_000.asf present, clip.avi becomes clip_001.asf when
    // the profile's extension is asf. A folder of that name blocks a number as well. After 999 the
    // search fails.
    for (int n = 0; n < 1000; ++n) {
        CString candidate;
        candidate.Format("%s\\%s_%03d.%s", folder.Str().c_str(), baseName.Str().c_str(), n, extension);
        if (GetFileAttributesA(candidate) != INVALID_FILE_ATTRIBUTES)
            continue;
        // The path must fit the engine's 260-byte record with its terminator.
        if (candidate.GetLength() >= MAX_PATH)
            return error;
        *number = n;
        return candidate;
    }
    return error;
}

BOOL CCompressGUI::CreateContent(CStringList* paths) {
    if (!m_pContentsManager || !paths)
        return FALSE;
    if (m_pContentsManager->GetContentsDataCount() >= m_pContentsManager->GetMaxContentsDataCount(0x10000))
        return FALSE;
    return m_pContentsManager->AddContentsDataByFileList(paths, 0);
}

void CCompressGUI::MsgDetail(long number) {
    CString text = HostString(static_cast<UINT>(number));
    if (!text.IsEmpty())
        SetDlgItemText(1041, text);
}

void CCompressGUI::MsgTimeDetail(DWORD seconds) {
    SetDlgItemText(1041, m_strRemainPrefix + CalcTime(seconds));
}

LRESULT CCompressGUI::OnFinishRate(WPARAM wParam, LPARAM) {
    const DWORD percent = static_cast<DWORD>(wParam);
    if (m_bStopped)
        return 0;
    // A rate of 0 means that no progress has been counted yet, so the clock restarts with every
    // message until the first percentage above 0 has been taken in.
    if (m_dwConvRate == 0)
        m_dwStartTime = GetTickCount();
    CCompressGUI* dialog = m_pCompress ? m_pCompress : this;
    if (percent == 100) {
        dialog->m_ctlProgress.SetPos(100);
        m_dwConvRate = 0;
    } else if (percent != m_dwConvRate && percent > 0 && percent < 100) {
        const DWORD elapsed = GetTickCount() - m_dwStartTime;
        // Projects the time so far onto the rest: 30,000 ms at 25 percent gives 30000 / 25 * 75 *
        // 0.001 = 90 seconds. The unsigned difference of ticks stays right when the tick counter
        // wraps.
        const DWORD remaining = DWORD(double(elapsed) / double(percent) * double(100 - percent) * 0.001);
        dialog->m_ctlProgress.SetPos(int(percent));
        if (remaining != 0)
            MsgTimeDetail(remaining);
        m_dwConvRate = percent;
    }
    return 0;
}

LRESULT CCompressGUI::OnStateErr(WPARAM, LPARAM) {
    if (m_bStopped)
        return 0;
    CCompressGUI* dialog = m_pCompress ? m_pCompress : this;
    dialog->m_ctlProgress.SetPos(0);
    m_dwConvRate = 0;
    return 0;
}

// Goes through its checks in turn and ends at the first failure with a message. The controls
// disabled on the way are not enabled again here, so after a failure the dialog can only be
// cancelled.
void CCompressGUI::OnOK() {
    // A second OK (the Return key while the button is disabled) does nothing, and neither does an
    // OK that arrives after Cancel has ended the dialog.
    CWnd* ok = GetDlgItem(IDOK);
    if ((ok && !ok->IsWindowEnabled()) || m_Runner.IsConverting() || !ContinueModal() || m_bCancelling)
        return;
    // Taking input off the queue also delivers messages sent from other threads, a Cancel among them.
    RemovePendingInput();
    if (!ContinueModal() || m_bCancelling)
        return;
    UpdateData(TRUE);
    // Keeps the choice fixed while the conversion uses it; the disabled OK button is also the sign
    // by which a second call returns at the top.
    for (int id : {1008, 1010, 1012, 1013, IDOK})
        if (CWnd* control = GetDlgItem(id))
            control->EnableWindow(FALSE);

    if (!m_pContentsData || !m_pContentsManager) {
        MsgDetail(2005);
        return;
    }
    const CString sourcePath = m_pContentsData->GetFilePath();
    // The estimate in bytes; one that passes 32 bits asks for all that 32 bits can say.
    const ULONGLONG bytes = ULONGLONG(m_dwEstimateSize) * 1024;
    if (CheckWritableSpaceBySize(bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(bytes),
                                 GetDrivePath(sourcePath)) == -1) {
        MsgDetail(2013);
        return;
    }

    const int index = m_ctlFormat.GetCurSel();
    CString profileName;
    if (index >= 0)
        m_ctlFormat.GetLBText(index, profileName);
    std::string name = profileName.Str();
    const int format = index >= 0 ? GetFormatType(name.data()) : -1;
    if (format == -1) {
        MsgDetail(2005);
        return;
    }
    int number = -1;
    const CString outputPath = SaveFilePath(sourcePath, static_cast<FORMATTYPE>(format), &number);
    if (number == -1 || outputPath == "ERROR") {
        MsgDetail(2005);
        return;
    }
    std::memset(&m_AudioParams, 0, sizeof(m_AudioParams));
    std::memset(&m_VideoParams, 0, sizeof(m_VideoParams));
    if (!LoadParameter(name.data(), m_nQuality, m_AudioParams, m_VideoParams)) {
        MsgDetail(2005);
        return;
    }

    std::memset(&m_OutputFile, 0, sizeof(m_OutputFile));
    std::memcpy(m_OutputFile.filePath, outputPath.Str().c_str(), size_t(outputPath.GetLength()) + 1);
    // The output record refers to the parameter sets by address, so they have to stay alive and
    // unchanged while the conversion runs.
    m_OutputFile.audioParams = &m_AudioParams;
    m_OutputFile.videoParams = &m_VideoParams;
    m_OutputFile.maxPacketSize = 0;
    m_Runner.SetConvertTarget(m_pContentsManager->GetSelectContents(), &m_OutputFile);
    m_Runner.SetUserData(m_hWnd);
    MsgDetail(2006);
    // Makes OnFinishRate start its clock anew for this run.
    m_dwConvRate = 0;
    const int result = m_Runner.RunConversion();

    if (m_Runner.IsRefused()) {
        MsgDetail(result == 2 ? 2049 : 2005);
        return;
    }
    if (result == CNV_STATUS_FINISHED) {
        MsgDetail(2001);
        BeginWaitCursor();
        m_ResultFiles.RemoveAll();
        m_ResultFiles.AddTail(outputPath);
        // The choice is remembered and the dialog closed only once the new file has been added to
        // the contents; otherwise the dialog stays open with an error text.
        if (CreateContent(&m_ResultFiles)) {
            const int32_t group = CheckDataFormatType(m_SourceType);
            if (m_pUserConvParam) {
                bool found = false;
                for (_UserConvParam& p : *m_pUserConvParam)
                    if (p.dataFormatType == group) {
                        if (p.formatIndex != index)
                            p.formatIndex = index;
                        found = true;
                        break;
                    }
                if (!found)
                    m_pUserConvParam->push_back(_UserConvParam{group, index});
            }
            // From here on OnCancel does nothing, so a late Cancel cannot turn the IDOK below into
            // IDCANCEL.
            m_bRegistered = TRUE;
            EndDialog(IDOK);
        } else {
            MsgDetail(2005);
        }
        EndWaitCursor();
        return;
    }
    if (result != CONVERT_RESULT_CANCELLED)
        MsgDetail(2005);
}

void CCompressGUI::OnCancel() {
    if (m_bRegistered)
        return;
    // Set before the queue is emptied, because that step can deliver sent messages and OnOK looks
    // at this flag.
    m_bCancelling = TRUE;
    RemovePendingInput();
    BeginWaitCursor();
    if (m_Runner.IsConverting()) {
        MsgDetail(2000);
        // A nonzero result silences OnFinishRate and OnStateErr, whose messages may still arrive
        // afterwards.
        m_bStopped = m_Runner.StopConversion();
    }
    EndDialog(IDCANCEL);
    EndWaitCursor();
}
