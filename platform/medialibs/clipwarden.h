// Clipwarden: looks at the start of a camera clip (an MPEG-1/2 program stream) for a broken link.
//
// A clip cut out of a longer recording may start with pictures that cannot be decoded: the first GOP
// header carries broken_link, or the first GOP is open (closed_gop not set) and B pictures that follow
// its I picture in the stream are shown before it (they refer to a picture that is not in the file),
// or the clip does not begin with an I picture at all. Clipwarden_CheckBrokenLink then returns
// non-zero and sets *time to the display time (100 ns units from the first picture shown) of the first
// picture that decodes correctly: the first I picture. Otherwise, and for a file it cannot read, it
// returns 0 and sets *time to 0.
#pragma once

#include "win32/types.h"

int32_t Clipwarden_CheckBrokenLink(LPCSTR path, int64_t* time);
