// The entry point and the main window: logo at the top right, the ten status
// lines at the left, File and Help menus, arrow keys that nudge the window.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/adapter_link.h"
#include "adapter/d2xx_dll.h"
#include "status/status_log.h"
#include "ui/win32/bench_window.h"
#include "ui/win32/command_line.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/station_mode.h"
#include "ui/win32/win32_ui.h"
#include "worker/update_cycle.h"

HINSTANCE app_instance = nullptr;
HWND main_window = nullptr;

static char window_title[100];
static char window_class[100];

// The logo is loaded for every paint and released before the paint ends, so
// no GDI object outlives it. The copied area is larger than the logo; what
// lies beyond the bitmap is whatever the blit leaves there.
static void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);

    HBITMAP logo = LoadBitmapA(app_instance, MAKEINTRESOURCEA(IDB_LOGO));
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, logo);
    BitBlt(dc, 300, 5, 450, 400, memory, 0, 0, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
    DeleteObject(logo);

    // A copy taken under the lock: the worker may append while we draw.
    static char lines[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(lines);
    for (int i = 0; i < LOG_LINES; i++) {
        if (lines[i][0])
            TextOutA(dc, 5, 10 + 18 * i, lines[i], static_cast<int>(strlen(lines[i])));
    }

    EndPaint(window, &ps);
}

static void nudge(HWND window, int dx, int dy) {
    RECT r;
    GetWindowRect(window, &r);
    MoveWindow(window, r.left + dx, r.top + dy, r.right - r.left, r.bottom - r.top, TRUE);
}

static LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PAINT:
        paint(window);
        return 0;
    case WM_KEYDOWN:
        switch (wparam) {
        case VK_LEFT:
            nudge(window, -1, 0);
            break;
        case VK_UP:
            nudge(window, 0, -1);
            break;
        case VK_RIGHT:
            nudge(window, 1, 0);
            break;
        case VK_DOWN:
            nudge(window, 0, 1);
            break;
        default:
            break;
        }
        return 0;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDM_ABOUT:
            DialogBoxParamA(app_instance, MAKEINTRESOURCEA(IDD_ABOUTBOX), window, about_box_proc,
                            0);
            return 0;
        case IDM_EXIT:
            DestroyWindow(window);
            return 0;
        default:
            return DefWindowProcA(window, message, wparam, lparam);
        }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, wparam, lparam);
    }
}

static void register_main_class(HINSTANCE instance) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = main_window_proc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_TAVORIN));
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszMenuName = MAKEINTRESOURCEA(IDC_TAVORIN);
    wc.lpszClassName = window_class;
    wc.hIconSm = nullptr;
    RegisterClassExA(&wc);
}

static DWORD WINAPI worker_thread(LPVOID) {
    worker_main();
    return 0;
}

// Without the adapter's driver library the program still runs: the table
// stays the failing one and the worker says plainly what is missing.
static void load_adapter_driver() {
    if (d2xx_load_library() != LibraryLoad::loaded)
        adapter_driver_missing = d2xx_library_problem;
}

// The command line chooses the production bench or one of its stations;
// without arguments the program is the single window. -1: go on with it.
static int run_chosen_mode(HINSTANCE instance, int show_command) {
    std::vector<std::string> args = program_arguments();
    if (args.size() <= 1)
        return -1;
    ProgramOptions options;
    if (parse_program_options(args, &options) != OptionsStatus::ok) {
        tell_starter("tavorin: " + options.error + "\nTry 'tavorin.exe --help'.\n", true);
        return EXIT_BAD_USAGE;
    }
    switch (options.mode) {
    case ProgramMode::help:
        tell_starter(program_usage(), false);
        return 0;
    case ProgramMode::station:
        run_station_mode(options);
    case ProgramMode::bench:
        return run_bench_window(instance, options, show_command);
    case ProgramMode::window:
        break;
    }
    return -1;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
    int chosen = run_chosen_mode(instance, show_command);
    if (chosen >= 0)
        return chosen;
    LoadStringA(instance, IDS_APP_TITLE, window_title, sizeof window_title);
    LoadStringA(instance, IDC_TAVORIN, window_class, sizeof window_class);
    register_main_class(instance);

    install_worker_bridge();
    log_clear();

    app_instance = instance;
    main_window = CreateWindowExA(0, window_class, window_title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  0, 500, 250, nullptr, nullptr, instance, nullptr);
    if (!main_window)
        return 0;
    ShowWindow(main_window, show_command);
    UpdateWindow(main_window);

    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(IDC_TAVORIN));

    load_adapter_driver();
    DWORD thread_id = 0;
    HANDLE worker =
        CreateThread(nullptr, 0, worker_thread, reinterpret_cast<LPVOID>(1), 0, &thread_id);
    if (!worker) {
        MessageBoxA(nullptr, "CreateThread Error !", "Error", MB_ICONERROR);
        return 1;
    }

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorA(msg.hwnd, accelerators, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return static_cast<int>(msg.wParam);
}
