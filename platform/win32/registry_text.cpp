/*
 * Converts between the key tree and registry-editor text in both directions. Reading takes two
 * steps: Parse turns the text into a flat list of edits without touching a tree, and Apply runs
 * those edits in order, so a malformed text can be rejected before anything changes. Writing goes
 * from Serialize through WriteKey, which recurses over the subkeys, to WriteValue, which picks a
 * quoted, dword or hex form. Hex is the fallback that keeps type and bytes where the other two
 * cannot express them.
 */
#include "win32/registry_text.h"

#include "win32/codepage.h"
#include "win32/text_internal.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace win32::reg {

using win32::detail::EqualsNoCase;

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const char* const kHeader = "Windows Registry Editor Version 5.00";

namespace {

// Escapes the two characters that ReadQuoted treats specially: C:\a becomes "C:\\a", quotes
// included.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The "text" form of string data when it has one: valid, one terminating NUL, no NUL/CR/LF inside.
std::optional<std::string> PlainString(const Value& v) {
    // At least one UTF-16 unit must be present, or s.back() below would run on an empty string.
    if (v.type != REG_SZ || v.data.size() % 2 != 0 || v.data.size() < 2)
        return std::nullopt;
    std::u16string s = FromUtf16Bytes(v.data);
    if (s.back() != 0)
        return std::nullopt;
    s.pop_back();
    for (char16_t c : s)
        if (c == 0 || c == '\r' || c == '\n')
            return std::nullopt;
    bool lossless = false;
    std::string utf8 = win32::WideToUtf8(s, &lossless);
    if (!lossless)
        return std::nullopt;
    return utf8;
}

// Each short form is used just when it is exact, so that type and bytes survive a round trip: a
// REG_DWORD holding three bytes is written as hex(4), not as dword.
void WriteValue(std::string& out, const Value& v) {
    std::string line = v.name.empty() ? "@" : Quote(v.name);
    line += '=';
    if (std::optional<std::string> text = PlainString(v)) {
        out += line + Quote(*text) + "\r\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        // The bytes are little-endian, so 2a 01 00 00 prints as dword:0000012a.
        std::snprintf(buf, sizeof(buf), "dword:%08x",
                      v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<unsigned>(v.data[3]) << 24);
        out += line + buf + "\r\n";
        return;
    }
    if (v.type == REG_BINARY) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof(buf), "hex(%x):", static_cast<unsigned>(v.type));
        line += buf;
    }
    // Long data wraps as the registry editor does: lines of at most 80 characters, ending in '\'.
    for (size_t i = 0; i < v.data.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", v.data[i]);
        bool last = i + 1 == v.data.size();
        // Three characters are two digits and a comma; one more is kept for the backslash. At 76
        // characters the byte still fits, giving 79, or 80 with the backslash; at 77 the line
        // breaks first. A long name can exceed the limit, since the first break comes no earlier
        // than the colon.
        if (line.size() + 3 > 79) {
            out += line + "\\\r\n";
            line = "  ";
        }
        line += byte;
        if (!last)
            line += ',';
    }
    out += line + "\r\n";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted string at s[pos] (pos at the opening quote); pos ends after the closing quote.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
    if (pos >= s.size() || s[pos] != '"')
        return false;
    ++pos;
    while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"')
            return true;
        // A backslash takes the next character literally, so \n yields the letter n, not a line
        // break. A backslash with nothing after it is an error, as is a missing closing quote.
        if (c == '\\') {
            if (pos >= s.size())
                return false;
            c = s[pos++];
        }
        out += c;
    }
    return false;
}

std::string Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r'))
        --b;
    return std::string(s.substr(a, b - a));
}

} // namespace

// Writes a key before its subkeys and siblings in creation order, so parsing and writing again
// keeps the order. Subkeys get their block even without values, which is how an empty key
// survives.
void WriteKey(std::string& out, const Key& k, const std::string& fullName, bool printSelf) {
    if (printSelf) {
        out += "[" + fullName + "]\r\n";
        for (const Value& v : k.values)
            WriteValue(out, v);
        out += "\r\n";
    }
    for (const auto& sub : k.Subkeys())
        WriteKey(out, *sub, fullName + "\\" + sub->name, true);
}

