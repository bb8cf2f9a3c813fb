// libFuzzer target: one update cycle (run_update) on the virtual clock, with
// everything the far end of the line says taken from the input
// (fuzz/line_script.h). After each run it checks what must always hold and
// aborts when something does not:
//   - the result is one of the cycle's documented codes;
//   - the frame buffer lengths never pass their sizes (checked at every
//     moment the simulation runs, not only at the end);
//   - the status log stays ten terminated lines; a failing cycle leaves its
//     step's closing line; at most one message box, and only for an
//     unsupported device;
//   - the cycle ends in bounded virtual time once the far end falls silent;
//   - no request is repeated in a row more often than its step's attempts;
//     programming percentages rise within a pass and stop at 100;
//   - a successful cycle committed an image of the bundle: the far end heard
//     every frame of that image in order, then its held-back commit frame, and
//     had answered that commit frame with a valid "R6".
//
// FUZZ_LINE_VERBOSE=1 prints each input's result and log (for replaying seeds).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/adapter_link.h"
#include "bundle/bundle.h"
#include "bundle/programming.h"
#include "fuzz/fuzz_bundle.h"
#include "fuzz/line_far_end.h"
#include "fuzz/line_script.h"
#include "link/device_ident.h"
#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "sim/sim.h"
#include "status/status_log.h"
#include "worker/program_state.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"

namespace {

// Virtual time after which the far end says nothing more, and the time by
// which the cycle must have ended. A whole carried image takes about 45 s on
// the line, twice that with a module in bridge mode.
constexpr uint64_t SILENT_SMALL_US = 40000000;
constexpr uint64_t SILENT_CARRIED_US = 150000000;
constexpr uint64_t AFTER_SILENCE_US = 60000000;
// A reply that ended less than this before the commit frame began may still
// have been taken for the commit's reply (the adapter hands bytes over late).
constexpr uint64_t STALE_REPLY_US = 30000;

constexpr uint32_t PLAN_MAX = 128;

// What programming a slot sends: the frames that must be acknowledged, in
// order, and the held-back frame.
struct SlotPlan {
    bool usable;
    uint64_t frame_hash[PLAN_MAX];
    uint32_t frame_length[PLAN_MAX];
    uint32_t frames;
    uint64_t commit_hash;
    uint32_t commit_length;
};

struct BundlePlan {
    SlotPlan slots[BUNDLE_SLOTS];
    uint64_t identity_hash, bridge_hash;
    uint32_t identity_length, bridge_length;
};

BundlePlan plan_small, plan_carried;
bool verbose = false;

int boxes;
// What the cycle under test returned; -1 until it has returned.
int last_result;

// Closing lines of the failing steps, seen in this cycle's log.
enum : unsigned {
    SEEN_IDENT_ERROR = 1,
    SEEN_FLASH_ERROR = 2,
    SEEN_NO_IMAGE = 4,
    SEEN_UP_TO_DATE = 8,
    SEEN_NOT_DETECTED = 16,
};
unsigned seen;

// The programming percentage: last value shown in the current pass.
int last_percent;

void plan_bundle(const Bundle& b, BundlePlan* plan) {
    *plan = {};
    plan->identity_length = b.identity_record[1];
    plan->identity_hash = line_hash(b.identity_record + 2, plan->identity_length);
    plan->bridge_length = b.bridge_record[1];
    plan->bridge_hash = line_hash(b.bridge_record + 2, plan->bridge_length);
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        SlotPlan& s = plan->slots[k];
        if (!b.slots[k].image || b.slots[k].image[0] != IMAGE_USABLE)
            continue;
        s.usable = true;
        const uint8_t* p = image_records(b.slots[k].image);
        for (int i = 0; i < MAX_RECORDS; i++) {
            ImageRecord r = record_at(p);
            if (r.type == 0 || r.type == 4)
                break;
            if (r.type == 3) {
                s.commit_hash = line_hash(r.payload, r.length);
                s.commit_length = r.length;
            } else if (r.type >= 1 && r.type <= 5) {
                if (s.frames >= PLAN_MAX) {
                    fprintf(stderr, "fuzz_line: slot %d has too many frames to check\n", k);
                    abort();
                }
                s.frame_hash[s.frames] = line_hash(r.payload, r.length);
                s.frame_length[s.frames] = r.length;
                s.frames++;
            }
            p = r.next;
        }
    }
}

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_line: %s (run_update returned %d)\n", what, last_result);
    char lines[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(lines);
    for (auto& line : lines)
        fprintf(stderr, "  | %.*s\n", LOG_LINE_SIZE, line);
    abort();
}

