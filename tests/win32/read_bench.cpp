// Test helper, run under Wine next to the program: reads the bench window's
// list of stations and its status bar from outside, as a person reads them.
//
//   read_bench rows "<caption>" [timeout ms]    one line per station, its
//       columns separated by tabs
//   read_bench status "<caption>" [timeout ms]  one line per part of the
//       status bar
//   read_bench active "<caption>" [timeout ms]  waits until the window with
//       that caption is the one the keyboard goes to (the foreground window)
//
// The list view and the status bar answer only with text in their own
// process's memory: the text is asked for there (VirtualAllocEx) and read
// back. Waits up to the time limit (default 10000 ms) for the window.
// Exit status: 0 done, 1 no such window, 2 bad usage.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

constexpr size_t TEXT_MOST = 1024; // characters, in the remote buffer

// A piece of the other process's memory.
struct Remote {
    HANDLE process = nullptr;
    char* memory = nullptr;
    ~Remote() {
        if (memory)
            VirtualFreeEx(process, memory, 0, MEM_RELEASE);
        if (process)
            CloseHandle(process);
    }
};

bool open_remote(HWND w, Remote* r) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    r->process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!r->process)
        return false;
    r->memory = static_cast<char*>(VirtualAllocEx(r->process, nullptr, 4096 + TEXT_MOST * 2,
                                                  MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    return r->memory != nullptr;
}

std::string utf8(const wchar_t* text) {
    char out[TEXT_MOST * 4];
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return out;
}

std::string remote_text(const Remote& r) {
    wchar_t text[TEXT_MOST + 1] = {};
    ReadProcessMemory(r.process, r.memory + 4096, text, TEXT_MOST * sizeof(wchar_t), nullptr);
    text[TEXT_MOST] = 0;
    return utf8(text);
}

int print_rows(HWND window) {
    HWND list = FindWindowExW(window, nullptr, WC_LISTVIEWW, nullptr);
    Remote r;
    if (!list || !open_remote(list, &r))
        return 1;
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    int columns = int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    int rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < rows; i++) {
        std::string line;
        for (int c = 0; c < columns; c++) {
            LVITEMW item = {};
            item.iSubItem = c;
            item.pszText = reinterpret_cast<wchar_t*>(r.memory + 4096);
            item.cchTextMax = int(TEXT_MOST);
            WriteProcessMemory(r.process, r.memory, &item, sizeof item, nullptr);
            wchar_t none = 0;
            WriteProcessMemory(r.process, r.memory + 4096, &none, sizeof none, nullptr);
            SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(r.memory));
            if (c > 0)
                line += '\t';
            line += remote_text(r);
        }
        printf("%s\n", line.c_str());
    }
    return 0;
}

int print_status(HWND window) {
    HWND bar = FindWindowExW(window, nullptr, STATUSCLASSNAMEW, nullptr);
    Remote r;
    if (!bar || !open_remote(bar, &r))
        return 1;
    int parts = int(SendMessageW(bar, SB_GETPARTS, 0, 0));
    for (int p = 0; p < parts; p++) {
        wchar_t none = 0;
        WriteProcessMemory(r.process, r.memory + 4096, &none, sizeof none, nullptr);
        if (LOWORD(SendMessageW(bar, SB_GETTEXTLENGTHW, WPARAM(p), 0)) < TEXT_MOST)
            SendMessageW(bar, SB_GETTEXTW, WPARAM(p), reinterpret_cast<LPARAM>(r.memory + 4096));
        printf("%s\n", remote_text(r).c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    _setmode(_fileno(stdout), _O_BINARY);
    std::string command = argv[1];
    wchar_t caption[256];
    MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, caption, 256);
    DWORD timeout = argc > 3 ? DWORD(atol(argv[3])) : 10000;
    DWORD start = GetTickCount();
    HWND window = nullptr;
    while (!(window = FindWindowW(nullptr, caption)) && GetTickCount() - start < timeout)
        Sleep(50);
    if (!window) {
        fprintf(stderr, "no window \"%s\"\n", argv[2]);
        return 1;
    }
    if (command == "active") {
        while (GetForegroundWindow() != window) {
            if (GetTickCount() - start >= timeout)
                return 1;
            Sleep(50);
        }
        return 0;
    }
    if (command == "rows")
        return print_rows(window);
    if (command == "status")
        return print_status(window);
    return 2;
}
