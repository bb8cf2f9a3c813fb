#include "sim/zt650.h"

#include <cstring>

#include "bundle/bundle.h"

Zt650Bench zt650_bench;

const char* const zt650_profile_names[ZT650_PROFILE_COUNT] = {"en",       "cz",
                                                              "fr",       "current",
                                                              "newer",    "foreign",
                                                              "bridge",   "bridge-current",
                                                              "inactive", "bridge-inactive"};

static uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
static uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
static void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t(v >> 8);
}

int zt650_profile(const char* name, Zt650Config* cfg) {
    struct Profile {
        const char* name;
        Zt650Identity unit;
        bool has_module;
        Zt650Identity module;
        bool unit_no_activate = false;
        bool module_no_activate = false;
    };
    static const Profile profiles[ZT650_PROFILE_COUNT] = {
        {"en", {0x0A31, 0x0235, 0x013E, 12, 345}, false, {}},
        {"cz", {0x0A32, 0x0235, 0x013E, 2101, 4321}, false, {}},
        {"fr", {0x0A33, 0x0235, 0x013E, 3307, 65535}, false, {}},
        {"current", {0x0A31, 0x0235, 0x013F, 412, 7}, false, {}},
        {"newer", {0x0A31, 0x0235, 0x0140, 518, 0}, false, {}},
        {"foreign", {0x0B10, 0x0235, 0x0101, 64000, 1}, false, {}},
        {"bridge", {0x0A31, 0x0235, 0x013E, 701, 8800}, true, {0x0A32, 0x0235, 0x013E, 702, 8801}},
        {"bridge-current",
         {0x0A31, 0x0235, 0x013E, 811, 9900},
         true,
         {0x0A32, 0x0235, 0x013F, 812, 9901}},
        {"inactive", {0x0A31, 0x0235, 0x013E, 913, 4400}, false, {}, true, false},
        {"bridge-inactive",
         {0x0A31, 0x0235, 0x013E, 1021, 5500},
         true,
         {0x0A32, 0x0235, 0x013E, 1022, 5501},
         false,
         true},
    };
    if (!name)
        return -1;
    for (const Profile& p : profiles) {
        if (strcmp(p.name, name) != 0)
            continue;
        memset(cfg, 0, sizeof *cfg);
        cfg->unit = p.unit;
        cfg->has_module = p.has_module;
        cfg->module = p.module;
        cfg->unit_no_activate = p.unit_no_activate;
        cfg->module_no_activate = p.module_no_activate;
        cfg->unplug_after_ms = 1000;
        cfg->replug_after_ms = 2000;
        return 0;
    }
    return -1;
}

int zt650_add_fault(Zt650Config* cfg, const Zt650Fault& fault) {
    if (cfg->fault_count >= ZT650_MAX_FAULTS)
        return -1;
    cfg->faults[cfg->fault_count++] = fault;
    return 0;
}

// ---------------------------------------------------------------------------
// Faults

static bool in_range(uint64_t value, const Zt650Fault& f) {
    uint32_t repeat = f.repeat ? f.repeat : 1;
    return value >= f.nth && value < uint64_t(f.nth) + repeat;
}

// The first fault of `kind` that picks the frame (number overall, nth of its command).
static void count_hit(Zt650Bench* b, int i) {
    b->fault_hits[i]++;
    b->last_fault_hit_us = b->now_us;
}

static const Zt650Fault* frame_fault(Zt650Bench* b, int kind, uint8_t cmd, uint32_t number,
                                     uint32_t cmd_nth) {
    for (int i = 0; i < b->config.fault_count; i++) {
        const Zt650Fault& f = b->config.faults[i];
        if (f.kind != kind)
            continue;
        if (f.cmd == ZT650_ANY_CMD ? in_range(number, f) : (f.cmd == cmd && in_range(cmd_nth, f))) {
            count_hit(b, i);
            return &f;
        }
    }
    return nullptr;
}

static const Zt650Fault* byte_fault(Zt650Bench* b, int kind, uint64_t k) {
    for (int i = 0; i < b->config.fault_count; i++) {
        const Zt650Fault& f = b->config.faults[i];
        if (f.kind == kind && in_range(k, f)) {
            count_hit(b, i);
            return &f;
        }
    }
    return nullptr;
}

static uint8_t mask_of(const Zt650Fault& f) {
    return f.mask ? f.mask : 0xFF;
}

