// Loading libraries by name: LoadLibraryA, GetProcAddress and FreeLibrary over the dynamic loader.
//
// A name with a folder (a backslash, a slash or a drive letter) is a Windows path (see paths.h) and is
// loaded from there. A bare name is given to the loader's own search (the program's run path and
// LD_LIBRARY_PATH); when that finds nothing and the name ends in ".dll" (any case), the library's
// file name on this system is tried: "Ramdeck.dll" is looked for as "libramdeck.so". The module
// handle is the loader's handle; FreeLibrary releases one reference.
#pragma once

#include "win32/types.h"

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// A generic function pointer; callers cast it to the function's own type.
typedef void (*FARPROC)();

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif
#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127L
#endif

// Null with the last error ERROR_MOD_NOT_FOUND when the library cannot be found or loaded.
HMODULE LoadLibraryA(LPCSTR fileName);
// The address of an exported function or object by its undecorated name; null with
// ERROR_PROC_NOT_FOUND when the module does not export it.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

namespace win32 {

// The loader's last message after a failed LoadLibraryA on this thread ("" when none).
const char* LastLoadError();

} // namespace win32