std::string Serialize(const Tree& t) {
    std::string out = std::string(kHeader) + "\r\n\r\n";
    // A root without values needs no block, because the Tree constructor makes the four roots
    // itself.
    for (int i = 0; i < 4; ++i)
        WriteKey(out, t.roots[i], kRootNames[i], !t.roots[i].values.empty());
    return out;
}

// Parses a .reg text (UTF-8) into a list of edits; false when malformed.
bool Parse(std::string text, std::vector<Edit>& edits) {
    // UTF-16LE text is converted first so that the rest of the parser sees one encoding. A UTF-8
    // mark is cut off, as it would make the header comparison fail.
    if (text.size() >= 2 && static_cast<uint8_t>(text[0]) == 0xFF && static_cast<uint8_t>(text[1]) == 0xFE) {
        std::vector<uint8_t> bytes(text.begin() + 2, text.end());
        text = win32::WideToUtf8(FromUtf16Bytes(bytes));
    } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    std::vector<std::string> lines;
    {
        size_t i = 0;
        std::string pending;
        while (i < text.size()) {
            size_t j = text.find('\n', i);
            if (j == std::string::npos)
                j = text.size();
            std::string line = Trim(std::string_view(text).substr(i, j - i));
            i = j + 1;
            if (!pending.empty())
                line = pending + line;
            if (!line.empty() && line.back() == '\\' && line[0] != '[') {
                line.pop_back();
                pending = std::move(line); // continued on the next line
                continue;
            }
            pending.clear();
            lines.push_back(std::move(line));
        }
        if (!pending.empty())
            lines.push_back(pending);
    }
    size_t n = 0;
    while (n < lines.size() && lines[n].empty())
        ++n;
    if (n == lines.size() || (lines[n] != kHeader && lines[n] != "REGEDIT4"))
        return false;
    bool haveKey = false;
    int root = -1;
    Path path;
    for (++n; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']')
                return false;
            std::string_view name(line);
            name = name.substr(1, name.size() - 2);
            bool remove = !name.empty() && name[0] == '-';
            if (remove)
                name.remove_prefix(1);
            // Without a backslash, slash is npos: substr then takes the whole name as the root,
            // and the path stays empty. The path is cleared first because SplitPath appends to it.
            size_t slash = name.find('\\');
            root = RootIndexOf(name.substr(0, slash));
            path.clear();
            if (root < 0 || (slash != std::string_view::npos && !SplitPath(name.substr(slash + 1), path)))
                return false;
            if (remove) {
                if (path.empty())
                    return false; // a whole hive is never deleted
                edits.push_back(Edit{Edit::DeleteKey, root, path, {}});
                // No key is current after a deletion, so a value line directly below it makes the
                // text malformed.
                haveKey = false;
            } else {
                edits.push_back(Edit{Edit::CreateKey, root, path, {}});
                haveKey = true;
            }
            continue;
        }
        if (!haveKey)
            return false;
        Value v;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (!ReadQuoted(line, pos, v.name)) {
            return false;
        }
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            return false;
        ++pos;
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        std::string_view data = std::string_view(line).substr(pos);
        // An unquoted dash deletes the value; a quoted "-" is an ordinary string, handled below.
        if (data == "-") {
            edits.push_back(Edit{Edit::DeleteValue, root, path, v});
            continue;
        }
        if (!data.empty() && data[0] == '"') {
            std::string s;
            size_t p = 0;
            if (!ReadQuoted(data, p, s) || p != data.size())
                return false;
            bool lossless = false;
            std::u16string w = win32::Utf8ToWide(s, &lossless);
            if (!lossless)
                return false;
            // Stored strings carry their NUL, which PlainString strips again: "A" becomes 41 00 00
            // 00.
            w.push_back(0);
            v.type = REG_SZ;
            v.data = Utf16Bytes(w);
        } else if (data.rfind("dword:", 0) == 0) {
            std::string_view hex = data.substr(6);
            // Eight digits fill 32 bits, so x cannot overflow. Fewer are accepted: dword:1a gives
            // 1a 00 00 00.
            if (hex.empty() || hex.size() > 8)
                return false;
            uint32_t x = 0;
            for (char c : hex) {
                int d = HexDigit(c);
                if (d < 0)
                    return false;
                x = x << 4 | static_cast<uint32_t>(d);
            }
            v.type = REG_DWORD;
            v.data = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                      static_cast<uint8_t>(x >> 24)};
        } else if (data.rfind("hex", 0) == 0) {
            size_t p = 3;
            v.type = REG_BINARY;
            if (p < data.size() && data[p] == '(') {
                size_t close = data.find(')', p);
                // Rejects a missing or empty type and one of more than eight digits: '(' at 3 and
                // ')' at 12 are 9 apart, which leaves eight digits, as many as 32 bits hold.
                if (close == std::string_view::npos || close == p + 1 || close - p > 9)
                    return false;
                uint32_t t = 0;
                for (size_t q = p + 1; q < close; ++q) {
                    int d = HexDigit(data[q]);
                    if (d < 0)
                        return false;
                    t = t << 4 | static_cast<uint32_t>(d);
                }
                v.type = t;
                p = close + 1;
            }
            if (p >= data.size() || data[p] != ':')
                return false;
            ++p;
            // Each pass reads two digits, then a comma or the end. A trailing comma is accepted,
            // but an empty item, as in 01,,02, or a single digit is not.
            while (p < data.size()) {
                while (p < data.size() && (data[p] == ' ' || data[p] == '\t'))
                    ++p;
                if (p >= data.size())
                    break;
                int hi = HexDigit(data[p]), lo = p + 1 < data.size() ? HexDigit(data[p + 1]) : -1;
                if (hi < 0 || lo < 0)
                    return false;
                v.data.push_back(static_cast<uint8_t>(hi << 4 | lo));
                p += 2;
                while (p < data.size() && (data[p] == ' ' || data[p] == '\t'))
                    ++p;
                if (p < data.size()) {
                    if (data[p] != ',')
                        return false;
                    ++p;
                }
            }
        } else {
            return false;
        }
        edits.push_back(Edit{Edit::SetValue, root, path, std::move(v)});
    }
    return true;
}

