#include "adapter/adapter_link.h"

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "status/status_log.h"

AdapterLink adapter_link = {};

static void sleep_one_ms(FT_HANDLE, uint32_t) {
    sleep_ms(1);
}
void (*const adapter_wait_polling)(FT_HANDLE, uint32_t) = sleep_one_ms;
void (*adapter_wait_for_bytes)(FT_HANDLE, uint32_t) = sleep_one_ms;

static int no_ports_to_probe() {
    return 0;
}
int (*probe_com_ports)() = no_ports_to_probe;
char adapter_open_hint[260] = "";
const char* adapter_driver_missing = nullptr;

static const char ADAPTER_DESCRIPTION[] = "FT232R USB UART";

// A freshly plugged FT232R can show up in the list before its driver is
// ready: its first entry then reports ID 0. Rebuild the list a few times.
static FT_DEVICE_LIST_INFO_NODE* new_records(FT_DWORD n) {
    // At least one record, so that the first one can always be looked at.
    return static_cast<FT_DEVICE_LIST_INFO_NODE*>(
        calloc(n > 0 ? n : 1, sizeof(FT_DEVICE_LIST_INFO_NODE)));
}

static void wait_for_ready_list(FT_DWORD n) {
    FT_DEVICE_LIST_INFO_NODE* records = new_records(n);
    for (int round = 0; round < 10 && records; round++) {
        FT_DWORD listed = n;
        if (d2xx.FT_GetDeviceInfoList(records, &listed) != FT_OK)
            log_append("Error FT_GetDeviceInfoList");
        if (listed == 0 || n == 0 || records[0].ID != 0)
            break;
        probe_com_ports();
        free(records);
        n = 0;
        d2xx.FT_CreateDeviceInfoList(&n);
        records = new_records(n);
    }
    free(records);
}

AdapterStatus adapter_open(bool quiet) {
    if (adapter_link.handle)
        d2xx.FT_Close(adapter_link.handle);
    adapter_link.handle = nullptr;
    adapter_open_hint[0] = 0;

    FT_DWORD n = 0;
    if (d2xx.FT_CreateDeviceInfoList(&n) != FT_OK) {
        // Said by the verbose open that starts each round of waiting, like the
        // adapter lines: the quiet polls in between would repeat it ten times
        // a second and push everything else off the status lines.
        if (!quiet)
            log_append(adapter_driver_missing ? adapter_driver_missing
                                              : "Error USB adapter invalid");
        return AdapterStatus::list_failed;
    }
    if (n > 0)
        wait_for_ready_list(n);

    FT_HANDLE handle = nullptr;
    bool by_serial = adapter_link.open_serial[0] != 0;
    void* name = by_serial ? static_cast<void*>(adapter_link.open_serial)
                           : const_cast<char*>(ADAPTER_DESCRIPTION);
    if (d2xx.FT_OpenEx(name, by_serial ? FT_OPEN_BY_SERIAL_NUMBER : FT_OPEN_BY_DESCRIPTION,
                       &handle) == FT_OK &&
        handle) {
        adapter_link.handle = handle;
        if (d2xx.FT_SetFlowControl(handle, FT_FLOW_NONE, 0, 0) != FT_OK)
            log_append("Error FT_SetFlowControl Failed");
        if (d2xx.FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) !=
            FT_OK)
            log_append("Error FT_SetDataCharacteristics Failed");
        if (d2xx.FT_SetBaudRate(handle, 38400) != FT_OK)
            log_append("Error FT_SetBaudRate Failed");
    } else if (!quiet) {
        log_append("USB adapter connection - Failed");
        log_append("Insert USB adapter please.");
        if (adapter_open_hint[0])
            log_append(adapter_open_hint);
    }

    if (!adapter_link.handle)
        return AdapterStatus::not_opened;
    adapter_link.adapter_lost = 0;
    log_append("USB adapter o.k.");
    return AdapterStatus::ok;
}

bool adapter_open_by_serial(const char* serial) {
    if (strlen(serial) >= sizeof adapter_link.open_serial)
        return false;
    strcpy(adapter_link.open_serial, serial);
    return true;
}

void adapter_tune() {
    if (d2xx.FT_SetLatencyTimer(adapter_link.handle, 4) != FT_OK)
        log_append("\r\n FT_SetLatencyTimer Failed");
    if (d2xx.FT_SetChars(adapter_link.handle, 13, 1, 0, 0) != FT_OK)
        log_append("\r\n FT_SetChars Failed");
}

void adapter_break_pulse() {
    if (adapter_link.handle)
        d2xx.FT_SetBreakOn(adapter_link.handle);
    sleep_ms(20);
    if (adapter_link.handle)
        d2xx.FT_SetBreakOff(adapter_link.handle);
}

void adapter_close() {
    if (adapter_link.handle)
        d2xx.FT_Close(adapter_link.handle);
    adapter_link.handle = nullptr;
}
