// tavorin_perf's command line: how many runs, how long the idle
// measurements last, which cases run, where records are kept.
#pragma once
#include <cstdint>

struct PerfOptions {
    int runs;
    int idle_seconds;
    int reference_seconds;
    uint32_t unplug_after_ms; // the simulated operator, after the update
    int stations;             // stations of the production bench
    const char* only;         // comma-separated case names, or null for all
    const char* keep_dir;     // where to keep the byte records, or null
    const char* tavorin;
    const char* zt650_sim;
};

extern PerfOptions perf_options;

// Reads the command line into perf_options; 0, or 2 after telling what is
// wrong (--help prints the usage and exits).
int parse_perf_options(int argc, char** argv);

// Whether the case of that name was asked for (--only; all by default).
bool perf_wanted(const char* name);
