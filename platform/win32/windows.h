// The Win32 surface in one include, as system code expects from <windows.h>.
#pragma once

#include "win32/types.h"
#include "win32/handle.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/mapping.h"
#include "win32/message.h"
#include "win32/process.h"
#include "win32/module.h"
#include "win32/codepage.h"
#include "win32/paths.h"
#include "win32/files.h"
#include "win32/globalmem.h"
#include "win32/registry.h"
#include "win32/system.h"
