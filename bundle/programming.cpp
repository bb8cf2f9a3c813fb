#include "bundle/programming.h"

#include <cstdio>
#include <cstring>

#include "bundle/bundle.h"
#include "link/device_ident.h"
#include "link/frame_exchange.h"
#include "platform/clock.h"
#include "status/status_log.h"

// Every record the bundle can hold fits the frame buffers it is copied into.
static_assert(MAX_RECORD_PAYLOAD <= TX_FRAME_SIZE);
static_assert(MAX_RECORD_PAYLOAD <= DEFERRED_FRAME_SIZE);

ImageChoice image_chosen = {ImageFit::none_fits, -1};

static constexpr int FRAME_ATTEMPTS = 5;
static constexpr uint32_t RETRY_PAUSE_MS = 200;
static constexpr uint32_t REPLY_TIMEOUT_MS = 1500;
static constexpr uint32_t SLOW_REPLY_TIMEOUT_MS = 4000;

ImageChoice select_image() {
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const BundleSlot& slot = bundle.slots[k];
        if (!slot.image)
            continue;
        ImageHeader h = image_header(slot.image);
        if (h.marker == IMAGE_SWITCHED_OFF)
            continue;
        if (h.marker != IMAGE_USABLE) {
            char text[LOG_LINE_SIZE];
            snprintf(text, sizeof text, "Error - pu[0]!=0x01 (%02X)", h.marker);
            log_append(text);
            continue;
        }
        if (h.h_code != device_ident.h_code || h.b_code != device_ident.b_code)
            continue;
        if (!(device_ident.s_version <= h.s_version || h.s_version == ANY_VERSION))
            continue;
        char line[LOG_LINE_SIZE];
        about_list_entry(k, line, sizeof line);
        log_append(line);
        return {h.s_version == device_ident.s_version ? ImageFit::up_to_date : ImageFit::fits, k};
    }
    return {ImageFit::none_fits, -1};
}

bool device_newer_than_bundle() {
    bool hardware_carried = false;
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const BundleSlot& slot = bundle.slots[k];
        if (!slot.image)
            continue;
        ImageHeader h = image_header(slot.image);
        if (h.marker != IMAGE_USABLE || h.h_code != device_ident.h_code ||
            h.b_code != device_ident.b_code)
            continue;
        if (device_ident.s_version <= h.s_version || h.s_version == ANY_VERSION)
            return false; // an image fits
        hardware_carried = true;
    }
    return hardware_carried;
}

static void show_progress(int percent, void (*on_progress)(int)) {
    char text[LOG_LINE_SIZE];
    snprintf(text, sizeof text, "Programming, please wait (%3d%%)", percent);
    log_set_live(text);
    if (on_progress)
        on_progress(percent);
}

// Sends the record's frame until the device acknowledges it; false after
// five failed attempts.
static bool send_record(const ImageRecord& rec) {
    uint32_t timeout = rec.type == 2 ? SLOW_REPLY_TIMEOUT_MS : REPLY_TIMEOUT_MS;
    char wanted = rec.type == 5 ? '5' : '8';
    for (int attempt = 0; attempt < FRAME_ATTEMPTS; attempt++) {
        if (attempt > 0)
            frames_resent++;
        memcpy(frame_buffers.tx_frame, rec.payload, rec.length);
        frame_buffers.tx_len = rec.length;
        if (exchange_frame(timeout) == LinkStatus::ok && reply_code_is(wanted))
            return true;
        sleep_ms(RETRY_PAUSE_MS);
    }
    return false;
}

BundleStatus program_image(void (*on_progress)(int percent)) {
    ImageChoice choice = select_image();
    image_chosen = choice;
    if (choice.fit == ImageFit::up_to_date) {
        log_append("Device is up to date");
        return BundleStatus::up_to_date;
    }
    if (choice.fit == ImageFit::none_fits) {
        log_append("Error: No update data found");
        return BundleStatus::no_image_fits;
    }
    log_append("");
    show_progress(0, on_progress);

    const uint8_t* image = bundle.slots[choice.slot].image;
    int total = count_records(image);
    int shown = 0;
    const uint8_t* p = image_records(image);
    for (int i = 0; i < MAX_RECORDS; i++) {
        ImageRecord rec = record_at(p);
        if (rec.type == 0)
            break;
        if (rec.type <= 5) {
            if (rec.type == 4)
                return BundleStatus::ok;
            if (rec.type == 3) {
                // Held back until the device has been identified again.
                memcpy(frame_buffers.deferred_frame, rec.payload, rec.length);
                frame_buffers.deferred_len = rec.length;
            } else if (!send_record(rec)) {
                log_append("Error_flash_prog_1 !!!");
                return BundleStatus::frame_not_acknowledged;
            }
            while (i >= shown * total / 100) {
                show_progress(shown, on_progress);
                shown++;
            }
        }
        p = rec.next;
    }
    show_progress(100, on_progress);
    return BundleStatus::ok;
}

BundleStatus commit_deferred() {
    if (frame_buffers.deferred_len == 0)
        return BundleStatus::ok;
    LinkStatus r = LinkStatus::ok;
    for (int attempt = 0; attempt < FRAME_ATTEMPTS; attempt++) {
        if (attempt > 0)
            frames_resent++;
        memcpy(frame_buffers.tx_frame, frame_buffers.deferred_frame, frame_buffers.deferred_len);
        frame_buffers.tx_len = frame_buffers.deferred_len;
        r = exchange_frame(REPLY_TIMEOUT_MS);
        if (r == LinkStatus::ok && reply_code_is('6'))
            return BundleStatus::ok;
        sleep_ms(RETRY_PAUSE_MS);
    }
    // A valid reply other than "R6" is the device refusing the commit: that
    // must never be reported as a finished update.
    // Without a reply the last attempt's echo decides, as the cycle treats an
    // unechoed commit apart from an unanswered one.
    if (r == LinkStatus::ok)
        return BundleStatus::commit_not_acknowledged;
    return r == LinkStatus::no_echo ? BundleStatus::commit_no_echo
                                    : BundleStatus::commit_not_acknowledged;
}
