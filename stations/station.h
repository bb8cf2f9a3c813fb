// What the supervisor knows of one station: its name and adapter, where it
// is in its life, a copy of its ten status lines kept from its events, its pending
// box, and what its units came to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "stations/event_stream.h"
#include "stations/station_life.h"

constexpr int STATION_LOG_LINES = 10;

// The station's status lines, changed by its events exactly as the program
// changes its own: appends fill ten lines and then scroll, the live line is
// the one the next append writes, a clear empties them.
struct StationLog {
    std::string lines[STATION_LOG_LINES];
    int count = 0;
    bool full = false;
};

void station_log_apply(StationLog* log, const StationEvent& event);

struct Station {
    std::string name;           // what the operator reads: the port, or "sim1"
    std::string port;           // the device path; empty for a simulated unit
    std::string adapter_serial; // the FT232R's USB serial number, when known
    StationLife life;           // where it is in its life, and when
    StationLog log;
    std::string current; // the line that changed last: search, percentage, result
    int percent = -1;    // while programming, else -1

    bool box_pending = false;
    bool answer_sent = false; // the pending box's answer went out; its echo is awaited
    StationEvent box; // the box waiting for its answer (a question, or an error to acknowledge)

    bool unit_open = false;       // a unit answered and its outcome has not come yet
    CycleReport unit_so_far = {}; // what the station said of that unit so far
    uint64_t unit_heard_ms = 0;   // when it said so last

    bool has_outcome = false;
    CycleReport last = {}; // the last unit's report
    int counts[UNIT_OUTCOME_COUNT] = {};
    int restarts = 0;  // times its process was started again after it failed
    int lines_cut = 0; // lines longer than a station may write, cut short
};

// Applies one event to the station; true for an outcome event.
bool station_apply(Station* s, const StationEvent& event);

// A station's text as one printable line: each "\r\n" and any other control
// character becomes a space.
std::string one_printable_line(const std::string& text);

// A box's text broken into its lines at "\r\n" (or "\n").
std::vector<std::string> box_lines(const std::string& text);
