#include "adapter/d2xx_dll.h"

#include <windows.h>

#include <cstdio>

#include "adapter/d2xx.h"

char d2xx_library_problem[260] = "";

// GetProcAddress hands out a generic function pointer; the library exports
// plain (undecorated) __stdcall names, so the type of the table's entry is
// the function's own.
template <typename Operation>
static bool find_operation(HMODULE library, const char* name, Operation& entry) {
    FARPROC found = GetProcAddress(library, name);
    if (!found)
        return false;
    entry = reinterpret_cast<Operation>(reinterpret_cast<void (*)()>(found));
    return true;
}

int d2xx_load_library(const char* file_name) {
    if (!file_name)
        file_name = "ftd2xx.dll";
    d2xx_library_problem[0] = 0;
    HMODULE library = LoadLibraryA(file_name);
    if (!library) {
        snprintf(d2xx_library_problem, sizeof d2xx_library_problem,
                 "Driver library %s not installed", file_name);
        return D2XX_LIBRARY_MISSING;
    }

    D2xxTable found = {};
    const char* missing = nullptr;
#define FIND(op)                                                                                   \
    if (!missing && !find_operation(library, #op, found.op))                                       \
    missing = #op
    FIND(FT_CreateDeviceInfoList);
    FIND(FT_GetDeviceInfoList);
    FIND(FT_OpenEx);
    FIND(FT_SetFlowControl);
    FIND(FT_SetDataCharacteristics);
    FIND(FT_SetBaudRate);
    FIND(FT_SetLatencyTimer);
    FIND(FT_SetChars);
    FIND(FT_SetBreakOn);
    FIND(FT_SetBreakOff);
    FIND(FT_GetStatus);
    FIND(FT_Read);
    FIND(FT_Write);
    FIND(FT_GetDeviceInfo);
    FIND(FT_Close);
#undef FIND

    if (missing) {
        snprintf(d2xx_library_problem, sizeof d2xx_library_problem,
                 "Driver library %s unusable: %s missing", file_name, missing);
        FreeLibrary(library);
        return D2XX_OPERATION_MISSING;
    }
    // The library stays loaded for the whole run.
    d2xx = found;
    return 0;
}
