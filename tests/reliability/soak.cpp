#include "soak.h"

#include <cinttypes>
#include <cstring>
#include <random>

#include "adapter/adapter_link.h"
#include "bundle/bundle.h"
#include "link/device_ident.h"
#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "sim/sim_bench.h"
#include "status/status_log.h"
#include "worker/cycle_report.h"
#include "worker/program_state.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"
#include "worker/worker_settings.h"

const char* const soak_fault_names[SOAK_FAULT_KINDS] = {
    "noise at a random moment",
    "noise before a reply",
    "byte to the device lost",
    "byte from the device lost",
    "byte to the device flipped",
    "byte from the device flipped",
    "reply lost",
    "frame ignored",
    "reply corrupted",
    "reply late (up to 3 s)",
    "reply just before its time-out",
    "reply just after its time-out",
    "unit unplugged at a random moment",
    "unit unplugged on a frame",
    "adapter pulled out",
    "commit refused",
    "ping not answered",
};

const char* const soak_outcome_names[SOAK_OUTCOMES] = {"done", "error", "restart"};

// Worst cases of the program's steps, in ms, from the time-outs and pauses
// the program is built with. Each adds a little for the 1 ms polling.
static constexpr uint64_t ECHO_WINDOW_MS = 100;
static constexpr uint64_t AFTER_EXCHANGE_MS = 20;
static constexpr uint64_t RETRY_PAUSE_MS = 200;
static constexpr uint64_t TIMEOUT_MS = 1500;
static constexpr uint64_t SLOW_TIMEOUT_MS = 4000;
static constexpr uint64_t POLL_SLACK_MS = 5;
static constexpr uint64_t SEARCH_PASS_MS = 2500 + 6 + POLL_SLACK_MS;
static constexpr uint64_t PING_MS = 2 + 20 + POLL_SLACK_MS;

static uint64_t exchange_worst_ms(uint32_t length, uint64_t timeout_ms) {
    return sim_bytes_us(length) / 1000 + 1 + ECHO_WINDOW_MS + timeout_ms + AFTER_EXCHANGE_MS +
           RETRY_PAUSE_MS + POLL_SLACK_MS;
}

// The longest the program may go without writing to the line while a cycle
// runs: one exchange with the longest time-out and the pause after it.
static constexpr uint64_t SILENCE_BOUND_MS =
    ECHO_WINDOW_MS + SLOW_TIMEOUT_MS + AFTER_EXCHANGE_MS + RETRY_PAUSE_MS + 4 * POLL_SLACK_MS;

static uint64_t program_worst_ms(const uint8_t* image, uint64_t* commit_ms) {
    uint64_t total = 0;
    *commit_ms = 0;
    const uint8_t* p = image_records(image);
    for (int i = 0; i < MAX_RECORDS; i++) {
        ImageRecord rec = record_at(p);
        if (rec.type == 0 || rec.type == 4)
            break;
        if (rec.type == 3)
            *commit_ms = 5 * exchange_worst_ms(rec.length, TIMEOUT_MS);
        else if (rec.type <= 5)
            total +=
                5 * exchange_worst_ms(rec.length, rec.type == 2 ? SLOW_TIMEOUT_MS : TIMEOUT_MS);
        p = rec.next;
    }
    return total;
}

// A whole cycle at its worst: every step's every attempt running to its
// time-out, the module's update included.
static uint64_t cycle_bound_ms() {
    uint64_t program = 0, commit = 0;
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        if (!bundle.slots[k].image)
            continue;
        uint64_t c = 0;
        uint64_t p = program_worst_ms(bundle.slots[k].image, &c);
        program = p > program ? p : program;
        commit = c > commit ? c : commit;
    }
    uint64_t ident = 5 * (exchange_worst_ms(40, TIMEOUT_MS) + PING_MS);
    uint64_t bridge = 3 * exchange_worst_ms(40, TIMEOUT_MS);
    // Each with the identity read back after its commit.
    uint64_t module = SEARCH_PASS_MS + 3 * ident + program + commit;
    uint64_t unit = 10 * SEARCH_PASS_MS + 4 * ident + program + commit;
    return 20 + unit + bridge + module + 20 + 200 + 100;
}

