// The production bench on Windows: the supervisor's operating-system side.
// Its loop is the bench window's message loop: the window thread hands
// every message about a station (its lines, its end), every tick of its
// timer, every change of devices and every request of the operator to the
// functions here, which hand them to the supervisor (stations/supervisor.h)
// on the system's millisecond clock. The supervisor decides; the host here
// starts this program again as each station, writes to it and ends it, and
// appends the record's rows.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/bench_adapters.h"
#include "platform/win32/station_process.h"
#include "stations/supervisor.h"

// The message the stations' reader threads post to the bench's window, with
// a StationOutput (lparam) that win_bench_output takes over.
constexpr UINT WM_STATION_OUTPUT = WM_APP + 0x51;

struct WinBench {
    Bench bench;
    std::wstring program; // this program's file
    HANDLE job = nullptr;
    StationMailbox mailbox = {};
    std::vector<StationProcess> processes; // by the station's index
    std::vector<std::string> prefixes;     // --serial
    AdapterWatch watch;
    AdapterSight sight;
    bool list_failed = false; // the driver's list could not be read last time
};

// The system's millisecond clock, which never wraps.
uint64_t win_bench_now_ms();

// Begins the bench (`options.all` is taken as set: every adapter the driver
// lists is followed). Its stations report to `window`. `w` must stay where
// it is until win_bench_finish.
void win_bench_begin(WinBench* w, const StationsOptions& options,
                     const std::vector<std::string>& prefixes, const StationsFrontEnd& front_end,
                     HWND window);

// A station's lines or its end, posted by its reader thread.
void win_bench_output(WinBench* w, StationOutput* output);
// Reads the driver's list and follows it.
void win_bench_follow_adapters(WinBench* w);
// Time passed: time-outs, restarts, the end's grace.
void win_bench_tick(WinBench* w);
// What the operator asked.
void win_bench_request(WinBench* w, const FrontEndRequest& request);

// Ends whatever station still runs outright and waits for it, and closes the job.
void win_bench_finish(WinBench* w);

// The arguments the supervisor gives a station, as the Linux station takes
// them ("--events --port PORT ..."), made into the Windows station's: the
// port is the adapter's serial number, given with --station, and a station
// always writes its events.
std::vector<std::string> windows_station_args(const std::vector<std::string>& args);
