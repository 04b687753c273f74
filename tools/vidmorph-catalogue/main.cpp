// vidmorph-catalogue: shows and fills the host's catalogue of contents from the command line.
//
//   vidmorph-catalogue list
//   vidmorph-catalogue add FILE...
//   vidmorph-catalogue remove ID...
#include "../common/KindName.h"
#include "contman/CContentsManager.h"
#include "win32/codepage.h"
#include "win32/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns 2 for main to pass on as the exit status, distinct from 1 for an operation that failed.
int Usage() {
    std::fprintf(stderr, "usage: vidmorph-catalogue list\n"
                         "       vidmorph-catalogue add FILE...\n"
                         "       vidmorph-catalogue remove ID...\n");
    return 2;
}

std::string Utf8(const CString& ansi) {
    return win32::AnsiToUtf8(ansi.Str());
}

int List(CContentsManager& manager) {
    std::vector<std::unique_ptr<CContentsData>> contents;
    if (!manager.GetContentsDataList(&contents)) {
        std::fprintf(stderr, "vidmorph-catalogue: %s\n", Utf8(manager.GetErrorText()).c_str());
        return 1;
    }
    std::printf("%-6s %-8s %12s %10s %-9s %s\n", "ID", "KIND", "PLAY TIME", "SIZE KB", "THUMBNAIL", "FILE");
    for (auto& c : contents) {
        tPLAYTIME t{};
        c->GetPlayTime(&t);
        BITMAPINFO* info = nullptr;
        char thumb[32] = "-";
        // The column stays "-" unless a bitmap header is given. biHeight is negative for a
        // top-down bitmap, so -120 is shown as 120.
        if (c->GetThumbNail(&info) && info)
            std::snprintf(thumb, sizeof(thumb), "%dx%d", int(info->bmiHeader.biWidth),
                          int(std::abs(info->bmiHeader.biHeight)));
        // A path that maps to none of this system is shown in its Windows form instead.
        auto posix = win32::WindowsToPosixPath(c->GetFilePath());
        std::printf("%-6lld %-8s %3u:%02u:%02u.%03u %10lu %-9s %s\n", c->GetContentsID(),
                    KindName(c->GetDataFormatType()), unsigned(t.hour), unsigned(t.minute),
                    unsigned(t.second), unsigned(t.millisecond),
                    static_cast<unsigned long>(c->GetFileVolume()), thumb,
                    posix ? posix->c_str() : Utf8(c->GetFilePath()).c_str());
    }
    return 0;
}

// Each file goes to the manager in a list of its own, so one that fails only sets the result to 1
// and the rest are still tried.
int Add(CContentsManager& manager, int argc, char** argv) {
    int rc = 0;
    for (int i = 0; i < argc; ++i) {
        auto windows = win32::PosixToWindowsPath(argv[i]);
        if (!windows) {
            std::fprintf(stderr,
                         "vidmorph-catalogue: %s: the name cannot be written in the active code page\n",
                         argv[i]);
            rc = 1;
            continue;
        }
        CStringList files;
        files.AddTail(windows->c_str());
        std::vector<long long> ids;
        // Success without an id counts as a failure too, which also ensures that ids.front() below
        // has an element.
        if (!manager.AddContentsDataByFileList(&files, 0, &ids) || ids.empty()) {
            std::fprintf(stderr, "vidmorph-catalogue: %s\n", Utf8(manager.GetErrorText()).c_str());
            rc = 1;
            continue;
        }
        std::printf("added %lld %s\n", ids.front(), argv[i]);
    }
    return rc;
}

int Remove(CContentsManager& manager, int argc, char** argv) {
    int rc = 0;
    for (int i = 0; i < argc; ++i) {
        char* end = nullptr;
        long long id = std::strtoll(argv[i], &end, 10);
        // strtoll leaves end at the first character it did not use, so "12x" is refused at the x.
        // An empty argument leaves end on the terminator and needs its own test; 0 and negative
        // numbers are refused as well.
        if (!*argv[i] || *end || id <= 0) {
            std::fprintf(stderr, "vidmorph-catalogue: %s is no content number\n", argv[i]);
            rc = 1;
        } else if (!manager.RemoveContentsData(id)) {
            std::fprintf(stderr, "vidmorph-catalogue: no content %lld\n", id);
            rc = 1;
        } else {
            std::printf("removed %lld\n", id);
        }
    }
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    std::string command = argv[1];
    if (command != "list" && command != "add" && command != "remove")
        return Usage();
    // Both add and remove need at least one argument after the command, while list ignores extra
    // ones.
    if (command != "list" && argc < 3)
        return Usage();
    // Created only after the command line has been accepted, so a usage error ends the program
    // before the catalogue is involved.
    CContentsManager manager;
    if (!manager.IsOpen()) {
        std::fprintf(stderr, "vidmorph-catalogue: %s\n", Utf8(manager.GetErrorText()).c_str());
        return 1;
    }
    if (command == "list")
        return List(manager);
    // The program name and the command are skipped, so index 0 in Add and Remove is the first file
    // or id.
    if (command == "add")
        return Add(manager, argc - 2, argv + 2);
    return Remove(manager, argc - 2, argv + 2);
}
