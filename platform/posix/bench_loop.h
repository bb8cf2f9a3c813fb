// The production bench on Linux: the supervisor's operating-system side. It
// starts the station processes, reads their lines and reaps them, follows
// the adapters through udev, catches the signals that end the bench, and
// hands all of it to the supervisor (stations/supervisor.h), which decides.
#pragma once
#include "stations/supervisor.h"

// What the run came to.
struct BenchRun {
    int status = 0;     // the program's exit status (bench_exit_status)
    BenchTotals totals; // the units counted, for the closing lines
    int stations = 0;
};

// Runs the bench until Exit, SIGTERM, SIGINT or SIGHUP, or until it has run
// its course (bench_over).
BenchRun run_bench(const StationsOptions& options, const StationsFrontEnd& front_end);