// ---------------------------------------------------------------------------
// One cycle

// The first report of the cycle (a cycle that restarts may run into the next
// one), with the flash as it stood when the report was made.
struct ReportSeen {
    bool came;
    CycleReport report;
    bool unit_runs_image;                 // the unit runs its image, committed
    bool module_runs_image;               // the module runs its image, committed
    bool module_as_wanted;                // ... or was left current
    bool module_seen;                     // the unit went into bridge mode at least once
    std::string unit_ident, module_ident; // what they report, as the "ID " line shows it
};

struct CycleState {
    int outcome; // -1 while running
    uint64_t outcome_ms;
    int clears;
    bool verbose;
    uint64_t seed;
    bool hung;
    uint16_t module_was;
    ReportSeen seen;
};
static CycleState cs;

static void stop_with(int outcome) {
    if (cs.outcome < 0) {
        cs.outcome = outcome;
        cs.outcome_ms = sim_now_us() / 1000;
    }
    worker_keep_running = false;
}

static void on_log(LogEvent event, const char* text) {
    if (cs.verbose)
        printf("  %9.3f s  %s %s\n", double(sim_now_us()) / 1e6,
               event == LOG_EVENT_APPEND ? "append"
               : event == LOG_EVENT_LIVE ? "live  "
                                         : "clear ",
               text ? text : "");
    if (event == LOG_EVENT_CLEAR && ++cs.clears > 1)
        stop_with(SOAK_RESTART);
    if (event != LOG_EVENT_APPEND)
        return;
    if (strcmp(text, "Update done o.k.") == 0)
        stop_with(SOAK_DONE);
    else if (strcmp(text, "Update error. Try again please.") == 0)
        stop_with(SOAK_ERROR);
}

static MessageAnswer on_box(const char* text, const char* caption, MessageKind kind) {
    if (cs.verbose)
        printf("  %9.3f s  box \"%s\": %s\n", double(sim_now_us()) / 1e6, caption, text);
    return kind == MSG_QUESTION_YES_NO ? ANSWER_NO : ANSWER_OK;
}

static void last_resort() {
    fprintf(stderr,
            "soak: cycle %" PRIu64 " still runs far past its bound; replay it with "
            "--replay %" PRIu64 "\n",
            cs.seed, cs.seed);
    fflush(stderr);
    std::_Exit(3);
}

static void past_bound() {
    cs.hung = true;
    worker_keep_running = false;
    sim_watchdog_us = sim_now_us() + 120'000'000u;
    sim_watchdog = last_resort;
}

static const uint8_t* image_for(const Zt650Identity& id, uint16_t* version) {
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const uint8_t* image = bundle.slots[k].image;
        if (!image)
            continue;
        ImageHeader h = image_header(image);
        if (h.marker == IMAGE_USABLE && h.h_code == id.h_code && h.b_code == id.b_code) {
            *version = h.s_version;
            return image;
        }
    }
    return nullptr;
}

// Whether the core holds exactly its image, committed.
static bool holds_its_image(const Zt650Core& c) {
    static uint8_t data[ZT650_FLASH_SIZE];
    uint16_t version = 0;
    const uint8_t* image = image_for(c.ident, &version);
    if (!image || c.commits == 0 || c.ident.s_version != version)
        return false;
    uint32_t n = zt650_image_data(image, data, sizeof data);
    return n > 0 && c.active_size == n && zt650_flash_holds(&c, data, n);
}

// Whether the core is as it should be after a successful cycle: updated, or
// left alone because it was already current (or newer).
static bool as_wanted(const Zt650Core& c, uint16_t initial_version) {
    if (c.commits > 0)
        return holds_its_image(c);
    uint16_t version = 0;
    return image_for(c.ident, &version) && initial_version >= version;
}

