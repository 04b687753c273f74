// Code pages: the active ANSI code page and conversions between ANSI, UTF-16 and UTF-8.
//
// The active code page is the registry value "ACP" under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage (a new prefix gets 932). It is read
// once per process, as Windows reads it once per boot; SetActiveCodePage changes both the setting and
// the running process. Supported code pages: 932 (Shift-JIS with the Windows extensions), 65001
// (UTF-8) and 1252 (Western European). CP_OEMCP means the active code page.
#pragma once

#include "win32/types.h"

#include <optional>
#include <string>
#include <string_view>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

UINT GetACP();
UINT GetOEMCP();
BOOL IsValidCodePage(UINT codePage);

// Windows semantics: a cbMultiByte/cchWideChar of -1 converts up to and including the terminating
// NUL; an output size of 0 returns the needed size. Returns 0 on failure with the last error set
// (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// ERROR_NO_UNICODE_TRANSLATION). Invalid input becomes U+FFFD (UTF-8) or U+30FB (932) unless
// MB_ERR_INVALID_CHARS is given.
int MultiByteToWideChar(UINT codePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
// Characters without a mapping become the default character ('?' unless lpDefaultChar names one) and
// set *lpUsedDefaultChar. For 65001 lpDefaultChar and lpUsedDefaultChar must be null; unpaired
// surrogates become U+FFFD unless WC_ERR_INVALID_CHARS is given.
int WideCharToMultiByte(UINT codePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);

BOOL IsDBCSLeadByte(BYTE testChar);
BOOL IsDBCSLeadByteEx(UINT codePage, BYTE testChar);
// Next character of an ANSI string in the active code page (stays on the terminating NUL).
LPSTR CharNextA(LPCSTR lpsz);
LPSTR CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent);

namespace win32 {

// Changes the active code page setting in the registry and for this process. False (and nothing
// changed) when the code page is not supported or the registry cannot be written.
bool SetActiveCodePage(UINT codePage);

// Conversions in the active code page. Bytes or characters without a mapping become U+FFFD (U+30FB
// from code page 932, as on Windows) or '?' (to ANSI); *lossless tells whether all converted exactly.
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8, bool* lossless = nullptr);
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide, bool* lossless = nullptr);

// The same with an explicit code page (CP_ACP allowed).
std::string CodePageToUtf8(UINT codePage, std::string_view text, bool* lossless = nullptr);
std::string Utf8ToCodePage(UINT codePage, std::string_view utf8, bool* lossless = nullptr);
std::u16string CodePageToWide(UINT codePage, std::string_view text, bool* lossless = nullptr);
std::string WideToCodePage(UINT codePage, std::u16string_view wide, bool* lossless = nullptr);

// UTF-8 <-> UTF-16. Malformed input becomes U+FFFD and clears *lossless.
std::u16string Utf8ToWide(std::string_view utf8, bool* lossless = nullptr);
std::string WideToUtf8(std::u16string_view wide, bool* lossless = nullptr);

} // namespace win32
