/*
 * Finds a movie file by looking at the first four bytes of candidates, not by trusting their
 * extension. The given path is tested first, then up to three siblings with the same stem, and the
 * first match is copied to the caller's buffer.
 */
#include "utilex/MTVFile.h"

#include "win32/files.h"
#include "win32/handle.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Whether the file starts with an MPEG program-stream pack header.
bool IsProgramStream(const std::string& path) {
    // Sharing for writing lets the check succeed while another program has the file open for
    // writing.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    unsigned char head[4] = {};
    DWORD got = 0;
    BOOL ok = ReadFile(file, head, sizeof(head), &got, nullptr);
    CloseHandle(file);
    return ok && got == 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA;
}

} // namespace

BOOL GetMTVFile(LPCSTR contentPath, LPSTR moviePath, void*, void*, void*) {
    if (!moviePath)
        return FALSE;
    // Emptied before the other checks, so each later failure leaves an empty text.
    moviePath[0] = '\0';
    if (!contentPath || std::strlen(contentPath) >= MAX_PATH)
        return FALSE;
    std::string path = contentPath;
    std::string candidate;
    if (IsProgramStream(path)) {
        candidate = path;
    } else {
        size_t slash = path.find_last_of('\\');
        size_t dot = path.find_last_of('.');
        // The dot counts only after the last backslash: in "C:\CLIPS.01\MOV001" it belongs to the
        // folder, and the whole path is the stem.
        std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? path.substr(0, dot)
                               : path;
        // The file layer matches names without regard to case.
        for (const char* ext : {".MPG", ".MOD", ".MTV"}) {
            std::string sibling = stem + ext;
            // Skips the path that already failed; the comparison is case-sensitive, so a different
            // spelling is merely tested again.
            if (sibling != path && IsProgramStream(sibling)) {
                candidate = sibling;
                break;
            }
        }
    }
    // Checked again because an added extension can lengthen the path; the terminator must fit in
    // MAX_PATH too.
    if (candidate.empty() || candidate.size() >= MAX_PATH)
        return FALSE;
    std::memcpy(moviePath, candidate.c_str(), candidate.size() + 1);
    return TRUE;
}