static std::string ident_text(const Zt650Identity& id) {
    char text[IDENT_TEXT_SIZE];
    snprintf(text, sizeof text, "(%05d:%05d) H:%04X B:%04X S:%04X", id.id_a, id.id_b, id.h_code,
             id.b_code, id.s_version);
    return text;
}

static void on_report(const CycleReport& report) {
    if (cs.verbose)
        printf("  %9.3f s  report: %s %s\n", double(sim_now_us()) / 1e6,
               unit_outcome_name(report.outcome), unit_detail_name(report.detail));
    if (cs.seen.came)
        return;
    ReportSeen& r = cs.seen;
    r.came = true;
    r.report = report;
    r.unit_runs_image = holds_its_image(zt650_bench.unit);
    r.module_runs_image = holds_its_image(zt650_bench.module);
    r.module_as_wanted = as_wanted(zt650_bench.module, cs.module_was);
    r.module_seen = zt650_bench.bridge_entries > 0;
    r.unit_ident = ident_text(zt650_bench.unit.ident);
    r.module_ident = ident_text(zt650_bench.module.ident);
}

// Whether the report contradicts the flash of unit and module as they stood
// when it was made; says why into `out`.
static bool report_disagrees(const ReportSeen& r, bool has_module, SoakCycle* out);

static bool write_is(const SimWrite& w, const uint8_t* bytes, uint32_t count) {
    return w.count == count && w.first + count <= sim_written.size() &&
           memcmp(sim_written.data() + w.first, bytes, count) == 0;
}

// Whether the unit went into bridge mode without its "R7" reaching the
// program: after a bridge request that was answered, the program's next write
// is a ping (the search for the module); after the last one of three that went
// unanswered, it is another request.
static bool bridge_answer_lost(uint64_t end_us) {
    if (zt650_bench.bridge_entries == 0)
        return false;
    const uint8_t* bridge = bundle.bridge_record + 2;
    uint32_t bridge_len = bundle.bridge_record[1];
    const SimWrite* after_last = nullptr;
    for (size_t i = 0; i < sim_writes.size() && sim_writes[i].at_us <= end_us; i++) {
        if (write_is(sim_writes[i], bridge, bridge_len))
            after_last = i + 1 < sim_writes.size() ? &sim_writes[i + 1] : nullptr;
    }
    return after_last && !write_is(*after_last, SIM_PING, sizeof SIM_PING);
}

static uint64_t first_commit_us(const Zt650Bench& b, bool to_module) {
    uint32_t n = b.frame_log_count < ZT650_FRAME_LOG ? b.frame_log_count : ZT650_FRAME_LOG;
    for (uint32_t i = 0; i < n; i++)
        if (b.frame_log[i].cmd == ZT650_COMMIT && b.frame_log[i].to_module == to_module)
            return b.frame_log[i].at_us;
    return SIM_NEVER;
}

struct Drawn {
    Zt650Fault fault;
    int kind;
    bool adapter; // not a device fault: the adapter's vanish_at_us
    uint64_t adapter_at_us;
};

// The length of the first request frame with this command in the first image.
static uint32_t frame_length_of(uint8_t cmd) {
    if (cmd == ZT650_IDENTIFY)
        return 40;
    const uint8_t* p = image_records(bundle.slots[0].image);
    for (int i = 0; i < MAX_RECORDS; i++) {
        ImageRecord rec = record_at(p);
        if (rec.type == 0)
            break;
        if (rec.type >= 1 && rec.type <= 5 && rec.length > 2 && rec.payload[2] == cmd)
            return rec.length;
        p = rec.next;
    }
    return 40;
}

