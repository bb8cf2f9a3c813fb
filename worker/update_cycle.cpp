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
#include "worker/status_log.h"
#include "worker/ui_hooks.h"

std::atomic<bool> worker_keep_running{true};

static constexpr uint32_t ADAPTER_POLL_MS = 100;
static constexpr uint32_t ADAPTER_PROMPT_MS = 5000;
static constexpr uint32_t AFTER_BREAK_MS = 200;
static constexpr uint32_t AFTER_ERROR_MS = 2000;
static constexpr uint32_t SILENCE_POLL_MS = 100;
static constexpr int SEARCH_PASSES = 10;
static constexpr int UNSUPPORTED_TEXT_SIZE = 5000;

// Waits for the adapter: the two adapter lines are shown afresh every five
// seconds, and an adapter plugged in meanwhile is taken within one poll.
static int wait_for_adapter() {
    for (;;) {
        log_clear();
        int r = adapter_open(false);
        if (r == 0)
            return 0;
        uint32_t noted = tick_ms();
        for (;;) {
            if (!worker_keep_running)
                return r;
            if (adapter_open(true) == 0)
                break; // open it again, verbosely, on a cleared log
            sleep_ms(ADAPTER_POLL_MS);
            if (ms_between(noted, tick_ms()) >= ADAPTER_PROMPT_MS)
                break;
        }
    }
}

static void show_unsupported_device() {
    static char text[UNSUPPORTED_TEXT_SIZE];
    char ident[64];
    format_device_ident(ident);
    snprintf(text, sizeof text,
             "Firmware for your device is not included.\r\nYour device: %s\r\n\r\nSupported "
             "devices:\r\n",
             ident);
    build_supported_list(text, sizeof text);
    ui_hooks.message_box(text, "Unsupported device", MSG_ERROR_OK);
}

// The module behind a unit in bridge mode: detected, identified, programmed
// and committed like a device of its own.
static int update_module() {
    log_append("Bridge mode activated");
    int r = detect_device(1);
    if (r != 0)
        return r;
    r = read_device_ident();
    if (r != 0)
        return r;
    show_device_ident();
    // A module that is already current, or newer than anything carried for
    // its hardware, is left as it is; the unit behind it may still need its
    // own update.
    if (device_newer_than_bundle()) {
        log_append("Device is up to date");
        return 0;
    }
    frame_buffers.deferred_len = 0;
    r = program_image();
    if (r == DEVICE_UP_TO_DATE)
        return 0;
    if (r != 0)
        return r;
    r = read_device_ident();
    if (r != 0)
        return r;
    show_device_ident();
    return commit_deferred();
}

int run_update() {
    int r = wait_for_adapter();
    if (r != 0)
        return r;
    adapter_tune();
    adapter_break_pulse();

    r = detect_device(SEARCH_PASSES);
    if (r != 0)
        return r;
    r = read_device_ident();
    if (r != 0)
        return r;
    show_device_ident();

    bool bridged = request_bridge_mode() == 0;
    if (!bridged) {
        // The unit's "R7" may have been lost on its way back while the unit
        // went into bridge mode all the same: going on without bridge mode
        // would update the unit alone and leave its module old. Who answers
        // now tells.
        r = check_unanswered_bridge();
        if (r == IDENT_NOT_READ)
            return r;
        bridged = r == LINE_TO_MODULE;
    }
    if (bridged) {
        r = update_module();
        if (r != 0)
            return r;
    }

    adapter_break_pulse();
    sleep_ms(AFTER_BREAK_MS);
    r = read_device_ident();
    if (r != 0)
        return r;
    if (bridged)
        show_device_ident();

    frame_buffers.deferred_len = 0;
    r = program_image();
    if (r == NO_IMAGE_FITS) {
        show_unsupported_device();
        return r;
    }
    if (r != 0)
        return r;

    r = read_device_ident();
    if (r != 0)
        return r;
    show_device_ident();
    return commit_deferred();
}

void wait_until_silent() {
    for (;;) {
        sleep_ms(SILENCE_POLL_MS);
        if (!worker_keep_running)
            return;
        bool answered = false;
        for (int i = 0; i < 3 && !answered; i++)
            answered = ping_device() == 0;
        if (!answered)
            return;
    }
}

void worker_main() {
    while (worker_keep_running) {
        int r = run_update();
        if (!worker_keep_running)
            break;
        if (r == 1)
            continue;
        if (r == 0) {
            log_append("");
            log_append("Update done o.k.");
            log_append("Disconnect device please.");
            wait_until_silent();
            adapter_close();
            int answer = ui_hooks.message_box("Update another device?", "Update done o.k.",
                                              MSG_QUESTION_YES_NO);
            if (answer == ANSWER_YES)
                continue;
            ui_hooks.post_exit();
            return;
        }
        log_append("Update error. Try again please.");
        sleep_ms(AFTER_ERROR_MS);
        wait_until_silent();
        adapter_close();
    }
    adapter_close();
}
