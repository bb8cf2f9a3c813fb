// zt650-sim's serving loop: every unit on its own pseudo-terminal, all of
// them in one thread that sleeps in one ppoll until a terminal has bytes or
// the earliest thing any unit has to do is due.
#pragma once
#include <csignal>

#include "tools/zt650_sim/sim_options.h"

// Offers a pseudo-terminal per unit (their paths on standard output, one a
// line, unit 1 first) and serves them until *stop_requested is set (by a
// signal that `unblocked` lets through while the loop sleeps) or every unit
// has had --exit-after units updated. Returns the exit status: 0, or 1 when
// a terminal could not be made.
int serve_units(const SimOptions& options, const sigset_t* unblocked,
                volatile sig_atomic_t* stop_requested);
