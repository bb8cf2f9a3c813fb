#include "adapter/d2xx.h"

static FT_STATUS FT_API none_create_list(FT_DWORD* count) {
    if (count)
        *count = 0;
    return FT_DEVICE_NOT_FOUND;
}
static FT_STATUS FT_API none_get_list(FT_DEVICE_LIST_INFO_NODE*, FT_DWORD* count) {
    if (count)
        *count = 0;
    return FT_DEVICE_NOT_FOUND;
}
static FT_STATUS FT_API none_open(void*, FT_DWORD, FT_HANDLE* handle) {
    if (handle)
        *handle = nullptr;
    return FT_DEVICE_NOT_FOUND;
}
static FT_STATUS FT_API none_flow(FT_HANDLE, uint16_t, uint8_t, uint8_t) {
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_data(FT_HANDLE, uint8_t, uint8_t, uint8_t) {
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_baud(FT_HANDLE, FT_DWORD) {
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_latency(FT_HANDLE, uint8_t) {
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_chars(FT_HANDLE, uint8_t, uint8_t, uint8_t, uint8_t) {
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_handle(FT_HANDLE) {
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_status(FT_HANDLE, FT_DWORD* rx, FT_DWORD* tx, FT_DWORD* ev) {
    if (rx)
        *rx = 0;
    if (tx)
        *tx = 0;
    if (ev)
        *ev = 0;
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_io(FT_HANDLE, void*, FT_DWORD, FT_DWORD* done) {
    if (done)
        *done = 0;
    return FT_INVALID_HANDLE;
}
static FT_STATUS FT_API none_info(FT_HANDLE, FT_DWORD*, FT_DWORD*, char*, char*, void*) {
    return FT_INVALID_HANDLE;
}

const D2xxTable d2xx_absent = {
    none_create_list, none_get_list, none_open,  none_flow,   none_data,
    none_baud,        none_latency,  none_chars, none_handle, none_handle,
    none_status,      none_io,       none_io,    none_info,   none_handle,
};

D2xxTable d2xx = d2xx_absent;
