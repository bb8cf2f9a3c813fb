// Windows: the adapter's driver library, ftd2xx.dll, loaded at run time.
#pragma once

// Outcomes of d2xx_load_library.
enum class LibraryLoad {
    loaded = 0,
    library_missing = 1,   // the DLL could not be loaded
    operation_missing = 2, // it lacks one of the fifteen operations
};

// Loads the library named (ftd2xx.dll when null) and fills the table `d2xx`
// with its fifteen operations. Returns loaded, or what went wrong with
// `d2xx` left as it was and d2xx_library_problem saying what is wrong in one
// status line.
LibraryLoad d2xx_load_library(const char* file_name = nullptr);

extern char d2xx_library_problem[260];

// Opens every COM port once and counts those that opened: this makes Windows
// finish setting up a freshly plugged adapter. Installed as probe_com_ports
// when the library loads.
int probe_com_ports_win32();
