#include "fuzz/line_far_end.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/line_script.h"
#include "sim/sim.h"
#include "sim/zt650.h"

LineFarEnd line_far_end;
void (*line_watch)() = nullptr;

static constexpr uint64_t PING_ANSWER_US = 1000;
static constexpr uint64_t FRAME_PAUSE_US = 20000; // a longer pause drops a partial frame
static constexpr uint32_t MAX_DATA = 4088;

uint64_t line_hash(const uint8_t* bytes, uint32_t count) {
    uint64_t h = 0xCBF29CE484222325u;
    for (uint32_t i = 0; i < count; i++) {
        h ^= bytes[i];
        h *= 0x100000001B3u;
    }
    return h;
}

static uint8_t arg(const LineFarEnd* f, size_t i) {
    size_t at = f->args + i;
    return at < f->size ? f->input[at] : 0;
}

// Bytes of the current record's arguments from offset i, n of them, zero
// where the input has ended.
static void arg_bytes(const LineFarEnd* f, size_t i, uint8_t* out, uint32_t n) {
    for (uint32_t k = 0; k < n; k++)
        out[k] = arg(f, i + k);
}

static size_t args_length(const LineFarEnd* f) {
    switch (f->op) {
    case LINE_RAW:
    case LINE_REPLY:
        return 1u + arg(f, 0);
    case LINE_CODE:
    case LINE_ECHO:
    case LINE_PINGS:
        return 1;
    case LINE_IDENT:
        return 10;
    case LINE_AUTO:
        return 2;
    default:
        return 0;
    }
}

static void load_record(LineFarEnd* f) {
    if (f->pos >= f->size) {
        f->have_record = false;
        return;
    }
    f->have_record = true;
    f->op = uint8_t(f->input[f->pos] % LINE_OP_COUNT);
    uint8_t when = f->pos + 1 < f->size ? f->input[f->pos + 1] : 0;
    f->anchor = uint8_t(when >> 6);
    f->delay_us = line_delay_us(when);
    f->args = f->pos + 2;
    f->pos = f->args + args_length(f);
    f->act_at_us = f->anchor == LINE_AT_PREVIOUS ? f->last_act_us + f->delay_us : SIM_NEVER;
}

static bool waiting_for(const LineFarEnd* f, uint8_t anchor) {
    return f->have_record && f->act_at_us == SIM_NEVER && f->anchor == anchor;
}

static void send(LineFarEnd* f, const uint8_t* bytes, uint32_t n, uint64_t at_us) {
    if (n == 0 || at_us >= f->silent_at_us)
        return;
    uint64_t end = sim_sink_send(&f->sink, bytes, n, at_us);
    for (uint32_t i = 0; i < n; i++) {
        if (f->sent_count < LINE_SENT_MAX) {
            f->sent[f->sent_count] = bytes[i];
            f->sent_us[f->sent_count] = end - sim_bytes_us(n - 1 - i);
        }
        f->sent_count++;
    }
}

static uint32_t identity_payload(const LineFarEnd* f, uint8_t* p) {
    const LineIdentity& id = f->ident;
    const uint8_t letters[5] = {'H', 'B', 'S', 'a', 'b'};
    const uint16_t values[5] = {id.h_code, id.b_code, id.s_version, id.id_a, id.id_b};
    p[0] = 'R';
    p[1] = '1';
    for (int k = 0; k < 5; k++) {
        p[2 + 3 * k] = letters[k];
        p[3 + 3 * k] = uint8_t(values[k]);
        p[4 + 3 * k] = uint8_t(values[k] >> 8);
    }
    return 17;
}

static void send_reply(LineFarEnd* f, uint8_t key, const uint8_t* payload, uint8_t n,
                       uint64_t at_us, bool bad_crc) {
    uint8_t frame[260];
    uint32_t len = sim_build_reply(key, payload, n, frame);
    if (bad_crc)
        frame[len - 1] ^= 0x5A;
    send(f, frame, len, at_us);
}

