/*
 * Converts text between the supported code pages and Unicode with UTF-16 as the hub: Decode turns
 * bytes into UTF-16, Encode turns UTF-16 into bytes, and the public functions check arguments,
 * pick the page and chain the two. Both append to the caller's string, put a substitute where a
 * character cannot be converted, carry on, and then return false; callers decide whether that is
 * an error or just a flag. Two pieces of process-wide state are filled on first use: the active
 * page in g_acp and the 932 lookup tables. Pseudo pages such as CP_ACP must pass through Resolve
 * before Decode or Encode see them.
 */
#include "win32/codepage.h"

#include "win32/registry_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <vector>

namespace {

constexpr UINT kDefaultAcp = 932;
constexpr const char* kCodePageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
constexpr char16_t kReplacement = 0xFFFD;
constexpr char16_t kDefault932 = 0x30FB; // what Windows gives for undecodable Shift-JIS bytes

// Zero means "not read yet". It cannot clash with a real setting, because only values accepted by
// Supported, or the default, are stored here.
std::atomic<UINT> g_acp{0};

bool Supported(UINT cp) {
    return cp == 932 || cp == 65001 || cp == 1252;
}

// Turns the pseudo pages into the active page's number and passes other values through unchecked,
// so callers still have to ask Supported.
UINT Resolve(UINT cp) {
    if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP)
        return GetACP();
    return cp;
}

// ---- Code page 932 tables, made once from the C library's converter ----

struct Cp932Tables {
    char16_t single[256] = {};         // 0 = no mapping (except byte 0)
    std::vector<char16_t> dbcs;        // (lead - 0x81) * 256 + trail -> character, 0 = no mapping
    std::vector<uint16_t> fromUnicode; // character -> byte or lead<<8|trail, 0xFFFF = no mapping
};

