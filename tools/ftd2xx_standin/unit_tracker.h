// What the stand-in puts between the simulated line and the bench (the
// bench plan's `wrap`): it watches the units the operator swaps, stops the
// operator after the last unit an adapter is to have, and, with a bench
// folder, keeps a state file for each unit.
//
// A unit's file, SERIAL.K.state in the folder, is zt650-sim's state file
// (tools/zt650_sim/state_file.h): `units` is K, `plugged` whether the unit
// is still behind the adapter, `units_updated` how many units this process
// saw taken away committed, then the unit's `unit.*` keys (and `module.*`
// for a unit with a module). It is rewritten whenever something in it
// changes (pings do not count), from under the simulation's lock, so it
// holds every frame the unit had by the time the operator takes it away.
#pragma once
#include <cstdint>

#include "sim/far_end.h"

// Before a bench starts: the folder and serial its unit files go to (folder
// null: no files), and how many units the operator brings in all (0: no end).
void unit_tracker_setup(const char* folder, const char* serial, uint32_t units);

// For SimBenchPlan::wrap.
SimFarEnd unit_tracker_wrap(SimFarEnd bench);

// Right after the bench started: `earlier` units behind this adapter were
// served by processes before this one, so the operator's next unit is
// number earlier + 1 (or none, once they were all served). Writes the state
// file of the unit now behind the adapter.
void unit_tracker_continue(uint32_t earlier);
