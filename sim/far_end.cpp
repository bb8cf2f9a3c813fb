#include "sim/far_end.h"

#include <cstring>

SimPinger sim_pinger;
SimScript sim_script;

uint64_t sim_sink_send(const SimSink* sink, const uint8_t* bytes, uint32_t count,
                       uint64_t not_before_us) {
    if (!sink || !sink->send)
        return not_before_us;
    return sink->send(sink->ctx, bytes, count, not_before_us);
}

// ---------------------------------------------------------------------------
// Ping responder

void sim_pinger_reset(SimPinger* p) {
    SimSink sink = p->sink;
    memset(p, 0, sizeof *p);
    p->sink = sink;
}

static void pinger_attach(void* ctx, const SimSink* sink) {
    static_cast<SimPinger*>(ctx)->sink = *sink;
}

static void pinger_receive(void* ctx, uint8_t byte, uint64_t at_us) {
    SimPinger* p = static_cast<SimPinger*>(ctx);
    if (p->window_len == 5) {
        memmove(p->window, p->window + 1, 4);
        p->window_len = 4;
    }
    p->window[p->window_len++] = byte;
    if (p->window_len < 5 || memcmp(p->window, SIM_PING, 5) != 0)
        return;
    p->window_len = 0;
    p->pings++;
    if (p->silent)
        return;
    if (p->every > 1 && p->pings % p->every != 0)
        return;
    uint64_t start = at_us + 1000;
    if (p->noise_len) {
        uint32_t len = p->noise_len < SIM_NOISE_MAX ? p->noise_len : SIM_NOISE_MAX;
        sim_sink_send(&p->sink, p->noise, len, start);
    }
    p->last_answer_end_us = sim_sink_send(&p->sink, SIM_PING_ANSWER, 3, start);
    p->answers++;
}

static void pinger_break(void* ctx, bool, uint64_t) {
    static_cast<SimPinger*>(ctx)->window_len = 0;
}
static void pinger_advance(void*, uint64_t) {}
static uint64_t pinger_next(void*) {
    return SIM_NEVER;
}

SimFarEnd sim_pinger_far_end(SimPinger* p) {
    return {p, pinger_attach, pinger_receive, pinger_break, pinger_advance, pinger_next};
}

// ---------------------------------------------------------------------------
// Scripted far end

void sim_script_reset(SimScript* s) {
    s->step_count = 0;
    s->pool_used = 0;
    s->heard_count = 0;
    s->breaks = 0;
}

static int script_add(SimScript* s, uint64_t at_us, uint64_t after, const uint8_t* bytes,
                      uint32_t count) {
    if (s->step_count >= SIM_SCRIPT_STEPS || count > SIM_SCRIPT_POOL - s->pool_used)
        return -1;
    SimScriptStep& st = s->steps[s->step_count++];
    st.at_us = at_us;
    st.after_byte = after;
    st.first = s->pool_used;
    st.count = count;
    st.done = false;
    if (count)
        memcpy(s->pool + s->pool_used, bytes, count);
    s->pool_used += count;
    return 0;
}

int sim_script_at(SimScript* s, uint64_t at_us, const uint8_t* bytes, uint32_t count) {
    return script_add(s, at_us, 0, bytes, count);
}

int sim_script_after(SimScript* s, uint64_t kth_byte, uint64_t delay_us, const uint8_t* bytes,
                     uint32_t count) {
    if (kth_byte == 0)
        return -1;
    return script_add(s, delay_us, kth_byte, bytes, count);
}

static void script_attach(void* ctx, const SimSink* sink) {
    static_cast<SimScript*>(ctx)->sink = *sink;
}

static void script_advance(void* ctx, uint64_t now_us);

static void script_receive(void* ctx, uint8_t byte, uint64_t at_us) {
    SimScript* s = static_cast<SimScript*>(ctx);
    script_advance(ctx, at_us);
    if (s->heard_count < SIM_SCRIPT_HEARD) {
        s->heard[s->heard_count] = byte;
        s->heard_us[s->heard_count] = at_us;
    }
    s->heard_count++;
    // Steps waiting for this byte now have their moment.
    for (uint32_t i = 0; i < s->step_count; i++) {
        SimScriptStep& st = s->steps[i];
        if (!st.done && st.after_byte == s->heard_count) {
            st.at_us += at_us;
            st.after_byte = 0;
        }
    }
}

static void script_break(void* ctx, bool on, uint64_t at_us) {
    SimScript* s = static_cast<SimScript*>(ctx);
    script_advance(ctx, at_us);
    if (!on)
        s->breaks++;
}

// The earliest due step, or -1.
static int script_due(const SimScript* s) {
    int best = -1;
    for (uint32_t i = 0; i < s->step_count; i++) {
        const SimScriptStep& st = s->steps[i];
        if (st.done || st.after_byte != 0)
            continue;
        if (best < 0 || st.at_us < s->steps[best].at_us)
            best = int(i);
    }
    return best;
}

static void script_advance(void* ctx, uint64_t now_us) {
    SimScript* s = static_cast<SimScript*>(ctx);
    for (;;) {
        int i = script_due(s);
        if (i < 0 || s->steps[i].at_us > now_us)
            return;
        SimScriptStep& st = s->steps[i];
        st.done = true;
        if (st.count)
            sim_sink_send(&s->sink, s->pool + st.first, st.count, st.at_us);
    }
}

static uint64_t script_next(void* ctx) {
    const SimScript* s = static_cast<SimScript*>(ctx);
    int i = script_due(s);
    return i < 0 ? SIM_NEVER : s->steps[i].at_us;
}

SimFarEnd sim_script_far_end(SimScript* s) {
    return {s, script_attach, script_receive, script_break, script_advance, script_next};
}
