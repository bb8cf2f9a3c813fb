#include "worker/update_cycle.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter_link.h"
#include "bundle/bundle.h"
#include "bundle/programming.h"
#include "link/device_ident.h"
#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "platform/clock.h"
#include "status/status_log.h"
#include "worker/ui_hooks.h"
#include "worker/worker_settings.h"

std::atomic<bool> worker_keep_running{true};
WorkerSettings worker_settings = {};

static constexpr uint32_t ADAPTER_POLL_MS = 100;
static constexpr uint32_t ADAPTER_PROMPT_MS = 5000;
static constexpr uint32_t AFTER_BREAK_MS = 200;
static constexpr uint32_t AFTER_ERROR_MS = 2000;
static constexpr uint32_t SILENCE_POLL_MS = 100;
static constexpr int SEARCH_PASSES = 10;
static constexpr int UNSUPPORTED_TEXT_SIZE = 5000;

// The report of the cycle that runs now: filled step by step, handed over
// when the cycle ends if the unit answered its identity request.
static CycleReport report;
static bool in_module; // the cycle is updating the module behind the unit
static bool unit_answered;
static uint32_t unit_answered_at;
static bool unsupported_shown;

// Nobody answers boxes when the worker goes on by itself.
static bool worker_asks() {
    return !worker_settings.unattended && !worker_settings.one_unit;
}

// Reads the identity; when it answers, its text goes to the report's `field`.
static LinkStatus read_ident_into(char* field) {
    LinkStatus r = read_device_ident(bundle.identity_record);
    if (r == LinkStatus::ok)
        format_device_ident(field, IDENT_TEXT_SIZE);
    return r;
}

// Tells the front end what is known of the unit so far, as a report that
// says failed: what the unit comes to if its cycle is cut now.
static void tell_unit_so_far() {
    if (!ui_hooks.unit_so_far)
        return;
    CycleReport so_far = report;
    so_far.outcome = UnitOutcome::failed;
    so_far.duration_ms = ms_between(unit_answered_at, tick_ms());
    so_far.retries = frames_resent;
    ui_hooks.unit_so_far(so_far);
}

// After program_image: the About entry of the image it chose, if any.
static void note_image_chosen(char* field) {
    if (image_chosen.slot >= 0)
        about_list_entry(image_chosen.slot, field, IMAGE_ENTRY_SIZE);
    tell_unit_so_far();
}

// What a failed step of a lower layer means for the cycle.
static CycleOutcome outcome_of(AdapterStatus r) {
    return r == AdapterStatus::list_failed ? CycleOutcome::adapter_list_failed
                                           : CycleOutcome::adapter_not_opened;
}

static CycleOutcome outcome_of(LinkStatus r) {
    return r == LinkStatus::ident_not_read ? CycleOutcome::ident_not_read
                                           : CycleOutcome::restart_cycle;
}

static CycleOutcome outcome_of(BundleStatus r) {
    switch (r) {
    case BundleStatus::ok:
        return CycleOutcome::updated;
    case BundleStatus::no_image_fits:
        return CycleOutcome::no_image_fits;
    case BundleStatus::up_to_date:
        return CycleOutcome::up_to_date;
    case BundleStatus::frame_not_acknowledged:
        return CycleOutcome::frame_not_acknowledged;
    case BundleStatus::commit_no_echo:
        return CycleOutcome::restart_cycle;
    case BundleStatus::commit_not_acknowledged:
        return CycleOutcome::commit_refused;
    }
    return CycleOutcome::commit_refused;
}

