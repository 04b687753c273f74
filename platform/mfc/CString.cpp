/*
 * Implements the string operations on one std::string, m_str, whose indexes are bytes. Code that
 * must respect multi-byte characters steps from the front with mfc::CharLength, because a trail
 * byte cannot be told from a single-byte character by its value alone. The cutting methods rest on
 * CharStart, which rounds a byte index down to a character boundary. Methods that change the
 * length of characters build a second string and swap it in, and bad indexes or null texts give
 * empty results or -1 instead of failing.
 */
#include "mfc/CString.h"

#include "mfc/resources.h"

#include <cstdio>
#include <cstring>

namespace mfc {
// Gives 1 even for null or the terminating NUL, so a loop that adds the result moves forward over
// embedded NUL bytes too.
int CharLength(const char* p) {
    if (!p || !*p)
        return 1;
    return static_cast<int>(CharNextA(p) - p);
}
} // namespace mfc

namespace {
// True for the six ASCII white-space bytes only; letters give false.
bool IsAsciiLetterOrSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Independent of the C locale; bytes outside a to z come back unchanged.
char FoldAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
} // namespace

CString::CString(LPCSTR text, int length) {
    // strnlen stops at the first NUL, so the result can be shorter than length, and text needs no
    // terminator within length bytes.
    if (text && length > 0)
        m_str.assign(text, strnlen(text, static_cast<size_t>(length)));
}

CString::CString(char ch, int repeat) {
    if (repeat > 0)
        m_str.assign(static_cast<size_t>(repeat), ch);
}

CString& CString::operator=(LPCSTR text) {
    m_str = text ? text : "";
    return *this;
}

CString& CString::operator=(char ch) {
    m_str.assign(1, ch);
    return *this;
}

char CString::GetAt(int index) const {
    // An index equal to the length reads as NUL, like the terminator of a C string.
    return index >= 0 && index < GetLength() ? m_str[static_cast<size_t>(index)] : '\0';
}

void CString::SetAt(int index, char ch) {
    if (index >= 0 && index < GetLength())
        m_str[static_cast<size_t>(index)] = ch;
}

