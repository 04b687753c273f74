// Sysprobe: what the host knows about the machine's installed media runtimes.
#pragma once

#include "win32/types.h"

#define SYSPROBE_API __attribute__((visibility("default")))

// Version of the installed Windows Media Format runtime.
struct SYSPROBE_WMFVERSION {
    WORD wMajor;
    WORD wMinor;
    WORD wBuild;
    WORD wRevision;
};

// Fills *pVersion with the version of this machine's Windows Media layer. The value "WMFVersion"
// ("a.b.c.d") below the host's base key + "Sysprobe" overrides it, so an administrator can make the
// profiles of another runtime version available. Nonzero on success; 0 for a null pointer.
extern "C" SYSPROBE_API BOOL Sysprobe_GetWMFVersion(SYSPROBE_WMFVERSION* pVersion);

namespace sysprobe {
// The version this layer provides when nothing overrides it.
constexpr SYSPROBE_WMFVERSION kBuiltInWMFVersion = {9, 0, 0, 3250};
// Parses "a.b.c.d" (each part a decimal number up to 65535). False for any other text.
SYSPROBE_API bool ParseVersion(const char* text, SYSPROBE_WMFVERSION* version);
} // namespace sysprobe
