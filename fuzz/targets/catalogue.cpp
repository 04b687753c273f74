// The catalogue's file registration: a file is measured (kind from its leading bytes and extension,
// play time, size, thumbnail) and added to the catalogue database, then read back and removed. The
// last input byte chooses the file's extension, which decides between some kinds.
#include "contman/CContentsManager.h"
#include "mfc/CStringList.h"
#include "win32/paths.h"
#include "fuzz_file.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    static fuzz::ScratchCleaner cleaner;
    static CContentsManager* manager = [] {
        auto* m = new CContentsManager((fuzz::ScratchDir() + "/catalogue.db").c_str());
        if (!m->IsOpen())
            abort();
        return m;
    }();
    static const char* const kExtensions[] = {"avi", "wmv", "asf", "dvr-ms", "mpg", "wav", "jpg", "bmp"};
    const char* extension = kExtensions[data[size - 1] % (sizeof kExtensions / sizeof *kExtensions)];
    --size;
    const std::string path = fuzz::WriteFile((std::string("input.") + extension).c_str(), data, size);
    const std::string windows = win32::PosixToWindowsPath(path).value_or("");
    if (windows.empty())
        abort();

    CStringList files;
    files.AddTail(windows.c_str());
    std::vector<long long> ids;
    const BOOL all = manager->AddContentsDataByFileList(&files, 0, &ids);
    // One file: registered exactly when reported so, with one new number.
    if ((all == TRUE) != (ids.size() == 1) || ids.size() > 1)
        abort();
    for (long long id : ids) {
        std::unique_ptr<CContentsData> back = manager->GetContentsData(id);
        if (!back || back->GetFileVolume() != (size + 1023) / 1024 ||
            back->GetDataFormatType() == DFT_UNKNOWN)
            abort();
        BITMAPINFO* info = nullptr;
        if (back->GetThumbNail(&info) && (!info || info->bmiHeader.biWidth <= 0))
            abort();
        if (!manager->RemoveContentsData(id))
            abort();
    }
    return 0;
}
