// A stand-in for the adapter's driver library, ftd2xx.dll, for tests and
// demonstrations: the fifteen operations the program calls, answered by the
// simulated FT232R with a simulated ZT650 behind it, on the real clock.
// Put it next to tavorin.exe in place of the vendor's library.
//
// Set up by the environment, read once at the first call:
//
//   TAVORIN_STANDIN        settings, "key=value" pairs separated by ';':
//                            profile=en      device profile (en, cz, fr, current,
//                                            newer, foreign, bridge, bridge-current)
//                            echo=1          single-wire cable (0: no echo)
//                            unplug_ms=1500  the operator unplugs a finished unit
//                                            after that much pinging (0: never)
//                            replug_ms=60000 ... and plugs in the next one that
//                                            much later
//                            adapter_ms=0    the adapter is plugged in that many
//                                            ms after the first call (0: at once;
//                                            not with a bench folder, whose list
//                                            says what is plugged in)
//                            id_a=, id_b=    the unit's identification numbers
//                            adapters=1      with a bench folder: the adapters
//                                            TVSIM001 .. TVSIMnnn are plugged in
//                                            while the folder has no list
//                            units=0         units the operator brings to each
//                                            adapter in all (0: no end)
//   TAVORIN_STANDIN_STATE  a file that receives the device's state, written
//                          again whenever the program closes the adapter, at
//                          most every 250 ms while it is used, and when the
//                          process ends (key=value lines, see write_state).
//   TAVORIN_STANDIN_DIR    a bench folder shared by every process that loads
//                          the stand-in: which adapters are plugged in, which
//                          are open, a state file per unit (adapter_folder.h,
//                          folder_adapters.h, unit_tracker.h). Without it the
//                          stand-in is one adapter with its units, as always.
//
// Besides the fifteen operations the program calls, the stand-in offers
// FT_GetDeviceInfoDetail, with which a bench may read the list one entry at
// a time.
//
// Nothing else in the program reads these variables.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "adapter/d2xx.h"
#include "bundle/bundle.h"
#include "sim/sim_bench.h"
#include "tools/ftd2xx_standin/adapter_folder.h"
#include "tools/ftd2xx_standin/folder_adapters.h"
#include "tools/ftd2xx_standin/standin_settings.h"
#include "tools/ftd2xx_standin/unit_tracker.h"

static bool started = false;
static std::once_flag start_once;
static DWORD last_state_write = 0;

// The bench's own copy of each carried image's data, to tell which image a
// unit's flash holds.
static uint8_t image_data[ZT650_FLASH_SIZE];

// Name of the carried image whose data the core's flash holds, or "none".
static const char* flash_image(const Zt650Core* core) {
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const BundleSlot& slot = bundle_carried.slots[k];
        if (!slot.name || !slot.image)
            continue;
        uint32_t size = zt650_image_data(slot.image, image_data, sizeof image_data);
        if (size && core->active_size == size && zt650_flash_holds(core, image_data, size))
            return slot.name;
    }
    return "none";
}

static void write_core(FILE* f, const char* who, const Zt650Core* core) {
    fprintf(f, "%s_h_code=%04X\n", who, core->ident.h_code);
    fprintf(f, "%s_b_code=%04X\n", who, core->ident.b_code);
    fprintf(f, "%s_s_version=%04X\n", who, core->ident.s_version);
    fprintf(f, "%s_id_a=%u\n", who, core->ident.id_a);
    fprintf(f, "%s_id_b=%u\n", who, core->ident.id_b);
    fprintf(f, "%s_commits=%u\n", who, core->commits);
    fprintf(f, "%s_flash=%s\n", who, flash_image(core));
}

// Written to a side file and then moved over the old one, so a reader never
// sees half a state.
static void write_state() {
    if (!standin.state_path[0] || !started)
        return;
    char temporary[MAX_PATH + 8];
    snprintf(temporary, sizeof temporary, "%s.new", standin.state_path);
    FILE* f = fopen(temporary, "wb");
    if (!f)
        return;
    const Zt650Bench& b = zt650_bench;
    fprintf(f, "profile=%s\n", standin.profile);
    fprintf(f, "units=%u\n", b.units);
    fprintf(f, "plugged=%d\n", b.plugged ? 1 : 0);
    fprintf(f, "adapter_opens=%u\n", sim_adapter.opens);
    fprintf(f, "adapter_closes=%u\n", sim_adapter.closes);
    write_core(f, "unit", &b.unit);
    if (b.config.has_module)
        write_core(f, "module", &b.module);
    fclose(f);
    MoveFileExA(temporary, standin.state_path, MOVEFILE_REPLACE_EXISTING);
    last_state_write = GetTickCount();
}