CString& CString::operator+=(const CString& s) {
    m_str += s.m_str;
    return *this;
}
CString& CString::operator+=(LPCSTR s) {
    if (s)
        m_str += s;
    return *this;
}
CString& CString::operator+=(char ch) {
    m_str += ch;
    return *this;
}
CString operator+(const CString& a, const CString& b) {
    // Going through string_view keeps NUL bytes inside either operand, which the LPCSTR
    // constructor would cut at.
    return CString(std::string_view(a.m_str + b.m_str));
}
CString operator+(const CString& a, LPCSTR b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(LPCSTR a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(const CString& a, char b) {
    CString r(a);
    r += b;
    return r;
}

int CString::Compare(LPCSTR s) const {
    int r = std::strcmp(m_str.c_str(), s ? s : "");
    // strcmp promises only the sign, so the result is reduced to -1, 0 or 1; null compares as the
    // empty text.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Letters are folded to upper case, which also fixes the order against punctuation: "a_" is
// greater than "aB", since '_' is 95 and 'B' is 66. The loop cannot run past the shorter text,
// because its NUL differs from whatever byte the other one still has there.
int CString::CompareNoCase(LPCSTR s) const {
    const char* a = m_str.c_str();
    const char* b = s ? s : "";
    while (*a || *b) {
        int la = mfc::CharLength(a), lb = mfc::CharLength(b);
        unsigned ca, cb;
        if (la == 1 && lb == 1) {
            ca = static_cast<unsigned char>(FoldAscii(*a));
            cb = static_cast<unsigned char>(FoldAscii(*b));
        } else {
            // At least one side is multi-byte, so nothing is folded: a trail byte may have the
            // value of a letter.
            ca = static_cast<unsigned char>(*a);
            cb = static_cast<unsigned char>(*b);
            if (ca == cb) {
                // Same lead byte: compare the whole characters byte by byte.
                int n = std::min(la, lb);
                int r = std::memcmp(a, b, static_cast<size_t>(n));
                if (r != 0)
                    return r < 0 ? -1 : 1;
                if (la != lb)
                    return la < lb ? -1 : 1;
                a += la;
                b += lb;
                continue;
            }
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
        a += la;
        b += lb;
    }
    return 0;
}

// Walks from the front, so the cost grows with index. With the bytes 'A', 0x83, 0x5C, 'B' under
// code page 932, index 2 lies in the character at 1 to 2 and gives 1. An index at or past the end
// gives the length.
int CString::CharStart(int index) const {
    const char* base = m_str.c_str();
    int pos = 0;
    while (pos < GetLength()) {
        int next = pos + mfc::CharLength(base + pos);
        if (next > index)
            return pos;
        pos = next;
    }
    return GetLength();
}

CString CString::Mid(int first) const {
    return Mid(first, GetLength());
}

CString CString::Mid(int first, int count) const {
    if (first < 0)
        first = 0;
    if (count < 0)
        count = 0;
    if (first >= GetLength())
        return CString();
    int start = CharStart(first);
    if (start != first) // inside a character: begin with the next whole one
        start += mfc::CharLength(m_str.c_str() + start);
    // Added in 64 bits, since first plus a very large count would overflow an int.
    long long endWanted = static_cast<long long>(first) + count;
    int end = endWanted >= GetLength() ? GetLength() : CharStart(static_cast<int>(endWanted));
    // Happens when both ends fall in the same character: with 'A', 0x83, 0x5C, 'B', Mid(2, 0)
    // moves start up to 3 and end down to 1.
    if (end < start)
        return CString();
    return CString(
        std::string_view(m_str).substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

CString CString::Left(int count) const {
    if (count <= 0)
        return CString();
    if (count >= GetLength())
        return *this;
    return CString(std::string_view(m_str).substr(0, static_cast<size_t>(CharStart(count))));
}

CString CString::Right(int count) const {
    if (count <= 0)
        return CString();
    if (count >= GetLength())
        return *this;
    // Mid moves a start inside a character forward, so the result can be shorter than count:
    // Right(2) of 'A', 0x83, 0x5C, 'B' is just "B".
    return Mid(GetLength() - count);
}

CString CString::SpanIncluding(LPCSTR set) const {
    if (!set)
        return CString();
    // strspn counts bytes; Left then drops a character that the count would split.
    size_t n = std::strspn(m_str.c_str(), set);
    return Left(static_cast<int>(n));
}

CString CString::SpanExcluding(LPCSTR set) const {
    // A null set finds nothing and so yields the whole string, unlike SpanIncluding, which yields
    // an empty one.
    int i = FindOneOf(set);
    return i < 0 ? *this : Left(i);
}

void CString::MakeUpper() {
    for (size_t i = 0; i < m_str.size();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        // The length test protects trail bytes, which in code page 932 can lie in the range of the
        // ASCII letters.
        if (len == 1 && m_str[i] >= 'a' && m_str[i] <= 'z')
            m_str[i] = static_cast<char>(m_str[i] - 'a' + 'A');
        i += static_cast<size_t>(len);
    }
}

void CString::MakeLower() {
    for (size_t i = 0; i < m_str.size();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        if (len == 1 && m_str[i] >= 'A' && m_str[i] <= 'Z')
            m_str[i] = static_cast<char>(m_str[i] - 'A' + 'a');
        i += static_cast<size_t>(len);
    }
}

void CString::MakeReverse() {
    std::string out;
    out.reserve(m_str.size());
    for (size_t i = 0; i < m_str.size();) {
        size_t len = static_cast<size_t>(mfc::CharLength(m_str.c_str() + i));
        // Inserting at the front moves all earlier output each time, so the cost is quadratic in
        // the length.
        out.insert(0, m_str, i, len); // whole characters keep their byte order
        i += len;
    }
    m_str.swap(out);
}

void CString::TrimLeft() {
    size_t i = 0;
    while (i < m_str.size() && IsAsciiLetterOrSpace(m_str[i]))
        ++i;
    m_str.erase(0, i);
}

void CString::TrimRight() {
    // Walk forward so that a trail byte equal to a space byte is never taken for one.
    size_t keep = 0;
    for (size_t i = 0; i < m_str.size();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        // keep ends up just behind the last character that is not white space: " a b  " gives 4,
        // and a string of blanks gives 0.
        if (!(len == 1 && IsAsciiLetterOrSpace(m_str[i])))
            keep = i + static_cast<size_t>(len);
        i += static_cast<size_t>(len);
    }
    m_str.resize(keep);
}

void CString::TrimLeft(char target) {
    size_t i = 0;
    while (i < m_str.size() && m_str[i] == target)
        ++i;
    m_str.erase(0, i);
}

void CString::TrimRight(char target) {
    size_t keep = 0;
    for (size_t i = 0; i < m_str.size();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        if (!(len == 1 && m_str[i] == target))
            keep = i + static_cast<size_t>(len);
        i += static_cast<size_t>(len);
    }
    m_str.resize(keep);
}

// Counts the characters replaced, even when oldCh and newCh are equal.
int CString::Replace(char oldCh, char newCh) {
    int n = 0;
    for (size_t i = 0; i < m_str.size();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        if (len == 1 && m_str[i] == oldCh) {
            m_str[i] = newCh;
            ++n;
        }
        i += static_cast<size_t>(len);
    }
    return n;
}

int CString::Replace(LPCSTR oldText, LPCSTR newText) {
    // An empty search text would match everywhere without moving i, and the loop would never end.
    if (!oldText || !*oldText)
        return 0;
    const std::string from(oldText), to(newText ? newText : "");
    std::string out;
    int n = 0;
    for (size_t i = 0; i < m_str.size();) {
        // Matches are tried only where a character starts, and the inserted text is not searched
        // again: replacing "aa" by "b" in "aaa" gives "ba" and returns 1.
        if (m_str.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
            ++n;
            continue;
        }
        size_t len = static_cast<size_t>(mfc::CharLength(m_str.c_str() + i));
        out.append(m_str, i, len);
        i += len;
    }
    m_str.swap(out);
    return n;
}

int CString::Remove(char ch) {
    std::string out;
    int n = 0;
    for (size_t i = 0; i < m_str.size();) {
        size_t len = static_cast<size_t>(mfc::CharLength(m_str.c_str() + i));
        if (len == 1 && m_str[i] == ch)
            ++n;
        else
            out.append(m_str, i, len);
        i += len;
    }
    m_str.swap(out);
    return n;
}

int CString::Insert(int index, char ch) {
    // A NUL ch makes an empty text, so nothing is inserted.
    char text[2] = {ch, 0};
    return Insert(index, text);
}

// The index is clamped to the string but not moved to a character start, so the caller must pass a
// boundary. Returns the new length.
int CString::Insert(int index, LPCSTR text) {
    if (index < 0)
        index = 0;
    if (index > GetLength())
        index = GetLength();
    if (text)
        m_str.insert(static_cast<size_t>(index), text);
    return GetLength();
}

int CString::Delete(int index, int count) {
    if (index < 0)
        index = 0;
    // erase stops at the end of the string, so a count that is too large removes just the rest.
    if (count > 0 && index < GetLength())
        m_str.erase(static_cast<size_t>(index), static_cast<size_t>(count));
    return GetLength();
}

int CString::Find(char ch, int start) const {
    if (start < 0)
        start = 0;
    // A start inside a multi-byte character steps back to its first byte; that character cannot
    // match, as its length is not 1.
    for (int i = CharStart(start); i < GetLength();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        if (len == 1 && m_str[static_cast<size_t>(i)] == ch && i >= start)
            return i;
        i += len;
    }
    return -1;
}

int CString::Find(LPCSTR sub, int start) const {
    if (!sub || start < 0 || start > GetLength())
        return -1;
    const size_t n = std::strlen(sub);
    // The end position is tried as well, so an empty sub is found there. The test i >= start
    // rejects the character that CharStart stepped back to.
    for (int i = CharStart(start); i <= GetLength();) {
        if (i >= start && m_str.compare(static_cast<size_t>(i), n, sub) == 0)
            return i;
        if (i == GetLength())
            break;
        i += mfc::CharLength(m_str.c_str() + i);
    }
    return -1;
}

int CString::ReverseFind(char ch) const {
    int found = -1;
    // Searches forward and remembers the last hit, because stepping backwards could mistake a
    // trail byte for ch.
    for (int i = 0; i < GetLength();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        if (len == 1 && m_str[static_cast<size_t>(i)] == ch)
            found = i;
        i += len;
    }
    return found;
}

int CString::FindOneOf(LPCSTR set) const {
    if (!set)
        return -1;
    for (int i = 0; i < GetLength();) {
        int len = mfc::CharLength(m_str.c_str() + i);
        if (len == 1 && std::strchr(set, m_str[static_cast<size_t>(i)]))
            return i;
        i += len;
    }
    return -1;
}

void CString::FormatV(LPCSTR format, va_list args) {
    if (!format) {
        m_str.clear();
        return;
    }
    va_list copy;
    // The measuring call uses up its argument list, so it works on a copy and args stays fresh for
    // the second call.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        m_str.clear();
        return;
    }
    // The extra byte takes the NUL that vsnprintf writes and is cut off afterwards. Writing to a
    // separate string lets the arguments point into this one, as when a string is formatted into
    // itself.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    m_str.swap(out);
}

void CString::Format(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::AppendFormat(LPCSTR format, ...) {
    CString tail;
    va_list args;
    va_start(args, format);
    // Formatted apart from m_str, so arguments may point into the text being extended.
    tail.FormatV(format, args);
    va_end(args);
    m_str += tail.m_str;
}

BOOL CString::LoadString(UINT id) {
    std::string text;
    if (!mfc::LoadStringFromChain(id, text)) {
        m_str.clear();
        return FALSE;
    }
    m_str.swap(text);
    return TRUE;
}

LPSTR CString::GetBuffer(int minLength) {
    // Only ever grows the string; the added bytes are NUL and count in GetLength until
    // ReleaseBuffer cuts them off.
    if (minLength > GetLength())
        m_str.resize(static_cast<size_t>(minLength));
    return m_str.data();
}

LPSTR CString::GetBufferSetLength(int length) {
    m_str.resize(static_cast<size_t>(length < 0 ? 0 : length));
    return m_str.data();
}

void CString::ReleaseBuffer(int newLength) {
    // After GetBuffer(10) on an empty string and writing "abc", the first NUL is at 3, which
    // becomes the length. The search is bounded by the size, in case the caller filled the whole
    // buffer.
    if (newLength < 0)
        newLength = static_cast<int>(strnlen(m_str.c_str(), m_str.size()));
    if (newLength > GetLength())
        newLength = GetLength();
    m_str.resize(static_cast<size_t>(newLength));
}
