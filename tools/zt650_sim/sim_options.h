// zt650-sim's command line: what each served unit is, how the line is
// paced, where its state and trace go, and the faults it carries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sim/zt650.h"

// At most this many units at once (--units).
constexpr uint32_t SIM_MAX_UNITS = 64;
// Room for a unit's state or trace path (the given path is at most 4000 bytes).
constexpr size_t SIM_PATH_SIZE = 4096;

struct SimOptions {
    const char* profile;
    bool echo;
    bool real_pace;
    uint32_t unplug_after_ms; // 0: the operator never unplugs
    uint32_t replug_after_ms;
    uint32_t units;         // units served, each on its own pseudo-terminal
    uint32_t exit_after;    // exit once each unit's bench has had this many updated; 0: never
    const char* state_file; // null: none (one per unit when several, see unit_file_path)
    const char* trace_file; // likewise
    Zt650Config config;     // the profile with the faults; operator as above
};

enum SimOptionsResult { SIM_OPTIONS_RUN = 0, SIM_OPTIONS_HELP_SHOWN = 1, SIM_OPTIONS_BAD = 2 };

// Reads the command line into `out`; SIM_OPTIONS_BAD after telling what is
// wrong on standard error.
SimOptionsResult parse_sim_options(int argc, char** argv, SimOptions* out);

void print_sim_usage(FILE* out);

// The file of unit k (1-based) made from a --state-file or --trace path: the
// path itself when one unit is served, else the path with ".k" appended
// ("zt650.state" gives "zt650.state.1", "zt650.state.2", ...). False when it
// does not fit.
bool unit_file_path(const char* given, uint32_t unit, uint32_t units, char* out, size_t size);
