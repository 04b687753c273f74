// The dialog framework in one include, as dialog code expects from the framework's main header.
#pragma once

#include "mfc/CObject.h"
#include "mfc/CString.h"
#include "mfc/CStringList.h"
#include "mfc/resources.h"
#include "mfc/winuser.h"
#include "mfc/msgmap.h"
#include "mfc/CWnd.h"
#include "mfc/CDC.h"
#include "mfc/CDialog.h"
#include "mfc/ddx.h"
#include "mfc/controls.h"
#include "mfc/msgbox.h"