// Sends the held-back commit. With verify_after_commit, the device that said
// "R6" then identifies itself once more (the exchange's settle pause has
// passed), and it counts as updated only when it reports the version of the
// image just programmed; its answer goes to the report's `ident_field`.
static CycleOutcome commit_and_verify(char* ident_field) {
    CycleOutcome committed = outcome_of(commit_deferred());
    if (committed != CycleOutcome::updated || !worker_settings.verify_after_commit)
        return committed;
    uint16_t image_version = image_header(bundle.slots[image_chosen.slot].image).s_version;
    if (read_device_ident_again(bundle.identity_record) != LinkStatus::ok)
        return CycleOutcome::no_ident_after_commit;
    format_device_ident(ident_field, IDENT_TEXT_SIZE);
    if (device_ident.s_version != image_version) {
        log_append("Error_commit_not_active !!!");
        return CycleOutcome::not_active_after_commit;
    }
    return CycleOutcome::updated;
}

// Waits for the adapter: the two adapter lines are shown afresh every five
// seconds, and an adapter plugged in meanwhile is taken within one poll.
static AdapterStatus wait_for_adapter() {
    for (;;) {
        log_clear();
        AdapterStatus r = adapter_open(false);
        if (r == AdapterStatus::ok)
            return r;
        uint32_t noted = tick_ms();
        for (;;) {
            if (!worker_keep_running)
                return r;
            if (adapter_open(true) == AdapterStatus::ok)
                break; // open it again, verbosely, on a cleared log
            sleep_ms(ADAPTER_POLL_MS);
            if (ms_between(noted, tick_ms()) >= ADAPTER_PROMPT_MS)
                break;
        }
    }
}

static void show_unsupported_device() {
    static char text[UNSUPPORTED_TEXT_SIZE];
    char ident[IDENT_TEXT_SIZE];
    format_device_ident(ident, sizeof ident);
    snprintf(text, sizeof text,
             "Firmware for your device is not included.\r\nYour device: %s\r\n\r\nSupported "
             "devices:\r\n",
             ident);
    build_supported_list(text, sizeof text);
    unsupported_shown = true;
    if (worker_asks())
        ui_hooks.message_box(text, "Unsupported device", MSG_ERROR_OK);
    else if (ui_hooks.notice)
        ui_hooks.notice(text, "Unsupported device");
}

// The module behind a unit in bridge mode: detected, identified, programmed
// and committed like a device of its own.
// The percentage as data, for front ends that pass it on.
static void tell_progress(int percent) {
    // Programming begins: the image is chosen, and worth knowing should the
    // cycle be cut short before it ends.
    if (percent == 0)
        note_image_chosen(in_module ? report.module_image : report.image);
    if (ui_hooks.progress)
        ui_hooks.progress(percent);
}

static CycleOutcome update_module() {
    log_append("Bridge mode activated");
    LinkStatus found = detect_device(1);
    if (found != LinkStatus::ok)
        return outcome_of(found);
    LinkStatus ident = read_ident_into(report.module_ident_before);
    if (ident != LinkStatus::ok)
        return outcome_of(ident);
    tell_unit_so_far();
    show_device_ident();
    // A module that is already current, or newer than anything carried for
    // its hardware, is left as it is; the unit behind it may still need its
    // own update.
    if (device_newer_than_bundle()) {
        log_append("Device is up to date");
        return CycleOutcome::updated;
    }
    frame_buffers.deferred_len = 0;
    BundleStatus programmed = program_image(tell_progress);
    note_image_chosen(report.module_image);
    if (programmed == BundleStatus::up_to_date)
        return CycleOutcome::updated;
    if (programmed != BundleStatus::ok)
        return outcome_of(programmed);
    ident = read_ident_into(report.module_ident_after);
    if (ident != LinkStatus::ok)
        return outcome_of(ident);
    show_device_ident();
    // Read back before the break ends the bridge.
    return commit_and_verify(report.module_ident_after);
}

