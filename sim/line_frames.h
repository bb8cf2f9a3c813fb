// The frames on the line as the simulated far end, the test tools and the
// image maker see them: the two checksums, the ping and its answer, reply
// scrambling, building frames and finding one at the front of what was
// heard. The program's own copies (link/) stay apart on purpose: a fault in
// one is then caught by the other. Depends on nothing.
#pragma once
#include <cstdint>

// The line's CRC-16 (initial 0x7777, reflected polynomial 0x8408, no final XOR)
// and the common CRC-32 (as zlib's crc32, starting from crc = 0).
uint16_t sim_crc16(const uint8_t* bytes, uint32_t count);
uint32_t sim_crc32(uint32_t crc, const uint8_t* bytes, uint32_t count);

// The ping frame and its answer.
constexpr uint8_t SIM_PING[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
constexpr uint8_t SIM_PING_ANSWER[3] = {0xAC, 0x3A, 0x00};

// A reply's payload byte as sent, back to what the device meant:
// ((sent + 0x6A) XOR key), the reverse of the scrambling below.
inline uint8_t sim_unscramble(uint8_t sent, uint8_t key) {
    return uint8_t(uint8_t(sent + 0x6A) ^ key);
}

// Builds a reply frame as a ZT650 sends it: 0xAD, key, N, payload scrambled
// as ((p XOR key) - 0x6A), CRC-16 low byte first. Returns its length (N + 5);
// `out` holds at least N + 5 bytes. Used by scripts and by the ZT650 model.
uint32_t sim_build_reply(uint8_t key, const uint8_t* payload, uint8_t n, uint8_t* out);

// Builds a request frame: 0x35, key, cmd, n (LE), data, CRC-16. Returns n + 7.
uint32_t sim_build_request(uint8_t key, uint8_t cmd, const uint8_t* data, uint16_t n, uint8_t* out);

// What the front of the bytes heard so far holds, after `skip` bytes that
// start nothing (before the start byte) are passed over.
enum SimHeardKind {
    SIM_HEARD_MORE = 0,    // not complete yet; `length` once the header tells it, else 0
    SIM_HEARD_PING,        // a ping (requests only), `length` 5
    SIM_HEARD_FRAME,       // a whole frame of `length` bytes (its CRC is not checked)
    SIM_HEARD_NOT_A_FRAME, // a start byte whose header cannot be one: hunt from the next byte
};

struct SimHeard {
    SimHeardKind kind;
    uint32_t skip;
    uint32_t length;
};

// The receivers of the far ends: requests (0x35, key, command, n in two
// bytes, n data bytes, CRC; at most max_data data bytes) and pings.
SimHeard sim_heard_request(const uint8_t* bytes, uint32_t count, uint32_t max_data);
// The program's side: replies (0xAD, key, n, n payload bytes, CRC).
SimHeard sim_heard_reply(const uint8_t* bytes, uint32_t count);
