// The program's process-wide records all at once: what they hold when the
// program starts. Tests, the fuzzers and the benchmarks run many cycles in
// one process and start each from here, so that nothing one cycle left
// behind (an open handle, a spinner position, a bundle, a hook) leaks into
// the next.
#pragma once

// Puts back, in this order: the front-end hooks and the status log's listener
// (none, so that clearing the log tells nobody), the status log, the adapter link and its
// open hint and driver note, the frame buffers, the device identity, the
// search spinner, the bundle (the carried one), the worker's run flag, the
// clock (the real one), the D2XX table (no driver) and the wait for bytes
// (polling). A simulated bench is installed afterwards (sim/sim_bench.h),
// since it replaces the last three.
void reset_program_state();
