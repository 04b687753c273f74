/*
 * Maps the Windows library calls onto dlopen, dlsym and dlclose, handing the loader's handle back
 * as the module handle. LoadLibraryA chooses between a converted Windows path and the loader's own
 * search, while Open makes each attempt and stores its failure text. That text is kept per thread,
 * so LastLoadError must be called on the thread that tried the load, and its pointer holds only
 * until the next load there.
 */
#include "win32/module.h"

#include "win32/codepage.h"
#include "win32/paths.h"

#include <cctype>
#include <strings.h>
#include <dlfcn.h>
#include <string>

namespace {

thread_local std::string t_lastLoadError;

bool HasFolder(const std::string& name) {
    // A drive letter counts without any slash, so "C:x.dll" goes through path conversion.
    return name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

void* Open(const std::string& posixPath) {
    void* handle = dlopen(posixPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = dlerror();
        // Copied at once, as later loader calls may overwrite the text; null must not reach
        // std::string.
        t_lastLoadError = message ? message : "";
    }
    return handle;
}

} // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
    t_lastLoadError.clear();
    if (!fileName || !*fileName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string name(fileName);
    void* handle = nullptr;
    if (HasFolder(name)) {
        std::optional<std::string> posix = win32::WindowsToPosixPath(fileName);
        if (posix)
            handle = Open(*posix);
    } else {
        std::string utf8 = win32::AnsiToUtf8(name);
        handle = Open(utf8);
        // The length test keeps a bare ".dll" from becoming "lib.so".
        if (!handle && utf8.size() > 4 && strcasecmp(utf8.c_str() + utf8.size() - 4, ".dll") == 0) {
            std::string stem = utf8.substr(0, utf8.size() - 4);
            for (char& c : stem)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            handle = Open("lib" + stem + ".so");
        }
    }
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (!module || !procName) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* address = dlsym(reinterpret_cast<void*>(module), procName);
    if (!address) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}

namespace win32 {

const char* LastLoadError() {
    return t_lastLoadError.c_str();
}

} // namespace win32
