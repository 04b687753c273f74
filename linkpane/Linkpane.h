// The URL dialog library: one exported function.
#pragma once

#include <cstdint>

extern "C" {
// Shows the message box "Go" (caption "TEST"), then the URL dialog with text1 and text2 (ANSI, in
// the active code page) until OK or its close box ends it. `owner` is the caller's window: the
// dialog is modal over it (0, or a value that is no window: no owner). `unused` has no effect.
// Returns the dialog's result (1 for OK, 2 when closed, -1 when it could not be shown); callers
// need not look at it.
__attribute__((visibility("default"))) int DoModalURL(uintptr_t owner, const char* text1, uintptr_t unused,
                                                      const char* text2);
}