// Later edits win over earlier ones for the same value. Deleting what does not exist does nothing,
// while setting a value creates the missing keys.
void Apply(Tree& t, const std::vector<Edit>& edits) {
    // The values of a key follow its "[key]" line: the key made last serves them without a new walk.
    const Edit* lastCreate = nullptr;
    // Stays valid while other keys are added, because each key is held by its own unique_ptr.
    Key* lastKey = nullptr;
    for (const Edit& e : edits) {
        switch (e.kind) {
        case Edit::CreateKey:
            lastKey = WalkCreate(t, e.root, e.path, nullptr);
            lastCreate = &e;
            continue;
        case Edit::DeleteKey: {
            // Needs a non-empty path; Parse rejects the deletion of a root.
            Path parent(e.path.begin(), e.path.end() - 1);
            if (Key* p = Walk(t, e.root, parent))
                p->RemoveSub(e.path.back());
            break;
        }
        // The shortcut compares paths as spelled. A path that differs in case misses it but still
        // reaches the same key, as WalkCreate looks names up case-folded.
        case Edit::SetValue:
            if (lastCreate && lastCreate->root == e.root && lastCreate->path == e.path)
                SetValueIn(lastKey, e.value);
            else
                SetValueIn(WalkCreate(t, e.root, e.path, nullptr), e.value);
            continue;
        case Edit::DeleteValue:
            if (Key* k = Walk(t, e.root, e.path)) {
                auto it = std::find_if(k->values.begin(), k->values.end(),
                                       [&](const Value& v) { return EqualsNoCase(v.name, e.value.name); });
                if (it != k->values.end())
                    k->values.erase(it);
            }
            break;
        }
        lastCreate = nullptr; // a deletion may have removed the key made last
    }
}

} // namespace win32::reg
