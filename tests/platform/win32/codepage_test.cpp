/*
 * Checks conversion between code pages 932, 1252 and 65001 and UTF-16, stepping through multi-byte
 * strings, and the setting that selects the active code page. The active page is shared state:
 * GetACP, CharNextA, IsDBCSLeadByte and the win32 helpers follow it, so tests of those set it
 * first. MultiByteToWideChar and WideCharToMultiByte are given their page as an argument and don't
 * depend on it. The first test is the exception, as it expects 932 before anything has been set.
 */
#include "win32/windows.h"

#include "../../support/fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 日本語 / 表示 (0x5C as a trail byte) / half-width katakana ｱ in code page 932, and their UTF-8 forms.
const std::string kNihongo932 = "\x93\xFA\x96\x7B\x8C\xEA";
const std::string kNihongoUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
const std::string kHyouji932 = "\x95\x5C\x8E\xA6";
const std::string kHyoujiUtf8 = "\xE8\xA1\xA8\xE7\xA4\xBA";

// The file is taken as raw bytes, so the search below can match the exact CR LF line ends.
std::string RegistryText() {
    std::vector<unsigned char> bytes = vmtest::ReadWholeFile(win32::RegistryFilePath());
    return std::string(bytes.begin(), bytes.end());
}

TEST(CodePage, NewPrefixIsShiftJisAndTheSettingIsInTheRegistry) {
    EXPECT_EQ(GetACP(), 932u);
    // Header and value are searched as one string, so "ACP" must directly follow its section line.
    EXPECT_NE(
        RegistryText().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage]\r\n"
                            "\"ACP\"=\"932\"\r\n"),
        std::string::npos);

    ASSERT_TRUE(win32::SetActiveCodePage(65001));
    EXPECT_EQ(GetACP(), 65001u);
    HKEY key;
    // Reads the setting back through the registry API, to show that SetActiveCodePage changes the
    // stored value as well as GetACP.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char value[16] = {};
    DWORD size = sizeof(value);
    ASSERT_EQ(RegQueryValueExA(key, "ACP", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, "65001");
    RegCloseKey(key);
    EXPECT_FALSE(win32::SetActiveCodePage(437)); // unsupported: nothing changes
    EXPECT_EQ(GetACP(), 65001u);
}

TEST(CodePage, ConversionTableByCodePage) {
    struct Case {
        UINT cp;
        std::string bytes;
        std::u16string wide;
    };
    // The "a" in the first row is a separate literal because a hex escape takes in every hex digit
    // after it: "\xEAa" would be one oversized escape.
    const Case cases[] = {
        {932, kNihongo932 + "a", u"日本語a"},
        {932, kHyouji932, u"表示"},
        {932, "\xB1\x5C", u"\uFF71\\"}, // half-width katakana; 0x5C alone is a backslash
        {65001, kNihongoUtf8, u"日本語"},
        {65001, "\xF0\x9F\x8E\xA5", u"\U0001F3A5"}, // outside the BMP: a surrogate pair
        {1252, "\x80\xE9\x9F", u"\u20AC\u00E9\u0178"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp);
        // The first call has no buffer and returns the size needed, the second fills it. The
        // length is explicit, so no terminating NUL is counted: the seven bytes of the first row
        // give four units.
        int n = MultiByteToWideChar(c.cp, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), nullptr, 0);
        // ASSERT, because the count sizes the buffer used next.
        ASSERT_EQ(n, static_cast<int>(c.wide.size()));
        std::u16string wide(static_cast<size_t>(n), u'\0');
        ASSERT_EQ(
            MultiByteToWideChar(c.cp, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), wide.data(), n),
            n);
        EXPECT_EQ(wide, c.wide);

        // The way back starts from the expected text, so an error in the first direction can't
        // hide one here. The last two arguments stay null, since code page 65001 refuses a
        // used-default flag.
        int m = WideCharToMultiByte(c.cp, 0, c.wide.data(), static_cast<int>(c.wide.size()), nullptr, 0,
                                    nullptr, nullptr);
        ASSERT_EQ(m, static_cast<int>(c.bytes.size()));
        std::string back(static_cast<size_t>(m), '\0');
        ASSERT_EQ(WideCharToMultiByte(c.cp, 0, c.wide.data(), static_cast<int>(c.wide.size()), back.data(), m,
                                      nullptr, nullptr),
                  m);
        EXPECT_EQ(back, c.bytes);
    }
}

