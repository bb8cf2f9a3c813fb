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
//                                            ms after the first call (0: at once)
//                            id_a=, id_b=    the unit's identification numbers
//   TAVORIN_STANDIN_STATE  a file that receives the device's state, written
//                          again whenever the program closes the adapter, at
//                          most every 250 ms while it is used, and when the
//                          process ends (key=value lines, see write_state).
//
// Nothing else in the program reads these variables.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "adapter/d2xx.h"
#include "bundle/bundle.h"
#include "sim/sim_bench.h"

struct StandinSettings {
    char profile[32];
    bool echo;
    uint32_t unplug_ms;
    uint32_t replug_ms;
    uint32_t adapter_ms;
    int id_a, id_b; // -1: the profile's own
};

static StandinSettings settings = {"en", true, 1500, 60000, 0, -1, -1};
static char state_path[MAX_PATH] = "";
static bool started = false;
static std::once_flag start_once;
static DWORD last_state_write = 0;

// The bench's own copy of each carried image's data, to tell which image a
// unit's flash holds.
static uint8_t image_data[ZT650_FLASH_SIZE];

static void apply_setting(const char* key, const char* value) {
    if (strcmp(key, "profile") == 0)
        snprintf(settings.profile, sizeof settings.profile, "%s", value);
    else if (strcmp(key, "echo") == 0)
        settings.echo = atoi(value) != 0;
    else if (strcmp(key, "unplug_ms") == 0)
        settings.unplug_ms = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    else if (strcmp(key, "replug_ms") == 0)
        settings.replug_ms = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    else if (strcmp(key, "adapter_ms") == 0)
        settings.adapter_ms = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    else if (strcmp(key, "id_a") == 0)
        settings.id_a = atoi(value);
    else if (strcmp(key, "id_b") == 0)
        settings.id_b = atoi(value);
}

static void read_settings() {
    const char* text = getenv("TAVORIN_STANDIN");
    char buffer[512];
    snprintf(buffer, sizeof buffer, "%s", text ? text : "");
    char* rest = buffer;
    while (rest && *rest) {
        char* pair = rest;
        rest = strchr(rest, ';');
        if (rest)
            *rest++ = 0;
        char* value = strchr(pair, '=');
        if (!value)
            continue;
        *value++ = 0;
        apply_setting(pair, value);
    }
    const char* path = getenv("TAVORIN_STANDIN_STATE");
    snprintf(state_path, sizeof state_path, "%s", path ? path : "");
}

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
    if (!state_path[0] || !started)
        return;
    char temporary[MAX_PATH + 8];
    snprintf(temporary, sizeof temporary, "%s.new", state_path);
    FILE* f = fopen(temporary, "wb");
    if (!f)
        return;
    const Zt650Bench& b = zt650_bench;
    fprintf(f, "profile=%s\n", settings.profile);
    fprintf(f, "units=%u\n", b.units);
    fprintf(f, "plugged=%d\n", b.plugged ? 1 : 0);
    fprintf(f, "adapter_opens=%u\n", sim_adapter.opens);
    fprintf(f, "adapter_closes=%u\n", sim_adapter.closes);
    write_core(f, "unit", &b.unit);
    if (b.config.has_module)
        write_core(f, "module", &b.module);
    fclose(f);
    MoveFileExA(temporary, state_path, MOVEFILE_REPLACE_EXISTING);
    last_state_write = GetTickCount();
}

static void start_bench() {
    read_settings();
    Zt650Config config;
    if (zt650_profile(settings.profile, &config) != 0) {
        snprintf(settings.profile, sizeof settings.profile, "en");
        zt650_profile("en", &config);
    }
    if (settings.id_a >= 0)
        config.unit.id_a = static_cast<uint16_t>(settings.id_a);
    if (settings.id_b >= 0)
        config.unit.id_b = static_cast<uint16_t>(settings.id_b);

    SimBenchPlan plan = {};
    plan.config = &config;
    plan.echo = settings.echo;
    plan.unplug_after_ms = settings.unplug_ms;
    plan.replug_after_ms = settings.replug_ms;
    plan.adapter_after_ms = settings.adapter_ms;
    plan.real_clock = true;
    sim_bench_start(plan);
    started = true;
    write_state();
}

static void ready() {
    std::call_once(start_once, start_bench);
}

static FT_STATUS done(FT_STATUS status) {
    if (state_path[0] && GetTickCount() - last_state_write >= 250)
        write_state();
    return status;
}

extern "C" {

FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    ready();
    return done(sim_d2xx.FT_CreateDeviceInfoList(count));
}

FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count) {
    ready();
    return done(sim_d2xx.FT_GetDeviceInfoList(list, count));
}

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    ready();
    return done(sim_d2xx.FT_OpenEx(arg, flags, handle));
}

FT_STATUS FT_API FT_SetFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
    ready();
    return done(sim_d2xx.FT_SetFlowControl(handle, flow, xon, xoff));
}

FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t bits, uint8_t stop,
                                           uint8_t parity) {
    ready();
    return done(sim_d2xx.FT_SetDataCharacteristics(handle, bits, stop, parity));
}

FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    ready();
    return done(sim_d2xx.FT_SetBaudRate(handle, baud));
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    ready();
    return done(sim_d2xx.FT_SetLatencyTimer(handle, ms));
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, uint8_t event_char, uint8_t event_enable,
                             uint8_t error_char, uint8_t error_enable) {
    ready();
    return done(sim_d2xx.FT_SetChars(handle, event_char, event_enable, error_char, error_enable));
}

FT_STATUS FT_API FT_SetBreakOn(FT_HANDLE handle) {
    ready();
    return done(sim_d2xx.FT_SetBreakOn(handle));
}

FT_STATUS FT_API FT_SetBreakOff(FT_HANDLE handle) {
    ready();
    return done(sim_d2xx.FT_SetBreakOff(handle));
}

FT_STATUS FT_API FT_GetStatus(FT_HANDLE handle, FT_DWORD* rx_waiting, FT_DWORD* tx_waiting,
                              FT_DWORD* event_status) {
    ready();
    return done(sim_d2xx.FT_GetStatus(handle, rx_waiting, tx_waiting, event_status));
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* got) {
    ready();
    return done(sim_d2xx.FT_Read(handle, buffer, count, got));
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* put) {
    ready();
    return done(sim_d2xx.FT_Write(handle, buffer, count, put));
}

FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial,
                                  char* description, void* reserved) {
    ready();
    return done(sim_d2xx.FT_GetDeviceInfo(handle, type, id, serial, description, reserved));
}

// The program closes the adapter once a unit is done: the state is written
// then, so a test finds it complete when the next question appears.
FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    ready();
    FT_STATUS status = sim_d2xx.FT_Close(handle);
    write_state();
    return status;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH)
        write_state();
    return TRUE;
}

} // extern "C"
