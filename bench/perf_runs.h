// The runs tavorin_perf makes: one whole update (in process on the real
// clock, or through the tty backend against zt650-sim) against the floor of
// what crossed the line, the same on the virtual clock, and the program
// waiting for an adapter or a device.
#pragma once
#include <vector>

#include "bench/line_floor.h"

struct UpdateCase {
    const char* name;
    const char* label;
    bool pty;
    bool echo;
};

constexpr int CASE_COUNT = 4;
extern const UpdateCase UPDATE_CASES[CASE_COUNT];

struct UpdateRun {
    bool ok;
    char why[200];
    double wall_s, cpu_s, floor_s, ratio;
    long rss_kb, wakes;
    double sim_cpu_s; // zt650-sim's own, on the pty path
    LineFloor floor;
};

// What the carried EN image leaves in a device; once, before any update run.
void load_image();

void run_in_process(const UpdateCase& c, UpdateRun* out);
void run_on_pty(const UpdateCase& c, int run, UpdateRun* out);
// Writes the in-process run's byte record to --keep's folder, if given.
void keep_in_process_record(const UpdateCase& c, int run);
// The same update on the virtual clock, printed at once.
void run_virtual(bool echo);

struct IdleRun {
    bool ok;
    char why[200];
    double wall_s, cpu_s;
    long rss_kb, wakes;
};

void idle_adapter(IdleRun* out);
void idle_device(IdleRun* out);
// The bare loop of 1 ms sleeps, for what a wake-up costs on this machine.
void reference_loop(IdleRun* out);

// The production bench: N stations at once.
struct StationUnit {
    double wall_s, floor_s, ratio; // from the unit's own line record
    double duration_s;             // the record's duration_s for it
    LineFloor floor;
};

struct StationsRun {
    bool ok;
    char why[200];
    // All the program's processes (supervisor and stations), from wait4.
    double wall_s, cpu_s;
    long wakes;
    // While waiting: the steady state from /proc, start-up left out.
    double steady_s, steady_cpu_s;
    long steady_wakes;
    long supervisor_rss_kb, station_rss_kb; // peaks, sampled from /proc
    double sim_cpu_s;
    std::vector<StationUnit> units;
};

// N stations updating N units of zt650-sim at real pace, --once, with a
// record; every unit and every row checked.
void run_stations_update(int n, StationsRun* out);
// N stations, --unattended, searching on pseudo-terminals nobody answers on.
void run_stations_idle(int n, StationsRun* out);
