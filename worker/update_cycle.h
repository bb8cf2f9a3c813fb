// The worker: update cycles one after another until the user is done.
#pragma once
#include <atomic>

// One update from adapter wait to commit: 0 or the failing step's code.
int run_update();

// Returns once three pings in a row went unanswered.
void wait_until_silent();

// The worker thread's body; returns when the user declines another device.
void worker_main();

// Cleared to stop the worker between steps (tests and an ending front end).
// The worker checks it only where it waits for the user or for a device.
extern std::atomic<bool> worker_keep_running;