// What a device says to a request, and after how long; false: nothing.
static bool device_answer(const LineFarEnd* f, uint8_t command, uint8_t* payload, uint8_t* n,
                          uint64_t* delay_us) {
    uint32_t ms = ZT650_OTHER_MS;
    switch (command) {
    case ZT650_IDENTIFY:
        *n = uint8_t(identity_payload(f, payload));
        ms = ZT650_IDENTIFY_MS;
        break;
    case ZT650_BRIDGE:
        if (!(f->auto_flags & LINE_AUTO_BRIDGE))
            return false;
        payload[0] = 'R';
        payload[1] = '7';
        *n = 2;
        ms = ZT650_BRIDGE_MS;
        break;
    case ZT650_BEGIN:
    case ZT650_WRITE:
    case ZT650_FINISH:
        payload[0] = 'R';
        payload[1] = '8';
        *n = 2;
        ms = command == ZT650_BEGIN   ? ZT650_BEGIN_MS
             : command == ZT650_WRITE ? ZT650_WRITE_MS
                                      : ZT650_FINISH_MS;
        break;
    case ZT650_COMMIT:
        payload[0] = 'R';
        payload[1] = (f->auto_flags & LINE_AUTO_REFUSE) ? '0' : '6';
        payload[2] = 0x04;
        *n = (f->auto_flags & LINE_AUTO_REFUSE) ? 3 : 2;
        ms = ZT650_COMMIT_MS;
        break;
    case ZT650_CHECK:
        payload[0] = 'R';
        payload[1] = '5';
        *n = 2;
        break;
    default:
        payload[0] = 'R';
        payload[1] = '0';
        payload[2] = 0xFF;
        *n = 3;
        break;
    }
    *delay_us = (f->auto_flags & LINE_AUTO_FAST) ? 1000 : uint64_t(ms) * 1000;
    return true;
}

static void send_auto(LineFarEnd* f, uint64_t at_us) {
    uint8_t payload[32];
    uint8_t n = 0;
    uint64_t delay = 0;
    if (!device_answer(f, f->auto_command, payload, &n, &delay))
        return;
    uint8_t key = f->auto_key;
    if (f->auto_flags & LINE_AUTO_WRONG_KEY)
        key = uint8_t(key + 1);
    send_reply(f, key, payload, n, at_us, (f->auto_flags & LINE_AUTO_BAD_CRC) != 0);
}

static void send_ping_answer(LineFarEnd* f, uint64_t at_us) {
    static const uint8_t NOISY[] = {0xAC, 0x00, 0x3A, 0xAC, 0x3A, 0x00, 0xAD, 0x3A};
    switch (f->ping_mode) {
    case LINE_PINGS_SILENT:
        return;
    case LINE_PINGS_EVERY_2ND:
        if (f->pings % 2 == 1)
            return;
        break;
    case LINE_PINGS_DOUBLE: {
        const uint8_t two[6] = {0xAC, 0x3A, 0x00, 0xAC, 0x3A, 0x00};
        send(f, two, sizeof two, at_us);
        return;
    }
    case LINE_PINGS_NOISY:
        send(f, NOISY, sizeof NOISY, at_us);
        return;
    default:
        break;
    }
    send(f, SIM_PING_ANSWER, sizeof SIM_PING_ANSWER, at_us);
}

