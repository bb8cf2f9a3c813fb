// One way to put a simulated bench in place of the adapter: a ZT650 from a
// profile (or from a configuration made by hand), the person at the bench,
// the cable with or without echo, plugged behind the simulated FT232R and
// installed on the virtual clock or the real one. Used by the tests, the
// benchmarks, `tavorin --simulate` and the stand-in driver library alike, so
// that each runs the same bench.
//
// Start from a fresh program state (worker/program_state.h) first: the
// install step replaces the clock and the D2XX table that it puts back.
//
//     SimBenchPlan plan = {};
//     plan.profile = "en";
//     plan.echo = true;
//     plan.unplug_after_ms = 2000; // somebody at the bench
//     plan.replug_after_ms = 3000;
//     plan.real_clock = true;
//     sim_bench_start(plan);
#pragma once
#include <cstdint>

#include "sim/sim.h"
#include "sim/zt650.h"

struct SimBenchPlan {
    const char* profile;       // a ZT650 profile (zt650_profile); unused when `config` is set
    const Zt650Config* config; // a configuration made by hand (faults, identities), or null
    bool echo;                 // a single-wire cable: sent bytes come back
    // The person at the bench: unplugs a finished unit once it has heard
    // only pings for unplug_after_ms and plugs in the next one
    // replug_after_ms later. 0: nobody at the bench (the configuration's
    // timings are kept for whoever turns the operator on later).
    uint32_t unplug_after_ms;
    uint32_t replug_after_ms;
    uint32_t adapter_after_ms; // the adapter is plugged in that long after the start; 0: at once
    bool real_clock;           // on the real clock (sim_install_realtime), else the virtual one
    // Something put between the line and the bench (a recorder of every
    // byte): given the bench's far end, returns the one to attach. Null: none.
    SimFarEnd (*wrap)(SimFarEnd bench);
};

// sim_reset, zt650_bench from the plan, the adapter's settings, attach and
// install. 0, or -1 for an unknown profile (then nothing has changed).
int sim_bench_start(const SimBenchPlan& plan);

// The common case of the tests: a bench from a profile, nobody at it, echo
// as given, on the virtual clock. 0, or -1 for an unknown profile.
int sim_setup(const char* profile, bool echo);
