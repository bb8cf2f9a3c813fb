// The driver's device list, open, device info and close when the stand-in
// serves a bench folder (adapter_folder.h): the list is built from the
// folder, so every process sees the same adapters, and an adapter open in
// another process is listed as the vendor's driver lists it then: flagged
// open, every other field empty. A process simulates the one adapter it
// opens (by serial number, or the first free one by description), with the
// units behind it; the other operations go to the simulation as they are.
#pragma once
#include "adapter/d2xx.h"

constexpr FT_DWORD FT_FLAGS_OPENED = 1;

FT_STATUS folder_create_list(FT_DWORD* count);
// The list as the last folder_create_list built it; *count in: the room in
// `list`, out: the adapters listed.
FT_STATUS folder_get_list(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count);
FT_STATUS folder_open(void* arg, FT_DWORD flags, FT_HANDLE* handle);
FT_STATUS folder_device_info(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial,
                             char* description, void* reserved);
FT_STATUS folder_close(FT_HANDLE handle);

// Before every call on a handle: an adapter pulled out of the folder's list
// is pulled out of this process too; the open handle fails from then on.
// Looks at the folder at most every 20 ms.
void folder_follow_cables();
