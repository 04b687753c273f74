// The host's own resources (the compression dialog's template 6000 and the host's strings) and the
// resource switching that brackets every use of them.
#pragma once

#include "mfc/CString.h"
#include "mfc/afxwin.h"

#define CONTMAN_API __attribute__((visibility("default")))

// Makes the host's resources the ones that load first: *pSaved receives the current resource
// module, *pHost the host's, which becomes current. Pass the same two pointers to RestoreResource.
CONTMAN_API void ChangeReadResource(HINSTANCE* pSaved, HINSTANCE* pHost);
// Makes *pSaved the current resource module again.
CONTMAN_API void RestoreResource(HINSTANCE* pSaved, HINSTANCE* pHost);
// Loads host string `id` into *pText (in the active code page). FALSE (and an empty text) when the
// host has no such string.
CONTMAN_API BOOL LoadStringToID(UINT id, CString* pText);
// The host's resource module.
CONTMAN_API HINSTANCE GetHostResourceHandle();