// The gap from 0xA1 to 0xDF is left out because those bytes are complete half-width katakana
// characters on their own.
bool IsLead932(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
// Trail bytes overlap ASCII, for example 0x5C, the backslash. A byte can therefore be classified
// only by stepping from the start of the string, as Decode and CharPrevA do.
bool IsTrail932(uint8_t b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

// Converts one complete character code and returns its single UTF-16 unit, or 0 as the tables' "no
// mapping" mark.
char16_t IconvOne(iconv_t cd, const char* in, size_t inLen) {
    char16_t out[2] = {};
    char* inPtr = const_cast<char*>(in);
    char* outPtr = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof(out);
    // Puts the shared converter back in its initial state, so that a code that failed before
    // cannot affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &inPtr, &inLen, &outPtr, &outLeft);
    // Success needs the whole input consumed and exactly one unit written: out holds two units, so
    // one unit must still be free. A result of two units leaves no room and is dropped, since a
    // table cell holds only one.
    if (r == static_cast<size_t>(-1) || inLen != 0 || outLeft != sizeof(char16_t))
        return 0; // unmapped, or a pair we do not keep
    uint8_t b[2];
    // The converter writes UTF-16LE, so the unit is put together from low byte and high byte,
    // whatever the byte order of the host.
    std::memcpy(b, out, 2);
    return static_cast<char16_t>(b[0] | (b[1] << 8));
}

// Builds the tables on the first call. Initialization of a function-local static is thread-safe in
// C++, so concurrent first callers wait for one build. The tables are never freed and stay valid
// for code that runs late in process exit.
const Cp932Tables& Tables932() {
    static Cp932Tables* tables = [] {
        auto* t = new Cp932Tables;
        // One row of 256 cells for each value from 0x81 to 0xFC, which makes 0x7C rows; the rows
        // of non-lead bytes stay zero. The bytes 0x82 0xA0 land at (0x82 - 0x81) * 256 + 0xA0 =
        // 416, which holds U+3042.
        t->dbcs.assign(0x7C * 256, 0);
        t->fromUnicode.assign(0x10000, 0xFFFF);
        for (int b = 0; b < 0x80; ++b)
            t->single[b] = static_cast<char16_t>(b);
        // If the C library has no such converter, the tables keep just the ASCII range filled
        // above, and other characters count as unmapped.
        iconv_t cd = iconv_open("UTF-16LE", "CP932");
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            for (int b = 0xA1; b <= 0xDF; ++b) {
                char c = static_cast<char>(b);
                t->single[b] = IconvOne(cd, &c, 1);
            }
            for (int lead = 0x81; lead <= 0xFC; ++lead) {
                if (!IsLead932(static_cast<uint8_t>(lead)))
                    continue;
                for (int trail = 0x40; trail <= 0xFC; ++trail) {
                    if (!IsTrail932(static_cast<uint8_t>(trail)))
                        continue;
                    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                    t->dbcs[(lead - 0x81) * 256 + trail] = IconvOne(cd, in, 2);
                }
            }
            iconv_close(cd);
        }
        // Single-byte codes are entered first. The loop below overwrites only free cells or values
        // above 0xFF, so a character that has a one-byte code keeps it.
        for (int b = 0xFF; b >= 0; --b)
            if (t->single[b] || b == 0)
                t->fromUnicode[t->single[b]] = static_cast<uint16_t>(b);
        // Where several codes decode to one character (the duplicated extension rows), the lowest
        // code wins, so iterate from the top and let lower codes overwrite.
        for (int lead = 0xFC; lead >= 0x81; --lead)
            for (int trail = 0xFC; trail >= 0x40; --trail) {
                char16_t ch = t->dbcs[(lead - 0x81) * 256 + trail];
                if (ch && t->fromUnicode[ch] == 0xFFFF)
                    t->fromUnicode[ch] = static_cast<uint16_t>(lead << 8 | trail);
                else if (ch && t->fromUnicode[ch] > 0xFF && (lead << 8 | trail) < t->fromUnicode[ch])
                    t->fromUnicode[ch] = static_cast<uint16_t>(lead << 8 | trail);
            }
        return t;
    }();
    return *tables;
}

// Characters for bytes 0x80 to 0x9F, the part where 1252 differs from Latin-1; byte 0x80 gives
// U+20AC. The five bytes without a character, such as 0x81, map to the control code of the same
// value, so they survive a round trip.
const char16_t k1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// ---- Decoding to UTF-16; returns false when some input was invalid ----

void AppendCodePoint(std::u16string& out, char32_t cp) {
    // Characters beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600 after the
    // subtraction; its upper part 0x3D gives 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Each malformed sequence yields one U+FFFD, and decoding goes on right behind the bytes that
// belonged to it.
bool DecodeUtf8(std::string_view in, std::u16string& out) {
    bool ok = true;
    size_t i = 0;
    while (i < in.size()) {
        uint8_t b = static_cast<uint8_t>(in[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0, min = 0;
        // min is the smallest value that needs this length and serves to reject overlong forms.
        // 0xC0 and 0xC1 could only start overlong forms, so they are left with len 0, as are stray
        // continuation bytes and anything above 0xF4.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        }
        int got = 1;
        if (len) {
            // Stops at the first byte that is not a continuation, so a truncated sequence does not
            // swallow its successor: E3 81 41 gives U+FFFD and then "A". The complete E3 81 82
            // builds 0x3, 0xC1 and finally 0x3042.
            while (got < len && i + got < in.size() && (static_cast<uint8_t>(in[i + got]) & 0xC0) == 0x80) {
                cp = (cp << 6) | (static_cast<uint8_t>(in[i + got]) & 0x3F);
                ++got;
            }
        }
        if (len == 0 || got < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            ok = false;
            // At least one byte is skipped in either case, so the loop moves on.
            i += len == 0 ? 1 : got;
            continue;
        }
        AppendCodePoint(out, cp);
        i += len;
    }
    return ok;
}

bool Decode(UINT cp, std::string_view in, std::u16string& out) {
    switch (cp) {
    case 65001:
        return DecodeUtf8(in, out);
    case 1252:
        for (char c : in) {
            uint8_t b = static_cast<uint8_t>(c);
            out.push_back(b >= 0x80 && b < 0xA0 ? k1252High[b - 0x80] : static_cast<char16_t>(b));
        }
        return true;
    case 932: {
        const Cp932Tables& t = Tables932();
        bool ok = true;
        for (size_t i = 0; i < in.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(in[i]);
            if (IsLead932(b)) {
                // A lead byte at the end of the input or before an invalid trail is replaced
                // alone, and the following byte is decoded afresh. With a valid trail both bytes
                // are consumed, even if the pair has no character.
                if (i + 1 < in.size() && IsTrail932(static_cast<uint8_t>(in[i + 1]))) {
                    char16_t ch = t.dbcs[(b - 0x81) * 256 + static_cast<uint8_t>(in[i + 1])];
                    ++i;
                    if (!ch) {
                        ch = kDefault932;
                        ok = false;
                    }
                    out.push_back(ch);
                } else {
                    out.push_back(kDefault932);
                    ok = false;
                }
            } else if (t.single[b] || b == 0) {
                out.push_back(t.single[b]);
            } else {
                out.push_back(kDefault932);
                ok = false;
            }
        }
        return ok;
    }
    }
    return false;
}

// ---- Encoding from UTF-16 ----

// Reads one character (a surrogate pair counts as one); false for an unpaired surrogate.
bool NextCodePoint(std::u16string_view in, size_t& i, char32_t& cp) {
    // Needs i to be inside the string and moves it by one unit, or by two for a pair. 0xD83D
    // followed by 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    char16_t c = in[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < in.size() && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (in[i++] - 0xDC00);
        return true;
    }
    cp = c;
    return !(c >= 0xD800 && c <= 0xDFFF);
}

// Splits the value into groups of six bits from the bottom: U+3042 becomes E3 81 82. Surrogate
// values are not filtered here; Encode replaces them first.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns false when some character had no mapping (it became defaultChar, or U+FFFD for UTF-8).
bool Encode(UINT cp, std::u16string_view in, std::string_view defaultChar, std::string& out) {
    bool ok = true;
    size_t i = 0;
    while (i < in.size()) {
        char32_t ch;
        bool valid = NextCodePoint(in, i, ch);
        if (cp == 65001) {
            if (!valid) {
                ch = kReplacement;
                ok = false;
            }
            AppendUtf8(out, ch);
            continue;
        }
        // Holds the target code, or -1 when there is none. A value above 0xFF is a 932 pair
        // written lead byte first, so 0x82A0 goes out as 0x82 0xA0. Characters beyond 16 bits stay
        // at -1, as neither table can hold them.
        int code = -1;
        if (valid && ch < 0x10000) {
            if (cp == 1252) {
                if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) {
                    code = static_cast<int>(ch);
                } else {
                    for (int k = 0; k < 32; ++k)
                        if (k1252High[k] == ch)
                            code = 0x80 + k;
                }
            } else {
                uint16_t m = Tables932().fromUnicode[ch];
                if (m != 0xFFFF)
                    code = m;
            }
        }
        if (code < 0) {
            out.append(defaultChar);
            ok = false;
        } else if (code > 0xFF) {
            out.push_back(static_cast<char>(code >> 8));
            out.push_back(static_cast<char>(code & 0xFF));
        } else {
            out.push_back(static_cast<char>(code));
        }
    }
    return ok;
}

} // namespace

// Returns the cached page, or reads the registry once and caches the outcome. A value that is
// absent, malformed or unsupported leaves the default, and that is cached too, so the registry is
// not asked again.
UINT GetACP() {
    UINT cp = g_acp.load(std::memory_order_acquire);
    if (cp)
        return cp;
    cp = kDefaultAcp;
    DWORD type = 0;
    std::vector<uint8_t> data;
    // Read through the UTF-8 registry interface: the A-functions would ask for the code page again.
    if (win32::detail::RegReadUtf8Value(HKEY_LOCAL_MACHINE, kCodePageKey, "ACP", &type, &data)) {
        std::string text;
        // String data is UTF-16LE, so a digit is an ASCII byte followed by zero. Reading ends at
        // the first other unit, normally the terminator; an odd last byte is ignored.
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            for (size_t i = 0; i + 1 < data.size(); i += 2)
                if (data[i + 1] == 0 && data[i] >= '0' && data[i] <= '9')
                    text.push_back(static_cast<char>(data[i]));
                else
                    break;
        } else if (type == REG_DWORD && data.size() == 4) {
            text = std::to_string(data[0] | data[1] << 8 | data[2] << 16 | static_cast<UINT>(data[3]) << 24);
        }
        // At most six digits reach std::stoul, so it can neither throw on this text nor overflow.
        if (!text.empty() && text.size() < 7) {
            UINT value = static_cast<UINT>(std::stoul(text));
            if (Supported(value))
                cp = value;
        }
    }
    g_acp.store(cp, std::memory_order_release);
    return cp;
}

