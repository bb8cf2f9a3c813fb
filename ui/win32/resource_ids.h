// Numeric identifiers of the program's resources and commands, shared by the
// resource script and the C++ code.
#pragma once

#define IDS_APP_TITLE 103 // window title
#define IDC_TAVORIN 109   // window class name; also the menu and the accelerators
#define IDI_TAVORIN 107   // application icon
#define IDB_LOGO 129      // logo bitmap
#define IDD_ABOUTBOX 103  // About box

#define IDM_ABOUT 104
#define IDM_EXIT 105

#define IDC_IMAGE_LIST 1000 // About box list of carried images

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
