// The production bench: one station per adapter, each the single-station
// program in a process of its own. The supervisor takes what happens to the
// stations (their lines, their ends, adapters coming and going, the
// operator's answers, time passing), keeps each station's state and life,
// writes the record of every unit, and says what to start and end through
// the host: the operating system's side, which owns the processes, the
// pipes, the adapters' comings and goings and the clock. Nothing here
// touches the operating system, so the tests drive it on a virtual clock.
#pragma once
#include <string>
#include <vector>

#include "adapter/ft232r_finder.h"
#include "stations/station.h"
#include "stations/unit_record.h"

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
    std::string record_error; // the last failed write of the record; empty while all went well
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
    // Its input only answers boxes: read only while a box waits, so that
    // what is typed ahead waits for the box it is meant for.
    bool input_answers_only = false;
};

// Exit statuses of --once, besides 0 (every unit updated) and 2 (usage).
constexpr int EXIT_ONCE_FAILED = 1;
constexpr int EXIT_ONCE_UP_TO_DATE = 3;
constexpr int EXIT_ONCE_UNSUPPORTED = 4;

// The operating system's side of the bench, for one run.
struct StationHost {
    void* context;
    // Starts station `index`'s process with `args` (argv[0] included); false,
    // with `error`, when it cannot be started.
    bool (*start)(void* context, int index, const std::vector<std::string>& args,
                  std::string* error);
    // Writes one line (its "\n" included) to the station's standard input.
    void (*write)(void* context, int index, const std::string& line);
    // Asks the station's process to end, or ends it outright.
    void (*end)(void* context, int index, bool at_once);
    // Appends one row to the record; false, with `error`, when it was not written.
    bool (*record)(void* context, const UnitRecord& row, std::string* error);
};

// Stations asked to end with the bench get this long to finish or abandon
// their frame before they are ended outright.
constexpr uint64_t END_GRACE_MS = 5000;

struct Bench {
    StationsOptions options;
    StationsFrontEnd front_end;
    StationHost host;
    StationRules rules;
    std::vector<Station> stations;
    uint64_t started_ms = 0;
    bool ending = false;
    uint64_t end_deadline_ms = 0;
    bool interrupted = false;  // ended by a signal or by Exit, not by running its course
    bool by_signal = false;    // ended by a signal
    bool input_closed = false; // boxes get their default answer from now on
    bool record_failed = false;
    std::string record_error;
};

// A bench with no stations yet, started at `now_ms`.
void bench_begin(Bench* b, const StationsOptions& options, const StationsFrontEnd& front_end,
                 const StationHost& host, uint64_t now_ms);

// A station for this adapter (or simulated unit), started at once; the
// station of an adapter pulled out earlier takes it up again. Its index.
int bench_add_station(Bench* b, const std::string& name, const std::string& port,
                      const std::string& serial, uint64_t now_ms);
// The adapter at `port` was pulled out: its station ends and is not started again.
void bench_adapter_gone(Bench* b, const std::string& port, uint64_t now_ms);

// One line a station wrote, without its line end.
void bench_station_line(Bench* b, int index, const std::string& line, uint64_t now_ms);
// A line longer than a station may write was cut short.
void bench_station_line_cut(Bench* b, int index);
// A station's process ended: with status 0 or otherwise; `how` says how
// ("with status 3", "by signal 9") for the operator.
void bench_station_ended(Bench* b, int index, bool status_zero, const std::string& how,
                         uint64_t now_ms);

// What the front end asks after reading its input.
void bench_request(Bench* b, const FrontEndRequest& request, uint64_t now_ms);
// Time passed: silent stations are ended, restarts fall due, the end's grace runs out.
void bench_tick(Bench* b, uint64_t now_ms);
// Every station is asked to end; `interrupted`: by a signal or Exit.
void bench_end(Bench* b, bool interrupted, uint64_t now_ms);
// The same for a signal: the units it cuts short are recorded as such.
void bench_end_by_signal(Bench* b, uint64_t now_ms);

// The bench has run its course: ended and every process gone; with one unit
// a station, every station at rest; without adapters coming and going, every
// station at rest.
bool bench_over(const Bench& b);
// Some station's box waits for the operator's answer.
bool bench_wants_answer(const Bench& b);
// When something falls due next (a restart, a time-out, the end's grace);
// UINT64_MAX when nothing does.
uint64_t bench_next_due_ms(const Bench& b);

BenchTotals bench_totals(const Bench& b, uint64_t now_ms);

// The program's exit status once the bench is over. Without --once: 0, or 1
// when a row of the record could not be written. With --once: 0 only when
// every station finished a unit and every one was updated; 1 when any
// failed, a station never finished its unit (cable pulled, given up), the
// bench was interrupted (signal, Exit) or the record failed; else 4 if any
// was unsupported, else 3 (all up to date).
int bench_exit_status(const Bench& b);

// The arguments a station's process is started with.
std::vector<std::string> station_arguments(const StationsOptions& options, const Station& s);
