// The floor of a run: the shortest time in which the program, doing exactly
// what it is designed to do and nothing else, could have got through what
// actually crossed the line. Worked out from the far end's record of every
// byte (zt650-sim --trace, or the in-process tap of tavorin_perf), never from
// the program's own account of itself.
//
// What counts (T = one byte at 38400 baud, 10 bits: 1/3840 s = 260.4 us):
//  - an answered request: its n bytes (n T), the device's processing time for
//    its command (device sheet), the reply's r bytes (r T), then the 20 ms the
//    program waits after every exchange. The echo costs nothing on top: on a
//    single wire each byte comes back while it is being sent;
//  - an unanswered request (the bridge request on a unit without a module):
//    the time until the program may start its time-out (an FT232R returns
//    the echo's last byte n T after the write began; without echo, and on a
//    pseudo-terminal, at once), the time-out, and the 20 ms;
//  - an identity request whose echo was waited for in vain (a line without
//    echo): the 100 ms echo window, the 1500 ms time-out and the 20 ms, then
//    the ping that resynchronises (20 ms);
//  - the device search: 6 ms per ping sent; the silence check after the
//    update: 100 ms per round and 20 ms per ping;
//  - each break pulse (20 ms) and the 200 ms pause after the second one.
// Apart from that, an FT232R hands a reply's last byte to the host only at
// the next expiry of its latency timer (4 ms, as the program sets it) unless
// the event character (13) or a 62-byte batch comes first. That wait is
// reported apart: it is there on an adapter and absent on a pseudo-terminal
// (for a run on one, it is what an FT232R would have added).
#pragma once
#include <cstdint>
#include <vector>

enum : uint8_t {
    LINE_TO_DEVICE = 0,   // a byte reached the device (end of its stop bit)
    LINE_FROM_DEVICE = 1, // a byte the device sent reached the program's end
    LINE_BREAK_ON = 2,
    LINE_BREAK_OFF = 3,
};

struct LineEvent {
    uint64_t t_us;
    uint8_t kind;
    uint8_t byte;
};

// The program's end of the line.
struct LineEnd {
    // A single-wire cable: every byte sent comes back.
    bool echo;
    // An FT232R: FT_Write returns once at most 256 bytes are left to send,
    // and the echo arrives as the bytes leave. False: a pseudo-terminal, where
    // writes return at once and the simulator sends the echo back as soon as
    // it reads the bytes.
    bool adapter;
    // Break pulses, counted when the record holds no breaks (a
    // pseudo-terminal carries none).
    int break_pulses;
    // 200 ms pauses after a break pulse.
    int pauses;
};

struct LineFloor {
    // The floor's parts, in microseconds.
    double line_us;    // request and reply bytes on the critical path
    double device_us;  // the device's processing times
    double waits_us;   // the waits the program's design prescribes
    double latency_us; // an FT232R's latency timer (see above)

    // What crossed the line.
    uint64_t bytes_to_device, bytes_from_device;
    int frames, answered, unanswered, failed_identity;
    int pings_search, pings_resync, pings_tail, tail_rounds, breaks;
    int anomalies; // things a clean run does not contain; the first one below
    char anomaly[160];

    double without_latency_us() const { return line_us + device_us + waits_us; }
    double with_latency_us() const { return without_latency_us() + latency_us; }
};

// Works out the floor. Events may come in any order; they are sorted by time.
void line_floor(std::vector<LineEvent> events, const LineEnd& end, LineFloor* out);

// Reads a zt650-sim trace (lines "> T XX", "< T XX"; other lines are
// skipped). 0, or -1 when the file cannot be read.
int read_sim_trace(const char* path, std::vector<LineEvent>* out);
