// What one update cycle did to the unit on the line, for the front end's
// record of every unit: filled by run_update for every cycle in which a
// device answered its identity request (a search that finds nothing makes
// none) and handed over through ui_hooks.cycle_finished once the cycle's end
// is known.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/device_ident.h"

enum class CycleOutcome; // worker/update_cycle.h

// What became of the unit, as a person at the bench counts it.
enum class UnitOutcome {
    updated,     // the fitting image was programmed and committed
    up_to_date,  // the unit already runs the fitting image
    unsupported, // no image fits the unit (the "Unsupported device" box)
    failed,      // any other end after the unit answered
};

constexpr int UNIT_OUTCOME_COUNT = 4;

// The outcome's name wherever it is written (event stream, record, view):
// "updated", "up_to_date", "unsupported" or "failed".
const char* unit_outcome_name(UnitOutcome outcome);
// The outcome a name stands for; false when it names none.
bool unit_outcome_from_name(std::string_view name, UnitOutcome* outcome);

// The cycle's own end, as the unit's outcome. `unsupported_shown`: the cycle
// raised the "Unsupported device" box (no image fits the unit itself; a
// module without a fitting image is a failed unit).
UnitOutcome unit_outcome_of(CycleOutcome cycle, bool unsupported_shown);

// Room for an About entry ("ZT650_EN ver. 01.09"), NUL included.
constexpr size_t IMAGE_ENTRY_SIZE = 32;

// Texts are empty where a step never happened. Identity texts read as the
// "ID " line shows them, without "ID ".
struct CycleReport {
    UnitOutcome outcome;
    // The unit's first identity answer, and the last one read after it (the
    // one just before the commit when the cycle got that far). The commit
    // changes the reported version, but no identity is requested after it:
    // the line stays exactly as the single-station program drives it.
    char ident_before[IDENT_TEXT_SIZE];
    char ident_after[IDENT_TEXT_SIZE];
    // The fitting image's About entry, also when the unit was up to date.
    char image[IMAGE_ENTRY_SIZE];
    // The module behind a unit that answered the bridge request, likewise.
    bool bridged;
    char module_ident_before[IDENT_TEXT_SIZE];
    char module_ident_after[IDENT_TEXT_SIZE];
    char module_image[IMAGE_ENTRY_SIZE];
    // From the first identity answer to the cycle's end: the time the unit
    // itself took, without the wait for the adapter or for a unit to appear.
    uint32_t duration_ms;
    // Request frames sent again after a failed attempt: image frames, the
    // commit, and identity requests after the first of one reading (not the
    // one that follows a request the line did not echo, which is how the
    // cycle finds a line without echo). Bridge requests and pings are probes,
    // not retries.
    uint32_t retries;
};
