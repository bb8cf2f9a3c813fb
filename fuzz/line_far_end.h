// The far end of the line as the fuzzer plays it: it hears the program's
// pings and request frames like a device, and answers with whatever the input
// says (fuzz/line_script.h): raw bytes at chosen moments, well-formed replies
// with fuzzed payloads, ping answers, device-like answers to a run of
// requests, echo on or off, the adapter pulled out.
//
// It also keeps what the checks after a run need: every request frame it
// heard and every byte it sent, with their times. After `silent_at_us` it
// says nothing more, so that every input ends in bounded virtual time; past
// `limit_us` it aborts (the program did not end).
#pragma once
#include <cstddef>
#include <cstdint>

#include "sim/far_end.h"

struct HeardFrame {
    uint64_t hash; // of the whole frame (line_hash)
    uint32_t length;
    uint8_t key, command;
    uint64_t start_us, end_us; // first and last byte heard
};

constexpr uint32_t LINE_HEARD_MAX = 8192;
constexpr uint32_t LINE_SENT_MAX = 1u << 18;
constexpr uint32_t LINE_RX_MAX = 4095 + 8;

struct LineIdentity {
    uint16_t h_code, b_code, s_version, id_a, id_b;
};

struct LineFarEnd {
    // Input records.
    const uint8_t* input;
    size_t size, pos;

    // Where the cursor stands: the record waiting to act.
    bool have_record;
    uint8_t op, anchor;
    uint64_t delay_us;
    uint64_t act_at_us; // SIM_NEVER while its anchor has not happened
    uint64_t last_act_us;
    size_t args; // offset of its arguments in input

    // Modes set by records.
    LineIdentity ident;
    uint8_t ping_mode;
    uint32_t pings;
    uint32_t auto_left;
    uint8_t auto_flags;

    // Answers waiting for their moment.
    uint64_t ping_due_us;
    uint64_t auto_due_us;
    uint8_t auto_key, auto_command;

    // The latest request frame heard.
    bool heard_request;
    uint8_t last_key;

    // Receiver.
    uint8_t rx[LINE_RX_MAX];
    uint32_t rx_len, rx_need;
    uint64_t rx_first_us, rx_last_us;

    uint64_t silent_at_us, limit_us;
    SimSink sink;

    // Observation.
    HeardFrame heard[LINE_HEARD_MAX];
    uint32_t heard_count; // may exceed LINE_HEARD_MAX; later frames are not stored
    uint8_t sent[LINE_SENT_MAX];
    uint64_t sent_us[LINE_SENT_MAX]; // when each byte has arrived at the program's end
    uint32_t sent_count;             // may exceed LINE_SENT_MAX likewise
};

extern LineFarEnd line_far_end;

// Starts afresh on `records` (the input after its config byte).
void line_far_end_reset(LineFarEnd* f, const uint8_t* records, size_t size, uint64_t silent_at_us,
                        uint64_t limit_us);
SimFarEnd line_far_end_table(LineFarEnd* f);

// FNV-1a over a frame; the same function names the bundle's frames.
uint64_t line_hash(const uint8_t* bytes, uint32_t count);

// Called whenever the far end runs (that is, inside every simulated call the
// program makes): the place for checks that must hold at every moment.
extern void (*line_watch)();
