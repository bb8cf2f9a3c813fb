// Test helper, run under Wine next to the program: looks at the program's
// windows from outside.
//
//   window_probe wait "<caption>" [timeout ms]   waits until a visible
//       top-level window with that caption exists (exit 0), else exit 1
//   window_probe gone "<caption>" [timeout ms]   waits until none exists
//   window_probe rect "<caption>"                prints "left top right bottom"
//   window_probe texts "<caption>"               prints the text of every
//       static control of the dialog (a message box: its message), each
//       followed by a line "--"; the text is written unchanged, \r\n included
//
// Exit status: 0 done, 1 not found or timed out, 2 bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

static HWND find_visible(const char* caption) {
    HWND w = FindWindowA(nullptr, caption);
    return w && IsWindowVisible(w) ? w : nullptr;
}

static int wait_for(const char* caption, DWORD timeout, bool present) {
    DWORD start = GetTickCount();
    for (;;) {
        bool found = find_visible(caption) != nullptr;
        if (found == present)
            return 0;
        if (GetTickCount() - start >= timeout)
            return 1;
        Sleep(50);
    }
}

static BOOL CALLBACK print_static(HWND child, LPARAM) {
    char kind[64] = "";
    GetClassNameA(child, kind, sizeof kind);
    if (_stricmp(kind, "Static") != 0)
        return TRUE;
    static char text[8192];
    text[0] = 0;
    SendMessageA(child, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    if (text[0])
        printf("%s\n--\n", text);
    return TRUE;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    // The texts are compared byte for byte: no "\n" to "\r\n" translation.
    _setmode(_fileno(stdout), _O_BINARY);
    const char* command = argv[1];
    const char* caption = argv[2];
    DWORD timeout = argc > 3 ? static_cast<DWORD>(atol(argv[3])) : 10000;

    if (strcmp(command, "wait") == 0)
        return wait_for(caption, timeout, true);
    if (strcmp(command, "gone") == 0)
        return wait_for(caption, timeout, false);

    HWND w = find_visible(caption);
    if (!w) {
        fprintf(stderr, "no window \"%s\"\n", caption);
        return 1;
    }
    if (strcmp(command, "rect") == 0) {
        RECT r;
        GetWindowRect(w, &r);
        printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
        return 0;
    }
    if (strcmp(command, "texts") == 0) {
        EnumChildWindows(w, print_static, 0);
        return 0;
    }
    return 2;
}
