// The runs tavorin_perf makes: one whole update (in process on the real
// clock, or through the tty backend against zt650-sim) against the floor of
// what crossed the line, the same on the virtual clock, and the program
// waiting for an adapter or a device.
#pragma once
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
