#include "ui/win32/station_dialogs.h"

#include "ui/win32/resource_ids.h"
#include "ui/win32/win32_ui.h"

namespace {

HWND active_dialog = nullptr;

// What a box dialog keeps: whose it is, what kind, whom to tell.
struct BoxState {
    int index;
    BoxKind kind;
    BoxAnswered answered;
};

void note_activation(HWND dialog, WPARAM wparam) {
    if (LOWORD(wparam) == WA_INACTIVE) {
        if (active_dialog == dialog)
            active_dialog = nullptr;
    } else {
        active_dialog = dialog;
    }
}

std::wstring caption_of(const Station& s, const std::string& what) {
    return station_text(s.name + ": " + what);
}

void answer_box(HWND dialog, const char* answer) {
    auto* box = reinterpret_cast<BoxState*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (box && box->answered)
        box->answered(box->index, answer);
    DestroyWindow(dialog);
}

INT_PTR CALLBACK box_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        return TRUE;
    case WM_ACTIVATE:
        note_activation(dialog, wparam);
        return FALSE;
    case WM_COMMAND: {
        auto* box = reinterpret_cast<BoxState*>(GetWindowLongPtrW(dialog, DWLP_USER));
        switch (LOWORD(wparam)) {
        case IDYES:
            answer_box(dialog, "yes");
            return TRUE;
        case IDNO:
            answer_box(dialog, "no");
            return TRUE;
        case IDOK:
            answer_box(dialog, box && box->kind == BOX_QUESTION ? "no" : "ok");
            return TRUE;
        case IDCANCEL:
            // Escape or the close box: the box's default answer.
            answer_box(dialog, box && box->kind == BOX_QUESTION ? "no" : "ok");
            return TRUE;
        default:
            return FALSE;
        }
    }
    case WM_DESTROY:
        if (active_dialog == dialog)
            active_dialog = nullptr;
        delete reinterpret_cast<BoxState*>(GetWindowLongPtrW(dialog, DWLP_USER));
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
        return FALSE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK lines_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_ACTIVATE:
        note_activation(dialog, wparam);
        return FALSE;
    case WM_SIZE: {
        // The list takes what the dialog gives it; the button keeps to the corner.
        RECT r;
        GetClientRect(dialog, &r);
        RECT button;
        HWND close = GetDlgItem(dialog, IDOK);
        GetWindowRect(close, &button);
        int bw = button.right - button.left, bh = button.bottom - button.top;
        int margin = 10;
        MoveWindow(close, r.right - margin - bw, r.bottom - margin - bh, bw, bh, TRUE);
        MoveWindow(GetDlgItem(dialog, IDC_STATION_LINES), margin, margin, r.right - 2 * margin,
                   r.bottom - 3 * margin - bh, TRUE);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
            DestroyWindow(dialog);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        if (active_dialog == dialog)
            active_dialog = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

std::wstring station_text(const std::string& bytes) {
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), wide.data(), n);
    return wide;
}

HWND open_station_box(HWND owner, int index, const Station& s, BoxAnswered answered) {
    auto* box = new BoxState{index, s.box.box_kind, answered};
    HWND dialog = CreateDialogParamW(app_instance, MAKEINTRESOURCEW(IDD_STATION_BOX), owner,
                                     box_proc, reinterpret_cast<LPARAM>(box));
    if (!dialog) {
        delete box;
        return nullptr;
    }
    SetWindowTextW(dialog, caption_of(s, s.box.caption).c_str());
    SetDlgItemTextW(dialog, IDC_BOX_TEXT, station_text(s.box.text).c_str());
    bool question = s.box.box_kind == BOX_QUESTION;
    HICON icon = LoadIconA(nullptr, question ? IDI_QUESTION : IDI_ERROR);
    SendDlgItemMessageW(dialog, IDC_BOX_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    ShowWindow(GetDlgItem(dialog, IDYES), question ? SW_SHOW : SW_HIDE);
    ShowWindow(GetDlgItem(dialog, IDNO), question ? SW_SHOW : SW_HIDE);
    ShowWindow(GetDlgItem(dialog, IDOK), question ? SW_HIDE : SW_SHOW);
    // No is a question's default, as in the single window's box.
    int default_button = question ? IDNO : IDOK;
    SendMessageW(dialog, DM_SETDEFID, WPARAM(default_button), 0);
    if (question) {
        SendDlgItemMessageW(dialog, IDNO, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        SendDlgItemMessageW(dialog, IDOK, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    }
    // Each station's box a little apart from the others', so none hides one.
    RECT o, d;
    GetWindowRect(owner, &o);
    GetWindowRect(dialog, &d);
    int step = 24 * (index % 8);
    SetWindowPos(dialog, nullptr, o.left + 40 + step, o.top + 60 + step, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(dialog, SW_SHOW);
    SetFocus(GetDlgItem(dialog, default_button));
    return dialog;
}

HWND open_station_lines(HWND owner, int, const Station& s) {
    HWND dialog =
        CreateDialogParamW(app_instance, MAKEINTRESOURCEW(IDD_STATION_LINES), owner, lines_proc, 0);
    if (!dialog)
        return nullptr;
    SetWindowTextW(dialog, station_text("Station " + s.name).c_str());
    update_station_lines(dialog, s);
    ShowWindow(dialog, SW_SHOW);
    return dialog;
}

void update_station_lines(HWND dialog, const Station& s) {
    HWND list = GetDlgItem(dialog, IDC_STATION_LINES);
    int count = int(SendMessageW(list, LB_GETCOUNT, 0, 0));
    bool same = count == STATION_LOG_LINES;
    for (int i = 0; same && i < STATION_LOG_LINES; i++) {
        std::wstring want = station_text(one_printable_line(s.log.lines[i]));
        LRESULT n = SendMessageW(list, LB_GETTEXTLEN, WPARAM(i), 0);
        std::wstring have(size_t(n > 0 ? n : 0) + 1, L'\0');
        SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(have.data()));
        have.resize(size_t(n > 0 ? n : 0));
        same = have == want;
    }
    if (same)
        return;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const std::string& line : s.log.lines) {
        std::wstring text = station_text(one_printable_line(line));
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, nullptr, TRUE);
}

HWND active_station_dialog() {
    return active_dialog;
}
