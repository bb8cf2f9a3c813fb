// One complete update of the "en" device in process, against the simulated
// FT232R and ZT650, with every byte on the line recorded at the far end: the
// unit heard at the bench, not the program's own account of itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bench/line_floor.h"

// Where the record goes: a buffer of `capacity` events supplied by the
// caller (shared memory when the run is a child process).
struct LineTap {
    LineEvent* events;
    uint32_t capacity;
    uint32_t count; // may exceed capacity; later events are not stored
};

// Runs worker_main once on the virtual clock (real_clock false: finished at
// once, simulated time only) or on the real one (sim_install_realtime), the
// closing question answered No. The simulated operator unplugs the unit
// `unplug_after_ms` after the update and never brings another. Returns 0
// when the device holds the image, finished and committed; otherwise writes
// why to `why`. `elapsed_us`: the simulated time the run took.
int update_in_process(bool echo, bool real_clock, uint32_t unplug_after_ms, LineTap* tap,
                      uint64_t* elapsed_us, char* why, size_t why_size);

// Break pulses recorded; the run's 200 ms pauses are one per non-bridged
// cycle.
constexpr int UPDATE_PAUSES = 1;
