/*
 * Presents an external writer program to the host as a DVD-RAM device, which exists only if the
 * shared CWriterLauncher finds that program. A write runs in three steps: BeginWriteContent
 * empties the launcher's list, WriteContent adds one item per call, and EndWriteContent writes and
 * launches, then empties the list again. The list lives in the shared launcher and not in this
 * object, so two writes must not overlap. The remaining methods supply the icons and the text
 * shown as the device path.
 */
#include "CDVDRAMInterface.h"

#include "DeviceResources.h"
#include "win32/codepage.h"

#include <cstdio>

namespace {

// Device properties that select and clear the grey icons.
const UINT kPropertyGreyIcon = 29;
const UINT kPropertyNormalIcon = 30;
const int kHostModeAlternative = 4;

// "Drop data here and the writer starts", in the active code page when handed out.
const char kPathTextUtf8[] = "データをドロップすると、Scribant起動";

} // namespace

CDVDRAMInterface::CDVDRAMInterface(RECIVEPROC proc, DWORD deviceIDBase)
    : CHDDInterface(proc, deviceIDBase), m_bGreyIcon(0) {
    m_dwMaxCount = 99;
    m_dwInfomation = 0x2050C800;
    m_DataFormatList.clear();
    for (DataFormatType type : {DataFormatType(2), DataFormatType(6), DataFormatType(35), DataFormatType(41)})
        m_DataFormatList.push_back(type);
}

CDVDRAMInterface::~CDVDRAMInterface() = default;

int CDVDRAMInterface::GetDeviceCount() {
    return CWriterLauncher::Shared().FindWriterProgram() ? 1 : 0;
}

DWORD CDVDRAMInterface::GetDeviceInterfaceID() {
    return MEDIA_DVDRAM;
}

BOOL CDVDRAMInterface::Create() {
    // Once created, the device stays created: later calls succeed without looking for the writer
    // program again.
    if (m_DeviceType == MEDIA_DVDRAM)
        return TRUE;
    if (!CWriterLauncher::Shared().FindWriterProgram())
        return FALSE;
    m_DeviceType = MEDIA_DVDRAM;
    if (m_pDeviceName)
        m_pDeviceName[0] = '\0';
    return TRUE;
}

// The two icon codes only flip a flag that GetIcons reads later, and their value is ignored. Any
// other code goes to the base class.
long CDVDRAMInterface::SetDeviceProperty(HWND hwnd, UINT code, long value) {
    if (code == kPropertyGreyIcon) {
        m_bGreyIcon = 1;
        return 0;
    }
    if (code == kPropertyNormalIcon) {
        m_bGreyIcon = 0;
        return 0;
    }
    return CHDDInterface::SetDeviceProperty(hwnd, code, value);
}

const char* CDVDRAMInterface::GetDevicePathName() {
    if (!m_pDevicePath)
        return "";
    try {
        std::string text = win32::Utf8ToAnsi(kPathTextUtf8);
        // The result lives in the m_pDevicePath buffer, which must hold at least 256 bytes. Longer
        // text is cut to 255 bytes plus the terminator, and the next call overwrites it.
        std::snprintf(m_pDevicePath, 256, "%s", text.c_str());
    } catch (...) {
        m_pDevicePath[0] = '\0';
    }
    return m_pDevicePath;
}

BOOL CDVDRAMInterface::GetIcons(HBITMAP* a, HBITMAP* b, HBITMAP* c, HBITMAP* d) {
    UINT ids[4];
    // In this host mode the blue and orange frames are used and the grey flag has no effect. In
    // other modes all four icons are the same picture, grey or blue by the flag.
    if (GetHostAppMode() == kHostModeAlternative) {
        ids[0] = IDB_DVDRAM_FRAME_BLUE;
        ids[1] = IDB_DVDRAM_FRAME_ORANGE;
        ids[2] = IDB_DVDRAM_FRAME_ORANGE;
        ids[3] = IDB_DVDRAM_FRAME_BLUE;
    } else {
        UINT id = m_bGreyIcon ? IDB_DVDRAM_GREY : IDB_DVDRAM_BLUE;
        ids[0] = ids[1] = ids[2] = ids[3] = id;
    }
    // A caller may pass null for icons it does not want. One bitmap is loaded per non-null
    // pointer, even when the IDs are equal.
    HBITMAP* out[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (out[i])
            *out[i] = ramdeck::LoadDeviceBitmap(ids[i]);
    return TRUE;
}

BOOL CDVDRAMInterface::GetIcons(std::vector<HBITMAP>& icons) {
    HBITMAP four[4] = {};
    try {
        // The host gets 16 icons by position: the four current ones twice at 0 to 7, then eight
        // fixed frame and caption pictures at 8 to 15.
        for (int round = 0; round < 2; ++round) {
            GetIcons(&four[0], &four[1], &four[2], &four[3]);
            for (HBITMAP h : four)
                icons.push_back(h);
            for (HBITMAP& h : four)
                h = nullptr;
        }
        for (UINT id : {IDB_DVDRAM_FRAME_BLUE, IDB_DVDRAM_FRAME_ORANGE, IDB_DVDRAM_FRAME_ORANGE,
                        IDB_DVDRAM_FRAME_BLUE, IDB_DVDRAM_CAPTION_BLUE, IDB_DVDRAM_CAPTION_GLOW,
                        IDB_DVDRAM_CAPTION_ORANGE, IDB_DVDRAM_CAPTION_BLUE}) {
            HBITMAP h = ramdeck::LoadDeviceBitmap(id);
            try {
                icons.push_back(h);
            } catch (...) {
                // A handle that could not be added to the vector has no other owner, so it is
                // deleted before the exception goes on.
                CPictBitmap::DeleteHandle(h);
                throw;
            }
        }
    } catch (...) {
        for (HBITMAP h : four)
            CPictBitmap::DeleteHandle(h);
    }
    return TRUE;
}

long CDVDRAMInterface::BeginWriteContent(HWND) {
    CWriterLauncher::Shared().ClearContents();
    return 0;
}

// The content to write is the one the read-information record names; the first argument is unused.
long CDVDRAMInterface::WriteContent(CContentsData*, MEDIAREADINFO* info) {
    if (!info || !info->pContentsData)
        return DEVICE_NOT_PROVIDED;
    // Success only means the item was added to the list. Nothing is written until EndWriteContent.
    return CWriterLauncher::Shared().AddContent(info->pContentsData) ? DEVICE_WRITE_QUEUED
                                                                     : DEVICE_NOT_PROVIDED;
}

long CDVDRAMInterface::EndWriteContent() {
    CWriterLauncher& launcher = CWriterLauncher::Shared();
    BOOL ok = launcher.WriteAndLaunch();
    // The list is emptied whether or not the launch worked, so items from a failed attempt do not
    // turn up in the next one. The result is saved first, to be reported after the clearing.
    launcher.ClearContents();
    return ok ? 0 : DEVICE_NOT_PROVIDED;
}

long CDVDRAMInterface::GetTempPathA(MEDIAREADINFO*, DWORD) {
    return 0;
}

BOOL CDVDRAMInterface::IsActive(int) {
    return TRUE;
}