// The current record acts at f->act_at_us.
static void act(LineFarEnd* f) {
    uint64_t t = f->act_at_us;
    uint8_t buffer[260];
    switch (f->op) {
    case LINE_RAW: {
        uint8_t n = arg(f, 0);
        arg_bytes(f, 1, buffer, n);
        send(f, buffer, n, t);
        break;
    }
    case LINE_REPLY: {
        uint8_t n = arg(f, 0);
        arg_bytes(f, 1, buffer, n);
        send_reply(f, f->last_key, buffer, n, t, false);
        break;
    }
    case LINE_CODE: {
        uint8_t n = 2;
        buffer[0] = 'R';
        buffer[1] = arg(f, 0);
        if (buffer[1] == '1')
            n = uint8_t(identity_payload(f, buffer));
        send_reply(f, f->last_key, buffer, n, t, false);
        break;
    }
    case LINE_IDENT: {
        uint8_t b[10];
        arg_bytes(f, 0, b, 10);
        f->ident.h_code = uint16_t(b[0] | (b[1] << 8));
        f->ident.b_code = uint16_t(b[2] | (b[3] << 8));
        f->ident.s_version = uint16_t(b[4] | (b[5] << 8));
        f->ident.id_a = uint16_t(b[6] | (b[7] << 8));
        f->ident.id_b = uint16_t(b[8] | (b[9] << 8));
        break;
    }
    case LINE_PING_REPLY:
        send(f, SIM_PING_ANSWER, sizeof SIM_PING_ANSWER, t);
        break;
    case LINE_AUTO:
        f->auto_left = arg(f, 0);
        f->auto_flags = arg(f, 1);
        break;
    case LINE_ECHO:
        sim_adapter.echo = (arg(f, 0) & 1) != 0;
        break;
    case LINE_PINGS:
        f->ping_mode = uint8_t(arg(f, 0) % LINE_PING_MODES);
        break;
    case LINE_VANISH:
        // Only an adapter the program holds open: one pulled out before that
        // would leave the cycle waiting for an adapter for ever, as it should.
        if (sim_adapter.present && sim_adapter.handle)
            sim_adapter.vanish_at_us = t;
        break;
    default:
        break;
    }
}

static void far_advance(void* ctx, uint64_t now_us) {
    LineFarEnd* f = static_cast<LineFarEnd*>(ctx);
    if (line_watch)
        line_watch();
    if (now_us > f->limit_us) {
        fprintf(stderr, "fuzz_line: the update cycle did not end (%.1f s of virtual time)\n",
                double(now_us) / 1e6);
        abort();
    }
    if (f->ping_due_us <= now_us) {
        uint64_t t = f->ping_due_us;
        f->ping_due_us = SIM_NEVER;
        send_ping_answer(f, t);
    }
    if (f->auto_due_us <= now_us) {
        uint64_t t = f->auto_due_us;
        f->auto_due_us = SIM_NEVER;
        send_auto(f, t);
    }
    while (f->have_record && f->act_at_us <= now_us) {
        if (f->act_at_us >= f->silent_at_us) {
            f->have_record = false;
            break;
        }
        act(f);
        f->last_act_us = f->act_at_us;
        load_record(f);
    }
}

static uint64_t far_next_event(void* ctx) {
    const LineFarEnd* f = static_cast<const LineFarEnd*>(ctx);
    uint64_t t = f->ping_due_us < f->auto_due_us ? f->ping_due_us : f->auto_due_us;
    if (f->have_record && f->act_at_us < t)
        t = f->act_at_us;
    return t;
}

static void due_at(LineFarEnd* f, uint64_t* slot, uint64_t t) {
    *slot = t < f->silent_at_us ? t : SIM_NEVER;
}

static void heard_ping(LineFarEnd* f, uint64_t at_us) {
    f->pings++;
    if (waiting_for(f, LINE_AT_PING))
        f->act_at_us = at_us + f->delay_us;
    due_at(f, &f->ping_due_us, at_us + PING_ANSWER_US);
}

static void heard_header(LineFarEnd* f) {
    f->last_key = f->rx[1];
    if (waiting_for(f, LINE_AT_REQUEST_START))
        f->act_at_us = f->rx_first_us + f->delay_us;
}

