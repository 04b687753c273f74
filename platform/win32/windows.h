// The Win32 surface in one include, as system code expects from <windows.h>.
#pragma once

#include "win32/types.h"
#include "win32/handle.h"
#include "win32/sync.h"
#include "win32/thread.h"
