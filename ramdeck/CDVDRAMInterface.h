// CDVDRAMInterface: a DVD-RAM drive written through the external writer program.
#pragma once

#include "CWriterLauncher.h"
#include "diskface/CHDDInterface.h"

class RAMDECK_API CDVDRAMInterface : public CHDDInterface {
public:
    CDVDRAMInterface(RECIVEPROC proc, DWORD deviceIDBase);
    ~CDVDRAMInterface() override;

    // 1 when the writer program is installed, else 0.
    static int GetDeviceCount();
    static DWORD GetDeviceInterfaceID(); // 0x40000

    BOOL Create() override;
    long SetDeviceProperty(HWND hwnd, UINT code, long value) override;
    const char* GetDevicePathName() override;
    BOOL GetIcons(std::vector<HBITMAP>& icons) override;
    BOOL GetIcons(HBITMAP* a, HBITMAP* b, HBITMAP* c, HBITMAP* d) override;
    long BeginWriteContent(HWND hwnd) override;
    long WriteContent(CContentsData* data, MEDIAREADINFO* info) override;
    using CHDDInterface::WriteContent;
    long EndWriteContent() override;
    long GetTempPathA(MEDIAREADINFO* info, DWORD size) override;
    BOOL IsActive(int value) override;

protected:
    int m_bGreyIcon; // selects the grey icons
};
