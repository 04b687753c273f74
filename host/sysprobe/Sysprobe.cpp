/*
 * Reports a media runtime version: a built-in one, replaced by a registry text when that text
 * parses as four numbers. The parser writes its output after the whole text has passed, so a
 * rejected text leaves the caller's record as it was.
 */
#include "sysprobe/Sysprobe.h"

#include "win32/registry.h"

#include <cstring>

namespace {
// The host's base key (the same text as CRegManager::GetBaseKey; Sysprobe sits below Utilex).
const char kSysprobeKey[] = "SOFTWARE\\Orvane\\Lumacore\\Sysprobe";
} // namespace

namespace sysprobe {

bool ParseVersion(const char* text, SYSPROBE_WMFVERSION* version) {
    if (!text || !version)
        return false;
    WORD parts[4] = {};
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        // Each part needs at least one digit, so "9..0.1" and a leading space are refused.
        if (*p < '0' || *p > '9')
            return false;
        unsigned long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p - '0');
            // Checking after each digit keeps value small enough that the next multiplication
            // cannot overflow.
            if (value > 0xFFFF)
                return false;
            ++p;
        }
        parts[i] = static_cast<WORD>(value);
        if (i < 3) {
            if (*p != '.')
                return false;
            ++p;
        }
    }
    if (*p != '\0')
        return false;
    *version = SYSPROBE_WMFVERSION{parts[0], parts[1], parts[2], parts[3]};
    return true;
}

} // namespace sysprobe

BOOL Sysprobe_GetWMFVersion(SYSPROBE_WMFVERSION* pVersion) {
    if (!pVersion)
        return FALSE;
    *pVersion = sysprobe::kBuiltInWMFVersion;
    // The default is already stored, so a missing key or unusable value still counts as success.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSysprobeKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return TRUE;
    char text[64] = {};
    // The last byte is held back and stays zero, which ends the text even if the stored string has
    // no terminator.
    DWORD size = sizeof(text) - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, "WMFVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        SYSPROBE_WMFVERSION v;
        if (sysprobe::ParseVersion(text, &v))
            *pVersion = v;
    }
    RegCloseKey(key);
    return TRUE;
}
