// The production bench: one station per adapter, each the single-station
// program in a process of its own, started, watched and restarted here. The
// supervisor reads each station's event stream, keeps the stations' state,
// writes the record of every unit (the one writer of the file), and shows the
// stations through a front end (the station view on a terminal, prefixed
// lines otherwise).
#pragma once
#include <string>
#include <vector>

#include "adapter/ft232r_finder.h"
#include "stations/station.h"

struct StationsOptions {
    std::vector<std::string> ports; // --port PATH, each a station
    bool all = false;               // --all: a station for every FT232R, as they come and go
    SerialFilter filter = {};       // --serial PREFIX
    int simulated = 0;              // --simulate --stations N: N simulated stations
    std::string profile;            // their device profile
    bool unattended = false;
    bool once = false;
    std::string record_path; // empty: no record
    std::string program;     // this program's file, started for each station
    // A station that says nothing for this long (not even that it is alive)
    // is stuck, in a driver call most likely: it is ended and started again.
    int station_timeout_s = 60;
};

// The totals the footer shows.
struct BenchTotals {
    int counts[UNIT_OUTCOME_COUNT] = {};
    double units_per_hour = 0;
};

// What a front end asks of the supervisor after reading its input.
struct FrontEndRequest {
    bool exit = false;            // end every station and the program
    bool input_closed = false;    // no more input will come: boxes get their default answer
    int answer_station = -1;      // answer this station's box
    const char* answer = nullptr; // "yes", "no" or "ok"
};

// A front end: line mode or the station view.
struct StationsFrontEnd {
    int input_fd; // polled for input; -1 for none
    // A station's event, after the station has taken it.
    void (*event)(const std::vector<Station>& stations, int index, const StationEvent& event);
    // Something the supervisor says about a station (started again, gone).
    void (*note)(const std::vector<Station>& stations, int index, const std::string& text);
    // Reads the input that is waiting.
    void (*input)(const std::vector<Station>& stations, FrontEndRequest* request);
    // Draws everything again (may be null).
    void (*draw)(const std::vector<Station>& stations, const BenchTotals& totals);
};

// Exit statuses of --once, besides 0 (every unit updated) and 2 (usage).
constexpr int EXIT_ONCE_FAILED = 1;
constexpr int EXIT_ONCE_UP_TO_DATE = 3;
constexpr int EXIT_ONCE_UNSUPPORTED = 4;

// The --once status for the stations' outcomes: 0 when every one was
// updated; otherwise 1 if any failed, else 4 if any was unsupported, else 3.
int once_exit_status(const std::vector<UnitOutcome>& outcomes);

// Runs the bench until Exit, SIGTERM, SIGINT or SIGHUP (status 0) or, with
// --once, until every station has finished one unit (the --once status).
int run_stations(const StationsOptions& options, const StationsFrontEnd& front_end);

// The arguments a station's process is started with.
std::vector<std::string> station_arguments(const StationsOptions& options, const Station& s);
