#include "tools/ftd2xx_standin/adapter_folder.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

static bool serial_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_';
}

// A line of the plugged list, without its line end, if it can be a serial
// number (it names files in the folder, so nothing else is let through).
static bool take_serial(const char* line, char* out) {
    size_t n = strcspn(line, "\r\n");
    if (n == 0 || n >= FOLDER_SERIAL_SIZE)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!serial_char(line[i]))
            return false;
    memcpy(out, line, n);
    out[n] = 0;
    return true;
}

PluggedList read_plugged(const char* folder, uint32_t adapters) {
    PluggedList plugged = {};
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\plugged", folder);
    FILE* f = fopen(path, "rb");
    if (!f) {
        for (uint32_t i = 0; i < adapters && i < FOLDER_MAX_ADAPTERS; i++)
            snprintf(plugged.serials[plugged.count++], FOLDER_SERIAL_SIZE, "TVSIM%03u", i + 1);
        return plugged;
    }
    char line[256];
    while (plugged.count < FOLDER_MAX_ADAPTERS && fgets(line, sizeof line, f))
        if (take_serial(line, plugged.serials[plugged.count]))
            plugged.count++;
    fclose(f);
    return plugged;
}

int plugged_index(const PluggedList& plugged, const char* serial) {
    for (uint32_t i = 0; i < plugged.count; i++)
        if (strcmp(plugged.serials[i], serial) == 0)
            return int(i);
    return -1;
}

static void lock_path(const char* folder, const char* serial, char* out, size_t size) {
    snprintf(out, size, "%s\\%s.lock", folder, serial);
}

// Opened by no one else (no sharing), and deleted when closed: the file is
// there exactly while a process holds the adapter, and a process that dies
// takes it with it. Other processes only look whether it is there, and so
// never stand in the way of an open.
void* take_adapter(const char* folder, const char* serial) {
    char path[MAX_PATH];
    lock_path(folder, serial, path, sizeof path);
    HANDLE lock = CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return lock == INVALID_HANDLE_VALUE ? nullptr : lock;
}

void release_adapter(void* lock) {
    if (lock)
        CloseHandle(lock);
}

bool adapter_taken(const char* folder, const char* serial) {
    char path[MAX_PATH];
    lock_path(folder, serial, path, sizeof path);
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool unit_state_path(const char* folder, const char* serial, uint32_t unit, char* out,
                     size_t size) {
    int n = snprintf(out, size, "%s\\%s.%u.state", folder, serial, unit);
    return n > 0 && size_t(n) < size;
}

bool unit_state_exists(const char* folder, const char* serial, uint32_t unit) {
    char path[MAX_PATH];
    return unit_state_path(folder, serial, unit, path, sizeof path) &&
           GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}
