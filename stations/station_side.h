// A station's side of the event stream: what its worker tells (status lines,
// boxes and their answers, the unit so far, the percentage, the unit's
// report) goes out as events, the answers to its boxes come in as lines, and
// the worker's activity says whether it is alive. The front end only says how
// a line goes out and how an answer line comes in, so the Linux and the
// Windows station speak the same stream by the same code.
#pragma once
#include <string>

#include "stations/event_stream.h"
#include "worker/cycle_report.h"

struct StationWire {
    // Writes one event line ("\n" included) whole; called from the worker's
    // thread. The front end serialises it with its own lines.
    void (*write)(const std::string& line);
    // The next line of input, without its line end; false at the end of
    // input (a box then gets its default answer). Called while a box waits.
    bool (*read_answer)(std::string* line);
};

// Installs the worker's hooks (log listener, boxes, notices, the unit so
// far, the percentage, the unit's report) to speak through `wire`, and
// counts the worker's reads of the clock, which it does all the time while
// it works, waits or searches, and never while stuck in a driver call.
void station_side_install(const StationWire& wire);

// True when the station should say that it is alive: its worker read the
// clock since the last call, or waits for a box's answer.
bool station_alive_due();

// The exit status of one unit a run, from the last unit's outcome: 0
// updated, 3 up to date, 4 unsupported, 1 failed (also before any unit).
int one_unit_status(UnitOutcome outcome);
int station_one_unit_status();

// "y" or "yes", in any case and with blanks around it.
bool answer_is_yes(const std::string& line);
