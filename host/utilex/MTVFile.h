// GetMTVFile: the movie file behind an MPEG-2 content of the catalogue.
#pragma once

#include "win32/types.h"

#define UTILEX_API __attribute__((visibility("default")))

// An MPEG-2 content is either the program-stream file itself or a companion file (a camera's clip
// information) beside it. Writes into `moviePath` (MAX_PATH bytes) the program-stream file that holds
// the pictures: `contentPath` itself when it is one, else the first file beside it with the same
// name and the extension MPG, MOD or MTV (any case) that is one. The reserved arguments are null.
// TRUE when such a file was found; otherwise FALSE and an empty text.
extern "C" UTILEX_API BOOL GetMTVFile(LPCSTR contentPath, LPSTR moviePath, void* reserved1, void* reserved2,
                                      void* reserved3);