// Checked whenever the simulation runs, that is inside every adapter call.
void watch_buffers() {
    if (frame_buffers.rx_len > RX_FRAME_SIZE)
        fail("rx_len past the receive buffer");
    if (frame_buffers.tx_len > TX_FRAME_SIZE)
        fail("tx_len past the send buffer");
    if (frame_buffers.deferred_len > DEFERRED_FRAME_SIZE)
        fail("deferred_len past its buffer");
}

void hook_repaint() {}
void hook_exit() {}

MessageAnswer hook_box(const char* text, const char* caption, MessageKind kind) {
    boxes++;
    if (strnlen(text, 5000) >= 5000 || strnlen(caption, 260) >= 260)
        fail("message box text not terminated");
    return kind == MSG_QUESTION_YES_NO ? ANSWER_NO : ANSWER_OK;
}

// Within one programming pass each percentage is shown at most once, in
// rising order, never past 100; a new pass starts again at 0.
void check_progress(const char* text) {
    static const char PREFIX[] = "Programming, please wait (";
    if (strncmp(text, PREFIX, sizeof PREFIX - 1) != 0)
        return;
    int percent = atoi(text + sizeof PREFIX - 1);
    if (percent == 0)
        last_percent = -1;
    if (percent <= last_percent || percent > 100)
        fail("programming percentage out of order");
    last_percent = percent;
}

void hook_log(LogEvent event, const char* text) {
    if (text && strnlen(text, 4096) >= 4096)
        fail("log text not terminated");
    if (event == LOG_EVENT_LIVE && text)
        check_progress(text);
    if (event != LOG_EVENT_APPEND || !text)
        return;
    static const struct {
        const char* text;
        unsigned bit;
    } LINES[] = {
        {"Error_GetDeviceInfo !!!", SEEN_IDENT_ERROR},
        {"Error_flash_prog_1 !!!", SEEN_FLASH_ERROR},
        {"Error: No update data found", SEEN_NO_IMAGE},
        {"Device is up to date", SEEN_UP_TO_DATE},
        {"Device not detected.", SEEN_NOT_DETECTED},
    };
    for (const auto& l : LINES) {
        if (strcmp(text, l.text) == 0)
            seen |= l.bit;
    }
}

// Each failing step leaves its own line; a finished cycle none of them
// (a module that is up to date may leave its line before the unit is updated).
void check_closing_line() {
    struct {
        CycleOutcome result;
        unsigned bit;
    } const NEEDED[] = {
        {CycleOutcome::ident_not_read, SEEN_IDENT_ERROR},
        {CycleOutcome::frame_not_acknowledged, SEEN_FLASH_ERROR},
        {CycleOutcome::no_image_fits, SEEN_NO_IMAGE},
        {CycleOutcome::up_to_date, SEEN_UP_TO_DATE},
    };
    for (const auto& n : NEEDED) {
        if (last_result == int(n.result) && !(seen & n.bit))
            fail("the cycle failed without its closing line in the log");
    }
    if (last_result == int(CycleOutcome::updated) &&
        (seen & (SEEN_IDENT_ERROR | SEEN_FLASH_ERROR | SEEN_NO_IMAGE | SEEN_NOT_DETECTED)))
        fail("a finished cycle with a failing step's line in the log");
}

const UiHooks FUZZ_HOOKS = {hook_box, hook_exit};
const LogListener FUZZ_LOG_LISTENER = {hook_repaint, hook_log};

bool same(const HeardFrame& h, uint64_t hash, uint32_t length) {
    return h.hash == hash && h.length == length;
}

