// The About box: version lines and the list of firmware images carried.
#include <windows.h>

#include "bundle/bundle.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/win32_ui.h"

// Items are inserted at the end rather than added, so the list keeps slot
// order even though it carries the sort style.
static void fill_image_list(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_IMAGE_LIST);
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        char line[260];
        about_list_entry(k, line, sizeof line);
        if (line[0])
            SendMessageA(list, LB_INSERTSTRING, static_cast<WPARAM>(-1),
                         reinterpret_cast<LPARAM>(line));
    }
}

INT_PTR CALLBACK about_box_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        fill_image_list(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wparam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