UINT GetOEMCP() {
    return GetACP();
}

// Tests the number as given, without Resolve, so the pseudo page CP_ACP is answered with FALSE.
BOOL IsValidCodePage(UINT codePage) {
    return Supported(codePage) ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) ||
        (cchWideChar > 0 &&
         static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = Resolve(codePage);
    if (!Supported(cp)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Code page 65001 takes only the error flag here; MB_PRECOMPOSED is accepted for 932 and 1252
    // and changes nothing in the conversion.
    if ((cp == 65001 && (dwFlags & ~MB_ERR_INVALID_CHARS)) ||
        (dwFlags & ~(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is part of the input, so it is converted and counted in the result.
    // With an explicit length the output is terminated only if the input was.
    size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out;
    bool ok = Decode(cp, std::string_view(lpMultiByteStr, len), out);
    if (!ok && (dwFlags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // The full conversion has been made by now, so a size query returns the exact count and
    // reports invalid input as a real call would. On a short buffer nothing is written.
    if (cchWideChar == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = Resolve(codePage);
    if (!Supported(cp) || (cp == 65001 && (lpDefaultChar || lpUsedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((cp == 65001 && (dwFlags & ~WC_ERR_INVALID_CHARS)) ||
        (dwFlags & ~(WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t len = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[len])
            ++len;
        ++len;
    } else {
        len = static_cast<size_t>(cchWideChar);
    }
    // The default character may itself be a double-byte character, so two bytes are taken when the
    // first is a lead byte and another byte follows. An empty string leaves the question mark.
    std::string defaultChar = "?";
    if (lpDefaultChar && *lpDefaultChar)
        defaultChar.assign(lpDefaultChar,
                           IsDBCSLeadByteEx(cp, static_cast<BYTE>(*lpDefaultChar)) && lpDefaultChar[1] ? 2
                                                                                                       : 1);
    std::string out;
    bool ok = Encode(cp, std::u16string_view(lpWideCharStr, len), defaultChar, out);
    if (!ok && cp == 65001 && (dwFlags & WC_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Set before the size checks, so a size query or a call with too small a buffer reports
    // substitutions as well.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = ok ? FALSE : TRUE;
    if (cbMultiByte == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}

BOOL IsDBCSLeadByteEx(UINT codePage, BYTE testChar) {
    UINT cp = Resolve(codePage);
    return cp == 932 && IsLead932(testChar) ? TRUE : FALSE;
}

BOOL IsDBCSLeadByte(BYTE testChar) {
    return IsDBCSLeadByteEx(CP_ACP, testChar);
}

LPSTR CharNextA(LPCSTR lpsz) {
    if (!lpsz || !*lpsz)
        return const_cast<LPSTR>(lpsz);
    UINT cp = GetACP();
    uint8_t b = static_cast<uint8_t>(*lpsz);
    // The second byte must not be the terminator; otherwise a string ending in a lone lead byte
    // would be stepped past its end.
    if (cp == 932 && IsLead932(b) && lpsz[1])
        return const_cast<LPSTR>(lpsz + 2);
    if (cp == 65001 && b >= 0xC2 && b <= 0xF4) {
        // Steps over continuation bytes up to the length the first byte announces. The terminator
        // is not a continuation byte, so a truncated sequence ends the step in front of it.
        int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        int i = 1;
        while (i < len && (static_cast<uint8_t>(lpsz[i]) & 0xC0) == 0x80)
            ++i;
        return const_cast<LPSTR>(lpsz + i);
    }
    return const_cast<LPSTR>(lpsz + 1);
}

// Walks forward from the start, because in 932 the byte before the current position may be a trail
// byte or a character of its own. Returns the last character that begins before lpszCurrent, so
// the cost grows with the distance from the start.
LPSTR CharPrevA(LPCSTR lpszStart, LPCSTR lpszCurrent) {
    if (!lpszStart || !lpszCurrent || lpszCurrent <= lpszStart)
        return const_cast<LPSTR>(lpszStart);
    LPCSTR p = lpszStart;
    for (;;) {
        LPCSTR next = CharNextA(p);
        if (next >= lpszCurrent || next == p)
            return const_cast<LPSTR>(p);
        p = next;
    }
}

namespace win32 {

// Stores the number as terminated UTF-16LE text, the form GetACP parses: 932 becomes 39 00 33 00
// 32 00 00 00.
bool SetActiveCodePage(UINT codePage) {
    if (!Supported(codePage))
        return false;
    std::u16string text;
    for (char c : std::to_string(codePage))
        text.push_back(static_cast<char16_t>(c));
    text.push_back(0);
    std::vector<uint8_t> data;
    for (char16_t c : text) {
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    // The registry is written first, so after a failed write the process keeps the page it had.
    if (detail::RegWriteUtf8Value(HKEY_LOCAL_MACHINE, kCodePageKey, "ACP", REG_SZ, data) != ERROR_SUCCESS)
        return false;
    g_acp.store(codePage, std::memory_order_release);
    return true;
}

// An unsupported page gives an empty string and clears *lossless; the last error is not set by
// this function.
std::u16string CodePageToWide(UINT codePage, std::string_view text, bool* lossless) {
    std::u16string out;
    UINT cp = Resolve(codePage);
    bool ok = Supported(cp) && Decode(cp, text, out);
    if (lossless)
        *lossless = ok;
    return out;
}

std::string WideToCodePage(UINT codePage, std::u16string_view wide, bool* lossless) {
    std::string out;
    UINT cp = Resolve(codePage);
    bool ok = Supported(cp) && Encode(cp, wide, "?", out);
    if (lossless)
        *lossless = ok;
    return out;
}

std::string CodePageToUtf8(UINT codePage, std::string_view text, bool* lossless) {
    // The pseudo page is resolved once, so both conversion steps work with the same page even if
    // another thread changes the active one in between.
    UINT cp = Resolve(codePage);
    if (cp == 65001) {
        // Valid UTF-8 passes unchanged; malformed sequences become U+FFFD.
        std::u16string wide;
        bool ok = DecodeUtf8(text, wide);
        if (lossless)
            *lossless = ok;
        if (ok)
            return std::string(text);
        std::string out;
        Encode(65001, wide, "?", out);
        return out;
    }
    bool ok = true;
    std::u16string wide = CodePageToWide(cp, text, &ok);
    std::string out;
    Encode(65001, wide, "?", out);
    if (lossless)
        *lossless = ok;
    return out;
}

// Losses can arise in either step, so both results count. Malformed UTF-8 first turns into U+FFFD
// and, having no code in 1252, ends as a question mark there.
std::string Utf8ToCodePage(UINT codePage, std::string_view utf8, bool* lossless) {
    UINT cp = Resolve(codePage);
    std::u16string wide;
    bool ok = DecodeUtf8(utf8, wide);
    bool ok2 = true;
    std::string out = WideToCodePage(cp, wide, &ok2);
    if (lossless)
        *lossless = ok && ok2;
    return out;
}

std::u16string Utf8ToWide(std::string_view utf8, bool* lossless) {
    std::u16string out;
    bool ok = DecodeUtf8(utf8, out);
    if (lossless)
        *lossless = ok;
    return out;
}

std::string WideToUtf8(std::u16string_view wide, bool* lossless) {
    std::string out;
    bool ok = Encode(65001, wide, "?", out);
    if (lossless)
        *lossless = ok;
    return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
    return CodePageToUtf8(CP_ACP, ansi);
}
std::string Utf8ToAnsi(std::string_view utf8, bool* lossless) {
    return Utf8ToCodePage(CP_ACP, utf8, lossless);
}
std::u16string AnsiToWide(std::string_view ansi) {
    return CodePageToWide(CP_ACP, ansi);
}
std::string WideToAnsi(std::u16string_view wide, bool* lossless) {
    return WideToCodePage(CP_ACP, wide, lossless);
}

} // namespace win32
