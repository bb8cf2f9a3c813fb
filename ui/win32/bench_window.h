// The production bench's window (tavorin.exe --all): a list with a row per
// station (its adapter's serial number, what it does, its line, its
// programming percentage as a bar, its last unit, its count), a status bar
// with the totals and units per hour, a station's ten lines on Enter or a
// double click, and each station's box in a window of its own that waits
// for its answer without holding up the others. Up and Down choose a
// station, Enter shows its lines, F6 goes to a waiting box, Alt+F4 or File,
// Exit asks every station to end and closes the bench.
//
// The bench itself is the OS-free supervisor (stations/supervisor.h),
// driven from this window's thread through platform/win32/bench_host.h.
#pragma once
#include <windows.h>

#include "ui/win32/command_line.h"

// Runs the bench until it is over (Exit, or with --once every station at
// rest); the program's exit status (bench_exit_status, or 2 when the record
// cannot be kept).
int run_bench_window(HINSTANCE instance, const ProgramOptions& options, int show_command);
