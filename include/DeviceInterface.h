// CDeviceInterface: the common base of the host's devices, and the records its operations take.
//
// The host finds its devices in add-on libraries and calls them through this class. The order of the
// virtual operations below is the order of the device's table of operations and must not change.
#pragma once

#include "contexa/CContentsData.h"
#include "mfc/CObject.h"
#include "win32/types.h"

#include <cstddef>
#include <list>
#include <vector>

// Default visibility keeps the class's table and type information exported when a library is built
// with hidden symbols, so host and add-on libraries can share one definition.
#define DEVICE_API __attribute__((visibility("default")))

// Each handle points to its own incomplete struct, so passing an HDC where an HBITMAP is expected
// fails to compile.
typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
typedef struct HBITMAP__* HBITMAP;

// The host's result codes of device operations.
#define DEVICE_NOT_PROVIDED 4025L // not provided by the device, or failed
// This code and DEVICE_NOT_PROVIDED are both nonzero, so a plain test against 0 cannot tell a
// deferred write from a refused one; compare with the exact code.
#define DEVICE_WRITE_QUEUED 4047L // the content was accepted for a later write

// The reception callback through which a device reports back to the host.
typedef long (*RECIVEPROC)(UINT, UINT, long);

// How a content can be positioned during play.
enum SeekType : int32_t {
    // The fixed int32_t type makes the enum four bytes wide and lets it carry values that have no
    // name here.
    SEEKTYPE_NONE = 0,
};

// The host's record of one read or write; only the content it names is read by the devices.
struct MEDIAREADINFO {
    // 280 is a multiple of 8, so the pointer that follows needs no padding with either 4-byte or
    // 8-byte pointers. Its offset is therefore the same on 32-bit and 64-bit builds.
    BYTE reserved[280];
    CContentsData* pContentsData; // the content to read or write
    BYTE reserved2[64];
};
// Host and devices are built separately. If the pointer moved, a device would take other bytes of
// the record for a content address, so a changed layout stops the build instead.
static_assert(offsetof(MEDIAREADINFO, pContentsData) == 280);

// Operations marked "= 0" must all be defined before a device class can be instantiated; the
// others fall back to a body in this base when a device leaves them out. Forgetting one of the
// latter therefore gives no compiler error, only the base behaviour.
class DEVICE_API CDeviceInterface {
public:
    CDeviceInterface(RECIVEPROC proc, DWORD deviceIDBase);
    // A memberwise copy would leave two objects holding the same name and path buffers, which
    // Destroy frees. Copying and assignment therefore have their own definitions.
    CDeviceInterface(const CDeviceInterface& other);
    CDeviceInterface& operator=(const CDeviceInterface& other);

    // Static functions take no place in the table of operations and can be called before a device
    // object exists.
    static int GetVersion();
    static int GetDeviceCount();
    static DWORD GetDeviceInterfaceID();

