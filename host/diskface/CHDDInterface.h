// CHDDInterface: the host's hard-disk device, the base of the devices that keep their contents in the
// host's catalogue folders.
#pragma once

#include "DeviceInterface.h"

// Declares a device class that answers the CDeviceInterface calls for creation, properties,
// content lists, reading, writing and transport, and two C functions that get and set one
// host-wide mode. Contents are addressed either by play time or by a CContentsData pointer, and a
// MEDIAREADINFO record is passed through the begin, read, progress and end calls.
#define DISKFACE_API __attribute__((visibility("default")))

class DISKFACE_API CHDDInterface : public CDeviceInterface {
public:
    CHDDInterface(RECIVEPROC proc, DWORD deviceIDBase);
    // The override compiles because the base destructor is virtual, so deleting a device through a
    // CDeviceInterface pointer runs this destructor too.
    ~CHDDInterface() override;

    static int GetDeviceCount();         // 1
    static DWORD GetDeviceInterfaceID(); // 0x10000

    BOOL Create() override;
    void Destroy() override;
    long SetDeviceProperty(HWND hwnd, UINT code, long value) override;
    long GetContentsCount() override;
    const char* GetDevicePathName() override;
    void SetDevicePathName(const char* path) override;
    long BeginReadContent(HWND hwnd, tPLAYTIME time, MEDIAREADINFO* info) override;
    long BeginReadContent(HWND hwnd, CContentsData* data, MEDIAREADINFO* info) override;
    long ReadContent(tPLAYTIME time, MEDIAREADINFO* info) override;
    long ReadContent(CContentsData* data, MEDIAREADINFO* info) override;
    // No time or content is passed here, so what has to be ended must be found through info or the
    // object itself.
    void EndReadContent(MEDIAREADINFO* info) override;
    long WriteContent(tPLAYTIME time, MEDIAREADINFO* info) override;
    long WriteContent(CContentsData* data, MEDIAREADINFO* info) override;
    BOOL ReadProgress(MEDIAREADINFO* info) override;
    BOOL WriteProgress(MEDIAREADINFO* info) override;
    long GetReadDataType(CContentsData* data, std::list<DataFormatType>& types) override;
    long GetWriteDataType(DataFormatType type, std::list<DataFormatType>& types) override;
    DWORD GetTempSize(CContentsData* data, MEDIAREADINFO* info) override;
    // Inside the class this member hides a global function of the same name, so a method that
    // wants the system's GetTempPathA needs the :: prefix.
    long GetTempPathA(MEDIAREADINFO* info, DWORD size) override;
    long Play(HWND hwnd, tPLAYTIME time) override;
    long Play(HWND hwnd, std::list<CContentsData*>& contents) override;
    long Stop() override;
    long Seek(tPLAYTIME time, int mode) override;
    long EjectDevice() override;
    long FeedDevice() override;
    BOOL IsActive(int value) override;
    BOOL IsDelete() override;
    BOOL IsWrite() override;
    long GetContentData(int index, CContentsData* data) override;
    long GetContentsDataList() override;
    // The list holds plain pointers, so destroying the list does not free the contents.
    long GetContentsDataList(std::list<CContentsData*>& contents) override;
    const char* GetContentName(CContentsData* data) override;
    void SetContentName(CContentsData* data, const char* name) override;
    long IsMatchContent(std::list<CContentsData*>& contents) override;
    long IsMatchContent(std::list<CContentsData*>& a, std::list<CContentsData*>& b) override;
    long IsMatchContent(CContentsData* data) override;
    long DeleteContent(CContentsData* data) override;
};

// The host's mode value, kept in its application object (4 selects the devices' alternative icons).
extern "C" DISKFACE_API int GetHostAppMode();
extern "C" DISKFACE_API void SetHostAppMode(int mode);
