#include "bench/line_floor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/zt650.h"

static constexpr double BYTE_US = 1e6 / 3840.0;

// The program's fixed waits, in microseconds.
static constexpr double SETTLE_US = 20000; // after every exchange
static constexpr double ECHO_WINDOW_US = 100000;
static constexpr double SEARCH_PING_US = 6000; // one ping of a device search
static constexpr double PING_US = 20000;       // ping_device
static constexpr double SILENCE_ROUND_US = 100000;
static constexpr double BREAK_US = 20000;
static constexpr double PAUSE_US = 200000;
static constexpr double TIMEOUT_US = 1500000;
static constexpr double SLOW_TIMEOUT_US = 4000000; // the finish step's record type

// The adapter as the program sets it up.
static constexpr double LATENCY_US = 4000;
static constexpr uint32_t BATCH = 62;
static constexpr uint8_t EVENT_CHAR = 13;
static constexpr uint32_t TX_HOLD = 256;

// The device sheet's processing times.
static double processing_us(uint8_t cmd) {
    switch (cmd) {
    case ZT650_IDENTIFY:
        return ZT650_IDENTIFY_MS * 1000.0;
    case ZT650_BRIDGE:
        return ZT650_BRIDGE_MS * 1000.0;
    case ZT650_BEGIN:
        return ZT650_BEGIN_MS * 1000.0;
    case ZT650_WRITE:
        return ZT650_WRITE_MS * 1000.0;
    case ZT650_FINISH:
        return ZT650_FINISH_MS * 1000.0;
    case ZT650_COMMIT:
        return ZT650_COMMIT_MS * 1000.0;
    default:
        return ZT650_OTHER_MS * 1000.0;
    }
}

static void note(LineFloor* f, const char* text, uint64_t t_us) {
    if (f->anomalies++ == 0)
        snprintf(f->anomaly, sizeof f->anomaly, "%s at %.3f s", text, double(t_us) / 1e6);
}

// When each byte arriving at the adapter becomes visible to the host: at the
// 62nd byte of a batch, at the event character, or at the next expiry of the
// latency timer, which counts from the last hand-over. Fills `visible` for
// the events that arrive (the device's bytes, and the echo).
static void adapter_hand_over(const std::vector<LineEvent>& ev, bool echo,
                              std::vector<double>* visible) {
    visible->assign(ev.size(), 0);
    std::vector<size_t> pending;
    double base = 0, first = 0;
    auto expiry = [&]() {
        double k = 1;
        if (first > base)
            k = std::max(1.0, double(uint64_t((first - base + LATENCY_US - 1) / LATENCY_US)));
        return base + k * LATENCY_US;
    };
    auto hand_over = [&](double t) {
        for (size_t i : pending)
            (*visible)[i] = t;
        pending.clear();
        base = t;
    };
    for (size_t i = 0; i < ev.size(); i++) {
        bool arrives = ev[i].kind == LINE_FROM_DEVICE || (echo && ev[i].kind == LINE_TO_DEVICE);
        if (!arrives)
            continue;
        double t = double(ev[i].t_us);
        if (!pending.empty() && expiry() < t)
            hand_over(expiry());
        if (pending.empty())
            first = t;
        pending.push_back(i);
        if (pending.size() >= BATCH || ev[i].byte == EVENT_CHAR)
            hand_over(t);
    }
    if (!pending.empty())
        hand_over(expiry());
}

// One ping or request frame the program sent, or one ping answer or reply
// the device sent: a run of events of one direction.
struct Unit {
    bool ping;
    size_t last; // index of its last byte in the sorted events
    uint64_t t_first, t_last;
    uint32_t len;
    uint8_t cmd, key;
    int answer; // program units: the device unit that answers it, or -1
};

// Splits one direction into units. Bytes that start no unit are noted.
static void split(const std::vector<LineEvent>& ev, uint8_t kind, std::vector<Unit>* units,
                  LineFloor* f) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < ev.size(); i++)
        if (ev[i].kind == kind)
            idx.push_back(i);
    auto at = [&](size_t k) { return ev[idx[k]].byte; };
    size_t k = 0;
    while (k < idx.size()) {
        size_t left = idx.size() - k;
        Unit u = {};
        u.answer = -1;
        if (kind == LINE_TO_DEVICE && left >= 5 && at(k) == SIM_PING[0] &&
            at(k + 1) == SIM_PING[1] && at(k + 2) == SIM_PING[2] && at(k + 3) == SIM_PING[3] &&
            at(k + 4) == SIM_PING[4]) {
            u.ping = true;
            u.len = 5;
        } else if (kind == LINE_TO_DEVICE && left >= 5 && at(k) == 0x35) {
            u.len = uint32_t(at(k + 3) | at(k + 4) << 8) + 7;
            u.cmd = at(k + 2);
        } else if (kind == LINE_FROM_DEVICE && left >= 3 && at(k) == SIM_PING_ANSWER[0] &&
                   at(k + 1) == SIM_PING_ANSWER[1]) {
            u.ping = true;
            u.len = 3;
        } else if (kind == LINE_FROM_DEVICE && left >= 5 && at(k) == 0xAD) {
            u.len = uint32_t(at(k + 2)) + 5;
        }
        if (u.len == 0 || u.len > left) {
            note(f, "a byte that starts nothing", ev[idx[k]].t_us);
            k++;
            continue;
        }
        u.key = at(k + 1);
        u.t_first = ev[idx[k]].t_us;
        u.last = idx[k + u.len - 1];
        u.t_last = ev[u.last].t_us;
        units->push_back(u);
        k += u.len;
    }
}

