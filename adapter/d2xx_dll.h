// Windows: the adapter's driver library, ftd2xx.dll, loaded at run time.
#pragma once

// Results of d2xx_load_library.
constexpr int D2XX_LIBRARY_MISSING = 1;   // the DLL could not be loaded
constexpr int D2XX_OPERATION_MISSING = 2; // it lacks one of the fifteen operations

// Loads the library named (ftd2xx.dll when null) and fills the table `d2xx`
// with its fifteen operations. Returns 0, or one of the codes above with
// `d2xx` left as it was and d2xx_library_problem saying what is wrong in one
// status line.
int d2xx_load_library(const char* file_name = nullptr);

extern char d2xx_library_problem[260];
