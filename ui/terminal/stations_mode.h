// The production bench from the command line: several stations (--all,
// several --port, --simulate --stations N), or one station that runs
// unattended, once, or with a record. Each station is this program started
// again with --events (stations/supervisor.h); this one shows them all.
#pragma once
#include "ui/terminal/options.h"

// Runs the bench and returns the exit status.
int run_stations_mode(const TerminalOptions& opt, const char* argv0);
