/*
 * Implements the hard-disk device as a thin layer over the common base: it identifies itself,
 * keeps a path and matches contents by media type. Create has to run before matching or id
 * queries, since it sets the type they depend on, and Destroy hands the buffers back through the
 * base. Transfer, playback and listing calls carry out no work here and mostly answer
 * DEVICE_NOT_PROVIDED. The host mode kept beside the class is a separate process-wide value that
 * the device itself does not read.
 */
#include "diskface/CHDDInterface.h"

#include <atomic>
#include <cstdio>

namespace {

// Atomic so that one thread can set the mode while others read it; each reader sees either the old
// or the new value.
std::atomic<int> g_hostMode{0};

} // namespace

int GetHostAppMode() {
    return g_hostMode.load();
}
void SetHostAppMode(int mode) {
    g_hostMode.store(mode);
}

CHDDInterface::CHDDInterface(RECIVEPROC proc, DWORD deviceIDBase) : CDeviceInterface(proc, deviceIDBase) {
    m_DataFormatList.clear();
}

CHDDInterface::~CHDDInterface() = default;

int CHDDInterface::GetDeviceCount() {
    return 1;
}
DWORD CHDDInterface::GetDeviceInterfaceID() {
    return MEDIA_HDD;
}

// Until this runs the type is 0, as the base constructor left it, and IsMatchContent compares
// against that.
BOOL CHDDInterface::Create() {
    m_DeviceType = MEDIA_HDD;
    return TRUE;
}

void CHDDInterface::Destroy() {
    CDeviceInterface::Destroy();
}

long CHDDInterface::SetDeviceProperty(HWND, UINT, long) {
    return 0;
}

// Contents stay in the host's catalogue; this device lists none of its own.
long CHDDInterface::GetContentsCount() {
    return 0;
}

// The buffer is null after Destroy or a failed allocation; callers then get an empty string and
// never a null pointer.
const char* CHDDInterface::GetDevicePathName() {
    return m_pDevicePath ? m_pDevicePath : "";
}

// Keeps at most 255 characters and cuts off the rest; a null path clears the stored one. The
// argument must not point into the buffer itself, so do not pass back the result of
// GetDevicePathName.
void CHDDInterface::SetDevicePathName(const char* path) {
    if (m_pDevicePath)
        std::snprintf(m_pDevicePath, 256, "%s", path ? path : "");
}

long CHDDInterface::BeginReadContent(HWND, tPLAYTIME, MEDIAREADINFO*) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::BeginReadContent(HWND, CContentsData*, MEDIAREADINFO*) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::ReadContent(tPLAYTIME, MEDIAREADINFO*) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::ReadContent(CContentsData*, MEDIAREADINFO*) {
    return DEVICE_NOT_PROVIDED;
}
void CHDDInterface::EndReadContent(MEDIAREADINFO*) {}
long CHDDInterface::WriteContent(tPLAYTIME, MEDIAREADINFO*) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::WriteContent(CContentsData*, MEDIAREADINFO*) {
    return DEVICE_NOT_PROVIDED;
}
BOOL CHDDInterface::ReadProgress(MEDIAREADINFO*) {
    return FALSE;
}
BOOL CHDDInterface::WriteProgress(MEDIAREADINFO*) {
    return FALSE;
}
long CHDDInterface::GetReadDataType(CContentsData*, std::list<DataFormatType>&) {
    return DEVICE_NOT_PROVIDED;
}
// Replaces the caller's list instead of adding to it. The constructor leaves the format list
// empty, so an empty result with return value 0 is a normal answer.
long CHDDInterface::GetWriteDataType(DataFormatType, std::list<DataFormatType>& types) {
    types = m_DataFormatList;
    return 0;
}
DWORD CHDDInterface::GetTempSize(CContentsData*, MEDIAREADINFO*) {
    return 0;
}
long CHDDInterface::GetTempPathA(MEDIAREADINFO*, DWORD) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::Play(HWND, tPLAYTIME) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::Play(HWND, std::list<CContentsData*>&) {
    return DEVICE_NOT_PROVIDED;
}
// Reports success because there is no playback to end, which also suits the base's Destroy, which
// calls Stop on a busy device.
long CHDDInterface::Stop() {
    return 0;
}
long CHDDInterface::Seek(tPLAYTIME, int) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::EjectDevice() {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::FeedDevice() {
    return DEVICE_NOT_PROVIDED;
}
BOOL CHDDInterface::IsActive(int) {
    return TRUE;
}
BOOL CHDDInterface::IsDelete() {
    return TRUE;
}
BOOL CHDDInterface::IsWrite() {
    return TRUE;
}
long CHDDInterface::GetContentData(int, CContentsData*) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::GetContentsDataList() {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::GetContentsDataList(std::list<CContentsData*>&) {
    return DEVICE_NOT_PROVIDED;
}
const char* CHDDInterface::GetContentName(CContentsData*) {
    return nullptr;
}
// A null content or name is ignored, so an existing name cannot be cleared by passing null.
void CHDDInterface::SetContentName(CContentsData* data, const char* name) {
    if (data && name)
        data->SetString(name);
}
long CHDDInterface::IsMatchContent(std::list<CContentsData*>&) {
    return DEVICE_NOT_PROVIDED;
}
long CHDDInterface::IsMatchContent(std::list<CContentsData*>&, std::list<CContentsData*>&) {
    return DEVICE_NOT_PROVIDED;
}
// Returns 0 for a match, so the result must not be tested as a boolean. It compares the bare type,
// without the id base that GetDeviceID mixes in, and a null content counts as no match.
long CHDDInterface::IsMatchContent(CContentsData* data) {
    return data && data->GetMediaType() == DWORD(m_DeviceType) ? 0 : DEVICE_NOT_PROVIDED;
}
long CHDDInterface::DeleteContent(CContentsData*) {
    return DEVICE_NOT_PROVIDED;
}
