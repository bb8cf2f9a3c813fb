// The command line of the Linux program.
#pragma once
#include <cstdio>

#include "adapter/ft232r_finder.h"
#include "stations/event_stream.h"

// Stations one run may drive at most: ports given, or simulated units.
constexpr int MAX_PORTS = 32;

// --station-timeout's range. A station says it is alive every heartbeat: the
// shortest time-out lets one heartbeat come late without the station being
// ended for it.
constexpr int STATION_TIMEOUT_MIN_S = 2 * STATION_HEARTBEAT_MS / 1000;
constexpr int STATION_TIMEOUT_MAX_S = 3600;

struct TerminalOptions {
    const char* port;             // the first --port PATH; null: search for the FT232R
    const char* ports[MAX_PORTS]; // every --port PATH, each a station
    int port_count;
    bool all;            // --all: a station for every FT232R, as they come and go
    int stations;        // --stations N: N simulated stations (with --simulate)
    bool unattended;     // --unattended: unit after unit without asking
    bool once;           // --once: one unit per station, then exit with what became of it
    bool events;         // --events: one JSON object a line instead of the screen
    const char* record;  // --record FILE: append a row per unit
    int station_timeout; // --station-timeout S: silent this long, a station is stuck; 0 default
    bool simulate;       // --simulate[=PROFILE]: update a built-in simulated device
    const char* profile; // the simulated device's profile
    const char* summary; // --summary FILE: print the counts of a record of units
    bool list;           // --list: print the FT232R adapters found and exit
    SerialFilter serial; // --serial PREFIX (repeatable): only adapters whose serial starts so
    bool help;           // --help
    bool version;        // --version
    bool about;          // --about: print the About box's text
    char error[1024];    // why the command line was refused
};

constexpr int OPTIONS_OK = 0;
constexpr int OPTIONS_BAD = 2;

// Fills `opt` from the arguments; OPTIONS_BAD with `opt.error` set when they
// are not understood, or when two of them do not make one run together.
int parse_options(int argc, char** argv, TerminalOptions* opt);

// OPTIONS_BAD with `opt.error` naming both when two --port paths lead to the
// same device (the same path twice, a link and its target): two stations
// would fight over one port. A path that cannot be looked at is left to the
// check of each port.
int refuse_same_device(TerminalOptions* opt);

void print_usage(FILE* out);

// True when the options ask for the production bench (several stations,
// unattended, one unit per station, a record) rather than the single-station
// program; a station itself (--events) never is one.
bool options_want_stations(const TerminalOptions& opt);

// Copies text into out (cap bytes, always terminated, cut short if need be)
// with control characters written as \xNN, for messages that repeat what
// the user typed.
void make_printable(const char* text, char* out, size_t cap);
