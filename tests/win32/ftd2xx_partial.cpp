// A driver library that lacks one operation (FT_GetDeviceInfo), for the test
// that the loader refuses it as a whole.
#include "adapter/d2xx.h"

extern "C" {
FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    *count = 0;
    return FT_OK;
}
FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE*, FT_DWORD* count) {
    *count = 0;
    return FT_OK;
}
FT_STATUS FT_API FT_OpenEx(void*, FT_DWORD, FT_HANDLE*) {
    return FT_DEVICE_NOT_FOUND;
}
FT_STATUS FT_API FT_SetFlowControl(FT_HANDLE, uint16_t, uint8_t, uint8_t) {
    return FT_OK;
}
FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE, uint8_t, uint8_t, uint8_t) {
    return FT_OK;
}
FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE, FT_DWORD) {
    return FT_OK;
}
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE, uint8_t) {
    return FT_OK;
}
FT_STATUS FT_API FT_SetChars(FT_HANDLE, uint8_t, uint8_t, uint8_t, uint8_t) {
    return FT_OK;
}
FT_STATUS FT_API FT_SetBreakOn(FT_HANDLE) {
    return FT_OK;
}
FT_STATUS FT_API FT_SetBreakOff(FT_HANDLE) {
    return FT_OK;
}
FT_STATUS FT_API FT_GetStatus(FT_HANDLE, FT_DWORD*, FT_DWORD*, FT_DWORD*) {
    return FT_OK;
}
FT_STATUS FT_API FT_Read(FT_HANDLE, void*, FT_DWORD, FT_DWORD*) {
    return FT_OK;
}
FT_STATUS FT_API FT_Write(FT_HANDLE, void*, FT_DWORD, FT_DWORD*) {
    return FT_OK;
}
FT_STATUS FT_API FT_Close(FT_HANDLE) {
    return FT_OK;
}
}
