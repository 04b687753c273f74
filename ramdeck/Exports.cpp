// The add-on's entry points, found by the host under these undecorated names.
#include "CDVDRAMInterface.h"

#include <new>

extern "C" {

RAMDECK_API int IFGetDeviceCount() {
    return CDVDRAMInterface::GetDeviceCount();
}

RAMDECK_API CDeviceInterface* IFGetInterface(RECIVEPROC proc, DWORD deviceIDBase) {
    if (!proc)
        return nullptr;
    try {
        return new CDVDRAMInterface(proc, deviceIDBase);
    } catch (...) {
        return nullptr;
    }
}

RAMDECK_API DWORD IFGetDeviceID() {
    return MEDIA_DVDRAM;
}

RAMDECK_API int IFGetDeviceVersion() {
    return CDeviceInterface::GetVersion();
}

} // extern "C"
