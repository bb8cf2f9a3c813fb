// What sits behind the serial line: the interface every simulated far end
// offers, the line's timing, and the two small far ends used by link tests
// (a ping responder and a scripted stream). The full ZT650 model is in
// sim/zt650.h.
//
// A far end knows nothing of the FT232R or of the clock that drives it. The
// same models run in three harnesses: in process on a virtual clock
// (sim/sim.h), in process on the real clock (sim_install_realtime), and behind
// a pseudo-terminal at real time (tools/zt650-sim).
//
// How a harness drives a far end (all times in microseconds on the harness's
// own time line, never decreasing from one call to the next):
//  1. Give it an output sink with `attach` before anything else. The far end
//     sends every byte it puts on the line through that sink.
//  2. For every byte that has completely arrived at the far end (its stop bit
//     has ended), call `receive(byte, at_us)`. Bytes the program writes
//     arrive one byte time apart when written back to back.
//  3. When the line goes into break call `line_break(true, at_us)`, when it is
//     released `line_break(false, at_us)`. A break carries no bytes.
//  4. Between bytes, call `advance(now_us)` no later than `next_event()` says:
//     the far end acts on its timers there (processing times, timeouts,
//     operator actions, faults at given moments). `next_event()` returns
//     SIM_NEVER when nothing is due without further input. Calling `advance`
//     more often is harmless.
//  5. The sink's `send(bytes, count, not_before_us)` queues bytes towards the
//     program: they leave back to back at the line rate, the first one no
//     earlier than not_before_us and no earlier than the end of whatever was
//     queued before. It returns the moment the last of them will have
//     arrived at the other end, which the far end uses to know when it has
//     finished talking. A harness may also deliver nothing (no adapter), but
//     it still returns the time the bytes would have taken.
#pragma once
#include <cstdint>

#include "sim/line_frames.h"

constexpr uint64_t SIM_NEVER = UINT64_MAX;

// 38400 baud, 10 bit times per byte: 3840 bytes a second, about 260.4 us each.
constexpr uint64_t SIM_BYTES_PER_SECOND = 3840;

// End of byte k (0-based) of a run of bytes sent back to back from run_start_us.
// Computed from the index so that long runs do not drift.
inline uint64_t sim_byte_end_us(uint64_t run_start_us, uint64_t k) {
    return run_start_us + (k + 1) * 1000000u / SIM_BYTES_PER_SECOND;
}

// Duration of `count` bytes back to back.
inline uint64_t sim_bytes_us(uint64_t count) {
    return count * 1000000u / SIM_BYTES_PER_SECOND;
}

struct SimSink {
    void* ctx;
    uint64_t (*send)(void* ctx, const uint8_t* bytes, uint32_t count, uint64_t not_before_us);
};

struct SimFarEnd {
    void* ctx;
    void (*attach)(void* ctx, const SimSink* sink);
    void (*receive)(void* ctx, uint8_t byte, uint64_t at_us);
    void (*line_break)(void* ctx, bool on, uint64_t at_us);
    void (*advance)(void* ctx, uint64_t now_us);
    uint64_t (*next_event)(void* ctx);
};

// Sends through a sink; returns the end time (or not_before_us when the sink is unset).
uint64_t sim_sink_send(const SimSink* sink, const uint8_t* bytes, uint32_t count,
                       uint64_t not_before_us);

// ---------------------------------------------------------------------------
// Ping responder: answers every ping 1 ms after its last byte, nothing else.

constexpr uint32_t SIM_NOISE_MAX = 64;

struct SimPinger {
    // Settings (zeroed by sim_pinger_reset: answers every ping, no noise).
    bool silent;        // never answers
    uint32_t every;     // answers only every `every`-th ping (0 or 1: every ping)
    uint32_t noise_len; // bytes sent just before each answer
    uint8_t noise[SIM_NOISE_MAX];

    // Observation.
    uint32_t pings;   // pings heard
    uint32_t answers; // answers sent
    uint64_t last_answer_end_us;

    // Internal.
    SimSink sink;
    uint8_t window[5];
    uint32_t window_len;
};

extern SimPinger sim_pinger;

void sim_pinger_reset(SimPinger* p);
SimFarEnd sim_pinger_far_end(SimPinger* p);

// ---------------------------------------------------------------------------
// Scripted far end: sends given bytes at given moments and records what it
// hears. A step fires either at an absolute time, or a delay after the
// moment the far end has heard its k-th byte (counted from 1 since reset),
// which lets a test answer "2 ms after the request's last byte".

constexpr uint32_t SIM_SCRIPT_STEPS = 256;
constexpr uint32_t SIM_SCRIPT_POOL = 65536;
constexpr uint32_t SIM_SCRIPT_HEARD = 65536;

struct SimScriptStep {
    uint64_t at_us;        // absolute time, or the delay after the byte below
    uint64_t after_byte;   // 0: at_us is absolute; k: at_us counts from the k-th byte heard
    uint32_t first, count; // the bytes, in the pool
    bool done;
};

struct SimScript {
    SimScriptStep steps[SIM_SCRIPT_STEPS];
    uint32_t step_count;
    uint8_t pool[SIM_SCRIPT_POOL];
    uint32_t pool_used;

    // Observation: every byte heard, with its arrival time.
    uint8_t heard[SIM_SCRIPT_HEARD];
    uint64_t heard_us[SIM_SCRIPT_HEARD];
    uint64_t heard_count; // may exceed SIM_SCRIPT_HEARD; later bytes are not stored
    uint32_t breaks;      // breaks seen (counted when released)

    SimSink sink;
};

extern SimScript sim_script;

void sim_script_reset(SimScript* s);
// Both return 0, or -1 when the script is full.
int sim_script_at(SimScript* s, uint64_t at_us, const uint8_t* bytes, uint32_t count);
int sim_script_after(SimScript* s, uint64_t kth_byte, uint64_t delay_us, const uint8_t* bytes,
                     uint32_t count);
SimFarEnd sim_script_far_end(SimScript* s);