// Did the far end send a valid "R6" reply with this key, ending no earlier
// than `not_before_us`?
bool sent_r6(const LineFarEnd& f, uint8_t key, uint64_t not_before_us) {
    uint32_t n = f.sent_count;
    for (uint32_t i = 0; i + 5 <= n; i++) {
        if (f.sent[i] != REPLY_START || f.sent[i + 1] != key)
            continue;
        uint32_t len = uint32_t(f.sent[i + 2]) + 5;
        if (f.sent[i + 2] < 2 || i + len > n || f.sent_us[i + len - 1] < not_before_us)
            continue;
        if (frame_crc16(f.sent + i, len) != 0)
            continue;
        uint8_t r = sim_unscramble(f.sent[i + 3], key);
        uint8_t digit = sim_unscramble(f.sent[i + 4], key);
        if (r == 'R' && digit == '6')
            return true;
    }
    return false;
}

void check_success(const BundlePlan& plan) {
    const FrameBuffers& fb = frame_buffers;
    if (fb.deferred_len == 0)
        fail("success without a held-back commit frame");
    if (!reply_code_is('6'))
        fail("success, but the last reply is not R6");
    uint64_t commit_hash = line_hash(fb.deferred_frame, fb.deferred_len);
    int slot = -1;
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const SlotPlan& s = plan.slots[k];
        if (s.usable && s.commit_hash == commit_hash && s.commit_length == fb.deferred_len)
            slot = k;
    }
    if (slot < 0)
        fail("success with a held-back frame of no usable image");
    const SlotPlan& s = plan.slots[slot];

    const LineFarEnd& f = line_far_end;
    if (f.heard_count > LINE_HEARD_MAX || f.sent_count > LINE_SENT_MAX)
        return; // too long a run to follow; the program-side checks above stand
    int c = int(f.heard_count) - 1;
    while (c >= 0 && !same(f.heard[c], s.commit_hash, s.commit_length))
        c--;
    if (c < 0)
        fail("success, but the far end never heard the commit frame");
    const HeardFrame& commit = f.heard[c];
    uint64_t not_before = commit.start_us > STALE_REPLY_US ? commit.start_us - STALE_REPLY_US : 0;
    if (!sent_r6(f, commit.key, not_before))
        fail("success, but the far end never answered the commit frame with R6");

    // Backwards from the commit: its earlier attempts and the identity
    // requests, then the image's frames from last to first, each one or more
    // times (retries) and nothing else in between.
    int i = c - 1;
    while (i >= 0 && (same(f.heard[i], s.commit_hash, s.commit_length) ||
                      same(f.heard[i], plan.identity_hash, plan.identity_length)))
        i--;
    if (s.frames == 0)
        return;
    uint32_t j = s.frames - 1;
    if (i < 0 || !same(f.heard[i], s.frame_hash[j], s.frame_length[j]))
        fail("success, but the image's last frame was not heard before the commit");
    for (; i >= 0; i--) {
        if (same(f.heard[i], s.frame_hash[j], s.frame_length[j]))
            continue;
        if (j > 0 && same(f.heard[i], s.frame_hash[j - 1], s.frame_length[j - 1])) {
            j--;
            continue;
        }
        break;
    }
    if (j != 0)
        fail("success, but not every frame of the image was heard, in order");
}

// No request is sent more often in a row than its step allows: five
// attempts for a record, the commit and an identity read, three bridge
// requests. Up to three identity steps may follow each other (pings are not
// frames): after unanswered bridge requests the check of who answers, then,
// when a module answered and is already current, the module's read and the
// unit's.
void check_retries(const BundlePlan& plan) {
    const LineFarEnd& f = line_far_end;
    uint32_t n = f.heard_count < LINE_HEARD_MAX ? f.heard_count : LINE_HEARD_MAX;
    uint32_t run = 0;
    for (uint32_t i = 0; i < n; i++) {
        const HeardFrame& h = f.heard[i];
        bool repeat = i > 0 && h.hash == f.heard[i - 1].hash && h.length == f.heard[i - 1].length;
        run = repeat ? run + 1 : 1;
        uint32_t allowed = 5;
        if (same(h, plan.identity_hash, plan.identity_length))
            allowed = 15;
        else if (same(h, plan.bridge_hash, plan.bridge_length))
            allowed = 3;
        if (run > allowed)
            fail("a request was sent more often in a row than its step allows");
    }
}