// A reply delay that makes the reply's last byte reach the program about
// `margin_ms` before (negative: after) the end of its time-out.
static uint32_t edge_delay_ms(uint8_t cmd, bool echo, int margin_ms) {
    uint32_t timeout = cmd == ZT650_FINISH ? 4000 : 1500;
    uint32_t processing = cmd == ZT650_IDENTIFY ? ZT650_IDENTIFY_MS
                          : cmd == ZT650_BEGIN  ? ZT650_BEGIN_MS
                          : cmd == ZT650_WRITE  ? ZT650_WRITE_MS
                          : cmd == ZT650_FINISH ? ZT650_FINISH_MS
                                                : ZT650_COMMIT_MS;
    uint32_t reply_ms = cmd == ZT650_IDENTIFY ? 7 : 3;
    // Without echo the program's clock starts when the write returns, while
    // the adapter still holds up to 256 bytes of the frame.
    uint32_t length = frame_length_of(cmd);
    uint32_t held_ms = echo ? 0 : uint32_t(sim_bytes_us(length < 256 ? length : 256) / 1000);
    int64_t d = int64_t(timeout) - processing - reply_ms - held_ms - 3 - margin_ms;
    return d > 0 ? uint32_t(d) : 0;
}

static Drawn draw_fault(std::mt19937_64& rng, bool echo, bool bridge) {
    auto pick = [&](uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1); };
    uint32_t frames = bridge ? 160 : 80; // frames a unit receives in one update, about
    Drawn d{};
    d.kind = int(rng() % SOAK_FAULT_KINDS);
    Zt650Fault& f = d.fault;
    f.cmd = ZT650_ANY_CMD;
    f.nth = uint32_t(pick(1, frames));
    f.repeat = uint32_t(pick(1, 3));
    f.mask = uint8_t(1u << (rng() % 8));
    f.len = uint32_t(pick(1, 8));
    for (uint32_t i = 0; i < f.len; i++)
        f.bytes[i] = rng() % 3 == 0 ? uint8_t(0xAC + rng() % 2) : uint8_t(rng());
    switch (d.kind) {
    case SOAK_NOISE_AT:
        f.kind = ZT650_FAULT_NOISE_AT;
        f.at_us = pick(0, 60'000'000);
        break;
    case SOAK_REPLY_NOISE:
        f.kind = ZT650_FAULT_REPLY_NOISE;
        break;
    case SOAK_RX_LOSE:
    case SOAK_RX_FLIP:
        f.kind = d.kind == SOAK_RX_LOSE ? ZT650_FAULT_RX_LOSE : ZT650_FAULT_RX_FLIP;
        f.nth = uint32_t(pick(1, bridge ? 290'000 : 145'000));
        break;
    case SOAK_TX_LOSE:
    case SOAK_TX_FLIP:
        f.kind = d.kind == SOAK_TX_LOSE ? ZT650_FAULT_TX_LOSE : ZT650_FAULT_TX_FLIP;
        f.nth = uint32_t(pick(1, bridge ? 1800 : 900));
        break;
    case SOAK_REPLY_LOST:
        f.kind = ZT650_FAULT_REPLY_LOST;
        f.repeat = uint32_t(pick(1, 6));
        break;
    case SOAK_FRAME_IGNORED:
        f.kind = ZT650_FAULT_IGNORE;
        f.repeat = uint32_t(pick(1, 6));
        break;
    case SOAK_REPLY_CORRUPT:
        f.kind = ZT650_FAULT_REPLY_CORRUPT;
        f.index = uint32_t(pick(0, 24));
        break;
    case SOAK_REPLY_DELAY:
        f.kind = ZT650_FAULT_REPLY_DELAY;
        f.delay_ms = uint32_t(pick(0, 3000));
        break;
    case SOAK_JUST_BEFORE_TIMEOUT:
    case SOAK_JUST_AFTER_TIMEOUT: {
        static const uint8_t cmds[] = {ZT650_IDENTIFY, ZT650_BEGIN, ZT650_WRITE, ZT650_FINISH,
                                       ZT650_COMMIT};
        f.kind = ZT650_FAULT_REPLY_DELAY;
        f.cmd = cmds[rng() % 5];
        f.nth = uint32_t(f.cmd == ZT650_WRITE ? pick(1, 68) : pick(1, 2));
        f.repeat = 1;
        int margin = int(pick(15, 40));
        f.delay_ms = edge_delay_ms(uint8_t(f.cmd), echo,
                                   d.kind == SOAK_JUST_BEFORE_TIMEOUT ? margin : -margin);
        break;
    }
    case SOAK_UNIT_VANISH_AT:
        // Now and then before the device has even been found.
        f.kind = ZT650_FAULT_VANISH_AT;
        f.at_us = rng() % 4 == 0 ? pick(0, 40'000) : pick(0, bridge ? 110'000'000 : 55'000'000);
        break;
    case SOAK_UNIT_VANISH_FRAME:
        f.kind = ZT650_FAULT_VANISH_FRAME;
        break;
    case SOAK_ADAPTER_VANISH:
        d.adapter = true;
        d.adapter_at_us =
            rng() % 4 == 0 ? pick(0, 40'000) : pick(0, bridge ? 110'000'000 : 55'000'000);
        break;
    case SOAK_REFUSED_COMMIT:
        f.kind = ZT650_FAULT_REPLACE;
        f.cmd = ZT650_COMMIT;
        f.nth = uint32_t(pick(1, 2));
        f.repeat = uint32_t(pick(1, 5));
        f.len = 0;
        break;
    default:
        f.kind = ZT650_FAULT_PING_SILENT;
        f.nth = uint32_t(pick(1, 8));
        f.repeat = uint32_t(pick(1, 4));
        break;
    }
    return d;
}

uint64_t soak_cycle_seed(uint64_t seed, uint64_t i) {
    // splitmix64: neighbouring cycles get unrelated seeds.
    uint64_t z = seed * 0x9E3779B97F4A7C15u + i + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

static void say_why(SoakCycle* out, const char* text) {
    size_t used = strlen(out->why);
    snprintf(out->why + used, sizeof out->why - used, "%s%s", used ? "; " : "", text);
}

bool soak_cycle(uint64_t seed, bool verbose, SoakCycle* out) {
    static const char* const profiles[] = {"en",      "cz",    "fr",      "bridge",
                                           "en",      "cz",    "bridge",  "bridge-current",
                                           "current", "newer", "foreign", "fr"};
    std::mt19937_64 rng(seed);
    memset(out, 0, sizeof *out);
    out->seed = seed;
    out->profile = profiles[rng() % (sizeof profiles / sizeof profiles[0])];
    // A quarter of the EN units, and of the modules behind bridged units, say
    // "R6" to their commit and keep their old image. Drawn on the side, so
    // that every seed still draws the line and the faults it always did.
    std::mt19937_64 side(~seed);
    if (side() % 4 == 0) {
        if (strcmp(out->profile, "en") == 0)
            out->profile = "inactive";
        else if (strcmp(out->profile, "bridge") == 0)
            out->profile = "bridge-inactive";
    }
    out->echo = rng() % 2 == 0;
    out->outcome = -1;

    Zt650Config cfg;
    zt650_profile(out->profile, &cfg);
    Drawn drawn[4];
    int count = int(rng() % 4);
    bool adapter_vanish = false;
    uint64_t adapter_at_us = SIM_NEVER;
    for (int i = 0; i < count; i++) {
        drawn[i] = draw_fault(rng, out->echo, cfg.has_module);
        out->injected[drawn[i].kind]++;
        if (drawn[i].adapter) {
            adapter_vanish = true;
            adapter_at_us =
                adapter_at_us < drawn[i].adapter_at_us ? adapter_at_us : drawn[i].adapter_at_us;
        } else {
            zt650_add_fault(&cfg, drawn[i].fault);
        }
    }
    reset_program_state();
    worker_settings.verify_after_commit = true;
    SimBenchPlan plan = {};
    plan.config = &cfg;
    plan.echo = out->echo;
    sim_bench_start(plan);
    if (adapter_vanish)
        sim_adapter.vanish_at_us = adapter_at_us;
    uint16_t unit_was = cfg.unit.s_version, module_was = cfg.module.s_version;

    if (verbose) {
        printf("cycle %" PRIu64 ": %s, %s\n", seed, out->profile, out->echo ? "echo" : "no echo");
        for (int i = 0; i < count; i++) {
            const Zt650Fault& f = drawn[i].fault;
            if (drawn[i].adapter)
                printf("  fault: %s at %.3f s\n", soak_fault_names[drawn[i].kind],
                       double(drawn[i].adapter_at_us) / 1e6);
            else
                printf("  fault: %s (kind %d, cmd %d, nth %u, repeat %u, at %.3f s, delay %u ms, "
                       "index %u, mask %02X, %u bytes)\n",
                       soak_fault_names[drawn[i].kind], f.kind, f.cmd, f.nth, f.repeat,
                       double(f.at_us) / 1e6, f.delay_ms, f.index, f.mask, f.len);
        }
    }

    cs = {};
    cs.outcome = -1;
    cs.verbose = verbose;
    cs.seed = seed;
    cs.module_was = module_was;
    ui_hooks.message_box = on_box;
    ui_hooks.cycle_finished = on_report;
    log_listener.log_event = on_log;
    out->bound_ms = cycle_bound_ms();
    sim_watchdog_us = (out->bound_ms + 10'000) * 1000u;
    sim_watchdog = past_bound;
    worker_main();
    worker_keep_running = true;

    out->outcome = cs.outcome < 0 ? SOAK_ERROR : cs.outcome;
    out->duration_ms = cs.outcome < 0 ? sim_now_us() / 1000 : cs.outcome_ms;
    out->hung = cs.hung;
    for (int i = 0, z = 0; i < count; i++) {
        if (drawn[i].adapter)
            out->fired[drawn[i].kind] += sim_adapter.vanishes > 0;
        else
            out->fired[drawn[i].kind] += zt650_bench.fault_hits[z++] > 0;
    }

    // The program's longest silence on the line while the cycle ran.
    uint64_t prev = 0, end_us = out->duration_ms * 1000u;
    for (const SimWrite& w : sim_writes) {
        if (w.at_us > end_us)
            break;
        if (w.at_us - prev > out->longest_silence_ms * 1000u)
            out->longest_silence_ms = (w.at_us - prev) / 1000;
        prev = w.done_us;
    }

    const Zt650Core& unit = zt650_bench.unit;
    const Zt650Core& module = zt650_bench.module;
    bool done = out->outcome == SOAK_DONE;
    bool unit_updated = holds_its_image(unit);
    if ((unit.commits > 0 && !holds_its_image(unit)) ||
        (cfg.has_module && module.commits > 0 && !holds_its_image(module))) {
        out->wrong_commit = true;
        say_why(out, "a device committed something other than its image");
    }
    if (done && !unit_updated) {
        out->false_success = true;
        say_why(out, "reported done, but the device does not hold its image");
    }
    // The module counts whenever the unit has one: a unit must not be reported
    // updated while the module behind it was never looked at.
    if (done && cfg.has_module && !as_wanted(module, module_was)) {
        if (zt650_bench.bridge_entries == 0) {
            // The unit ignored every bridge request: on the line it was a unit
            // without a module, and the module could not be known of.
            out->module_unseen = true;
        } else {
            out->false_success = true;
            say_why(out, "reported done, but the module does not hold its image");
        }
    }
    out->bridge_answer_lost = cfg.has_module && bridge_answer_lost(end_us);
    out->inactive_commit = unit.inactive_commits > 0 || module.inactive_commits > 0;
    out->reported = cs.seen.came;
    if (cs.seen.came) {
        out->unit_outcome = int(cs.seen.report.outcome);
        out->unit_detail = int(cs.seen.report.detail);
        out->report_disagrees = report_disagrees(cs.seen, cfg.has_module, out);
    }
    if (!done && unit_updated && unit_was != unit.ident.s_version) {
        // Only a fault after the commit may keep its answer from the program.
        uint64_t commit_us = first_commit_us(zt650_bench, false);
        bool explained = (zt650_bench.last_fault_hit_us != SIM_NEVER &&
                          zt650_bench.last_fault_hit_us >= commit_us) ||
                         (adapter_vanish && adapter_at_us >= commit_us);
        if (!explained) {
            out->missed_success = true;
            say_why(out, "the device was updated, but the program did not say so");
        }
    }
    if (out->hung) {
        say_why(out, "the cycle ran far past its bound");
    } else if (out->duration_ms > out->bound_ms) {
        out->overran = true;
        say_why(out, "the cycle took longer than its bound");
    }
    if (out->longest_silence_ms > SILENCE_BOUND_MS) {
        out->overran = true;
        say_why(out, "the program was silent on the line for longer than an exchange may take");
    }
    if (verbose) {
        uint32_t n = zt650_bench.frame_log_count < ZT650_FRAME_LOG ? zt650_bench.frame_log_count
                                                                   : ZT650_FRAME_LOG;
        printf("  device received %u frames (%u pings); unit S:%04X, %u commits; module S:%04X, "
               "%u commits\n",
               n, zt650_bench.pings, unit.ident.s_version, unit.commits, module.ident.s_version,
               module.commits);
        if (out->bridge_answer_lost)
            printf("  the unit's answer to the bridge request was lost\n");
        if (out->module_unseen)
            printf("  the unit ignored every bridge request: its module was never seen\n");
        printf("  outcome %s after %.3f s (bound %.1f s); longest silence %" PRIu64 " ms\n",
               soak_outcome_names[out->outcome], double(out->duration_ms) / 1e3,
               double(out->bound_ms) / 1e3, out->longest_silence_ms);
    }
    sim_uninstall();
    ui_hooks = ui_hooks_none;
    log_listener = log_listener_none;
    return out->why[0] == 0;
}

static bool report_disagrees(const ReportSeen& r, bool has_module, SoakCycle* out) {
    const CycleReport& u = r.report;
    bool wrong = false;
    auto disagree = [&](const char* why) {
        wrong = true;
        say_why(out, why);
    };
    bool updated = u.outcome == UnitOutcome::updated;
    if ((u.detail == UnitDetail::none) != updated)
        disagree("the report's reason does not go with its outcome");
    if (updated && !r.unit_runs_image)
        disagree("reported updated, but the unit does not run its image");
    // A module never seen on the line (every bridge request ignored) is
    // counted on its own, as for the closing line.
    if (updated && has_module && (u.bridged || r.module_seen) && !r.module_as_wanted)
        disagree("reported updated, but the module does not run its image");
    if (updated && u.ident_after != r.unit_ident)
        disagree("reported updated, but the identity read back is not what the unit runs");
    if (updated && u.bridged && r.module_runs_image && u.module_ident_after != r.module_ident)
        disagree("reported updated, but the module's identity read back is not what it runs");
    if (u.detail == UnitDetail::not_active_after_commit && r.unit_runs_image)
        disagree("reported not active, but the unit runs its image");
    if (u.detail == UnitDetail::module_not_active_after_commit && r.module_runs_image)
        disagree("reported the module not active, but it runs its image");
    return wrong;
}

void soak_add(SoakTotals* t, const SoakCycle& c) {
    t->cycles++;
    t->outcomes[c.outcome]++;
    for (int k = 0; k < SOAK_FAULT_KINDS; k++) {
        t->injected[k] += uint64_t(c.injected[k]);
        t->fired[k] += uint64_t(c.fired[k]);
    }
    t->false_successes += c.false_success;
    t->wrong_commits += c.wrong_commit;
    t->missed_successes += c.missed_success;
    t->overruns += c.overran;
    t->hangs += c.hung;
    t->bridge_answers_lost += c.bridge_answer_lost;
    t->modules_unseen += c.module_unseen;
    t->reports += c.reported;
    t->reports_updated += c.reported && c.unit_outcome == int(UnitOutcome::updated);
    t->report_disagreements += c.report_disagrees;
    t->inactive_commits += c.inactive_commit;
    bool said_inactive =
        c.reported && (c.unit_detail == int(UnitDetail::not_active_after_commit) ||
                       c.unit_detail == int(UnitDetail::module_not_active_after_commit));
    t->inactive_caught += c.inactive_commit && said_inactive;
    t->no_identity_after_commit +=
        c.reported && (c.unit_detail == int(UnitDetail::no_identity_after_commit) ||
                       c.unit_detail == int(UnitDetail::module_no_identity_after_commit));
    if (c.why[0]) {
        if (t->failed < sizeof t->failed_seeds / sizeof t->failed_seeds[0])
            t->failed_seeds[t->failed] = c.seed;
        t->failed++;
    }
    if (c.duration_ms > t->longest_cycle_ms)
        t->longest_cycle_ms = c.duration_ms;
    if (c.longest_silence_ms > t->longest_silence_ms)
        t->longest_silence_ms = c.longest_silence_ms;
    double share = double(c.duration_ms) / double(c.bound_ms);
    if (share > t->worst_bound_share)
        t->worst_bound_share = share;
    t->virtual_ms += c.duration_ms;
}

void soak_print(FILE* out, const SoakTotals& t) {
    fprintf(out,
            "cycles: %" PRIu64 " (done %" PRIu64 ", error %" PRIu64 ", restart %" PRIu64
            "), %.1f h of line time\n",
            t.cycles, t.outcomes[SOAK_DONE], t.outcomes[SOAK_ERROR], t.outcomes[SOAK_RESTART],
            double(t.virtual_ms) / 3.6e6);
    fprintf(out, "faults injected (struck):\n");
    uint64_t all = 0, struck = 0;
    for (int k = 0; k < SOAK_FAULT_KINDS; k++) {
        fprintf(out, "  %-34s %6" PRIu64 " (%" PRIu64 ")\n", soak_fault_names[k], t.injected[k],
                t.fired[k]);
        all += t.injected[k];
        struck += t.fired[k];
    }
    fprintf(out, "  %-34s %6" PRIu64 " (%" PRIu64 ")\n", "all", all, struck);
    fprintf(out, "false successes: %" PRIu64 "\n", t.false_successes);
    fprintf(out, "devices left committed with wrong data: %" PRIu64 "\n", t.wrong_commits);
    fprintf(out, "updates not reported without a fault to explain it: %" PRIu64 "\n",
            t.missed_successes);
    fprintf(out, "cycles over their bound or silent too long: %" PRIu64 ", hangs: %" PRIu64 "\n",
            t.overruns, t.hangs);
    fprintf(out,
            "longest cycle %.1f s, at most %.0f%% of its bound; longest silence %" PRIu64 " ms\n",
            double(t.longest_cycle_ms) / 1e3, t.worst_bound_share * 100, t.longest_silence_ms);
    fprintf(out, "cycles whose unit's bridge answer was lost: %" PRIu64 "\n",
            t.bridge_answers_lost);
    fprintf(out,
            "units updated alone after ignoring every bridge request (module unseen): %" PRIu64
            "\n",
            t.modules_unseen);
    fprintf(out,
            "reports: %" PRIu64 " (updated %" PRIu64 "), disagreeing with the flash: %" PRIu64 "\n",
            t.reports, t.reports_updated, t.report_disagreements);
    fprintf(out,
            "cycles with a commit answered \"R6\" that left the old image: %" PRIu64
            ", reported not active: %" PRIu64 "; reports of no identity after the commit: %" PRIu64
            "\n",
            t.inactive_commits, t.inactive_caught, t.no_identity_after_commit);
    for (uint64_t i = 0; i < t.failed && i < sizeof t.failed_seeds / sizeof t.failed_seeds[0]; i++)
        fprintf(out, "failed: cycle %" PRIu64 " (replay: --replay %" PRIu64 ")\n",
                t.failed_seeds[i], t.failed_seeds[i]);
}
