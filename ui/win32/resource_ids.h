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

// The production bench's window (tavorin.exe --all).
#define IDR_BENCH 140         // its menu and accelerators
#define IDD_STATION_LINES 141 // a station's ten lines
#define IDD_STATION_BOX 142   // a station's box, one per station, not modal
#define IDM_STATION_LINES 143 // Station, Lines: the chosen station's ten lines
#define IDM_NEXT_BOX 144      // Station, Next box: the keyboard goes to a waiting box

#define IDC_STATION_LIST 1001  // the bench's list of stations
#define IDC_STATUS_BAR 1002    // the bench's totals
#define IDC_STATION_LINES 1003 // the lines dialog's list
#define IDC_BOX_TEXT 1004      // a box's text
#define IDC_BOX_ICON 1005      // a box's icon

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