void check_log() {
    if (status_log.count < 0 || status_log.count > LOG_LINES)
        fail("status log line index out of range");
    for (auto& line : status_log.lines) {
        if (strnlen(line, LOG_LINE_SIZE) >= size_t(LOG_LINE_SIZE))
            fail("status line not terminated");
    }
}

void report(const uint8_t* data, size_t size) {
    fprintf(stderr,
            "fuzz_line: %zu bytes, config 0x%02X: run_update %d, %.1f s virtual, %u frames "
            "heard, %u bytes sent, %d box(es)\n",
            size, size ? data[0] : 0, last_result, double(sim_now_us()) / 1e6,
            line_far_end.heard_count, line_far_end.sent_count, boxes);
    char lines[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(lines);
    for (auto& line : lines) {
        if (line[0])
            fprintf(stderr, "  | %s\n", line);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_bundle_init();
    plan_bundle(fuzz_bundle, &plan_small);
    plan_bundle(bundle_carried, &plan_carried);
    const char* v = getenv("FUZZ_LINE_VERBOSE");
    verbose = v && v[0] == '1';
    line_watch = watch_buffers;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t config = size ? data[0] : 0;
    bool carried = (config & LINE_CONFIG_CARRIED) != 0;
    uint64_t silent = carried ? SILENT_CARRIED_US : SILENT_SMALL_US;

    reset_program_state();
    bundle = carried ? bundle_carried : fuzz_bundle;
    ui_hooks = FUZZ_HOOKS;
    log_listener = FUZZ_LOG_LISTENER;
    sim_reset(line_tick_start(config));
    sim_adapter.echo = !(config & LINE_CONFIG_NO_ECHO);
    if (config & LINE_CONFIG_ADAPTER_LATE) {
        sim_adapter.present = false;
        sim_adapter.appear_at_us = LINE_ADAPTER_APPEARS_US;
    }
    if (config & LINE_CONFIG_LIST_FAILS) {
        sim_adapter.list_build_failures = 2;
        sim_adapter.get_list_failures = 1;
    }
    if (config & LINE_CONFIG_ID_ZERO)
        sim_adapter.id_zero_builds = 3;
    if (config & LINE_CONFIG_REFUSING)
        sim_adapter.refuse = SIM_REFUSE_FLOW | SIM_REFUSE_LATENCY | SIM_REFUSE_CHARS;
    line_far_end_reset(&line_far_end, size ? data + 1 : data, size ? size - 1 : 0, silent,
                       silent + AFTER_SILENCE_US);
    SimFarEnd far_end = line_far_end_table(&line_far_end);
    sim_attach(&far_end);
    sim_install();

    boxes = 0;
    seen = 0;
    last_percent = -1;
    last_result = -1;

    CycleOutcome outcome = run_update();
    last_result = int(outcome);

    watch_buffers();
    check_log();
    switch (outcome) {
    case CycleOutcome::updated:
    case CycleOutcome::restart_cycle:
    case CycleOutcome::commit_refused:
    case CycleOutcome::ident_not_read:
    case CycleOutcome::no_image_fits:
    case CycleOutcome::up_to_date:
    case CycleOutcome::frame_not_acknowledged:
        break;
    default:
        fail("run_update returned a code the cycle never returns");
    }
    if (boxes > 1)
        fail("more than one message box in one cycle");
    if (boxes == 1 && outcome != CycleOutcome::no_image_fits)
        fail("the unsupported-device box, but the cycle did not end with 121");
    if (spinner_index < 0 || spinner_index > 3)
        fail("spinner index out of range");
    check_closing_line();
    const BundlePlan& plan = carried ? plan_carried : plan_small;
    check_retries(plan);
    if (outcome == CycleOutcome::updated)
        check_success(plan);
    if (verbose)
        report(data, size);

    sim_uninstall();
    return 0;
}