// Everything the device puts on the line goes through here, so that byte
// faults hit replies, ping answers and noise alike.
static uint64_t bench_send(Zt650Bench* b, const uint8_t* bytes, uint32_t count,
                           uint64_t not_before_us) {
    uint8_t out[ZT650_MAX_FRAME + 64];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < sizeof out; i++) {
        b->bytes_sent++;
        if (byte_fault(b, ZT650_FAULT_TX_LOSE, b->bytes_sent))
            continue;
        uint8_t v = bytes[i];
        if (const Zt650Fault* f = byte_fault(b, ZT650_FAULT_TX_FLIP, b->bytes_sent))
            v = uint8_t(v ^ mask_of(*f));
        out[n++] = v;
    }
    if (n == 0)
        return not_before_us;
    return sim_sink_send(&b->sink, out, n, not_before_us);
}

// ---------------------------------------------------------------------------
// One ZT650

static void core_init(Zt650Core* c, const Zt650Identity& id) {
    memset(c, 0, sizeof *c);
    c->ident = id;
    memset(c->flash, 0xFF, sizeof c->flash);
    c->reply_at_us = SIM_NEVER;
}

static bool core_busy(const Zt650Core* c, uint64_t at_us) {
    return c->reply_at_us != SIM_NEVER || at_us < c->busy_until_us;
}

static void core_reset_receiver(Zt650Core* c, uint32_t* counter) {
    if (c->rx_len && counter)
        (*counter)++;
    c->rx_len = 0;
}

static void core_drop_front(Zt650Core* c, uint32_t count) {
    memmove(c->rx, c->rx + count, c->rx_len - count);
    c->rx_len -= count;
}

static void handle_ping(Zt650Bench* b, Zt650Core* c, uint64_t at_us) {
    c->pings++;
    b->pings++;
    if (b->quiet_since_us == SIM_NEVER)
        b->quiet_since_us = at_us;
    if (frame_fault(b, ZT650_FAULT_PING_SILENT, 0, b->pings, b->pings))
        return;
    bench_send(b, SIM_PING_ANSWER, 3, at_us + ZT650_PING_ANSWER_MS * 1000u);
    c->ping_answers++;
}

static void unplug(Zt650Bench* b, uint64_t at_us, bool replug);

static uint32_t processing_ms(uint8_t cmd) {
    switch (cmd) {
    case ZT650_IDENTIFY:
        return ZT650_IDENTIFY_MS;
    case ZT650_BRIDGE:
        return ZT650_BRIDGE_MS;
    case ZT650_BEGIN:
        return ZT650_BEGIN_MS;
    case ZT650_WRITE:
        return ZT650_WRITE_MS;
    case ZT650_FINISH:
        return ZT650_FINISH_MS;
    case ZT650_COMMIT:
        return ZT650_COMMIT_MS;
    default:
        return ZT650_OTHER_MS;
    }
}

// A valid request frame is in c->request[0 .. len).
static void handle_frame(Zt650Bench* b, Zt650Core* c, uint32_t len, uint64_t at_us) {
    uint8_t cmd = c->request[2];
    b->frames++;
    b->frames_by_cmd[cmd]++;
    c->frames++;
    c->frames_by_cmd[cmd]++;
    b->quiet_since_us = SIM_NEVER;
    if (b->frame_log_count < ZT650_FRAME_LOG) {
        Zt650FrameRecord& r = b->frame_log[b->frame_log_count];
        r.at_us = at_us;
        r.number = b->frames;
        r.length = uint16_t(len);
        r.cmd = cmd;
        r.key = c->request[1];
        r.to_module = c == &b->module;
    }
    b->frame_log_count++;

    uint32_t number = b->frames, nth = b->frames_by_cmd[cmd];
    if (frame_fault(b, ZT650_FAULT_VANISH_FRAME, cmd, number, nth)) {
        unplug(b, at_us, false);
        return;
    }
    if (frame_fault(b, ZT650_FAULT_IGNORE, cmd, number, nth))
        return;
    // A unit without a module, and a module itself, ignore the bridge request.
    if (cmd == ZT650_BRIDGE && (c == &b->module || !b->config.has_module))
        return;

    c->request_len = len;
    c->request_number = number;
    c->request_cmd_nth = nth;
    uint64_t delay_ms = processing_ms(cmd);
    if (const Zt650Fault* f = frame_fault(b, ZT650_FAULT_REPLY_DELAY, cmd, number, nth))
        delay_ms += f->delay_ms;
    c->reply_at_us = at_us + delay_ms * 1000u;
}

