// CString: a byte string in the active code page (MBCS).
//
// Lengths and indexes count bytes, as the framework's MBCS strings do. Operations that look for
// characters, cut or change case walk whole characters of the active code page (CharNextA): a lead
// byte and its trail byte of code page 932 stay together, a trail byte 0x5C is never taken for a
// backslash, and a UTF-8 sequence is one character under code page 65001.
#pragma once

#include "mfc/CObject.h"

#include <cstdarg>
#include <string>
#include <string_view>

class AFX_EXT_CLASS CString {
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString(LPCSTR text) : m_str(text ? text : "") {}
    CString(LPCSTR text, int length);
    CString(char ch, int repeat = 1);
    explicit CString(std::string_view text) : m_str(text) {}
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(LPCSTR text);
    CString& operator=(char ch);

    int GetLength() const { return static_cast<int>(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    void Empty() { m_str.clear(); }
    char GetAt(int index) const;
    void SetAt(int index, char ch);
    char operator[](int index) const { return GetAt(index); }
    operator LPCSTR() const { return m_str.c_str(); }
    const std::string& Str() const { return m_str; }

    CString& operator+=(const CString& s);
    CString& operator+=(LPCSTR s);
    CString& operator+=(char ch);
    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, LPCSTR b);
    friend CString operator+(LPCSTR a, const CString& b);
    friend CString operator+(const CString& a, char b);

    // Byte-wise comparison (as strcmp); NoCase folds ASCII letters of single-byte characters only.
    int Compare(LPCSTR s) const;
    int CompareNoCase(LPCSTR s) const;
    int Collate(LPCSTR s) const { return Compare(s); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_str == b.m_str; }
    friend bool operator==(const CString& a, LPCSTR b) { return a.Compare(b) == 0; }
    friend bool operator<(const CString& a, const CString& b) { return a.m_str < b.m_str; }

    // Parts; a count that would end inside a character stops before that character.
    CString Mid(int first) const;
    CString Mid(int first, int count) const;
    CString Left(int count) const;
    CString Right(int count) const;
    CString SpanIncluding(LPCSTR set) const;
    CString SpanExcluding(LPCSTR set) const;

    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    void TrimLeft();
    void TrimRight();
    void TrimLeft(char target);
    void TrimRight(char target);
    int Replace(char oldCh, char newCh);
    int Replace(LPCSTR oldText, LPCSTR newText);
    int Remove(char ch);
    int Insert(int index, char ch);
    int Insert(int index, LPCSTR text);
    int Delete(int index, int count = 1);

    // Byte index of a whole character or of a text, or -1.
    int Find(char ch) const { return Find(ch, 0); }
    int Find(char ch, int start) const;
    int Find(LPCSTR sub) const { return Find(sub, 0); }
    int Find(LPCSTR sub, int start) const;
    int ReverseFind(char ch) const;
    int FindOneOf(LPCSTR set) const;

    // printf-style formatting into this string.
    void Format(LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(LPCSTR format, va_list args);
    void AppendFormat(LPCSTR format, ...) __attribute__((format(printf, 2, 3)));
    // Loads string `id` from the current resource module, then from the libraries' resources.
    BOOL LoadString(UINT id);

    // Direct access: the buffer holds at least minLength bytes plus a terminating NUL until
    // ReleaseBuffer, which takes the length given or, for -1, up to the first NUL.
    LPSTR GetBuffer(int minLength = 0);
    LPSTR GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);
    void FreeExtra() { m_str.shrink_to_fit(); }

private:
    // The byte index where the character containing byte `index` starts.
    int CharStart(int index) const;
    std::string m_str;
};

// Character helpers in the active code page, shared by the framework.
namespace mfc {
// Byte length of the character at `p` (1 for a lone lead byte at the end).
int CharLength(const char* p);
} // namespace mfc
