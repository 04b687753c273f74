// The common device base. The host ships it with its hard-disk device; add-ons reach it through
// this library.
#include "DeviceInterface.h"

#include "pictface/PictBitmap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// DrawDC uses these as the source size as well as the proportions, so a thumbnail it draws must
// really be 96 by 72.
const int kThumbWidth = 96;
const int kThumbHeight = 72;

// Holds 255 characters and the terminator. The result is null when memory runs out, so code using
// the two text buffers has to check them.
char* NewTextBuffer() {
    char* buffer = new (std::nothrow) char[256];
    if (buffer)
        buffer[0] = '\0';
    return buffer;
}

} // namespace

// The type stays 0 until a derived device sets it, and the device starts idle, so Destroy does not
// call Stop on a device that was never started.
CDeviceInterface::CDeviceInterface(RECIVEPROC proc, DWORD deviceIDBase)
    : m_pDeviceName(NewTextBuffer()), m_pDevicePath(NewTextBuffer()), m_DeviceType(MediaType(0)),
      m_dwReserved(0), m_pReciveProc(proc), m_bIdle(1), m_dwDeviceIDBase(deviceIDBase),
      m_ThumbNailSize(kThumbWidth, kThumbHeight), m_dwMaxCount(0), m_dwInfomation(0) {}

// Copies share the two text buffers; only one of the objects may be destroyed with Destroy.
CDeviceInterface::CDeviceInterface(const CDeviceInterface& other) = default;
CDeviceInterface& CDeviceInterface::operator=(const CDeviceInterface& other) = default;

// The text buffers are not released here but in Destroy, which has to be called first. This is
// also what lets a copy go out of scope without freeing buffers it shares.
CDeviceInterface::~CDeviceInterface() = default;

int CDeviceInterface::GetVersion() {
    return 34;
}
int CDeviceInterface::GetDeviceCount() {
    return 0;
}
DWORD CDeviceInterface::GetDeviceInterfaceID() {
    return 0;
}

// The base cannot be used as a device by itself; a derived class sets its type and reports
// success.
BOOL CDeviceInterface::Create() {
    return FALSE;
}

// Stops a busy device while its buffers still exist. The pointers are cleared afterwards, so a
// second call deletes nothing.
void CDeviceInterface::Destroy() {
    if (m_bIdle == 0)
        Stop();
    delete[] m_pDeviceName;
    m_pDeviceName = nullptr;
    delete[] m_pDevicePath;
    m_pDevicePath = nullptr;
}

// Returns the callback it replaces, so a caller can put it back later.
RECIVEPROC CDeviceInterface::SetReciveProc(RECIVEPROC proc) {
    RECIVEPROC previous = m_pReciveProc;
    m_pReciveProc = proc;
    return previous;
}

// Among the defaults returning long, 0 means there was nothing to do, while DEVICE_NOT_PROVIDED
// tells the caller that the operation does not exist.
long CDeviceInterface::SetDeviceProperty(HWND, UINT, long) {
    return 0;
}
MediaType CDeviceInterface::GetDeviceType() {
    return m_DeviceType;
}
// The base and the type are merged with OR, so they stay distinguishable only if their bits do not
// overlap. With a base of 0 the id is the plain media type, which is what DrawDC compares with a
// content's media type.
DWORD CDeviceInterface::GetDeviceID() {
    return m_dwDeviceIDBase | m_DeviceType;
}
BOOL CDeviceInterface::CheckDeviceStatus(DWORD) {
    return TRUE;
}
DWORD CDeviceInterface::GetMaxCount() {
    return m_dwMaxCount;
}
char* CDeviceInterface::GetDeviceName() {
    return m_pDeviceName;
}
DWORD CDeviceInterface::GetInfomation() {
    return m_dwInfomation;
}
// Only the low byte can be changed from outside; the upper 24 bits are kept. With 0x1234 stored,
// passing 0xABCD gives 0x12CD.
void CDeviceInterface::SetInfomation(DWORD information) {
    m_dwInfomation = (m_dwInfomation & ~DWORD(0xFF)) | (information & 0xFF);
}
BOOL CDeviceInterface::GetIcons(std::vector<HBITMAP>&) {
    return FALSE;
}
BOOL CDeviceInterface::GetIcons(HBITMAP*, HBITMAP*, HBITMAP*, HBITMAP*) {
    return FALSE;
}
BOOL CDeviceInterface::GetSpecialInfo(UINT, long) {
    return FALSE;
}
BOOL CDeviceInterface::Duplicate() {
    return FALSE;
}
BOOL CDeviceInterface::Erase() {
    return FALSE;
}
BOOL CDeviceInterface::CanSelectDevice() {
    return TRUE;
}
long CDeviceInterface::BeginWriteContent(HWND) {
    return 0;
}
long CDeviceInterface::EndWriteContent() {
    return 0;
}
long CDeviceInterface::CreateSlideShow(const char*, const char*, std::list<CContentsData*>&, int) {
    return DEVICE_NOT_PROVIDED;
}
long CDeviceInterface::PlayPause() {
    return 0;
}