// Hunts for frames in what the receiver holds.
static void core_scan(Zt650Bench* b, Zt650Core* c, uint64_t at_us) {
    for (;;) {
        SimHeard heard = sim_heard_request(c->rx, c->rx_len, ZT650_MAX_DATA);
        if (heard.skip)
            core_drop_front(c, heard.skip);
        if (heard.kind == SIM_HEARD_MORE)
            return;
        if (heard.kind == SIM_HEARD_PING) {
            core_drop_front(c, 5);
            handle_ping(b, c, at_us);
            continue;
        }
        if (heard.kind == SIM_HEARD_NOT_A_FRAME) {
            c->dropped_length++;
            core_drop_front(c, 1);
            continue;
        }
        uint32_t len = heard.length;
        if (sim_crc16(c->rx, len) != 0) {
            c->dropped_crc++;
            core_drop_front(c, 1);
            continue;
        }
        memcpy(c->request, c->rx, len);
        core_drop_front(c, len);
        handle_frame(b, c, len, at_us);
        if (!b->plugged || core_busy(c, at_us)) {
            // Busy from here on: whatever else was held is not listened to.
            c->rx_len = 0;
            return;
        }
    }
}

static void core_receive(Zt650Bench* b, Zt650Core* c, uint8_t byte, uint64_t at_us) {
    if (core_busy(c, at_us)) {
        c->dropped_busy++;
        return;
    }
    if (c->rx_len && at_us - c->rx_last_us > ZT650_FRAME_PAUSE_MS * 1000u)
        core_reset_receiver(c, &c->dropped_pause);
    c->rx[c->rx_len++] = byte;
    c->rx_last_us = at_us;
    core_scan(b, c, at_us);
}

static uint8_t refusal_code(uint8_t cmd) {
    switch (cmd) {
    case ZT650_BEGIN:
        return 0x01;
    case ZT650_WRITE:
        return 0x02;
    case ZT650_FINISH:
        return 0x03;
    case ZT650_COMMIT:
        return 0x04;
    default:
        return 0xFF;
    }
}

static bool all_written(const Zt650Core* c, uint32_t size) {
    for (uint32_t i = 0; i < size; i++)
        if (!(c->written[i >> 3] & (1u << (i & 7))))
            return false;
    return true;
}

// Carries out the request; fills the reply payload and returns its length.
static uint32_t execute(Zt650Bench* b, Zt650Core* c, uint8_t* payload) {
    const uint8_t* req = c->request;
    uint8_t cmd = req[2];
    uint32_t n = le16(req + 3);
    const uint8_t* data = req + 5;
    payload[0] = 'R';
    switch (cmd) {
    case ZT650_IDENTIFY:
        payload[1] = '1';
        payload[2] = 'H';
        put16(payload + 3, c->ident.h_code);
        payload[5] = 'B';
        put16(payload + 6, c->ident.b_code);
        payload[8] = 'S';
        put16(payload + 9, c->ident.s_version);
        payload[11] = 'a';
        put16(payload + 12, c->ident.id_a);
        payload[14] = 'b';
        put16(payload + 15, c->ident.id_b);
        return 17;
    case ZT650_BRIDGE:
        b->bridged = true;
        b->bridge_entries++;
        b->module_r6_end_us = SIM_NEVER;
        core_reset_receiver(&b->module, nullptr);
        payload[1] = '7';
        return 2;
    case ZT650_BEGIN: {
        if (n < 16 || le16(data) != c->ident.h_code || le16(data + 2) != c->ident.b_code ||
            le32(data + 6) > ZT650_FLASH_SIZE)
            break;
        c->session = ZT650_SESSION_OPEN;
        c->committed = false;
        c->new_version = le16(data + 4);
        c->size = le32(data + 6);
        c->crc32 = le32(data + 10);
        c->block = le16(data + 14);
        memset(c->flash, 0xFF, sizeof c->flash);
        memset(c->written, 0, sizeof c->written);
        payload[1] = '8';
        return 2;
    }
    case ZT650_WRITE: {
        if (c->session == ZT650_SESSION_NONE || n < 23)
            break;
        uint32_t address = le32(data);
        uint32_t count = le16(data + 4);
        if (n != 23 + count || uint64_t(address) + count > c->size)
            break;
        memcpy(c->flash + address, data + 23, count);
        for (uint32_t i = address; i < address + count; i++)
            c->written[i >> 3] = uint8_t(c->written[i >> 3] | (1u << (i & 7)));
        // New data in a finished session must be finished again.
        c->session = ZT650_SESSION_OPEN;
        payload[1] = '8';
        return 2;
    }
    case ZT650_FINISH:
        if (c->session == ZT650_SESSION_NONE || !all_written(c, c->size) ||
            sim_crc32(0, c->flash, c->size) != c->crc32)
            break;
        c->session = ZT650_SESSION_FINISHED;
        payload[1] = '8';
        return 2;
    case ZT650_COMMIT:
        if (c->session == ZT650_SESSION_FINISHED &&
            (c == &b->module ? b->config.module_no_activate : b->config.unit_no_activate)) {
            // Says "R6" and goes on running the old image; the finished
            // session stays as it is.
            c->inactive_commits++;
        } else if (c->session == ZT650_SESSION_FINISHED) {
            c->ident.s_version = c->new_version;
            c->session = ZT650_SESSION_NONE;
            c->committed = true;
            c->commits++;
            c->active_size = c->size;
        } else if (!(c->session == ZT650_SESSION_NONE && c->committed)) {
            break;
        }
        payload[1] = '6';
        return 2;
    case ZT650_CHECK:
        payload[1] = '5';
        return 2;
    default:
        break;
    }
    payload[1] = '0';
    payload[2] = refusal_code(cmd);
    return 3;
}

