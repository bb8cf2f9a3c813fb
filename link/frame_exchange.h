// One request frame out, at most one reply frame back: echo handling, reply
// validation, unscrambling, and the shared frame buffers.
#pragma once
#include <cstdint>

#include "link/link_status.h"

constexpr uint32_t TX_FRAME_SIZE = 8192;
constexpr uint32_t RX_FRAME_SIZE = 4096;
constexpr uint32_t DEFERRED_FRAME_SIZE = 4120;

struct FrameBuffers {
    uint8_t tx_frame[TX_FRAME_SIZE];
    uint32_t tx_len;
    uint8_t rx_frame[RX_FRAME_SIZE];
    uint32_t rx_len;
    uint8_t deferred_frame[DEFERRED_FRAME_SIZE];
    uint32_t deferred_len;
    bool echo_absent; // the line does not return what we send
};

extern FrameBuffers frame_buffers;

// Request frames sent again after a failed attempt, counted by the steps that
// retry (identity, image frames, commit) for the cycle's report; the cycle
// sets it to 0 when it starts.
extern uint32_t frames_resent;

// Reply start bytes. 0xAC starts the ping answer and is never a valid reply.
constexpr uint8_t REPLY_START = 0xAD;
constexpr uint8_t PING_ANSWER_START = 0xAC;

// Sends tx_frame and waits up to timeout_ms for a valid reply with the same
// key byte; on success (ok) rx_frame holds it with its payload unscrambled.
// Otherwise no_echo (the line did not return the frame and no reply came) or
// no_reply.
LinkStatus exchange_frame(uint32_t timeout_ms);

// Discards whatever waits in the adapter's receive queue.
void flush_input();

uint16_t frame_crc16(const uint8_t* bytes, uint32_t count);

// What check_reply found wrong with a reply, if anything.
enum class ReplyCheck {
    valid = 0,
    too_short = 1,    // under 5 bytes
    wrong_start = 2,  // start byte not 0xAD
    wrong_length = 3, // length byte disagrees with rx_len
    wrong_crc = 4,
};

// Validates rx_frame[0..rx_len).
ReplyCheck check_reply();

// True when rx_frame holds an unscrambled reply whose code is "R" + digit.
bool reply_code_is(char digit);
