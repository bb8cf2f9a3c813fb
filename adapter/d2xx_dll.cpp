#include "adapter/d2xx_dll.h"

#include <windows.h>

#include <cstdio>

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"

char d2xx_library_problem[260] = "";

// GetProcAddress hands out a generic function pointer; the library exports
// plain (undecorated) __stdcall names, so the type of the table's entry is
// the function's own. Notes the first name that is not there.
template <typename Operation>
static void find_operation(HMODULE library, const char* name, Operation& entry,
                           const char*& missing) {
    FARPROC found = GetProcAddress(library, name);
    if (found)
        entry = reinterpret_cast<Operation>(reinterpret_cast<void (*)()>(found));
    else if (!missing)
        missing = name;
}

LibraryLoad d2xx_load_library(const char* file_name) {
    if (!file_name)
        file_name = "ftd2xx.dll";
    d2xx_library_problem[0] = 0;
    HMODULE library = LoadLibraryA(file_name);
    if (!library) {
        snprintf(d2xx_library_problem, sizeof d2xx_library_problem,
                 "Driver library %s not installed", file_name);
        return LibraryLoad::library_missing;
    }

    D2xxTable found = {};
    const char* missing = nullptr;
    find_operation(library, "FT_CreateDeviceInfoList", found.FT_CreateDeviceInfoList, missing);
    find_operation(library, "FT_GetDeviceInfoList", found.FT_GetDeviceInfoList, missing);
    find_operation(library, "FT_OpenEx", found.FT_OpenEx, missing);
    find_operation(library, "FT_SetFlowControl", found.FT_SetFlowControl, missing);
    find_operation(library, "FT_SetDataCharacteristics", found.FT_SetDataCharacteristics, missing);
    find_operation(library, "FT_SetBaudRate", found.FT_SetBaudRate, missing);
    find_operation(library, "FT_SetLatencyTimer", found.FT_SetLatencyTimer, missing);
    find_operation(library, "FT_SetChars", found.FT_SetChars, missing);
    find_operation(library, "FT_SetBreakOn", found.FT_SetBreakOn, missing);
    find_operation(library, "FT_SetBreakOff", found.FT_SetBreakOff, missing);
    find_operation(library, "FT_GetStatus", found.FT_GetStatus, missing);
    find_operation(library, "FT_Read", found.FT_Read, missing);
    find_operation(library, "FT_Write", found.FT_Write, missing);
    find_operation(library, "FT_GetDeviceInfo", found.FT_GetDeviceInfo, missing);
    find_operation(library, "FT_Close", found.FT_Close, missing);

    if (missing) {
        snprintf(d2xx_library_problem, sizeof d2xx_library_problem,
                 "Driver library %s unusable: %s missing", file_name, missing);
        FreeLibrary(library);
        return LibraryLoad::operation_missing;
    }
    // The library stays loaded for the whole run.
    d2xx = found;
    probe_com_ports = probe_com_ports_win32;
    return LibraryLoad::loaded;
}