static void core_reply(Zt650Bench* b, Zt650Core* c, uint64_t at_us) {
    c->reply_at_us = SIM_NEVER;
    const uint8_t* req = c->request;
    uint8_t key = req[1];
    uint8_t cmd = req[2];
    uint32_t number = c->request_number, nth = c->request_cmd_nth;

    uint8_t payload[64];
    uint32_t len;
    if (const Zt650Fault* f = frame_fault(b, ZT650_FAULT_REPLACE, cmd, number, nth)) {
        if (f->len) {
            len = f->len < sizeof f->bytes ? f->len : uint32_t(sizeof f->bytes);
            memcpy(payload, f->bytes, len);
        } else {
            payload[0] = 'R';
            payload[1] = '0';
            payload[2] = refusal_code(cmd);
            len = 3;
        }
    } else {
        len = execute(b, c, payload);
    }
    if (len >= 2 && payload[0] == 'R' && payload[1] == '0')
        c->refusals++;

    if (frame_fault(b, ZT650_FAULT_REPLY_LOST, cmd, number, nth))
        return;
    uint8_t frame[64 + 5];
    uint32_t frame_len = sim_build_reply(key, payload, uint8_t(len), frame);
    if (const Zt650Fault* f = frame_fault(b, ZT650_FAULT_REPLY_CORRUPT, cmd, number, nth)) {
        uint32_t i = f->index < frame_len ? f->index : frame_len - 1;
        frame[i] = uint8_t(frame[i] ^ mask_of(*f));
    }
    if (const Zt650Fault* f = frame_fault(b, ZT650_FAULT_REPLY_NOISE, cmd, number, nth))
        bench_send(b, f->bytes, f->len < sizeof f->bytes ? f->len : uint32_t(sizeof f->bytes),
                   at_us);
    c->busy_until_us = bench_send(b, frame, frame_len, at_us);
    if (c == &b->module && cmd == ZT650_COMMIT && payload[1] == '6')
        b->module_r6_end_us = c->busy_until_us;
}

// ---------------------------------------------------------------------------
// The bench: unit, module, operator

static void fresh_unit(Zt650Bench* b) {
    Zt650Identity unit = b->config.unit;
    unit.id_a = uint16_t(unit.id_a + (b->units > 0 ? b->units - 1 : 0));
    core_init(&b->unit, unit);
    Zt650Identity module = b->config.module;
    module.id_a = uint16_t(module.id_a + (b->units > 0 ? b->units - 1 : 0));
    core_init(&b->module, module);
    b->plugged = true;
    b->bridged = false;
    b->unplugged_at_us = SIM_NEVER;
    b->replug_at_us = SIM_NEVER;
    b->bytes_heard = 0;
    b->bytes_sent = 0;
    b->frames = 0;
    memset(b->frames_by_cmd, 0, sizeof b->frames_by_cmd);
    b->pings = 0;
    b->quiet_since_us = SIM_NEVER;
    b->module_r6_end_us = SIM_NEVER;
    b->break_reset_done = true;
}

