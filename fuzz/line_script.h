// The byte format that drives the fuzzed far end of the line, shared by the
// fuzz target and the seed maker.
//
// Input:  [config] then records [op][when][arguments...] until the input ends.
//   config bit 0: the carried firmware bundle (else the small fuzz bundle)
//   config bit 1: the cable starts without echo
//   config bits 2-3: where the tick counter starts (see line_tick_start)
//   config bit 4: the adapter is plugged in only after 6.3 s
//   config bit 5: the first two device list builds and the first list read fail
//   config bit 6: the first three list builds report the adapter with ID 0
//   config bit 7: the adapter refuses flow control, latency and event character
// Every byte value is a valid op (taken modulo LINE_OP_COUNT); missing
// arguments at the end of the input read as zero.
//
// `when` says at what moment the record acts: its top two bits choose the
// anchor, its low six bits a delay after that anchor (line_delay_us).
#pragma once
#include <cstdint>

enum LineOp : uint8_t {
    LINE_RAW = 0,    // [len][bytes]: sends the bytes as they are
    LINE_REPLY,      // [len][payload]: a well-formed reply to the latest request
    LINE_CODE,       // [c]: well-formed reply "R" c; for c = '1' the identity follows
    LINE_IDENT,      // [h b s a b, 2 bytes each, little-endian]: sets the identity
    LINE_PING_REPLY, // sends a ping answer 0xAC 0x3A 0x00
    LINE_AUTO,       // [count][flags]: answers the next `count` requests as a device does
    LINE_ECHO,       // [on]: the cable echoes (bit 0 set) or not from now on
    LINE_PINGS,      // [mode]: how pings are answered from now on (LinePingMode)
    LINE_VANISH,     // the adapter is pulled out (if the program has it open)
    LINE_OP_COUNT
};

// Anchors (top two bits of `when`).
enum : uint8_t {
    LINE_AT_REQUEST_END = 0,   // the next request frame has been heard completely
    LINE_AT_PREVIOUS = 1,      // the previous record acted (the first: time 0)
    LINE_AT_PING = 2,          // the next ping has been heard
    LINE_AT_REQUEST_START = 3, // the header of the next request frame has been heard
};

// LINE_AUTO flags.
enum : uint8_t {
    LINE_AUTO_BRIDGE = 1,    // the bridge request is answered ("R7")
    LINE_AUTO_REFUSE = 2,    // the commit is refused ("R0", 0x04)
    LINE_AUTO_FAST = 4,      // every answer 1 ms after the request, not the device's times
    LINE_AUTO_WRONG_KEY = 8, // answers carry the key byte + 1
    LINE_AUTO_BAD_CRC = 16,  // answers carry a wrong CRC
};

// Ping answering (LINE_PINGS argument modulo LINE_PING_MODES).
enum LinePingMode : uint8_t {
    LINE_PINGS_ANSWER = 0, // every ping, 1 ms after it (the start state)
    LINE_PINGS_SILENT,     // none
    LINE_PINGS_EVERY_2ND,  // every second ping
    LINE_PINGS_DOUBLE,     // two answers at once
    LINE_PINGS_NOISY,      // noise bytes around the answer
    LINE_PING_MODES
};

constexpr uint8_t line_when(uint8_t anchor, uint8_t delay_code) {
    return uint8_t((anchor << 6) | (delay_code & 0x3F));
}

// Delay codes: fine steps near 0, then the ranges around the program's own
// waits (20 ms settle, 100 ms echo window, 1500 ms and 4000 ms time-outs).
inline uint64_t line_delay_us(uint8_t code) {
    code &= 0x3F;
    if (code < 16)
        return uint64_t(code) * 250; // 0 .. 3.75 ms
    if (code < 32)
        return 4000 + uint64_t(code - 16) * 4000; // 4 .. 64 ms
    if (code < 48)
        return 90000 + uint64_t(code - 32) * 100000; // 90 .. 1590 ms
    if (code < 56)
        return 1460000 + uint64_t(code - 48) * 10000; // 1460 .. 1530 ms
    return 3940000 + uint64_t(code - 56) * 20000;     // 3940 .. 4080 ms
}

inline uint32_t line_tick_start(uint8_t config) {
    switch ((config >> 2) & 3) {
    case 1:
        return 0xFFFFFFFFu - 3000; // wraps during the first search
    case 2:
        return 0xFFFFFFFFu - 40000; // wraps later in the cycle
    case 3:
        return 0x7FFFFFFFu;
    default:
        return 0;
    }
}

enum : uint8_t {
    LINE_CONFIG_CARRIED = 1,
    LINE_CONFIG_NO_ECHO = 2,
    LINE_CONFIG_ADAPTER_LATE = 16,
    LINE_CONFIG_LIST_FAILS = 32,
    LINE_CONFIG_ID_ZERO = 64,
    LINE_CONFIG_REFUSING = 128,
};

constexpr uint64_t LINE_ADAPTER_APPEARS_US = 6300000;
