#include <windows.h>

#include <cstdio>

#include "adapter/d2xx_dll.h"

// Opening the COM ports makes Windows finish setting up a freshly plugged
// adapter, after which its device list entry carries a real ID.
int probe_com_ports_win32() {
    int opened = 0;
    for (unsigned i = 1; i <= 255; i++) {
        char name[32];
        snprintf(name, sizeof name, "\\\\.\\COM%u", i);
        HANDLE h =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            opened++;
        }
    }
    return opened;
}
