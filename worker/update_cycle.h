// The worker: update cycles one after another until the user is done.
#pragma once
#include <atomic>
#include <optional>

#include "worker/cycle_report.h"

// How one update cycle ended, numbered as the steps that end it number their
// failures.
enum class CycleOutcome {
    updated = 0,
    // No device answered the search, or the commit's last attempt was not
    // echoed: the next cycle starts at once, without the error line.
    restart_cycle = 1,
    commit_refused = 2, // the device answered the commit, but not with "R6"
    ident_not_read = 7,
    adapter_list_failed = 101,
    adapter_not_opened = 102,
    no_image_fits = 121,
    up_to_date = 122,
    frame_not_acknowledged = 201,
    // With worker_settings.verify_after_commit: the device said "R6", and
    // then reported another version than the image's, or nothing at all.
    not_active_after_commit = 202,
    no_ident_after_commit = 203,
};

// One update from adapter wait to commit. When a device answered its identity
// request, the cycle's report goes to ui_hooks.cycle_finished before it returns.
CycleOutcome run_update();

// Returns once three pings in a row went unanswered.
void wait_until_silent();

// The worker thread's body; returns when the user declines another device,
// when worker_keep_running is cleared, or after one unit
// (worker_settings.one_unit). Gives the outcome of the last cycle that made
// a report, if any did.
std::optional<UnitOutcome> worker_main();

// Cleared to stop the worker between steps (tests and an ending front end).
// The worker checks it only where it waits for the user or for a device.
extern std::atomic<bool> worker_keep_running;