    // Being virtual, this lets a device be deleted through a CDeviceInterface pointer. The numbers
    // on the right count declarations: under the Itanium C++ ABI a virtual destructor fills two
    // table entries, so Create, number 1, is the third function pointer.
    virtual ~CDeviceInterface();                                                              // 0
    virtual BOOL Create();                                                                    // 1
    virtual void Destroy();                                                                   // 2
    virtual RECIVEPROC SetReciveProc(RECIVEPROC proc);                                        // 3
    virtual long SetDeviceProperty(HWND hwnd, UINT code, long value);                         // 4
    virtual MediaType GetDeviceType();                                                        // 5
    virtual DWORD GetDeviceID();                                                              // 6
    virtual BOOL CheckDeviceStatus(DWORD status);                                             // 7
    virtual long GetContentsCount() = 0;                                                      // 8
    virtual DWORD GetMaxCount();                                                              // 9
    virtual char* GetDeviceName();                                                            // 10
    virtual const char* GetDevicePathName() = 0;                                              // 11
    virtual void SetDevicePathName(const char* path) = 0;                                     // 12
    virtual DWORD GetInfomation();                                                            // 13
    virtual void SetInfomation(DWORD information);                                            // 14
    // A standard container crosses the library boundary here, as in the list operations below.
    // Host and device must be built with the same standard library and ABI, because both work on
    // the container's internal layout.
    virtual BOOL GetIcons(std::vector<HBITMAP>& icons);                                       // 15
    virtual BOOL GetIcons(HBITMAP* a, HBITMAP* b, HBITMAP* c, HBITMAP* d);                    // 16
    virtual BOOL GetSpecialInfo(UINT code, long value);                                       // 17
    virtual BOOL Duplicate();                                                                 // 18
    virtual BOOL Erase();                                                                     // 19
    virtual BOOL CanSelectDevice();                                                           // 20
    // A device class that overrides just one of several overloads hides the others for calls
    // through its own type. Calls through CDeviceInterface still see them all.
    virtual long BeginReadContent(HWND hwnd, tPLAYTIME time, MEDIAREADINFO* info) = 0;        // 21
    virtual long BeginReadContent(HWND hwnd, CContentsData* data, MEDIAREADINFO* info) = 0;   // 22
    virtual long ReadContent(tPLAYTIME time, MEDIAREADINFO* info) = 0;                        // 23
    virtual long ReadContent(CContentsData* data, MEDIAREADINFO* info) = 0;                   // 24
    virtual void EndReadContent(MEDIAREADINFO* info) = 0;                                     // 25
    // Unlike the start and end of a read, the start and end of a write have base bodies, so a
    // device that needs set-up or completion around its writes has to override both itself.
    virtual long BeginWriteContent(HWND hwnd);                                                // 26
    virtual long WriteContent(tPLAYTIME time, MEDIAREADINFO* info) = 0;                       // 27
    virtual long WriteContent(CContentsData* data, MEDIAREADINFO* info) = 0;                  // 28
    virtual long EndWriteContent();                                                           // 29
    virtual BOOL ReadProgress(MEDIAREADINFO* info) = 0;                                       // 30
    virtual BOOL WriteProgress(MEDIAREADINFO* info) = 0;                                      // 31
    virtual long GetReadDataType(CContentsData* data, std::list<DataFormatType>& types) = 0;  // 32
    virtual long GetWriteDataType(DataFormatType type, std::list<DataFormatType>& types) = 0; // 33
    virtual long CreateSlideShow(const char* path, const char* title, std::list<CContentsData*>& contents,
                                 int option);                                                    // 34
    virtual DWORD GetTempSize(CContentsData* data, MEDIAREADINFO* info) = 0;                     // 35
    virtual long GetTempPathA(MEDIAREADINFO* info, DWORD size) = 0;                              // 36
    virtual long Play(HWND hwnd, tPLAYTIME time) = 0;                                            // 37
    virtual long Play(HWND hwnd, std::list<CContentsData*>& contents) = 0;                       // 38
    virtual long PlayPause();                                                                    // 39
    virtual long DrawDC(HDC hdc, CContentsData* data, RECT* rect);                               // 40
    virtual long Stop() = 0;                                                                     // 41
    virtual long Seek(tPLAYTIME time, int mode) = 0;                                             // 42
    // Ejecting and feeding are pure, while the matching IsEnableEject and IsEnableFeed are not. A
    // device that can do neither must still define both operations, and DEVICE_NOT_PROVIDED is the
    // result code for that case.
    virtual long EjectDevice() = 0;                                                              // 43
    virtual long FeedDevice() = 0;                                                               // 44
    virtual BOOL IsActive(int value) = 0;                                                        // 45
    virtual BOOL IsDelete() = 0;                                                                 // 46
    virtual BOOL IsWrite() = 0;                                                                  // 47
    virtual BOOL IsEnableEject();                                                                // 48
    virtual BOOL IsEnableFeed();                                                                 // 49
    virtual BOOL IsEnableAddContents();                                                          // 50
    virtual BOOL Lock();                                                                         // 51
    virtual BOOL UnLock();                                                                       // 52
    virtual BOOL PlayEnd();                                                                      // 53
    // The result is a SeekType, not a BOOL. SEEKTYPE_NONE is 0, so it counts as false in a plain
    // condition.
    virtual SeekType IsSeek(CContentsData* data);                                                // 54
    // The time is passed by address, so an override can change the caller's value; Seek receives
    // only a copy.
    virtual BOOL PlaySeek(tPLAYTIME* time);                                                      // 55
    virtual BOOL PlayStart(HWND hwnd);                                                           // 56
    virtual BOOL UpdateMediaStatus();                                                            // 57
    virtual long GetContentData(int index, CContentsData* data) = 0;                             // 58
    virtual long GetContentsDataList() = 0;                                                      // 59
    virtual long GetContentsDataList(std::list<CContentsData*>& contents) = 0;                   // 60
    virtual const char* GetContentName(CContentsData* data) = 0;                                 // 61
    virtual void SetContentName(CContentsData* data, const char* name) = 0;                      // 62
    virtual long IsMatchContent(std::list<CContentsData*>& contents) = 0;                        // 63
    virtual long IsMatchContent(std::list<CContentsData*>& a, std::list<CContentsData*>& b) = 0; // 64
    virtual long IsMatchContent(CContentsData* data) = 0;                                        // 65
    virtual void SetThumbNailSize(CSize size);                                                   // 66
    virtual void SetThumbNailSize(int cx, int cy);                                               // 67
    virtual CSize GetThumbNailSize();                                                            // 68
    virtual CContentsData* CreateScenario(std::list<CContentsData*>& contents);                  // 69
    virtual long DeleteContent(CContentsData* data) = 0;                                         // 70
    virtual long CompleteDeleteContent(CContentsData* data);                                     // 71
    virtual BOOL CanRenameContent(CContentsData* data);                                          // 72
    virtual long RenameContent(CContentsData* data, const char* name);                           // 73
    // Inserting an operation above this point shifts the later ones. One new entry before DIFunc1
    // would become number 74, and a host built earlier that calls number 74 would reach it instead
    // of DIFunc1.
    virtual long DIFunc1(DWORD a, UINT b, long c);                                               // 74
    virtual long DIFunc2(DWORD a, UINT b, long c);                                               // 75
    virtual long DIFunc3(DWORD a, UINT b, long c);                                               // 76

protected:
    // Derived devices reach these protected fields at offsets fixed when they were compiled, so
    // adding, removing or resizing a field means rebuilding the devices too. As a C string, a name
    // has room for 255 bytes and its terminating zero.
    char* m_pDeviceName;    // 256 bytes, freed by Destroy
    char* m_pDevicePath;    // 256 bytes, freed by Destroy
    MediaType m_DeviceType; // 0 until the device is created
    DWORD m_dwReserved;
    RECIVEPROC m_pReciveProc;
    int m_bIdle;
    DWORD m_dwDeviceIDBase;
    CSize m_ThumbNailSize;
    DWORD m_dwMaxCount;
    DWORD m_dwInfomation;
    // Removing this field would move m_dwExtra2 and so break devices already built against the
    // present layout.
    DWORD m_dwExtra1; // neither set nor read here
    DWORD m_dwExtra2;
    // The size of this member depends on the standard library in use, and with it the size of the
    // whole object that derived devices extend.
    std::list<DataFormatType> m_DataFormatList;
};
