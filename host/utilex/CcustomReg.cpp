/*
 * Answers yes-or-no questions about conversions from 32-bit registry values in the "Custom" key
 * below the host's base key. The named queries all go through GetSwitch, which reads the registry
 * anew on each call, so a change made with SetSwitch is seen by the next query.
 */
#include "utilex/CcustomReg.h"

#include "utilex/CRegManager.h"

BOOL CcustomReg::GetSwitch(LPCSTR name) {
    CRegManager reg;
    DWORD value = 1;
    // An unreadable value, such as one shorter than four bytes, also counts as yes; switching off
    // takes a stored 0.
    if (!reg.ReadDWORD(HKEY_LOCAL_MACHINE, "Custom", name, &value))
        return TRUE;
    return value != 0;
}

BOOL CcustomReg::SetSwitch(LPCSTR name, BOOL on) {
    CRegManager reg;
    return reg.WriteDWORD(HKEY_LOCAL_MACHINE, "Custom", name, on ? 1 : 0);
}

BOOL CcustomReg::IsAviToAsf() {
    return GetSwitch("AviToAsf");
}
BOOL CcustomReg::IsAviToWmv() {
    return GetSwitch("AviToWmv");
}
BOOL CcustomReg::IsMpeg1ToAsf() {
    return GetSwitch("Mpeg1ToAsf");
}
BOOL CcustomReg::IsMpeg1ToWmv() {
    return GetSwitch("Mpeg1ToWmv");
}
BOOL CcustomReg::IsMpeg2ToAsf() {
    return GetSwitch("Mpeg2ToAsf");
}
BOOL CcustomReg::IsMpeg2ToWmv() {
    return GetSwitch("Mpeg2ToWmv");
}
BOOL CcustomReg::IsAsfReEnc() {
    return GetSwitch("AsfReEnc");
}
BOOL CcustomReg::IsAsfToWmv() {
    return GetSwitch("AsfToWmv");
}
BOOL CcustomReg::IsWmvToAsf() {
    return GetSwitch("WmvToAsf");
}
BOOL CcustomReg::IsWmvReEnc() {
    return GetSwitch("WmvReEnc");
}