void zt650_bench_init(Zt650Bench* b, const Zt650Config* cfg) {
    SimSink sink = b->sink;
    b->config = *cfg;
    b->units = 1;
    fresh_unit(b);
    b->bridge_entries = 0;
    b->bridge_exits = 0;
    b->frame_log_count = 0;
    b->sink = sink;
    b->now_us = 0;
    b->break_on = false;
    b->break_start_us = 0;
    b->last_heard_us = 0;
    memset(b->fault_done, 0, sizeof b->fault_done);
    memset(b->fault_hits, 0, sizeof b->fault_hits);
    b->last_fault_hit_us = SIM_NEVER;
}

static void unplug(Zt650Bench* b, uint64_t at_us, bool replug) {
    if (!b->plugged)
        return;
    b->plugged = false;
    b->bridged = false;
    b->unit.reply_at_us = SIM_NEVER;
    b->module.reply_at_us = SIM_NEVER;
    b->unit.rx_len = 0;
    b->module.rx_len = 0;
    b->quiet_since_us = SIM_NEVER;
    b->unplugged_at_us = at_us;
    b->replug_at_us = replug ? at_us + uint64_t(b->config.replug_after_ms) * 1000u : SIM_NEVER;
}

void zt650_unplug(Zt650Bench* b) {
    unplug(b, b->now_us, false);
}

void zt650_plug_next(Zt650Bench* b) {
    b->units++;
    fresh_unit(b);
}

static void end_bridge(Zt650Bench* b) {
    if (!b->bridged)
        return;
    b->bridged = false;
    b->bridge_exits++;
    b->module_r6_end_us = SIM_NEVER;
    core_reset_receiver(&b->module, nullptr);
}

static void break_reset(Zt650Bench* b) {
    b->break_reset_done = true;
    core_reset_receiver(&b->unit, &b->unit.dropped_break);
    core_reset_receiver(&b->module, &b->module.dropped_break);
    end_bridge(b);
}

enum {
    EV_NONE,
    EV_REPLUG,
    EV_UNIT_REPLY,
    EV_MODULE_REPLY,
    EV_UNPLUG,
    EV_FAULT,
    EV_BREAK_RESET,
    EV_BRIDGE_SILENCE,
};

static uint64_t next_event_of(const Zt650Bench* b, int* kind, int* fault) {
    uint64_t best = SIM_NEVER;
    *kind = EV_NONE;
    auto consider = [&](uint64_t t, int k) {
        if (t < best) {
            best = t;
            *kind = k;
        }
    };
    if (!b->plugged) {
        consider(b->replug_at_us, EV_REPLUG);
    } else {
        consider(b->unit.reply_at_us, EV_UNIT_REPLY);
        consider(b->module.reply_at_us, EV_MODULE_REPLY);
        if (b->config.operator_on && b->quiet_since_us != SIM_NEVER)
            consider(b->quiet_since_us + uint64_t(b->config.unplug_after_ms) * 1000u, EV_UNPLUG);
        if (b->break_on && !b->break_reset_done)
            consider(b->break_start_us + ZT650_BREAK_RESET_MS * 1000u, EV_BREAK_RESET);
        if (b->bridged && b->config.bridge_ends_on_silence && b->module_r6_end_us != SIM_NEVER) {
            uint64_t from =
                b->last_heard_us > b->module_r6_end_us ? b->last_heard_us : b->module_r6_end_us;
            consider(from + ZT650_BRIDGE_SILENCE_MS * 1000u, EV_BRIDGE_SILENCE);
        }
    }
    for (int i = 0; i < b->config.fault_count; i++) {
        const Zt650Fault& f = b->config.faults[i];
        if (b->fault_done[i] || (f.kind != ZT650_FAULT_NOISE_AT && f.kind != ZT650_FAULT_VANISH_AT))
            continue;
        if (f.at_us < best) {
            best = f.at_us;
            *kind = EV_FAULT;
            *fault = i;
        }
    }
    return best;
}

