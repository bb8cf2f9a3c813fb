// What the parts of the Win32 front end share: the instance, the main window
// and the two procedures the others need.
#pragma once
#include <windows.h>

extern HINSTANCE app_instance;
// Set when the window is created, before the worker starts; the worker's
// message boxes are owned by it and its Exit command is posted to it.
extern HWND main_window;

INT_PTR CALLBACK about_box_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Fills ui_hooks with the window's repaint, message boxes and Exit command.
void install_worker_bridge();
