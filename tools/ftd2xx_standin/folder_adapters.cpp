#include "tools/ftd2xx_standin/folder_adapters.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/sim.h"
#include "sim/sim_bench.h"
#include "tools/ftd2xx_standin/adapter_folder.h"
#include "tools/ftd2xx_standin/standin_settings.h"
#include "tools/ftd2xx_standin/unit_tracker.h"

namespace {

const char ADAPTER_DESCRIPTION[] = "FT232R USB UART";
const DWORD CABLE_LOOK_MS = 20;

std::mutex folder_lock;

// The list as the last list build found it.
FT_DEVICE_LIST_INFO_NODE listed[FOLDER_MAX_ADAPTERS];
uint32_t listed_count = 0;

// The adapter this process has open, while it is plugged in.
char held_serial[FOLDER_SERIAL_SIZE] = "";
void* held_lock = nullptr;
FT_HANDLE held_handle = nullptr;
DWORD last_look = 0;

// The adapter whose units the simulation holds: kept when the program
// closes it and opens it again, as the unit behind it stays.
char bench_serial[FOLDER_SERIAL_SIZE] = "";

void let_go() {
    release_adapter(held_lock);
    held_lock = nullptr;
    held_serial[0] = 0;
    held_handle = nullptr;
}

// The held adapter is no longer in the list: it was pulled out under its
// open handle.
void follow(const PluggedList& plugged) {
    if (held_lock && plugged_index(plugged, held_serial) < 0) {
        sim_adapter_unplug();
        let_go();
    }
}

FT_DEVICE_LIST_INFO_NODE node_of(const char* serial, uint32_t position) {
    FT_DEVICE_LIST_INFO_NODE n = {};
    bool here = held_lock && strcmp(serial, held_serial) == 0;
    if (!here && adapter_taken(standin.folder, serial)) {
        // Open in another process: nothing about it can be read.
        n.Flags = FT_FLAGS_OPENED;
        return n;
    }
    n.Type = FT_DEVICE_232R;
    n.ID = SIM_ADAPTER_ID;
    snprintf(n.SerialNumber, sizeof n.SerialNumber, "%s", serial);
    snprintf(n.Description, sizeof n.Description, "%s", ADAPTER_DESCRIPTION);
    if (here) {
        // Open here: no location, and the handle it is open with.
        n.Flags = FT_FLAGS_OPENED;
        n.ftHandle = held_handle;
    } else {
        n.LocId = 0x111 + position;
    }
    return n;
}

// The simulated bench of `serial`, ready to be opened: the one already
// running when it is this adapter's and no other process has served a
// unit behind it since; else a fresh bench whose operator goes on after
// the units earlier processes served there.
void bench_for(const char* serial) {
    const Zt650Bench& running = zt650_bench;
    if (strcmp(bench_serial, serial) == 0 &&
        !unit_state_exists(standin.folder, serial, running.units + 1)) {
        sim_adapter_plug();
        return;
    }
    Zt650Config config = standin_unit_config();
    SimBenchPlan plan = {};
    plan.config = &config;
    plan.echo = standin.echo;
    plan.unplug_after_ms = standin.unplug_ms;
    // The operator is held back after the last unit when he takes it away;
    // he must not put the next one in at that same instant.
    plan.replug_after_ms = standin.units > 0 && standin.replug_ms == 0 ? 1 : standin.replug_ms;
    plan.real_clock = true;
    plan.wrap = unit_tracker_wrap;
    unit_tracker_setup(standin.folder, serial, standin.units);
    sim_bench_start(plan);
    uint32_t earlier = 0;
    while (unit_state_exists(standin.folder, serial, earlier + 1))
        earlier++;
    unit_tracker_continue(earlier);
    snprintf(bench_serial, sizeof bench_serial, "%s", serial);
}

} // namespace

FT_STATUS folder_create_list(FT_DWORD* count) {
    std::lock_guard<std::mutex> g(folder_lock);
    PluggedList plugged = read_plugged(standin.folder, standin.adapters);
    follow(plugged);
    last_look = GetTickCount();
    listed_count = plugged.count;
    for (uint32_t i = 0; i < plugged.count; i++)
        listed[i] = node_of(plugged.serials[i], i);
    if (count)
        *count = listed_count;
    return FT_OK;
}

FT_STATUS folder_get_list(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count) {
    std::lock_guard<std::mutex> g(folder_lock);
    if (!count)
        return FT_INVALID_PARAMETER;
    for (uint32_t i = 0; list && i < listed_count && i < *count; i++)
        list[i] = listed[i];
    *count = listed_count;
    return FT_OK;
}

FT_STATUS folder_open(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    std::lock_guard<std::mutex> g(folder_lock);
    if (handle)
        *handle = nullptr;
    if (!arg || !handle)
        return FT_DEVICE_NOT_FOUND;
    const char* wanted = static_cast<const char*>(arg);
    PluggedList plugged = read_plugged(standin.folder, standin.adapters);
    follow(plugged);
    last_look = GetTickCount();

    // By serial number that one adapter; by description the first that
    // no process has open, as every adapter here is an FT232R.
    bool by_serial = flags == FT_OPEN_BY_SERIAL_NUMBER;
    bool by_description =
        flags == FT_OPEN_BY_DESCRIPTION && strcmp(wanted, ADAPTER_DESCRIPTION) == 0;
    int only = by_serial ? plugged_index(plugged, wanted) : -1;
    if (!(by_description && plugged.count > 0) && only < 0)
        return FT_DEVICE_NOT_FOUND;
    // The simulation has one adapter: a process opens one at a time.
    if (held_lock)
        return FT_DEVICE_NOT_OPENED;
    uint32_t first = only >= 0 ? uint32_t(only) : 0;
    uint32_t last = only >= 0 ? uint32_t(only) : plugged.count - 1;
    for (uint32_t i = first; i <= last; i++) {
        void* lock = take_adapter(standin.folder, plugged.serials[i]);
        if (!lock)
            continue;
        bench_for(plugged.serials[i]);
        FT_STATUS status = sim_d2xx.FT_OpenEx(const_cast<char*>(ADAPTER_DESCRIPTION),
                                              FT_OPEN_BY_DESCRIPTION, handle);
        if (status != FT_OK) {
            release_adapter(lock);
            return status;
        }
        held_lock = lock;
        held_handle = *handle;
        snprintf(held_serial, sizeof held_serial, "%s", plugged.serials[i]);
        return FT_OK;
    }
    return FT_DEVICE_NOT_OPENED;
}

FT_STATUS folder_device_info(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial,
                             char* description, void* reserved) {
    char simulated[FOLDER_SERIAL_SIZE] = "";
    FT_STATUS status =
        sim_d2xx.FT_GetDeviceInfo(handle, type, id, simulated, description, reserved);
    if (status == FT_OK && serial) {
        std::lock_guard<std::mutex> g(folder_lock);
        snprintf(serial, FOLDER_SERIAL_SIZE, "%s", bench_serial);
    }
    return status;
}

FT_STATUS folder_close(FT_HANDLE handle) {
    std::lock_guard<std::mutex> g(folder_lock);
    FT_STATUS status = sim_d2xx.FT_Close(handle);
    if (handle && handle == held_handle)
        let_go();
    return status;
}

void folder_follow_cables() {
    std::lock_guard<std::mutex> g(folder_lock);
    if (!held_lock || GetTickCount() - last_look < CABLE_LOOK_MS)
        return;
    last_look = GetTickCount();
    follow(read_plugged(standin.folder, standin.adapters));
}
