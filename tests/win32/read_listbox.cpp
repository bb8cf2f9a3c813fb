// Test helper, run under Wine next to the program: prints the items of a list
// box in another process's dialog, one a line.
// Usage: read_listbox "<dialog caption>" <control id> [timeout ms]
// Waits up to the timeout (default 10000 ms) for the dialog to appear.
// Exit status: 0 printed, 1 no such dialog or control, 2 bad usage.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    _setmode(_fileno(stdout), _O_BINARY);
    const char* caption = argv[1];
    int id = atoi(argv[2]);
    DWORD timeout = argc > 3 ? static_cast<DWORD>(atol(argv[3])) : 10000;

    DWORD start = GetTickCount();
    HWND dialog = nullptr;
    while (!(dialog = FindWindowA("#32770", caption)) && GetTickCount() - start < timeout)
        Sleep(50);
    if (!dialog) {
        fprintf(stderr, "no dialog \"%s\"\n", caption);
        return 1;
    }
    HWND list = GetDlgItem(dialog, id);
    if (!list) {
        fprintf(stderr, "no control %d\n", id);
        return 1;
    }
    // Asked for in UTF-16: across processes Wine hands the ANSI form of
    // LB_GETTEXT back unconverted.
    LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
        wchar_t wide[512] = L"";
        LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        if (length < 0 || length >= 512)
            return 1;
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(wide));
        char text[1024] = "";
        WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
        printf("%s\n", text);
    }
    return 0;
}