// Draws the content's thumbnail as large as its proportions allow and leaves the area used in the
// caller's rect. For a rect from (0, 0) to (192, 72) the scales are 2 and 1, so the picture is 96
// by 72, dx is 48, and the rect becomes 48 to 144 across. The rect is changed before the thumbnail
// is fetched, so it is altered even when there is none.
long CDeviceInterface::DrawDC(HDC hdc, CContentsData* data, RECT* rect) {
    if (!data || GetDeviceID() != data->GetMediaType() || !rect || !hdc)
        return DEVICE_NOT_PROVIDED;
    int w = std::abs(int(rect->right - rect->left));
    int h = std::abs(int(rect->bottom - rect->top));
    double sx = w * (1.0 / kThumbWidth);
    double sy = h * (1.0 / kThumbHeight);
    double s = sx <= sy ? sx : sy;
    int width = int(s * kThumbWidth);
    int height = int(s * kThumbHeight);
    // Shrink the rectangle in place, centred (an inflate by negative amounts).
    int dx = (w - width) / 2;
    // Integer halves drop an odd pixel, so the drawn area can be one pixel larger than the
    // computed width or height.
    int dy = (h - height) / 2;
    rect->left += dx;
    rect->right -= dx;
    rect->top += dy;
    rect->bottom -= dy;

    BITMAPINFO* info = nullptr;
    if (!data->GetThumbNail(&info) || !info)
        return DEVICE_NOT_PROVIDED;
    // The pixels follow the header and whatever lies between: a colour table of 4 bytes per entry,
    // 1024 bytes at 8 bits, or three 4-byte masks for BI_BITFIELDS. The colour table must have its
    // full length, as biClrUsed is not consulted.
    const BYTE* bits = reinterpret_cast<const BYTE*>(info) + sizeof(BITMAPINFOHEADER);
    const BITMAPINFOHEADER& header = info->bmiHeader;
    if (header.biBitCount < 16)
        bits += size_t(4) << header.biBitCount;
    else if (header.biCompression == BI_BITFIELDS)
        bits += 12;
    pictface::StretchDib(hdc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, 0, 0,
                         kThumbWidth, kThumbHeight, bits, info);
    return 0;
}

BOOL CDeviceInterface::IsEnableEject() {
    return FALSE;
}
BOOL CDeviceInterface::IsEnableFeed() {
    return FALSE;
}
BOOL CDeviceInterface::IsEnableAddContents() {
    return TRUE;
}
BOOL CDeviceInterface::Lock() {
    return FALSE;
}
BOOL CDeviceInterface::UnLock() {
    return FALSE;
}
BOOL CDeviceInterface::PlayEnd() {
    return TRUE;
}
SeekType CDeviceInterface::IsSeek(CContentsData*) {
    return SEEKTYPE_NONE;
}
BOOL CDeviceInterface::PlaySeek(tPLAYTIME*) {
    return FALSE;
}
BOOL CDeviceInterface::PlayStart(HWND) {
    return TRUE;
}
BOOL CDeviceInterface::UpdateMediaStatus() {
    return TRUE;
}
// Changes only what GetThumbNailSize reports; DrawDC works from the constants at the top.
void CDeviceInterface::SetThumbNailSize(CSize size) {
    m_ThumbNailSize = size;
}
void CDeviceInterface::SetThumbNailSize(int cx, int cy) {
    SetThumbNailSize(CSize(cx, cy));
}
CSize CDeviceInterface::GetThumbNailSize() {
    return m_ThumbNailSize;
}
CContentsData* CDeviceInterface::CreateScenario(std::list<CContentsData*>&) {
    return nullptr;
}
long CDeviceInterface::CompleteDeleteContent(CContentsData*) {
    return 0;
}
// Goes together with RenameContent below: a device that allows renaming has to replace both.
BOOL CDeviceInterface::CanRenameContent(CContentsData*) {
    return FALSE;
}
long CDeviceInterface::RenameContent(CContentsData*, const char*) {
    return DEVICE_NOT_PROVIDED;
}
long CDeviceInterface::DIFunc1(DWORD, UINT, long) {
    return DEVICE_NOT_PROVIDED;
}
long CDeviceInterface::DIFunc2(DWORD, UINT, long) {
    return DEVICE_NOT_PROVIDED;
}
long CDeviceInterface::DIFunc3(DWORD, UINT, long) {
    return DEVICE_NOT_PROVIDED;
}