void line_floor(std::vector<LineEvent> ev, const LineEnd& end, LineFloor* f) {
    *f = {};
    std::stable_sort(ev.begin(), ev.end(),
                     [](const LineEvent& a, const LineEvent& b) { return a.t_us < b.t_us; });
    for (const LineEvent& e : ev) {
        if (e.kind == LINE_TO_DEVICE)
            f->bytes_to_device++;
        else if (e.kind == LINE_FROM_DEVICE)
            f->bytes_from_device++;
        else if (e.kind == LINE_BREAK_ON)
            f->breaks++;
    }
    std::vector<double> visible;
    adapter_hand_over(ev, end.echo, &visible);
    auto wait_of = [&](size_t i) { return visible[i] - double(ev[i].t_us); };

    std::vector<Unit> sent, heard;
    split(ev, LINE_TO_DEVICE, &sent, f);
    split(ev, LINE_FROM_DEVICE, &heard, f);
    // Each answer belongs to the last unit the device had completely heard
    // before the answer began.
    size_t s = 0;
    for (size_t h = 0; h < heard.size(); h++) {
        double start = double(heard[h].t_first) - BYTE_US;
        while (s + 1 < sent.size() && double(sent[s + 1].t_last) <= start)
            s++;
        if (s >= sent.size() || double(sent[s].t_last) > start) {
            note(f, "an answer to nothing", heard[h].t_first);
            continue;
        }
        bool fits = heard[h].ping ? sent[s].ping : (!sent[s].ping && heard[h].key == sent[s].key);
        if (fits && sent[s].answer < 0)
            sent[s].answer = int(h);
        else
            note(f, "an answer that does not fit", heard[h].t_first);
    }

    int first_frame = -1, last_frame = -1;
    for (size_t u = 0; u < sent.size(); u++) {
        if (!sent[u].ping) {
            if (first_frame < 0)
                first_frame = int(u);
            last_frame = int(u);
        }
    }
    bool in_round = false;
    int silent_in_round = 0;
    for (size_t u = 0; u < sent.size(); u++) {
        const Unit& x = sent[u];
        if (x.ping) {
            if (first_frame < 0 || int(u) < first_frame) {
                f->pings_search++;
                f->waits_us += SEARCH_PING_US;
            } else if (int(u) < last_frame) {
                f->pings_resync++;
                f->waits_us += PING_US;
            } else {
                // The silence check: a 100 ms sleep, then up to three pings
                // until one is answered.
                if (!in_round) {
                    f->tail_rounds++;
                    f->waits_us += SILENCE_ROUND_US;
                    in_round = true;
                    silent_in_round = 0;
                }
                f->pings_tail++;
                f->waits_us += PING_US;
                if (x.answer >= 0 || ++silent_in_round == 3)
                    in_round = false;
            }
            continue;
        }
        f->frames++;
        double bytes_us = x.len * BYTE_US;
        // When the echo's last byte is in the host's hands, after the write began.
        double echo_in = end.adapter ? bytes_us : 0;
        double echo_wait = end.adapter && end.echo ? wait_of(x.last) : 0;
        bool resync_follows = u + 2 < sent.size() && sent[u + 1].ping && !sent[u + 2].ping &&
                              sent[u + 2].cmd == x.cmd;
        if (x.cmd == ZT650_IDENTIFY && resync_follows) {
            // The program did not take the reply: it was waiting for an echo.
            f->failed_identity++;
            if (end.echo)
                note(f, "an identity request failed with echo on", x.t_last);
            double write_us = end.adapter && x.len > TX_HOLD ? (x.len - TX_HOLD) * BYTE_US : 0;
            f->line_us += write_us;
            f->waits_us += ECHO_WINDOW_US + TIMEOUT_US + SETTLE_US;
            continue;
        }
        if (x.answer < 0) {
            f->unanswered++;
            if (x.cmd != ZT650_BRIDGE)
                note(f, "a request other than the bridge request went unanswered", x.t_last);
            double start = 0;
            if (end.echo)
                start = echo_in;
            else if (end.adapter && x.len > TX_HOLD)
                start = (x.len - TX_HOLD) * BYTE_US;
            f->line_us += start;
            f->latency_us += echo_wait;
            f->waits_us += (x.cmd == ZT650_FINISH ? SLOW_TIMEOUT_US : TIMEOUT_US) + SETTLE_US;
            continue;
        }
        const Unit& r = heard[size_t(x.answer)];
        f->answered++;
        double reply_us = bytes_us + processing_us(x.cmd) + r.len * BYTE_US;
        f->line_us += bytes_us + r.len * BYTE_US;
        f->device_us += processing_us(x.cmd);
        f->waits_us += SETTLE_US;
        // On a pseudo-terminal this is what an FT232R would have added.
        double done = reply_us + wait_of(r.last);
        if (end.adapter && end.echo)
            done = std::max(done, echo_in + echo_wait);
        f->latency_us += done - reply_us;
    }
    int breaks = f->breaks > 0 ? f->breaks : end.break_pulses;
    f->waits_us += breaks * BREAK_US + end.pauses * PAUSE_US;
    if (f->breaks == 0)
        f->breaks = breaks;
}

int read_sim_trace(const char* path, std::vector<LineEvent>* out) {
    FILE* in = fopen(path, "r");
    if (!in)
        return -1;
    char line[128];
    while (fgets(line, sizeof line, in)) {
        if (line[0] != '>' && line[0] != '<')
            continue;
        unsigned long long t = 0;
        unsigned byte = 0;
        if (sscanf(line + 1, "%llu %x", &t, &byte) != 2)
            continue;
        out->push_back(
            {uint64_t(t), line[0] == '>' ? LINE_TO_DEVICE : LINE_FROM_DEVICE, uint8_t(byte)});
    }
    fclose(in);
    return 0;
}
