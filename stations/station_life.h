// The life of one station, as its supervisor sees it: started, running,
// waiting for its operator, gone silent, waiting to be started again, done,
// or removed with its adapter. A pure state machine: what happened and when
// go in, the new state and what to do come out; starting, signalling and
// watching processes is the caller's part, so every rule here runs on a
// virtual clock in the tests.
#pragma once
#include <cstdint>

enum class StationState {
    starting,        // asked to start; its process is being started
    running,         // its process runs and has been heard lately
    waiting_answer,  // its process shows a box and waits for the operator
    silent,          // said nothing for too long: ended outright, its end awaited
    restart_pending, // died or could not be started: started again at restart_at_ms
    stopping,        // asked to end with the bench; its end awaited
    done,            // ended for good: its unit finished (one unit a station), its
                     // operator declined another device, or the bench ended
    removed,         // its adapter was pulled out
};

// "starting", "running", ... for notes and tests.
const char* station_state_name(StationState state);

enum class StationInput {
    started,       // its process was started
    start_failed,  // its process could not be started (fork refused, no program)
    heard,         // it wrote a line (any line: a status line, its heartbeat)
    box_shown,     // it shows a box and waits for its answer
    answered_yes,  // its box got Yes
    answered_no,   // its box got No
    answered_ok,   // its error box was acknowledged
    unit_finished, // it finished a unit (its outcome event came)
    exited_zero,   // its process ended with status 0
    exited_other,  // its process ended otherwise (a status, a signal)
    pulled,        // its adapter was pulled out
    plugged,       // its adapter is back (while removed)
    bench_ending,  // the bench ends: every station is asked to end
    tick,          // time passed: time-outs and restarts fall due
};

// The bench's rules, fixed for a run.
struct StationRules {
    uint64_t silent_after_ms = 60000; // heard nothing this long: stuck
    bool once = false;                // one unit a station, then done
    // With one unit a station, a station that fails this many times in a row
    // (could not be started, or died before finishing its unit) is given up
    // as done without a unit, so that the run ends.
    int once_attempts = 5;
};

// A station started again after dying waits this long, twice as long after
// each further failure in a row, at most RESTART_MOST_MS.
constexpr uint64_t RESTART_FIRST_MS = 1000;
constexpr uint64_t RESTART_MOST_MS = 30000;

struct StationLife {
    StationState state = StationState::starting;
    bool process = false;       // a process of it runs (started, its end not yet seen)
    bool unit_finished = false; // it finished a unit in this run
    bool declined = false;      // its last question was answered No
    bool back_again = false;    // removed, plugged back before its old process ended
    int failures = 0;           // failures in a row since it last finished a unit
    uint64_t heard_at_ms = 0;   // when it was last heard (or started)
    uint64_t restart_at_ms = 0; // restart_pending: when it is started again
};

// What the caller does after a step.
enum class StationAction {
    none,
    start, // start its process
    end,   // ask its process to end (SIGTERM)
    kill,  // end its process outright (SIGKILL)
};

// Why the step is worth telling the operator, if it is.
enum class StationNote {
    none,
    cannot_start,   // its process could not be started; tried again later
    restarting,     // its process ended; started again later
    not_responding, // silent too long; ended outright
    pulled,         // its adapter was pulled out
    declined,       // its operator declined another device: done
    given_up,       // one unit a station: failed too often, given up
};

struct StationStep {
    StationLife life;
    StationAction action = StationAction::none;
    StationNote note = StationNote::none;
};

// The back-off before the next start after `failures` failures in a row.
uint64_t restart_delay_ms(int failures);

// One transition.
StationStep station_step(const StationLife& life, StationInput input, uint64_t now_ms,
                         const StationRules& rules);

// The station has a box waiting for its answer.
inline bool station_waits_for_answer(const StationLife& life) {
    return life.state == StationState::waiting_answer;
}

// The station will do nothing more in this run unless its adapter comes back.
inline bool station_at_rest(const StationLife& life) {
    return !life.process &&
           (life.state == StationState::done || life.state == StationState::removed);
}
