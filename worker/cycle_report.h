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

// Why a unit is not `updated`, as short as a record's column takes it. The
// cycle fills the unit's own reasons; a module's failure ends the cycle with
// the same reason under "module_", and the unit is then left as it was. The
// station's own ends (station_ended, signal, cable_pulled) are for whoever
// watches the station from outside: the cycle never gives them.
enum class UnitDetail {
    none,                     // updated
    already_current,          // the unit runs the fitting image already
    no_image_for_device,      // no carried image fits the unit
    frame_not_acknowledged,   // an image frame went unacknowledged five times
    commit_refused,           // the commit was answered, but not with "R6", or not at all
    not_active_after_commit,  // "R6", and yet the unit still reports another version
    no_identity_after_commit, // "R6", and then no identity answer from the unit
    no_reply,                 // the unit stopped answering, or the line stopped echoing
    station_ended,            // the station's program ended before the unit's end
    signal,                   // ... ended by a signal
    cable_pulled,             // the adapter went away during the unit
    module_no_image_for_device,
    module_frame_not_acknowledged,
    module_commit_refused,
    module_not_active_after_commit,
    module_no_identity_after_commit,
    module_no_reply,
};

constexpr int UNIT_DETAIL_COUNT = 17;

// The reason's name wherever it is written: the enumerator's own name, "" for
// none.
const char* unit_detail_name(UnitDetail detail);
// The reason a name stands for ("" is none); false when it names none.
bool unit_detail_from_name(std::string_view name, UnitDetail* detail);

// The cycle's own end, as the unit's outcome. `unsupported_shown`: the cycle
// raised the "Unsupported device" box (no image fits the unit itself; a
// module without a fitting image is a failed unit).
UnitOutcome unit_outcome_of(CycleOutcome cycle, bool unsupported_shown);
// The cycle's own end, as the reason the unit is not updated. `in_module`:
// the cycle ended while it updated the module behind the unit.
UnitDetail unit_detail_of(CycleOutcome cycle, bool in_module);

// Room for an About entry ("ZT650_EN ver. 01.09"), NUL included.
constexpr size_t IMAGE_ENTRY_SIZE = 32;

// Texts are empty where a step never happened. Identity texts read as the
// "ID " line shows them, without "ID ".
struct CycleReport {
    UnitOutcome outcome;
    UnitDetail detail; // none exactly when updated
    // The unit's first identity answer, and the last one read after it. With
    // worker_settings.verify_after_commit, the one read after the commit when
    // it answered (an updated unit's shows the image's version); otherwise
    // the one just before the commit, which still shows the old version: no
    // identity is requested after the commit, and the line stays exactly as
    // the single-station program drives it.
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
