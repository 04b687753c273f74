// Resource numbers of the URL dialog library.
#pragma once

#define IDD_URL_DIALOG 7000
#define IDC_URL_TEXT1 7000
#define IDC_URL_TEXT2 7001