static CycleOutcome run_steps() {
    AdapterStatus adapter = wait_for_adapter();
    if (adapter != AdapterStatus::ok)
        return outcome_of(adapter);
    adapter_tune();
    adapter_break_pulse();

    LinkStatus r = detect_device(SEARCH_PASSES);
    if (r != LinkStatus::ok)
        return outcome_of(r);
    r = read_ident_into(report.ident_before);
    if (r != LinkStatus::ok)
        return outcome_of(r);
    unit_answered = true;
    unit_answered_at = tick_ms();
    tell_unit_so_far();
    show_device_ident();

    bool bridged = request_bridge_mode(bundle.bridge_record) == LinkStatus::ok;
    if (!bridged) {
        // The unit's "R7" may have been lost on its way back while the unit
        // went into bridge mode all the same: going on without bridge mode
        // would update the unit alone and leave its module old. Who answers
        // now tells.
        r = check_unanswered_bridge(bundle.identity_record);
        if (r == LinkStatus::ident_not_read)
            return outcome_of(r);
        bridged = r == LinkStatus::in_bridge_mode;
    }
    report.bridged = bridged;
    if (bridged) {
        in_module = true;
        CycleOutcome module = update_module();
        if (module != CycleOutcome::updated)
            return module;
        in_module = false;
    }

    adapter_break_pulse();
    sleep_ms(AFTER_BREAK_MS);
    r = read_ident_into(report.ident_after);
    if (r != LinkStatus::ok)
        return outcome_of(r);
    if (bridged)
        show_device_ident();

    frame_buffers.deferred_len = 0;
    BundleStatus programmed = program_image(tell_progress);
    note_image_chosen(report.image);
    if (programmed == BundleStatus::no_image_fits) {
        show_unsupported_device();
        return outcome_of(programmed);
    }
    if (programmed != BundleStatus::ok)
        return outcome_of(programmed);

    r = read_ident_into(report.ident_after);
    if (r != LinkStatus::ok)
        return outcome_of(r);
    show_device_ident();
    return commit_and_verify(report.ident_after);
}

CycleOutcome run_update() {
    report = {};
    in_module = false;
    unit_answered = false;
    unsupported_shown = false;
    frames_resent = 0;
    CycleOutcome r = run_steps();
    if (unit_answered) {
        report.outcome = unit_outcome_of(r, unsupported_shown);
        report.detail = unit_detail_of(r, in_module);
        report.duration_ms = ms_between(unit_answered_at, tick_ms());
        report.retries = frames_resent;
        if (ui_hooks.cycle_finished)
            ui_hooks.cycle_finished(report);
    }
    return r;
}

void wait_until_silent() {
    for (;;) {
        sleep_ms(SILENCE_POLL_MS);
        if (!worker_keep_running)
            return;
        bool answered = false;
        for (int i = 0; i < 3 && !answered; i++)
            answered = ping_device() == LinkStatus::ok;
        if (!answered)
            return;
    }
}

// The worker's closing lines after a cycle; a cycle that restarts at once
// has none.
static void show_closing_lines(CycleOutcome r) {
    if (r == CycleOutcome::updated) {
        log_append("");
        log_append("Update done o.k.");
        log_append("Disconnect device please.");
    } else if (r != CycleOutcome::restart_cycle) {
        log_append("Update error. Try again please.");
    }
}

std::optional<UnitOutcome> worker_main() {
    std::optional<UnitOutcome> last;
    while (worker_keep_running) {
        CycleOutcome r = run_update();
        if (unit_answered)
            last = report.outcome;
        if (!worker_keep_running)
            break;
        if (worker_settings.one_unit && unit_answered) {
            show_closing_lines(r);
            // The one unit is done: whoever runs a single unit takes it off
            // the line themselves, so there is nothing to wait for.
            adapter_close();
            ui_hooks.post_exit();
            return last;
        }
        if (r == CycleOutcome::restart_cycle)
            continue;
        show_closing_lines(r);
        if (r == CycleOutcome::updated) {
            wait_until_silent();
            adapter_close();
            if (!worker_asks())
                continue;
            MessageAnswer answer = ui_hooks.message_box("Update another device?",
                                                        "Update done o.k.", MSG_QUESTION_YES_NO);
            if (answer == ANSWER_YES)
                continue;
            ui_hooks.post_exit();
            return last;
        }
        sleep_ms(AFTER_ERROR_MS);
        wait_until_silent();
        adapter_close();
    }
    adapter_close();
    return last;
}