static void bench_advance(Zt650Bench* b, uint64_t now_us) {
    for (;;) {
        int kind, fault = -1;
        uint64_t t = next_event_of(b, &kind, &fault);
        if (kind == EV_NONE || t > now_us)
            break;
        if (t > b->now_us)
            b->now_us = t;
        switch (kind) {
        case EV_REPLUG:
            zt650_plug_next(b);
            break;
        case EV_UNIT_REPLY:
            core_reply(b, &b->unit, t);
            break;
        case EV_MODULE_REPLY:
            core_reply(b, &b->module, t);
            break;
        case EV_UNPLUG:
            unplug(b, t, true);
            break;
        case EV_BREAK_RESET:
            break_reset(b);
            break;
        case EV_BRIDGE_SILENCE:
            end_bridge(b);
            break;
        case EV_FAULT: {
            b->fault_done[fault] = true;
            count_hit(b, fault);
            const Zt650Fault& f = b->config.faults[fault];
            if (f.kind == ZT650_FAULT_VANISH_AT)
                unplug(b, t, false);
            else if (b->plugged)
                bench_send(b, f.bytes, f.len < sizeof f.bytes ? f.len : uint32_t(sizeof f.bytes),
                           t);
            break;
        }
        default:
            break;
        }
    }
    if (now_us > b->now_us)
        b->now_us = now_us;
}

// The bench as a far end (sim/far_end.h): the five entries a harness calls.

static void bench_plug_into_line(void* ctx, const SimSink* sink) {
    static_cast<Zt650Bench*>(ctx)->sink = *sink;
}

static void bench_hears_byte(void* ctx, uint8_t byte, uint64_t at_us) {
    Zt650Bench* b = static_cast<Zt650Bench*>(ctx);
    bench_advance(b, at_us);
    if (!b->plugged)
        return;
    b->bytes_heard++;
    if (byte_fault(b, ZT650_FAULT_RX_LOSE, b->bytes_heard))
        return;
    if (const Zt650Fault* f = byte_fault(b, ZT650_FAULT_RX_FLIP, b->bytes_heard))
        byte = uint8_t(byte ^ mask_of(*f));
    b->last_heard_us = at_us;
    // In bridge mode the unit passes everything on once it has said "R7".
    if (b->bridged && !core_busy(&b->unit, at_us))
        core_receive(b, &b->module, byte, at_us);
    else
        core_receive(b, &b->unit, byte, at_us);
}

static void bench_line_break(void* ctx, bool on, uint64_t at_us) {
    Zt650Bench* b = static_cast<Zt650Bench*>(ctx);
    bench_advance(b, at_us);
    if (on) {
        if (!b->break_on) {
            b->break_on = true;
            b->break_start_us = at_us;
            b->break_reset_done = false;
        }
        return;
    }
    if (b->break_on && !b->break_reset_done &&
        at_us - b->break_start_us >= ZT650_BREAK_RESET_MS * 1000u && b->plugged)
        break_reset(b);
    b->break_on = false;
}

static void bench_time_passes(void* ctx, uint64_t now_us) {
    bench_advance(static_cast<Zt650Bench*>(ctx), now_us);
}

static uint64_t bench_next_due(void* ctx) {
    int kind, fault;
    return next_event_of(static_cast<Zt650Bench*>(ctx), &kind, &fault);
}

SimFarEnd zt650_far_end(Zt650Bench* b) {
    return {b,
            bench_plug_into_line,
            bench_hears_byte,
            bench_line_break,
            bench_time_passes,
            bench_next_due};
}

// ---------------------------------------------------------------------------
// Checks for tests

bool zt650_flash_holds(const Zt650Core* c, const uint8_t* data, uint32_t size) {
    if (size > ZT650_FLASH_SIZE || !all_written(c, size))
        return false;
    return memcmp(c->flash, data, size) == 0;
}

uint32_t zt650_image_data(const uint8_t* image, uint8_t* out, uint32_t cap) {
    uint32_t size = 0;
    const uint8_t* p = image_records(image);
    for (int i = 0; i < MAX_RECORDS; i++) {
        ImageRecord r = record_at(p);
        if (r.type == 0)
            break;
        if (r.payload && r.length >= 7) {
            const uint8_t* data = r.payload + 5;
            uint32_t n = le16(r.payload + 3);
            if (r.payload[2] == ZT650_BEGIN && n >= 10) {
                size = le32(data + 6);
                if (size > cap)
                    return 0;
            } else if (r.payload[2] == ZT650_WRITE && n >= 23) {
                uint32_t address = le32(data);
                uint32_t count = le16(data + 4);
                if (uint64_t(address) + count <= cap && n >= 23 + count)
                    memcpy(out + address, data + 23, count);
            }
        }
        p = r.next;
    }
    return size;
}
