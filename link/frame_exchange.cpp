#include "link/frame_exchange.h"

#include <cstring>

#include "adapter/adapter_link.h"
#include "platform/clock.h"

FrameBuffers frame_buffers = {};
uint32_t frames_resent = 0;

static constexpr uint32_t ECHO_WINDOW_MS = 100;
static constexpr uint32_t SETTLE_MS = 20;

uint16_t frame_crc16(const uint8_t* bytes, uint32_t count) {
    uint16_t crc = 0x7777;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t a = uint8_t(bytes[i] ^ (crc & 0xFF));
        a = uint8_t(a ^ (a << 4));
        crc = uint16_t(((uint16_t(a) << 8) | (crc >> 8)) ^ (a >> 4) ^ (uint16_t(a) << 3));
    }
    return crc;
}

ReplyCheck check_reply() {
    const FrameBuffers& f = frame_buffers;
    if (f.rx_len < 5)
        return ReplyCheck::too_short;
    if (f.rx_frame[0] != REPLY_START)
        return ReplyCheck::wrong_start;
    if (f.rx_len != uint32_t(f.rx_frame[2]) + 5)
        return ReplyCheck::wrong_length;
    if (frame_crc16(f.rx_frame, f.rx_len) != 0)
        return ReplyCheck::wrong_crc;
    return ReplyCheck::valid;
}

bool reply_code_is(char digit) {
    return frame_buffers.rx_frame[3] == 'R' && frame_buffers.rx_frame[4] == uint8_t(digit);
}

static FT_DWORD bytes_waiting() {
    FT_DWORD rx = 0, tx = 0, ev = 0;
    // The status itself is not trusted: a failed call leaves rx at 0.
    if (d2xx.FT_GetStatus(adapter_link.handle, &rx, &tx, &ev) != FT_OK)
        return 0;
    return rx;
}

// Reads and discards what is waiting, at most `chunk` bytes at a time.
static void discard_waiting(uint32_t chunk) {
    static uint8_t scratch[RX_FRAME_SIZE];
    if (chunk > sizeof scratch)
        chunk = sizeof scratch;
    for (;;) {
        FT_DWORD waiting = bytes_waiting();
        if (waiting == 0)
            return;
        FT_DWORD want = waiting < chunk ? waiting : chunk;
        FT_DWORD got = 0;
        if (d2xx.FT_Read(adapter_link.handle, scratch, want, &got) != FT_OK || got == 0)
            return;
    }
}

void flush_input() {
    discard_waiting(260);
}

// Waits for bytes until the last instant at which `window_ms` after `since`
// is not yet over, and at least one millisecond: the same instants at which
// a program reading every millisecond would find them.
static void wait_within(uint32_t since, uint32_t window_ms) {
    uint32_t last = window_ms + 1;
    uint32_t passed = ms_between(since, tick_ms());
    adapter_wait_for_bytes(adapter_link.handle, passed < last ? last - passed : 1);
}

// One byte if one is waiting; false when nothing came.
static bool read_one(uint8_t* b) {
    if (bytes_waiting() == 0)
        return false;
    FT_DWORD got = 0;
    return d2xx.FT_Read(adapter_link.handle, b, 1, &got) == FT_OK && got == 1;
}

static void store(uint8_t b) {
    FrameBuffers& f = frame_buffers;
    if (f.rx_len < RX_FRAME_SIZE)
        f.rx_frame[f.rx_len++] = b;
}

LinkStatus exchange_frame(uint32_t timeout_ms) {
    FrameBuffers& f = frame_buffers;
    discard_waiting(RX_FRAME_SIZE);

    FT_DWORD put = 0;
    if (d2xx.FT_Write(adapter_link.handle, f.tx_frame, f.tx_len, &put) != FT_OK)
        adapter_link.adapter_lost++;

    f.rx_len = 0;
    uint32_t t0 = tick_ms();
    bool awaiting_reply = f.echo_absent;

    if (!f.echo_absent) {
        for (;;) {
            uint32_t t = tick_ms();
            uint8_t b;
            if (read_one(&b)) {
                store(b);
                if (f.rx_len == 1 && b != f.tx_frame[0])
                    f.rx_len = 0;
                if (f.rx_len == f.tx_len && f.rx_len > 0) {
                    if (memcmp(f.rx_frame, f.tx_frame, f.tx_len) == 0) {
                        awaiting_reply = true;
                        break;
                    }
                    // A byte of the echo was wrong: slide by one and keep matching.
                    memmove(f.rx_frame, f.rx_frame + 1, f.rx_len - 1);
                    f.rx_len--;
                }
            } else {
                wait_within(t0, ECHO_WINDOW_MS);
            }
            if (ms_between(t0, t) > ECHO_WINDOW_MS)
                break;
        }
    }

    if (awaiting_reply)
        f.rx_len = 0;
    uint32_t t1 = tick_ms();
    LinkStatus result = awaiting_reply ? LinkStatus::no_reply : LinkStatus::no_echo;
    for (;;) {
        uint32_t t = tick_ms();
        uint8_t b;
        if (read_one(&b)) {
            store(b);
            if (f.rx_len == 1 && b != PING_ANSWER_START && b != REPLY_START)
                f.rx_len = 0;
            if (awaiting_reply && f.rx_len > 4 && f.rx_frame[1] == f.tx_frame[1] &&
                check_reply() == ReplyCheck::valid) {
                result = LinkStatus::ok;
                break;
            }
        } else {
            wait_within(t1, timeout_ms);
        }
        if (ms_between(t1, t) > timeout_ms)
            break;
    }

    if (result == LinkStatus::ok) {
        uint8_t key = f.rx_frame[1];
        for (uint32_t i = 3; i < f.rx_len; i++)
            f.rx_frame[i] = uint8_t((f.rx_frame[i] + 0x6A) ^ key);
    }
    sleep_ms(SETTLE_MS);
    return result;
}