// Without a bench folder: the one adapter and its units, from the first call
// on. With one, each adapter's bench starts when this process opens it.
static void start_bench() {
    read_standin_settings();
    if (standin_has_folder())
        return;
    Zt650Config config = standin_unit_config();
    SimBenchPlan plan = {};
    plan.config = &config;
    plan.echo = standin.echo;
    plan.unplug_after_ms = standin.unplug_ms;
    // See folder_adapters.cpp: no next unit at the instant the last one goes.
    plan.replug_after_ms = standin.units > 0 && standin.replug_ms == 0 ? 1 : standin.replug_ms;
    plan.adapter_after_ms = standin.adapter_ms;
    plan.real_clock = true;
    if (standin.units > 0) {
        unit_tracker_setup(nullptr, nullptr, standin.units);
        plan.wrap = unit_tracker_wrap;
    }
    sim_bench_start(plan);
    if (standin.units > 0)
        unit_tracker_continue(0);
    started = true;
    write_state();
}

static void ready() {
    std::call_once(start_once, start_bench);
}

// Before a call on a handle: with a bench folder, whether its adapter is
// still plugged in.
static void ready_for_handle() {
    ready();
    if (standin_has_folder())
        folder_follow_cables();
}

static FT_STATUS done(FT_STATUS status) {
    if (standin.state_path[0] && GetTickCount() - last_state_write >= 250)
        write_state();
    return status;
}

extern "C" {

FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    ready();
    if (standin_has_folder())
        return done(folder_create_list(count));
    return done(sim_d2xx.FT_CreateDeviceInfoList(count));
}

FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count) {
    ready();
    if (standin_has_folder())
        return done(folder_get_list(list, count));
    return done(sim_d2xx.FT_GetDeviceInfoList(list, count));
}

// One entry of the list the last FT_CreateDeviceInfoList built, as
// FT_GetDeviceInfoList gives it; FT_DEVICE_NOT_FOUND past its end.
FT_STATUS FT_API FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                        FT_DWORD* id, FT_DWORD* location, void* serial,
                                        void* description, FT_HANDLE* handle) {
    ready();
    static FT_DEVICE_LIST_INFO_NODE nodes[FOLDER_MAX_ADAPTERS];
    static std::mutex nodes_lock;
    std::lock_guard<std::mutex> g(nodes_lock);
    FT_DWORD count = FOLDER_MAX_ADAPTERS;
    FT_STATUS status = standin_has_folder() ? folder_get_list(nodes, &count)
                                            : sim_d2xx.FT_GetDeviceInfoList(nodes, &count);
    if (status != FT_OK)
        return done(status);
    if (index >= count || index >= FOLDER_MAX_ADAPTERS)
        return done(FT_DEVICE_NOT_FOUND);
    const FT_DEVICE_LIST_INFO_NODE& n = nodes[index];
    if (flags)
        *flags = n.Flags;
    if (type)
        *type = n.Type;
    if (id)
        *id = n.ID;
    if (location)
        *location = n.LocId;
    if (serial)
        memcpy(serial, n.SerialNumber, sizeof n.SerialNumber);
    if (description)
        memcpy(description, n.Description, sizeof n.Description);
    if (handle)
        *handle = n.ftHandle;
    return done(FT_OK);
}

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    ready();
    if (!standin_has_folder())
        return done(sim_d2xx.FT_OpenEx(arg, flags, handle));
    FT_STATUS status = folder_open(arg, flags, handle);
    if (status == FT_OK)
        started = true;
    return done(status);
}

FT_STATUS FT_API FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetFlowControl(handle, flow, xon, xoff));
}

FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t bits, uint8_t stop,
                                           uint8_t parity) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetDataCharacteristics(handle, bits, stop, parity));
}

FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetBaudRate(handle, baud));
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetLatencyTimer(handle, ms));
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                             uint8_t error_char, uint8_t error_enable) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetChars(handle, event_char, event_enable, error_char, error_enable));
}

FT_STATUS FT_API FT_SetBreakOn(FT_HANDLE handle) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetBreakOn(handle));
}

FT_STATUS FT_API FT_SetBreakOff(FT_HANDLE handle) {
    ready_for_handle();
    return done(sim_d2xx.FT_SetBreakOff(handle));
}

FT_STATUS FT_API FT_GetStatus(FT_HANDLE handle, FT_DWORD* rx_waiting, FT_DWORD* tx_waiting,
                              FT_DWORD* event_status) {
    ready_for_handle();
    return done(sim_d2xx.FT_GetStatus(handle, rx_waiting, tx_waiting, event_status));
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* got) {
    ready_for_handle();
    return done(sim_d2xx.FT_Read(handle, buffer, count, got));
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* put) {
    ready_for_handle();
    return done(sim_d2xx.FT_Write(handle, buffer, count, put));
}

FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial,
                                  char* description, void* reserved) {
    ready_for_handle();
    if (standin_has_folder())
        return done(folder_device_info(handle, type, id, serial, description, reserved));
    return done(sim_d2xx.FT_GetDeviceInfo(handle, type, id, serial, description, reserved));
}

// The program closes the adapter once a unit is done: the state is written
// then, so a test finds it complete when the next question appears.
FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    ready();
    FT_STATUS status = standin_has_folder() ? folder_close(handle) : sim_d2xx.FT_Close(handle);
    write_state();
    return status;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH)
        write_state();
    return TRUE;
}

} // extern "C"