static void heard_frame(LineFarEnd* f, uint64_t at_us) {
    if (f->heard_count < LINE_HEARD_MAX) {
        HeardFrame& h = f->heard[f->heard_count];
        h.hash = line_hash(f->rx, f->rx_len);
        h.length = f->rx_len;
        h.key = f->rx[1];
        h.command = f->rx[2];
        h.start_us = f->rx_first_us;
        h.end_us = at_us;
    }
    f->heard_count++;
    f->heard_request = true;
    if (waiting_for(f, LINE_AT_REQUEST_END))
        f->act_at_us = at_us + f->delay_us;
    if (f->auto_left > 0) {
        f->auto_left--;
        uint8_t payload[32];
        uint8_t n = 0;
        uint64_t delay = 0;
        if (device_answer(f, f->rx[2], payload, &n, &delay)) {
            f->auto_key = f->rx[1];
            f->auto_command = f->rx[2];
            due_at(f, &f->auto_due_us, at_us + delay);
        }
    }
}

// The receiver: hunts for 0x35, tells pings from request frames, and takes
// a frame by the length in its header.
static void feed(LineFarEnd* f, uint8_t byte, uint64_t at_us) {
    if (f->rx_len == 0) {
        if (byte != 0x35)
            return;
        f->rx_first_us = at_us;
    }
    f->rx[f->rx_len++] = byte;
    if (f->rx_len == 5) {
        SimHeard heard = sim_heard_request(f->rx, 5, MAX_DATA);
        if (heard.kind == SIM_HEARD_PING) {
            f->rx_len = 0;
            heard_ping(f, at_us);
            return;
        }
        if (heard.kind == SIM_HEARD_NOT_A_FRAME) {
            // Not a frame: hunt again from the byte after its start.
            uint8_t rest[4];
            memcpy(rest, f->rx + 1, 4);
            f->rx_len = 0;
            for (uint8_t b : rest)
                feed(f, b, at_us);
            return;
        }
        f->rx_need = heard.length;
        heard_header(f);
    }
    if (f->rx_len >= 5 && f->rx_len == f->rx_need) {
        heard_frame(f, at_us);
        f->rx_len = 0;
    }
}

static void far_receive(void* ctx, uint8_t byte, uint64_t at_us) {
    LineFarEnd* f = static_cast<LineFarEnd*>(ctx);
    far_advance(ctx, at_us);
    if (f->rx_len > 0 && at_us - f->rx_last_us > FRAME_PAUSE_US)
        f->rx_len = 0;
    f->rx_last_us = at_us;
    feed(f, byte, at_us);
}

static void far_break(void* ctx, bool, uint64_t at_us) {
    LineFarEnd* f = static_cast<LineFarEnd*>(ctx);
    far_advance(ctx, at_us);
    f->rx_len = 0;
}

static void far_attach(void* ctx, const SimSink* sink) {
    static_cast<LineFarEnd*>(ctx)->sink = *sink;
}

void line_far_end_reset(LineFarEnd* f, const uint8_t* records, size_t size, uint64_t silent_at_us,
                        uint64_t limit_us) {
    f->input = records;
    f->size = size;
    f->pos = 0;
    f->last_act_us = 0;
    f->ident = {0x0A31, 0x0235, 0x013E, 12, 345};
    f->ping_mode = LINE_PINGS_ANSWER;
    f->pings = 0;
    f->auto_left = 0;
    f->auto_flags = 0;
    f->ping_due_us = SIM_NEVER;
    f->auto_due_us = SIM_NEVER;
    f->auto_key = 0;
    f->auto_command = 0;
    f->heard_request = false;
    f->last_key = 0;
    f->rx_len = 0;
    f->rx_need = 0;
    f->rx_first_us = 0;
    f->rx_last_us = 0;
    f->silent_at_us = silent_at_us;
    f->limit_us = limit_us;
    f->sink = {};
    f->heard_count = 0;
    f->sent_count = 0;
    load_record(f);
}

SimFarEnd line_far_end_table(LineFarEnd* f) {
    return {f, far_attach, far_receive, far_break, far_advance, far_next_event};
}
