// The part of FTDI's D2XX interface that the program calls, declared from the
// library's documented behaviour. Names and argument shapes follow the
// library so that the Windows build can fill the table straight from
// ftd2xx.dll; the tty backend and the simulator fill it with their own
// functions.
#pragma once
#include <cstdint>

#if defined(_WIN32)
#define FT_API __stdcall
#else
#define FT_API
#endif

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS; // ULONG in the library: 32 bits on every target we build
typedef uint32_t FT_DWORD;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

enum : FT_DWORD {
    FT_OPEN_BY_SERIAL_NUMBER = 1,
    FT_OPEN_BY_DESCRIPTION = 2,
    FT_OPEN_BY_LOCATION = 4
};

enum : uint8_t { FT_BITS_8 = 8, FT_BITS_7 = 7 };
enum : uint8_t { FT_STOP_BITS_1 = 0, FT_STOP_BITS_2 = 2 };
enum : uint8_t { FT_PARITY_NONE = 0, FT_PARITY_ODD = 1, FT_PARITY_EVEN = 2 };
enum : uint16_t { FT_FLOW_NONE = 0x0000, FT_FLOW_RTS_CTS = 0x0100 };

enum : FT_DWORD { FT_DEVICE_232R = 5 };

struct FT_DEVICE_LIST_INFO_NODE {
    FT_DWORD Flags;
    FT_DWORD Type;
    FT_DWORD ID; // vendor id << 16 | product id; 0 while the driver is not ready
    FT_DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
};

// The fifteen operations the program uses, in one table.
struct D2xxTable {
    FT_STATUS(FT_API* FT_CreateDeviceInfoList)(FT_DWORD* count);
    FT_STATUS(FT_API* FT_GetDeviceInfoList)(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count);
    FT_STATUS(FT_API* FT_OpenEx)(void* arg, FT_DWORD flags, FT_HANDLE* handle);
    FT_STATUS(FT_API* FT_SetFlowControl)
    (FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff);
    FT_STATUS(FT_API* FT_SetDataCharacteristics)
    (FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity);
    FT_STATUS(FT_API* FT_SetBaudRate)(FT_HANDLE handle, FT_DWORD baud);
    FT_STATUS(FT_API* FT_SetLatencyTimer)(FT_HANDLE handle, uint8_t ms);
    FT_STATUS(FT_API* FT_SetChars)
    (FT_HANDLE handle, uint8_t event_char, uint8_t event_enable, uint8_t error_char,
     uint8_t error_enable);
    FT_STATUS(FT_API* FT_SetBreakOn)(FT_HANDLE handle);
    FT_STATUS(FT_API* FT_SetBreakOff)(FT_HANDLE handle);
    FT_STATUS(FT_API* FT_GetStatus)
    (FT_HANDLE handle, FT_DWORD* rx_waiting, FT_DWORD* tx_waiting, FT_DWORD* event_status);
    FT_STATUS(FT_API* FT_Read)(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* got);
    FT_STATUS(FT_API* FT_Write)(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* put);
    FT_STATUS(FT_API* FT_GetDeviceInfo)
    (FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial, char* description,
     void* reserved);
    FT_STATUS(FT_API* FT_Close)(FT_HANDLE handle);
};

// The table the core calls through. Until a backend fills it, every entry
// answers FT_DEVICE_NOT_FOUND (see d2xx_table.cpp).
extern D2xxTable d2xx;

// A table whose every operation fails: the state when no driver is present.
extern const D2xxTable d2xx_absent;