TEST(CodePage, WindowsBufferAndErrorRules) {
    // -1 counts the terminating NUL; a short buffer is an error, not a silent cut.
    EXPECT_EQ(MultiByteToWideChar(932, 0, kNihongo932.c_str(), -1, nullptr, 0), 4);
    // Two units can't hold the four needed. The last error is cleared first, so the code checked
    // below must come from this call.
    WCHAR small[2];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(932, 0, kNihongo932.c_str(), -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // A lead byte at the end: the default character, or an error with MB_ERR_INVALID_CHARS.
    const char broken[] = "a\x93";
    WCHAR out[4] = {};
    // Two units come out: the 'a' and one default character for the lead byte that has no trail
    // byte.
    EXPECT_EQ(MultiByteToWideChar(932, 0, broken, 2, out, 4), 2);
    EXPECT_EQ(out[1], u'\u30FB');
    EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, broken, 2, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, out, 4), 0); // overlong '/'
    // The three bytes form one malformed sequence and give a single U+FFFD, not one for each byte.
    EXPECT_EQ(MultiByteToWideChar(65001, 0, "\xED\xA0\x80", 3, out, 4), 1); // encoded surrogate
    EXPECT_EQ(out[0], u'\uFFFD');

    // Unmappable characters become the default character and are reported.
    const char16_t e[] = u"e\u00E9";
    char bytes[8] = {};
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(932, 0, e, 2, bytes, 8, nullptr, &used), 2);
    EXPECT_EQ(std::string(bytes, 2), "e?");
    EXPECT_TRUE(used);
    // The same call fails for UTF-8 just because it passes the flag pointer.
    EXPECT_EQ(WideCharToMultiByte(65001, 0, e, 2, bytes, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(50220, 0, "a", 1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePage, LeadBytesAndCharNextFollowTheActiveCodePage) {
    ASSERT_TRUE(win32::SetActiveCodePage(932));
    // The bytes are 95 5C, 8E A6, 5C, 78. The same value 5C appears once as a trail byte and once
    // as a real backslash, so stepping must give 2, 2, 1, 1.
    std::string s = kHyouji932 + "\\x";
    EXPECT_TRUE(IsDBCSLeadByte(0x95));
    EXPECT_FALSE(IsDBCSLeadByte(0x5C));
    EXPECT_FALSE(IsDBCSLeadByte(0xB1)); // half-width katakana is one byte
    const char* p = s.c_str();
    std::vector<size_t> steps;
    while (*p) {
        const char* next = CharNextA(p);
        steps.push_back(static_cast<size_t>(next - p));
        p = next;
    }
    EXPECT_EQ(steps, (std::vector<size_t>{2, 2, 1, 1}));
    EXPECT_EQ(CharNextA(p), p); // stays on the NUL
    // Going back from offset 4 must land on 2, the start of the second character, not on its trail
    // byte at 3. The start of the string is passed because a trail byte can't be told from its
    // value alone.
    EXPECT_EQ(CharPrevA(s.c_str(), s.c_str() + 4), s.c_str() + 2);

    ASSERT_TRUE(win32::SetActiveCodePage(65001));
    EXPECT_FALSE(IsDBCSLeadByte(0x95));
    // The Ex form uses the page it is given, so it still answers for 932 while UTF-8 is active.
    EXPECT_TRUE(IsDBCSLeadByteEx(932, 0x95));
    std::string u = kHyoujiUtf8;
    EXPECT_EQ(CharNextA(u.c_str()), u.c_str() + 3);
}

TEST(CodePage, HelpersConvertTheActiveCodePageAndReportLoss) {
    ASSERT_TRUE(win32::SetActiveCodePage(932));
    EXPECT_EQ(win32::AnsiToUtf8(kNihongo932), kNihongoUtf8);
    // The flag goes from true to false and back to true through the calls below, so each must
    // write it, whatever it held before.
    bool lossless = false;
    EXPECT_EQ(win32::Utf8ToAnsi(kHyoujiUtf8, &lossless), kHyouji932);
    EXPECT_TRUE(lossless);
    EXPECT_EQ(win32::Utf8ToAnsi("caf\xC3\xA9", &lossless), "caf?");
    EXPECT_FALSE(lossless);
    EXPECT_EQ(win32::AnsiToWide(kNihongo932), u"日本語");
    EXPECT_EQ(win32::WideToAnsi(u"日本語"), kNihongo932);

    ASSERT_TRUE(win32::SetActiveCodePage(65001));
    EXPECT_EQ(win32::AnsiToUtf8(kNihongoUtf8), kNihongoUtf8);
    EXPECT_EQ(win32::Utf8ToAnsi("caf\xC3\xA9", &lossless), "caf\xC3\xA9");
    EXPECT_TRUE(lossless);
    EXPECT_EQ(win32::AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD"); // malformed input becomes U+FFFD
}

} // namespace
