// CcustomReg: the host's per-installation switches, here which conversions the user may start.
#pragma once

#include "win32/types.h"

#define UTILEX_API __attribute__((visibility("default")))

// Each switch is the 32-bit value of the same name (without "Is") below the host's base key +
// "Custom"; a missing value means yes.
class UTILEX_API CcustomReg {
public:
    static BOOL IsAviToAsf();
    static BOOL IsAviToWmv();
    static BOOL IsMpeg1ToAsf();
    static BOOL IsMpeg1ToWmv();
    static BOOL IsMpeg2ToAsf();
    static BOOL IsMpeg2ToWmv();
    static BOOL IsAsfReEnc();
    static BOOL IsAsfToWmv();
    static BOOL IsWmvToAsf();
    static BOOL IsWmvReEnc();

    // The switch behind one of the names above (without "Is"); yes when the value is absent.
    static BOOL GetSwitch(LPCSTR name);
    static BOOL SetSwitch(LPCSTR name, BOOL on);
};
